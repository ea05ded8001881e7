#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quellon/result.h"

namespace quellon {

enum class RoundingMode { NearestEven, TowardsZero, TowardsPositive, TowardsNegative, NearestAway };

enum class OutOfRangeMode { Clamp, Wrap };

// Absent means "report out-of-range values as errors".
using OptionalOutOfRange = std::optional<OutOfRangeMode>;

// Texts match only when byte-for-byte equal to a mode's text form; the
// error is the message the caller sees, with the text exactly as written.
Result<RoundingMode, std::string> parse_rounding_mode(std::string_view text);

// The package's rounding argument: one of the five modes, or "exact", which
// converts under nearest-even and refuses every element that would round
// (an element the target holds exactly converts alike under every mode).
struct RoundingChoice {
    RoundingMode mode = RoundingMode::NearestEven;
    bool exact = false;
};

// parse_rounding_mode's texts and "exact", with its error for any other text.
Result<RoundingChoice, std::string> parse_rounding_choice(std::string_view text);
Result<OutOfRangeMode, std::string> parse_out_of_range_mode(std::string_view text);

std::string_view rounding_mode_text(RoundingMode mode);

}  // namespace quellon
