/*
 * Generic-tier kernels: each conversion sends every element through the family's clamping step,
 * one at a time with no vector blocks, over the shorter span's length; the first failing step
 * stops the run and reports that element's index.
 */
#include "simd/block_loops.h"

namespace quellon::simd::generic {

namespace {

template <class T, class F>
CastResult clamp_run(std::span<const F> src, std::span<T> dst, RoundingMode mode) {
    // Only the call's rounding mode reaches the step; the clamp itself belongs to the element
    // step.
    return run_all_scalar(src, dst, [mode](F v, T& out) { return clamp_one(v, mode, out); });
}

}  // namespace

CastResult f32_to_u8_clamp(std::span<const float> src, std::span<std::uint8_t> dst, KernelCall call) {
    return clamp_run(src, dst, call.mode);
}

CastResult f64_to_u8_clamp(std::span<const double> src, std::span<std::uint8_t> dst, KernelCall call) {
    return clamp_run(src, dst, call.mode);
}

CastResult f64_to_i32_clamp(std::span<const double> src, std::span<std::int32_t> dst, KernelCall call) {
    return clamp_run(src, dst, call.mode);
}

}  // namespace quellon::simd::generic
