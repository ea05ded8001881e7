#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include "cast_config.h"
#include "cast_float.h"
#include "element_loop.h"
#include "float_widening.h"
#include "rounding_dispatch.h"
#include "simd/kernels.h"
#include "straight_loops.h"

namespace quellon {

// The target's range, tested exactly in the working precision: the minimum
// is 0 or -2^(N-1) and one past the maximum is 2^digits, powers of two that
// binary32 and binary64 hold exactly, so an integral r (or an infinity)
// lies in I exactly when lo <= r < end.
template <FloatElement F, IntegerElement I>
struct TargetRange {
    using Work = WorkingFloat<F>;
    static constexpr Work lo = static_cast<Work>(std::numeric_limits<I>::min());
    static constexpr Work end = static_cast<Work>(std::numeric_limits<I>::max() / 2 + 1) * 2;

    static bool contains(Work r) { return r >= lo && r < end; }

    // The bounds are the target's own, widened to float64 like every number
    // in a message.
    static CastError error(Work r) {
        return CastError::out_of_range(static_cast<double>(r), static_cast<double>(std::numeric_limits<I>::min()),
                                       static_cast<double>(std::numeric_limits<I>::max()));
    }
};

// Saturating conversion of an integral (or infinite) working value to I: NaN
// gives 0 and either side beyond I gives that end of I. Whatever reaches the
// cast lies strictly inside (min - 1, 2^digits), where it is defined.
template <FloatElement F, IntegerElement I>
I saturate_to_int(WorkingFloat<F> r) {
    using Range = TargetRange<F, I>;
    if (r >= Range::end) return std::numeric_limits<I>::max();
    if (r > Range::lo) return static_cast<I>(r);
    if (r <= Range::lo) return std::numeric_limits<I>::min();
    return 0;
}

// The two's-complement wrap of a finite integral r: r modulo 2^64 is exact in
// every precision (fmod never rounds), and narrowing the 64-bit pattern to I
// keeps its low bits.
template <IntegerElement I, class Work>
I wrap_integral(Work r) {
    const auto low = static_cast<std::uint64_t>(std::fmod(std::fabs(r), static_cast<Work>(0x1p64)));
    return static_cast<I>(r < 0 ? std::uint64_t{0} - low : low);
}

// A binary16 rounds by rounding its binary32 widening, whose integral
// result binary16 holds exactly, so every source rounds in its working
// precision.
template <FloatElement F>
WorkingFloat<F> round_element(WorkingFloat<F> x, RoundingMode mode) {
    return CastFloat<WorkingFloat<F>>::round_with_mode(x, mode);
}

template <FloatElement F, IntegerElement I>
std::optional<CastError> float_to_int_checked(F x, I& out, RoundingMode mode) {
    const auto v = widen(x);
    if (v != v) return CastError::not_castable(v);
    const auto r = round_element<F>(v, mode);
    if (!TargetRange<F, I>::contains(r)) return TargetRange<F, I>::error(r);
    out = static_cast<I>(r);
    return std::nullopt;
}

template <FloatElement F, IntegerElement I>
std::optional<CastError> float_to_int_clamped(F x, I& out, RoundingMode mode) {
    const auto v = widen(x);
    if (v != v) return CastError::not_castable(v);
    out = saturate_to_int<F, I>(round_element<F>(v, mode));
    return std::nullopt;
}

template <FloatElement F, IntegerElement I>
std::optional<CastError> float_to_int_wrapped(F x, I& out, RoundingMode mode) {
    const auto v = widen(x);
    if (v != v) return CastError::not_castable(v);
    const auto r = round_element<F>(v, mode);
    if (std::isinf(r)) return CastError::not_castable(r);
    out = TargetRange<F, I>::contains(r) ? static_cast<I>(r) : wrap_integral<I>(r);
    return std::nullopt;
}

template <FloatElement F, IntegerElement I>
std::optional<CastError> float_to_int_element(F x, I& out, RoundingMode mode, OptionalOutOfRange range_mode) {
    if (!range_mode) return float_to_int_checked(x, out, mode);
    if (*range_mode == OutOfRangeMode::Clamp) return float_to_int_clamped(x, out, mode);
    return float_to_int_wrapped(x, out, mode);
}

// The vector kernels serve six pair-and-mode combinations; nullopt means
// the element loop must convert the run from its start.
template <FloatElement F, IntegerElement I>
std::optional<CastResult> offer_float_to_int_kernel(std::span<const F> src, std::span<I> dst, RoundingMode mode,
                                                    OptionalOutOfRange range_mode) {
    if (mode == RoundingMode::NearestAway || range_mode == OutOfRangeMode::Wrap) return std::nullopt;
    const bool clamp = range_mode.has_value();
    KernelResult outcome = false;
    if constexpr (std::is_same_v<F, float> && std::is_same_v<I, std::uint8_t>) {
        if (!clamp) return std::nullopt;
        outcome = try_f32_to_u8_clamp(src, dst, mode);
    } else if constexpr (std::is_same_v<F, double> && std::is_same_v<I, std::uint8_t>) {
        if (!clamp) return std::nullopt;
        outcome = try_f64_to_u8_clamp(src, dst, mode);
    } else if constexpr (std::is_same_v<F, double> && std::is_same_v<I, std::int32_t>) {
        outcome = clamp ? try_f64_to_i32_clamp(src, dst, mode) : try_f64_to_i32_check(src, dst, mode);
    } else if constexpr (std::is_same_v<F, float> && std::is_same_v<I, std::int16_t>) {
        if (!clamp) return std::nullopt;
        outcome = try_f32_to_i16_clamp(src, dst, mode);
    } else if constexpr (std::is_same_v<F, float> && std::is_same_v<I, std::uint16_t>) {
        if (!clamp) return std::nullopt;
        outcome = try_f32_to_u16_clamp(src, dst, mode);
    } else {
        return std::nullopt;
    }
    if (!outcome.ok()) return CastResult(outcome.error());
    if (outcome.value()) return CastResult(Ok{});
    return std::nullopt;
}

// Stops at the first failure; element i is read before it is written, so
// the source and the destination may be the very same buffer.
template <class S, class T, class Convert>
CastResult convert_straight(const S* in, T* out, std::size_t n, Convert convert) {
    for (std::size_t i = 0; i < n; ++i) {
        if (std::optional<CastError> error = convert(in[i], out[i])) return *error;
    }
    return Ok{};
}

// float and double sources whose target maximum they hold exactly: their
// bounds are the target's own, every rounded value inside them converts
// directly, and the checked and clamped loops vectorise.
template <FloatElement F, IntegerElement I>
constexpr bool holds_int_maximum() {
    if constexpr (std::is_same_v<F, Float16>) {
        return false;
    } else {
        return static_cast<long double>(static_cast<F>(std::numeric_limits<I>::max())) ==
               static_cast<long double>(std::numeric_limits<I>::max());
    }
}

template <FloatElement F, IntegerElement I>
inline constexpr bool float_to_int_straight = holds_int_maximum<F, I>();

// An integral value inside I's range as I. Narrow targets go through int32,
// which the vector conversion instructions produce directly.
template <IntegerElement I, class F>
I integral_to_int(F r) {
    if constexpr (sizeof(I) < sizeof(std::int32_t) || std::is_same_v<I, std::int32_t>) {
        return static_cast<I>(static_cast<std::int32_t>(r));
    } else {
        return static_cast<I>(r);
    }
}

template <FloatElement F, IntegerElement I, class Mode>
CastResult float_to_int_straight_run(const F* in, I* out, std::size_t n, Mode mode, bool clamp) {
    static constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
    static constexpr F hi = static_cast<F>(std::numeric_limits<I>::max());
    const auto rounded = [mode](F x) { return CastFloat<F>::round_with_mode(x, mode); };
    if (clamp) {
        const std::size_t failed = map_run_until(
            in, out, n, [](F x) { return x != x; },
            [rounded](F x) { return integral_to_int<I>(std::min(std::max(rounded(x), lo), hi)); });
        if (failed < n) return CastError::not_castable(in[failed]);
        return Ok{};
    }
    const std::size_t failed = map_run_until(
        in, out, n,
        [rounded](F x) {
            const F r = rounded(x);
            return !((r >= lo) & (r <= hi));
        },
        [rounded](F x) { return integral_to_int<I>(rounded(x)); });
    if (failed < n) {
        if (in[failed] != in[failed]) return CastError::not_castable(in[failed]);
        return CastError::out_of_range(rounded(in[failed]), lo, hi);
    }
    return Ok{};
}

template <FloatElement F, IntegerElement I>
CastResult convert_slice_float_to_int(std::span<const F> src, std::span<I> dst, const CastConfig<F, I>& config) {
    const std::size_t n = run_length(src, dst);
    const RoundingMode rounding = config.rounding_mode;
    const OptionalOutOfRange range_mode = config.out_of_range_mode;

    if (!config.scalar_map.empty()) {
        return convert_elements(src, dst, config.scalar_map, [&](F x, I& out) {
            return float_to_int_element(x, out, rounding, range_mode);
        });
    }
    if (std::optional<CastResult> done = offer_float_to_int_kernel(src.first(n), dst.first(n), rounding, range_mode)) {
        return *done;
    }
    return with_rounding_mode(rounding, [&](auto mode) -> CastResult {
        if constexpr (float_to_int_straight<F, I>) {
            if (range_mode != OutOfRangeMode::Wrap) {
                return float_to_int_straight_run(src.data(), dst.data(), n, mode, range_mode.has_value());
            }
        }
        if (!range_mode) {
            return convert_straight(src.data(), dst.data(), n,
                                    [mode](F x, I& out) { return float_to_int_checked(x, out, mode); });
        }
        if (*range_mode == OutOfRangeMode::Clamp) {
            return convert_straight(src.data(), dst.data(), n,
                                    [mode](F x, I& out) { return float_to_int_clamped(x, out, mode); });
        }
        return convert_straight(src.data(), dst.data(), n,
                                [mode](F x, I& out) { return float_to_int_wrapped(x, out, mode); });
    });
}

}  // namespace quellon
