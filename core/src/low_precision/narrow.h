#pragma once

// Rounding a float32 or float64 to a low-precision format in one step, per
// element and without branches, so that a run of them vectorises with any
// target's flags. The format and the rounding are data, whose constants
// stay in registers across a run: one loop serves every format and mode.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "quellon/low_precision.h"
#include "quellon/modes.h"
#include "target_namespace.h"

namespace quellon {
inline namespace QUELLON_TARGET {
namespace low_precision {

// A source as the rounding reads it: a sign, an exponent field and a
// significand in 32 bits. float32 is itself; float64 keeps its exponent
// field and the top 20 bits of its significand, the last of them set when
// any bit below is (rounding to odd), which rounds to the formats' at most
// 8 significant bits in every mode as the float64 does.
template <int MantissaBits, int Bias>
struct Layout {
    static constexpr int kMantissa = MantissaBits;
    static constexpr std::int32_t kBias = Bias;
    static constexpr std::uint32_t kSign = 0x80000000u;
    static constexpr std::uint32_t kInfinity = 0x7FFFFFFFu >> MantissaBits << MantissaBits;
};
using Float32Layout = Layout<23, 127>;
using Float64Layout = Layout<20, 1023>;

template <class W>
using LayoutOf = std::conditional_t<std::is_same_v<W, float>, Float32Layout, Float64Layout>;

template <class W>
[[gnu::always_inline]] inline std::uint32_t lane_of(W x) {
    if constexpr (std::is_same_v<W, float>) {
        return std::bit_cast<std::uint32_t>(x);
    } else {
        const auto bits = std::bit_cast<std::uint64_t>(x);
        return static_cast<std::uint32_t>(bits >> 32) | (static_cast<std::uint32_t>(bits) != 0 ? 1u : 0u);
    }
}

// The format's constants and the call's rounding, as the rounding reads
// them: the mode as the ways a dropped remainder rounds up, so that one
// loop serves every mode.
struct NarrowFormat {
    std::uint32_t mantissa_bits;
    std::int32_t min_exponent;
    std::uint32_t max_finite;
    std::uint32_t overflow_bits;  // what an overflow writes: an infinity, or the largest finite value
    std::uint32_t sign_bit;
    std::uint32_t zero_sign_bit;  // the sign of a zero or NaN: none where zero is unsigned
    std::uint32_t nan_bits;
    bool infinity;
    double largest;  // the largest finite value
    // 1 where the mode rounds up: above half a unit, at half a unit (or
    // there when the kept value is odd), and for any remainder of a
    // positive or of a negative magnitude.
    std::uint32_t up_above_half;
    std::uint32_t up_at_half;
    std::uint32_t up_at_half_odd;
    std::uint32_t up_positive;
    std::uint32_t up_negative;

    // With `saturate` an overflow gives the largest finite value of its
    // sign, infinities included; without, the format's infinity where it
    // has one (where it has none, the caller never keeps the element: it
    // fails).
    static NarrowFormat of(const LowPrecisionFormat& f, RoundingMode mode, bool saturate) {
        const std::uint32_t max = f.max_finite();
        const bool nearest = mode == RoundingMode::NearestEven || mode == RoundingMode::NearestAway;
        return {static_cast<std::uint32_t>(f.mantissa_bits),
                f.min_exponent(),
                max,
                f.infinity && !saturate ? f.infinity_bits() : max,
                f.sign_bit(),
                f.unsigned_zero ? 0u : f.sign_bit(),
                f.nan_bits(),
                f.infinity,
                largest_value(f),
                nearest ? 1u : 0u,
                mode == RoundingMode::NearestAway ? 1u : 0u,
                mode == RoundingMode::NearestEven ? 1u : 0u,
                mode == RoundingMode::TowardsPositive ? 1u : 0u,
                mode == RoundingMode::TowardsNegative ? 1u : 0u};
    }

    static double largest_value(const LowPrecisionFormat& f) {
        const int exponent = static_cast<int>(f.max_finite() >> f.mantissa_bits) - f.bias;
        const double significand =
            1.0 + static_cast<double>(f.max_finite() & ((1u << f.mantissa_bits) - 1)) / (1u << f.mantissa_bits);
        double scale = 1.0;
        for (int e = 0; e < exponent; ++e) scale *= 2.0;
        return significand * scale;
    }
};

// What rounding in the call's mode adds to a significand before its lowest
// `drop` bits are cut (`unit` is 2^drop - 1, `kept_lowest` the lowest bit
// kept): half a unit less one to the nearest modes, and one more for
// "nearest-away" or an odd kept value under "nearest-even"; all but one
// unit to a directed mode that rounds this sign away from zero. The carry
// out of the cut bits is the rounding.
[[gnu::always_inline]] inline std::uint32_t rounding_bias(std::uint32_t unit, std::uint32_t kept_lowest,
                                                         std::uint32_t negative, const NarrowFormat& f) {
    const std::uint32_t directed = (f.up_negative & negative) | (f.up_positive & (negative ^ 1u));
    return ((unit >> 1) & (0u - f.up_above_half)) + f.up_at_half + (kept_lowest & f.up_at_half_odd) +
           (unit & (0u - directed));
}

// The magnitude of a source lane rounded to the format's precision, as the
// format's pattern with an unbounded exponent: beyond the largest finite
// pattern it overflows (infinities and NaNs land there too). 32-bit integer
// lanes throughout and selects for branches, so that a run vectorises.
template <class L>
[[gnu::always_inline]] inline std::uint32_t rounded_pattern(std::uint32_t a, const NarrowFormat& f) {
    using U = std::uint32_t;
    using I = std::int32_t;
    constexpr int kMantissa = L::kMantissa;
    const U negative = a >> 31;
    const U magnitude = a & ~L::kSign;
    const I biased = static_cast<I>(magnitude >> kMantissa);
    const U significand = (magnitude & ((U{1} << kMantissa) - 1)) | (biased != 0 ? U{1} << kMantissa : U{0});
    const I exponent = (biased > 1 ? biased : I{1}) - L::kBias;
    // The target's unit at this exponent, in units of the significand's last
    // bit: past kMantissa + 1 every bit is below half of it.
    const I below = f.min_exponent - exponent;
    const I drop_wanted = kMantissa - static_cast<I>(f.mantissa_bits) + (below > 0 ? below : I{0});
    const U drop = static_cast<U>(drop_wanted < kMantissa + 2 ? drop_wanted : I{kMantissa + 2});
    const U bias = rounding_bias((U{1} << drop) - 1, (significand >> drop) & 1, negative, f);
    // Exponent and significand side by side: a significand that rounds up
    // past its top carries into the exponent, and a subnormal into the
    // smallest normal number.
    const I exponent_above = exponent > f.min_exponent ? exponent - f.min_exponent : I{0};
    return (static_cast<U>(exponent_above) << f.mantissa_bits) + ((significand + bias) >> drop);
}

// The same for a format with float32's exponent range (bfloat16) from a
// float32: its unit is always 2^16 of float32's last bit, subnormals
// included, and float32's exponent field is the pattern's.
[[gnu::always_inline]] inline std::uint32_t rounded_pattern_float32_range(std::uint32_t a, const NarrowFormat& f) {
    using U = std::uint32_t;
    constexpr U kDrop = 23 - 7;
    const U magnitude = a & 0x7FFFFFFFu;
    // At most 0x7FFFFFFF + 0xFFFF: no wrap.
    return (magnitude + rounding_bias((U{1} << kDrop) - 1, (magnitude >> kDrop) & 1, a >> 31, f)) >> kDrop;
}

// Whether the call's mode takes a finite value beyond the largest one to an
// infinity (IEEE 754's overflow): the nearest modes, and the directed ones
// away from zero; the others give the largest finite value.
[[gnu::always_inline]] inline std::uint32_t overflows_to_infinity(std::uint32_t negative, const NarrowFormat& f) {
    return f.up_above_half | (negative != 0 ? f.up_negative : f.up_positive);
}

// One element's pattern (in the low bits of the word). A finite value
// beyond the largest one after rounding (judged as if the format had an
// infinity) gives the largest finite value of its sign where the mode
// rounds it towards zero, and otherwise, like an infinity, the format's
// overflow_bits. NaN gives the format's NaN.
template <class L, bool Float32Range = false>
[[gnu::always_inline]] inline std::uint32_t narrow_lane(std::uint32_t a, const NarrowFormat& f) {
    const std::uint32_t negative = a >> 31;
    const std::uint32_t sign_mask = 0u - negative;
    const std::uint32_t magnitude = a & ~L::kSign;
    std::uint32_t pattern;
    if constexpr (Float32Range) {
        static_assert(std::is_same_v<L, Float32Layout>);
        pattern = rounded_pattern_float32_range(a, f);
    } else {
        pattern = rounded_pattern<L>(a, f);
    }
    const std::uint32_t beyond =
        magnitude == L::kInfinity || overflows_to_infinity(negative, f) != 0 ? f.overflow_bits : f.max_finite;
    std::uint32_t bits = pattern > f.max_finite ? beyond : pattern;
    bits |= (bits == 0 ? f.zero_sign_bit : f.sign_bit) & sign_mask;
    return magnitude > L::kInfinity ? f.nan_bits | (f.zero_sign_bit & sign_mask) : bits;
}

template <class W, bool Float32Range = false>
[[gnu::always_inline]] inline std::uint32_t narrow_element(W x, const NarrowFormat& f) {
    return narrow_lane<LayoutOf<W>, Float32Range>(lane_of(x), f);
}

// Whether x fails unless it saturates: a finite value that the mode takes
// to an infinity, or an infinity where the format has none.
template <class W>
inline bool narrow_fails(W x, const NarrowFormat& f) {
    using L = LayoutOf<W>;
    const std::uint32_t a = lane_of(x);
    const std::uint32_t magnitude = a & ~L::kSign;
    if (magnitude > L::kInfinity) return false;
    if (magnitude == L::kInfinity) return !f.infinity;
    return rounded_pattern<L>(a, f) > f.max_finite && overflows_to_infinity(a >> 31, f) != 0;
}

// Whether x may fail: beyond the largest finite value, and no infinity the
// format has (NaN never fails).
template <class W>
[[gnu::always_inline]] inline bool narrow_suspect(W x, const NarrowFormat& f) {
    const W a = std::fabs(x);
    const W largest = static_cast<W>(f.largest);
    return (a > largest) & !(f.infinity & (a == std::numeric_limits<W>::infinity()));
}

}  // namespace low_precision
}  // namespace QUELLON_TARGET
}  // namespace quellon
