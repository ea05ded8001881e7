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
#include "quellon/convert.h"
#include "simd/tier_dispatch.h"
#include "steps/element_steps.h"
#include "target_namespace.h"

namespace quellon {
inline namespace QUELLON_TARGET {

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

// The constants of the straight float-to-integer loops.
template <class F, IntegerElement I>
struct StraightBounds {
    using Range = steps::TargetRange<F, I>;
    // The largest F below 2^digits: I's maximum where F holds it.
    static constexpr F below_end =
        Range::hi_exact ? Range::hi
                        : Range::end - Range::end / static_cast<F>(std::uint64_t{1} << std::numeric_limits<F>::digits);
    // Wrapping goes through the widest signed integer the vector conversions
    // produce cheaply; beyond its range a value takes the element rule.
    using Wide = std::conditional_t<(sizeof(I) < sizeof(std::int32_t)), std::int32_t, std::int64_t>;
    static constexpr F wide_limit = static_cast<F>(std::uint64_t{1} << (8 * sizeof(Wide) - 1));
};

// float and double sources as branch-free loops over whole blocks, one per
// out-of-range setting; a block that holds a failure (or, for wrap, a value
// beyond the wide integer) goes element by element.
template <class F, IntegerElement I, RoundingMode M>
CastResult float_to_int_straight_run(const F* in, I* out, std::size_t n, OptionalOutOfRange range_mode) {
    using B = StraightBounds<F, I>;
    using Range = typename B::Range;
    const auto rounded = [](F x) { return steps::round_with_mode(x, M); };
    const auto element = [range_mode](F x, I& o) { return float_to_int_element(x, o, M, range_mode); };
    const auto by_element = [element](const F* block, I* dst, std::size_t m) {
        for (std::size_t i = 0; i < m; ++i) {
            I v;
            if (element(block[i], v)) return i;
            dst[i] = v;
        }
        return m;
    };
    std::size_t failed;
    if (!range_mode) {
        failed = map_run_blocks(
            in, out, n, [rounded](F x) { const F r = rounded(x); return !((r >= Range::lo) & (r < Range::end)); },
            [rounded](F x) { return integral_to_int<I>(rounded(x)); }, by_element);
    } else if (*range_mode == OutOfRangeMode::Clamp) {
        failed = map_run_blocks(
            in, out, n, [](F x) { return x != x; },
            [rounded](F x) {
                const F r = rounded(x);
                const I v = integral_to_int<I>(std::min(std::max(r, Range::lo), B::below_end));
                if constexpr (Range::hi_exact) return v;
                return r >= Range::end ? std::numeric_limits<I>::max() : v;
            },
            by_element);
    } else {
        failed = map_run_blocks(
            in, out, n, [rounded](F x) { return !(std::fabs(rounded(x)) < B::wide_limit); },
            [rounded](F x) { return static_cast<I>(static_cast<typename B::Wide>(rounded(x))); }, by_element);
    }
    if (failed == n) return Ok{};
    I unused;
    return element(in[failed], unused)->at(failed);
}

// The run without a map and without the kernels: a failure leaves what the
// element loop leaves (everything before the failing element written, nothing
// from it on).
template <FloatElement F, IntegerElement I>
CastResult float_to_int_run(const F* in, I* out, std::size_t n, RoundingMode rounding, OptionalOutOfRange range_mode) {
    if constexpr (std::is_same_v<F, Float16>) {
        // The float32 row's own loops, compiled once in that row's unit: the
        // active tier's, as this row is.
        const CastSettings wide_settings{rounding, range_mode, nullptr, true, false};
        const ErasedConvert wide_run = convert_row(TypeTag<float>{})[element_index<I>];
        return convert_float16_widened(in, out, n, [&](const float* wide, I* o, std::size_t m) {
            return wide_run(wide, o, m, wide_settings);
        });
    } else {
        return with_rounding_mode(rounding, [&](auto mode) -> CastResult {
            return float_to_int_straight_run<F, I, decltype(mode)::value>(in, out, n, range_mode);
        });
    }
}

template <FloatElement F, IntegerElement I>
CastResult convert_slice_float_to_int(std::span<const F> src, std::span<I> dst, const CastSettings& settings) {
    const std::size_t n = run_length(src, dst);
    const RoundingMode rounding = settings.rounding_mode;
    const OptionalOutOfRange range_mode = settings.out_of_range_mode;
    const KernelCall call{rounding, range_mode, settings.keep_after_failure};
    if (std::optional<CastResult> done = settings.kernels ? try_kernel(src.first(n), dst.first(n), call) : std::nullopt) {
        // A kernel leaves its failing block unwritten: the elements before
        // the failing one convert again, only on failure, and stop at the
        // first that fails on its own.
        if (!*done && call.keep_after_failure) {
            CastError error = done->error();
            const CastResult before = float_to_int_run(src.data(), dst.data(), error.index, rounding, range_mode);
            if (!before) error.written = before.error().index;
            return error;
        }
        return *done;
    }
    return float_to_int_run(src.data(), dst.data(), n, rounding, range_mode);
}

}  // namespace QUELLON_TARGET
}  // namespace quellon
