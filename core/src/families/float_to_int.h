#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include "float/cast_float.h"
#include "float/rounding_dispatch.h"
#include "float/working_float.h"
#include "families/float16_widened.h"
#include "loops/element_loop.h"
#include "loops/vector_loops.h"
#include "quellon/cast_config.h"
#include "simd/tier_dispatch.h"
#include "steps/element_steps.h"

namespace quellon {

// One element under the call's out-of-range mode, in its working precision
// (a binary16 rounds by rounding its binary32 widening, whose integral result
// binary16 holds exactly).
template <FloatElement F, IntegerElement I>
std::optional<CastError> float_to_int_element(F x, I& out, RoundingMode mode, OptionalOutOfRange range_mode) {
    const WorkingFloat<F> v = widen(x);
    if (!range_mode) return steps::checked(v, mode, out);
    if (*range_mode == OutOfRangeMode::Clamp) return steps::clamped(v, mode, out);
    return steps::wrapped(v, mode, out);
}

// float and double sources whose target maximum they hold exactly: every
// rounded value inside the bounds converts directly, and the checked and
// clamped loops vectorise.
template <FloatElement F, IntegerElement I>
constexpr bool holds_int_maximum() {
    if constexpr (std::is_same_v<F, Float16>) {
        return false;
    } else {
        return steps::TargetRange<F, I>::hi_exact;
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

// The checked and clamped rules as branch-free loops over whole blocks; a
// block that holds a failure goes element by element up to it.
template <FloatElement F, IntegerElement I, class Mode>
CastResult float_to_int_straight_run(const F* in, I* out, std::size_t n, Mode mode, bool clamp) {
    using Range = steps::TargetRange<F, I>;
    const auto rounded = [mode](F x) { return CastFloat<F>::round_with_mode(x, mode); };
    if (clamp) {
        const std::size_t failed = map_run_until(
            in, out, n, [](F x) { return x != x; },
            [rounded](F x) { return integral_to_int<I>(std::min(std::max(rounded(x), Range::lo), Range::hi)); });
        if (failed < n) return CastError::not_castable(in[failed]);
        return Ok{};
    }
    const std::size_t failed = map_run_until(
        in, out, n,
        [rounded](F x) {
            const F r = rounded(x);
            return !((r >= Range::lo) & (r <= Range::hi));
        },
        [rounded](F x) { return integral_to_int<I>(rounded(x)); });
    if (failed < n) {
        I unused;
        return *steps::checked(in[failed], mode, unused);
    }
    return Ok{};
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

// The run without a map and without the kernels: a failure leaves what the
// element loop leaves (everything before the failing element written, nothing
// from it on).
template <FloatElement F, IntegerElement I>
CastResult float_to_int_run(const F* in, I* out, std::size_t n, RoundingMode rounding, OptionalOutOfRange range_mode) {
    return with_rounding_mode(rounding, [&](auto mode) -> CastResult {
        if constexpr (float_to_int_straight<F, I>) {
            if (range_mode != OutOfRangeMode::Wrap) {
                return float_to_int_straight_run(in, out, n, mode, range_mode.has_value());
            }
        }
        return convert_straight(in, out, n,
                                [mode, range_mode](F x, I& o) { return float_to_int_element(x, o, mode, range_mode); });
    });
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
    if (std::optional<CastResult> done = try_kernel(src.first(n), dst.first(n), KernelCall{rounding, range_mode})) {
        return *done;
    }
    if constexpr (std::is_same_v<F, Float16>) {
        return convert_float16_widened(src.data(), dst.data(), n, [&](const float* wide, I* out, std::size_t m) {
            return float_to_int_run(wide, out, m, rounding, range_mode);
        });
    } else {
        return float_to_int_run(src.data(), dst.data(), n, rounding, range_mode);
    }
}

}  // namespace quellon
