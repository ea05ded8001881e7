// Every binary32 pattern into bfloat16 and each float8 format, nearest-even
// and towards-zero, under "clamp": the conversion against rounding done in
// float64 arithmetic (scaling by the target's unit, then rounding to an
// integer with the processor's own rounding), not on the bits. About two
// minutes of both cores.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quellon/convert.h"
#include "quellon/low_precision.h"
#include "float32_sweep.h"

namespace quellon {
namespace {

// The pattern nearest-even or towards zero gives for x, saturated.
std::uint32_t reference(float x, const LowPrecisionFormat& f, bool nearest) {
    const bool negative = std::signbit(x);
    const std::uint32_t sign = negative ? f.sign_bit() : 0;
    const std::uint32_t zero_sign = f.unsigned_zero ? 0 : sign;
    if (std::isnan(x)) return f.nan_bits() | zero_sign;
    const std::uint32_t max = f.max_finite();
    if (std::isinf(x)) return max | sign;
    const double a = std::fabs(static_cast<double>(x));
    if (a == 0) return zero_sign;
    // The unit of the target's significand at a's binade (its subnormals' below
    // them); every float32 is a normal float64, whose exponent field is its binade.
    const int binade = std::max(static_cast<int>(std::bit_cast<std::uint64_t>(a) >> 52) - 1023, f.min_exponent());
    const int unit = binade - f.mantissa_bits;
    // Exact: a power of two, and at most 24 bits below 2^(mantissa_bits + 1).
    const double units = a * std::bit_cast<double>(static_cast<std::uint64_t>(1023 - unit) << 52);
    // Adding and taking away 2^52 rounds to an integer as the processor rounds: to nearest, ties to even.
    const double kept = nearest ? (units + 0x1p52) - 0x1p52 : static_cast<double>(static_cast<std::int64_t>(units));
    if (kept == 0) return zero_sign;
    // kept units of 2^unit; a carry to 2^(mantissa_bits + 1) is the next binade's smallest.
    const auto k = static_cast<std::uint32_t>(kept);
    const std::uint32_t pattern = (static_cast<std::uint32_t>(binade - f.min_exponent()) << f.mantissa_bits) + k;
    return std::min(pattern, max) | sign;
}

TEST(LowPrecisionSweep, EveryFloat32PatternNarrowsAsFloat64ArithmeticRounds) {
    for (std::size_t format = kElementTypeCount; format < kPackageTypeCount; ++format) {
        const LowPrecisionFormat& f = low_precision_format(format);
        for (const RoundingMode mode : {RoundingMode::NearestEven, RoundingMode::TowardsZero}) {
            const ErasedConvert convert = pair_conversion(element_index<float>, format);
            const CastSettings settings{mode, OutOfRangeMode::Clamp};
            const std::optional<std::string> refused = testing::first_refused_float32(
                [&](std::uint64_t base, const float* in,
                    std::size_t n) -> std::optional<std::pair<std::uint64_t, std::string>> {
                    std::vector<std::uint8_t> out(n * f.size());
                    if (!convert(in, out.data(), n, settings)) return std::pair{0, std::string("the run failed")};
                    for (std::size_t i = 0; i < n; ++i) {
                        const std::uint32_t got =
                            f.size() == 2 ? out[2 * i] | std::uint32_t{out[2 * i + 1]} << 8 : out[i];
                        const std::uint32_t want = reference(in[i], f, mode == RoundingMode::NearestEven);
                        if (got == want) continue;
                        std::ostringstream text;
                        text << std::hex << f.key << " binary32 0x" << (base + i) << ": got 0x" << got
                             << ", want 0x" << want;
                        return std::pair{i, text.str()};
                    }
                    return std::nullopt;
                });
            EXPECT_FALSE(refused) << *refused << (mode == RoundingMode::NearestEven ? " (nearest-even)" : " (towards-zero)");
        }
    }
}

}  // namespace
}  // namespace quellon
