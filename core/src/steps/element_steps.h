#pragma once

// The per-element rules of the float-to-integer conversions and of float64
// narrowing: rounding by mode, the exact range test, clamping, wrapping. The
// families use them, and every kernel tier uses them for the elements its
// vectors do not cover.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "quellon/cast_error.h"
#include "quellon/modes.h"
#include "target_namespace.h"

namespace quellon::steps {
inline namespace QUELLON_TARGET {

using StepError = std::optional<CastError>;

// x rounded to an integral value in x's own precision.
template <class W>
W round_with_mode(W x, RoundingMode mode) {
    switch (mode) {
        case RoundingMode::NearestEven: return std::rint(x);
        case RoundingMode::TowardsZero: return std::trunc(x);
        case RoundingMode::TowardsPositive: return std::ceil(x);
        case RoundingMode::TowardsNegative: return std::floor(x);
        case RoundingMode::NearestAway: {
            // The tie is decided on x itself: x - trunc(x) is exact, where
            // floor(|x| + 0.5) would round the sum first and move 0.49999997
            // and odd integers just below 2^24 (2^53 for double). Arithmetic
            // rather than a call or a branch: loops over runs vectorise, and
            // those that cannot (no vector conversion to 64 bits before
            // AVX-512) do not mispredict on every other element.
            // The step away is 1.0 or +0.0 by a mask (infinities take none).
            using Bits = std::conditional_t<sizeof(W) == 4, std::uint32_t, std::uint64_t>;
            const W t = std::trunc(x);
            const Bits mask = Bits{0} - static_cast<Bits>(std::fabs(x - t) >= W(0.5));
            const W away = std::bit_cast<W>(static_cast<Bits>(std::bit_cast<Bits>(W(1)) & mask));
            return t + std::copysign(away, x);
        }
    }
    return x;
}

// Integer type I's range, tested exactly in the working precision W: the
// minimum is 0 or -2^(N-1) and one past the maximum is 2^digits, powers of
// two that binary32 and binary64 hold exactly, so an integral r (or an
// infinity) lies in I exactly when lo <= r < end.
template <class W, class I>
struct TargetRange {
    static constexpr W lo = static_cast<W>(std::numeric_limits<I>::min());
    static constexpr W end = static_cast<W>(std::numeric_limits<I>::max() / 2 + 1) * 2;
    // The maximum as W holds it: exact for the narrow targets the vector
    // kernels clamp to, rounded up to `end` for the others.
    static constexpr W hi = static_cast<W>(std::numeric_limits<I>::max());
    static constexpr bool hi_exact = hi < end;

    static bool contains(W r) { return r >= lo && r < end; }

    // The bounds are the target's own, widened to float64 like every number
    // in a message.
    static CastError error(double value) {
        return CastError::out_of_range(value, static_cast<double>(std::numeric_limits<I>::min()),
                                       static_cast<double>(std::numeric_limits<I>::max()));
    }
};

// Saturating conversion of an integral (or infinite) value to I: either side
// beyond I gives that end of I, and NaN gives 0. Whatever reaches the cast
// lies strictly inside (min - 1, 2^digits), where it is defined.
template <class I, class W>
I saturate_to_int(W r) {
    using Range = TargetRange<W, I>;
    if (r >= Range::end) return std::numeric_limits<I>::max();
    if (r > Range::lo) return static_cast<I>(r);
    if (r <= Range::lo) return std::numeric_limits<I>::min();
    return 0;
}

// The two's-complement wrap of a finite integral r: r modulo 2^64 is exact in
// every precision (fmod never rounds), and narrowing the 64-bit pattern to I
// keeps its low bits.
template <class I, class W>
I wrap_integral(W r) {
    const auto low = static_cast<std::uint64_t>(std::fmod(std::fabs(r), static_cast<W>(0x1p64)));
    return static_cast<I>(r < 0 ? std::uint64_t{0} - low : low);
}

// The three float-to-integer steps on a value v in its working precision.
// NaN never converts; without an out-of-range mode the error carries the
// rounded value, or with `report_source` (the check kernels' way) the value
// before rounding.
template <class I, class W>
StepError checked(W v, RoundingMode mode, I& out, bool report_source = false) {
    if (v != v) return CastError::not_castable(v);
    const W r = round_with_mode(v, mode);
    if (!TargetRange<W, I>::contains(r)) return TargetRange<W, I>::error(report_source ? v : r);
    out = static_cast<I>(r);
    return std::nullopt;
}

template <class I, class W>
StepError clamped(W v, RoundingMode mode, I& out) {
    if (v != v) return CastError::not_castable(v);
    out = saturate_to_int<I>(round_with_mode(v, mode));
    return std::nullopt;
}

template <class I, class W>
StepError wrapped(W v, RoundingMode mode, I& out) {
    if (v != v) return CastError::not_castable(v);
    const W r = round_with_mode(v, mode);
    if (std::isinf(r)) return CastError::not_castable(r);
    out = TargetRange<W, I>::contains(r) ? static_cast<I>(r) : wrap_integral<I>(r);
    return std::nullopt;
}

// float64 narrowed to float32 overflowed when a finite source came out
// infinite; the error names the source and float32's finite range.
inline bool overflowed_f32(double src, float out) { return std::isfinite(src) && std::isinf(out); }

inline CastError f32_overflow_error(double v) {
    const double max = std::numeric_limits<float>::max();
    return CastError::out_of_range(v, -max, max);
}

}  // namespace QUELLON_TARGET
}  // namespace quellon::steps
