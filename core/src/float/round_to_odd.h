#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include "target_namespace.h"

namespace quellon {
inline namespace QUELLON_TARGET {

// The first of two steps from float64 to binary16 that together round once.
// x's significand is cut to float32's 24 bits and the last kept bit is set
// when anything non-zero was cut off (rounding to odd); that value converts
// to float32 exactly. float32 keeps more than two bits beyond binary16's
// eleven at every magnitude binary16 reaches, so the set bit stands for
// everything dropped: the float32 lies on a binary16 halfway point only when
// x does, and rounding it to nearest binary16 gives the binary16 nearest x.
// Below float32's normal range the conversion rounds again, but such values
// lie far below binary16's smallest halfway point (2^-25) either way; beyond
// float32's range they become infinities, as they do in binary16. A NaN stays
// a NaN with the same leading payload bits. Free of branches, so that a loop
// over a run vectorises.
inline float float64_to_float32_odd(double x) {
    constexpr std::uint64_t kCut = (std::uint64_t{1} << 29) - 1;  // the 52 - 23 fraction bits float32 lacks
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t sticky = (bits & kCut) != 0 ? kCut + 1 : 0;
    return static_cast<float>(std::bit_cast<double>((bits & ~kCut) | sticky));
}

// Finite magnitudes beyond 2^17 round like 2^17 in every mode (65504 or an
// infinity), and non-zero ones below 2^-30 like 2^-30 (zero or the smallest
// subnormal). Held there, they keep their answer through float32, which
// would otherwise round them again to an infinity or to zero: the directed
// modes tell those apart (1e-300 upwards is 2^-24, 1e300 towards zero is
// 65504). Zeros, infinities and NaNs pass unchanged.
inline double hold_for_float16(double x) {
    constexpr double kHigh = 0x1p17;
    constexpr double kLow = 0x1p-30;
    const double a = std::fabs(x);
    const double held = (a > kHigh && a < HUGE_VAL) ? kHigh : (a < kLow && a > 0) ? kLow : a;
    return std::copysign(held, x);
}

// The float32 that rounds to binary16 as x does, in every rounding mode.
inline float float64_to_float32_for_float16(double x) { return float64_to_float32_odd(hold_for_float16(x)); }

}  // namespace QUELLON_TARGET
}  // namespace quellon
