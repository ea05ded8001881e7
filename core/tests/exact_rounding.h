#pragma once

#include <cmath>

#include "float/float_bits.h"
#include "float/working_float.h"
#include "quellon/modes.h"

namespace quellon::testing {

using Magnitude = unsigned __int128;

// mag * 2^exponent, with the sign given apart, rounded into F under `mode`
// by integer arithmetic alone: keep the bits down to F's unit in the last
// place and decide the carry from the rest. Overflow as in IEEE 754: the
// modes that round the magnitude down stop at the largest finite value.
template <class F>
double round_exact(Magnitude mag, int exponent, bool negative, RoundingMode mode) {
    constexpr int digits = FloatFormat<F>::digits;
    constexpr int min_exponent = std::is_same_v<F, Float16> ? -14 : std::is_same_v<F, float> ? -126 : -1022;
    if (mag == 0) return negative ? -0.0 : 0.0;
    int length = 0;
    for (Magnitude m = mag; m != 0; m >>= 1) ++length;
    const int top = length - 1 + exponent;  // 2^top <= value < 2^(top + 1)
    const int unit = (top > min_exponent ? top : min_exponent) - (digits - 1);
    const int shift = unit - exponent;
    Magnitude kept = 0;
    bool above_half = false, at_half = false, inexact = false;
    if (shift <= 0) {
        kept = mag << -shift;
    } else if (shift > length) {
        inexact = true;  // below half a unit
    } else {
        kept = mag >> shift;
        const Magnitude rest = mag & ((Magnitude{1} << shift) - 1);
        const Magnitude half = Magnitude{1} << (shift - 1);
        inexact = rest != 0;
        above_half = rest > half;
        at_half = rest == half;
    }
    bool carry = false;
    switch (mode) {
        case RoundingMode::NearestEven: carry = above_half || (at_half && (kept & 1)); break;
        case RoundingMode::NearestAway: carry = above_half || at_half; break;
        case RoundingMode::TowardsZero: break;
        case RoundingMode::TowardsPositive: carry = inexact && !negative; break;
        case RoundingMode::TowardsNegative: carry = inexact && negative; break;
    }
    double magnitude = std::ldexp(static_cast<double>(kept + (carry ? 1 : 0)), unit);
    const double max = to_float64(max_finite<F>());
    if (magnitude > max) {
        const bool down = mode == RoundingMode::TowardsZero || (mode == RoundingMode::TowardsPositive && negative) ||
                          (mode == RoundingMode::TowardsNegative && !negative);
        magnitude = down ? max : HUGE_VAL;
    }
    return negative ? -magnitude : magnitude;
}

// A finite float64 rounded into F.
template <class F>
double round_exact(double x, RoundingMode mode) {
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(x), &exponent);  // in [0.5, 1)
    const auto mag = static_cast<Magnitude>(std::ldexp(fraction, 53));
    return round_exact<F>(mag, exponent - 53, std::signbit(x), mode);
}

// An integer rounded into F.
template <class F, class S>
double round_exact_integer(S v, RoundingMode mode) {
    const bool negative = v < 0;
    const Magnitude mag = negative ? Magnitude{0} - static_cast<Magnitude>(v) : static_cast<Magnitude>(v);
    return round_exact<F>(mag, 0, negative, mode);
}

}  // namespace quellon::testing
