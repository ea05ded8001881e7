/*
 * Converts between text names and the rounding and out-of-range enums by a linear search of small
 * fixed tables. The parse functions return the matching enum, or an error message that names the
 * unknown text. The rounding choice also accepts "exact" on top of the rounding names.
 */
#include "quellon/modes.h"

#include <array>
#include <utility>

namespace quellon {
namespace {

// The first matching entry wins, and rounding_mode_text reads this same table, so each name here
// parses back to the mode that produced it.
constexpr std::array<std::pair<std::string_view, RoundingMode>, 5> kRoundingModes{{
    {"nearest-even", RoundingMode::NearestEven},
    {"towards-zero", RoundingMode::TowardsZero},
    {"towards-positive", RoundingMode::TowardsPositive},
    {"towards-negative", RoundingMode::TowardsNegative},
    {"nearest-away", RoundingMode::NearestAway},
}};

constexpr std::array<std::pair<std::string_view, OutOfRangeMode>, 2> kOutOfRangeModes{{
    {"clamp", OutOfRangeMode::Clamp},
    {"wrap", OutOfRangeMode::Wrap},
}};

}  // namespace

Result<RoundingMode, std::string> parse_rounding_mode(std::string_view text) {
    for (const auto& [name, mode] : kRoundingModes) {
        if (name == text) return mode;
    }
    return "Unknown rounding mode: " + std::string(text);
}

Result<RoundingChoice, std::string> parse_rounding_choice(std::string_view text) {
    // "exact" is tested before the table lookup and carries NearestEven with the flag true; every
    // other accepted name gets false.
    if (text == "exact") return RoundingChoice{RoundingMode::NearestEven, true};
    Result<RoundingMode, std::string> mode = parse_rounding_mode(text);
    // The error text from parse_rounding_mode passes through unchanged.
    if (!mode) return mode.error();
    return RoundingChoice{mode.value(), false};
}

Result<OutOfRangeMode, std::string> parse_out_of_range_mode(std::string_view text) {
    for (const auto& [name, mode] : kOutOfRangeModes) {
        if (name == text) return mode;
    }
    return "Unknown out_of_range mode: " + std::string(text);
}

std::string_view rounding_mode_text(RoundingMode mode) {
    for (const auto& [name, m] : kRoundingModes) {
        if (m == mode) return name;
    }
    // A mode value missing from the table yields an empty view.
    return {};
}

}  // namespace quellon
