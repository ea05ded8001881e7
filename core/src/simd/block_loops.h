#pragma once

// The loop skeletons of the kernel tiers: whole blocks through a tier's
// vector code, everything else through the element steps. Internal linkage
// on purpose: each tier file compiles them with its own instruction set.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

#include "simd/kernel_table.h"
#include "steps/element_steps.h"

namespace quellon::simd {
namespace {

using steps::StepError;

// The two element steps the kernels are built from. The clamp of a kernel
// is the family's; the check kernels report the value before rounding.
template <class T, class F>
StepError clamp_one(F v, RoundingMode mode, T& out) {
    return steps::clamped(v, mode, out);
}

template <class T, class F>
StepError check_one(F v, RoundingMode mode, T& out) {
    return steps::checked(v, mode, out, true);
}

template <class F>
StepError first_nan(const F* in, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        if (std::isnan(in[k])) return CastError::not_castable(static_cast<double>(in[k]));
    }
    return std::nullopt;
}

// Elements from `begin` one at a time; stops before writing a failing one.
template <class S, class T, class One>
CastResult run_scalar(const S* in, T* out, std::size_t begin, std::size_t n, One&& one) {
    for (std::size_t i = begin; i < n; ++i) {
        if (StepError e = one(in[i], out[i])) return e->at(i);
    }
    return Ok{};
}

// A failing block of `m` elements at `at` reports an error without its
// element (a NaN may stand behind an out-of-range value): the element is
// the first whose own step gives that error. Nothing is stored.
template <class T, class S, class One>
CastError failed_block(const S* in, std::size_t at, std::size_t m, const CastError& error, One&& one) {
    for (std::size_t k = 0; k < m; ++k) {
        T scratch;
        if (StepError own = one(in[at + k], scratch); own && same_error(*own, error)) return error.at(at + k);
    }
    return error.at(at);
}

// Whole blocks of `Block` elements, then the remainder through the scalar
// step. `block` stores a block only when it finds no failure in it.
template <std::size_t Block, class S, class T, class BlockFn, class One>
CastResult run_blocks(std::span<const S> src, std::span<T> dst, BlockFn&& block, One&& one) {
    const std::size_t n = std::min(src.size(), dst.size());
    const S* in = src.data();
    T* out = dst.data();
    std::size_t i = 0;
    for (; i + Block <= n; i += Block) {
        if (StepError e = block(in + i, out + i)) return failed_block<T>(in, i, Block, *e, one);
    }
    return run_scalar(in, out, i, n, one);
}

template <class S, class T, class One>
CastResult run_all_scalar(std::span<const S> src, std::span<T> dst, One&& one) {
    return run_scalar(src.data(), dst.data(), 0, std::min(src.size(), dst.size()), one);
}

// Scalar reference of the float64-to-float32 kernel: convert everything,
// then look for the first overflow.
inline CastResult scan_f32_overflow(const double* in, const float* out, std::size_t begin, std::size_t n) {
    for (std::size_t i = begin; i < n; ++i) {
        if (steps::overflowed_f32(in[i], out[i])) return steps::f32_overflow_error(in[i]).at(i);
    }
    return Ok{};
}

// The float64-to-float32 kernels test for overflow unless the call clamps.
inline bool overflow_is_error(KernelCall call) { return call.range != OutOfRangeMode::Clamp; }

}  // namespace
}  // namespace quellon::simd
