#pragma once

#include <cmath>
#include <limits>
#include <type_traits>

#include "float/float_bits.h"
#include "float/working_float.h"
#include "quellon/modes.h"
#include "target_namespace.h"

namespace quellon {
inline namespace QUELLON_TARGET {

// Turns the round-to-nearest-even result `nearest` of a value whose exact
// value is `exact` into the result under `mode`. The nearest result is one
// of the two neighbours of `exact`, so at most one step is ever needed.
// Every comparison is made in float64, which holds both neighbours and
// their midpoint exactly.
template <FloatElement F>
F apply_rounding_mode(F nearest, double exact, RoundingMode mode) {
    const double d = to_float64(nearest);
    if (mode == RoundingMode::NearestEven || d == exact) return nearest;
    switch (mode) {
        case RoundingMode::TowardsZero:
            if ((d < 0 ? -d : d) > (exact < 0 ? -exact : exact)) {
                return exact > 0 ? next_down(nearest) : next_up(nearest);
            }
            return nearest;
        case RoundingMode::TowardsPositive:
            return d < exact ? next_up(nearest) : nearest;
        case RoundingMode::TowardsNegative:
            return d > exact ? next_down(nearest) : nearest;
        case RoundingMode::NearestAway: {
            // Nearest-even already settled everything but exact ties; a tie
            // moves only when the even neighbour was the one nearer zero.
            const F other = exact > d ? next_up(nearest) : next_down(nearest);
            const double t = to_float64(other);
            const double midpoint = (d + t) / 2;
            return midpoint == exact && (t < 0 ? -t : t) > (d < 0 ? -d : d) ? other : nearest;
        }
        case RoundingMode::NearestEven:
            break;
    }
    return nearest;
}

// The same for a mode fixed at compile time and a float32 or float64
// result, without branches so that a loop over a run vectorises. `excess`
// is nearest minus the exact value, computed without rounding; NaN in it
// compares false everywhere and keeps the nearest result. A step is one unit
// of the bit pattern: up in magnitude for a step away from zero. The zero of
// the wrong sign never needs a step (the nearest result keeps the sign of
// the exact value).
template <RoundingMode M, class F>
    requires std::is_floating_point_v<F>
F round_nearest_by_excess(F nearest, double excess) {
    using Bits = typename FloatFormat<F>::Bits;
    const double d = nearest;
    const Bits bits = float_to_bits(nearest);
    const bool negative = (bits & FloatFormat<F>::sign_mask) != 0;
    const auto step = [&](bool up) {
        return float_from_bits<F>(static_cast<Bits>(up != negative ? bits + 1 : bits - 1));
    };
    if constexpr (M == RoundingMode::NearestEven) {
        return nearest;
    } else if constexpr (M == RoundingMode::TowardsZero) {
        // Beyond the exact value in magnitude: the excess has the sign of the
        // result (a nonzero result lies at least 2^-149, the excess at least
        // 2^-202 from zero, so the product does not underflow).
        return d * excess > 0 ? float_from_bits<F>(static_cast<Bits>(bits - 1)) : nearest;
    } else if constexpr (M == RoundingMode::TowardsPositive) {
        return excess < 0 ? step(true) : nearest;
    } else if constexpr (M == RoundingMode::TowardsNegative) {
        return excess > 0 ? step(false) : nearest;
    } else {
        // A tie lies half the spacing from both neighbours; it moves only
        // when the even neighbour was the one nearer zero.
        const F other = step(excess < 0);
        const double t = other;
        return std::fabs(t - d) == 2 * std::fabs(excess) && std::fabs(t) > std::fabs(d) ? other : nearest;
    }
}

// For an exact value held in float64: a rounded float32 or float64 lies
// within one of its own units of it, so their difference is exact.
template <RoundingMode M, class F>
    requires std::is_floating_point_v<F>
F round_nearest_to_mode(F nearest, double exact) {
    return round_nearest_by_excess<M>(nearest, static_cast<double>(nearest) - exact);
}

}  // namespace QUELLON_TARGET
}  // namespace quellon
