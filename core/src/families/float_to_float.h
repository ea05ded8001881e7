#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include "quellon/cast_config.h"
#include "float/directed_rounding.h"
#include "loops/element_loop.h"
#include "float16/float16_impls.h"
#include "float/float_bits.h"
#include "float/working_float.h"
#include "float/rounding_dispatch.h"
#include "simd/tier_dispatch.h"
#include "loops/vector_loops.h"
#include "target_namespace.h"

namespace quellon {
inline namespace QUELLON_TARGET {

template <FloatElement S, FloatElement T>
inline constexpr bool float_narrows = FloatFormat<T>::digits < FloatFormat<S>::digits;

// x converted to T with round to nearest, ties to even: exact for
// identical and widening pairs; NaNs stay quiet NaNs of the same sign.
// float64 reaches binary16 in one rounding (see float16_impls.h).
template <FloatElement T, FloatElement S>
T float_nearest(S x) {
    if constexpr (std::is_same_v<S, T>) {
        return x;
    } else if constexpr (std::is_same_v<T, Float16>) {
        if constexpr (std::is_same_v<S, double>) {
            return float64_to_float16(x);
        } else {
            return float32_to_float16(x);
        }
    } else {
        return static_cast<T>(widen(x));
    }
}

template <FloatElement S, FloatElement T>
CastError float_overflow_error(S x) {
    const double max = to_float64(max_finite<T>());
    return CastError::out_of_range(to_float64(x), -max, max);
}

// `check`: a finite value rounded to an infinity fails instead of being stored.
template <FloatElement S, FloatElement T>
std::optional<CastError> float_to_float_element(S x, T& out, RoundingMode mode, bool check) {
    T r = float_nearest<T>(x);
    if constexpr (float_narrows<S, T>) {
        if (!is_nan_value(x)) r = apply_rounding_mode(r, to_float64(x), mode);
        if (check && is_inf_value(r) && !is_inf_value(x)) return float_overflow_error<S, T>(x);
    }
    out = r;
    return std::nullopt;
}

inline constexpr std::size_t kFloatBlock = 256;

// float16 sources widen through the binary16 run conversion, a block at a
// time (float64 targets through a float32 block).
template <FloatElement S, FloatElement T>
void widen_run(const S* in, T* out, std::size_t n) {
    if constexpr (!std::is_same_v<S, Float16>) {
        map_run(in, out, n, [](S x) { return static_cast<T>(x); });
    } else if constexpr (std::is_same_v<T, float>) {
        float16_to_float32_run(in, out, n);
    } else {
        float wide[kFloatBlock];
        for (std::size_t start = 0; start < n; start += kFloatBlock) {
            const std::size_t m = std::min(kFloatBlock, n - start);
            float16_to_float32_run(in + start, wide, m);
            for (std::size_t j = 0; j < m; ++j) out[start + j] = static_cast<T>(wide[j]);
        }
    }
}

// A block rounded once to binary16 under `mode`.
template <FloatElement S>
void narrow_to_float16_block(const S* in, Float16* out, std::size_t m, RoundingMode mode) {
    if constexpr (std::is_same_v<S, float>) {
        float32_to_float16_run(in, out, m, mode);
    } else {
        float64_to_float16_run(in, out, m, mode);
    }
}

// binary16 targets, a block at a time. Only a finite value beyond the
// largest binary16 can round to an infinity: a block without one is
// converted straight into place; one with it is rounded aside and stored
// only up to its first failing element, so nothing at or after a failure is
// written.
template <FloatElement S>
CastResult narrow_to_float16_run(const S* in, Float16* out, std::size_t n, RoundingMode mode, bool check) {
    // Towards zero, a finite value never rounds to an infinity.
    check = check && mode != RoundingMode::TowardsZero;
    const auto beyond = [](S x) { return (std::fabs(x) > S(kFloat16Max)) & !std::isinf(x); };
    for (std::size_t start = 0; start < n; start += kFloatBlock) {
        const std::size_t m = std::min(kFloatBlock, n - start);
        const S* block_in = in + start;
        if (!check || !any_in_run(block_in, m, beyond)) {
            narrow_to_float16_block(block_in, out + start, m, mode);
            continue;
        }
        Float16 block[kFloatBlock];
        narrow_to_float16_block(block_in, block, m, mode);
        std::size_t stored = 0;
        while (stored < m && !(block[stored].is_inf() && !is_inf_value(block_in[stored]))) ++stored;
        std::memcpy(out + start, block, stored * sizeof(Float16));
        if (stored < m) return float_overflow_error<S, Float16>(block_in[stored]).at(start + stored);
    }
    return Ok{};
}

// float64 to float32 in any mode: one straight loop per mode. A finite value
// that rounds to an infinity fails, with everything before it stored.
template <FloatElement S, FloatElement T>
CastResult narrow_run(const S* in, T* out, std::size_t n, RoundingMode mode, bool check) {
    if constexpr (std::is_same_v<T, Float16>) {
        return narrow_to_float16_run(in, out, n, mode, check);
    } else {
        return with_rounding_mode(mode, [&](auto fixed) -> CastResult {
            const auto narrow = [](S x) {
                return round_nearest_to_mode<decltype(fixed)::value>(static_cast<T>(x), static_cast<double>(x));
            };
            // Towards zero, a finite value never rounds to an infinity.
            if (!check || decltype(fixed)::value == RoundingMode::TowardsZero) {
                map_run(in, out, n, narrow);
                return Ok{};
            }
            // Only a finite value beyond T's largest can round to an infinity.
            const auto beyond = [](S x) {
                return (std::fabs(x) > static_cast<S>(std::numeric_limits<T>::max())) & !std::isinf(x);
            };
            const auto overflows = [narrow](S x) { return std::isinf(narrow(x)) && !std::isinf(x); };
            const std::size_t failed = map_run_until(in, out, n, beyond, overflows, narrow);
            if (failed < n) return float_overflow_error<S, T>(in[failed]).at(failed);
            return Ok{};
        });
    }
}

// The run without a map and without the kernels; a failure leaves what the
// element loop leaves.
template <FloatElement S, FloatElement T>
CastResult float_to_float_run(const S* in, T* out, std::size_t n, RoundingMode mode, bool check) {
    if constexpr (std::is_same_v<S, T>) {
        copy_bits(std::span(in, n), std::span(out, n), n);
        return Ok{};
    } else if constexpr (!float_narrows<S, T>) {
        widen_run(in, out, n);
        return Ok{};
    } else {
        return narrow_run(in, out, n, mode, check);
    }
}

template <FloatElement S, FloatElement T>
CastResult convert_slice_float_to_float(std::span<const S> src, std::span<T> dst, const CastSettings& settings) {
    const std::size_t n = run_length(src, dst);
    const RoundingMode mode = settings.rounding_mode;
    // Wrap has no meaning between float types and reports like an absent mode.
    const bool check = settings.out_of_range_mode != OutOfRangeMode::Clamp;

    if constexpr (float_narrows<S, T>) {
        const KernelCall call{mode, settings.out_of_range_mode, settings.keep_after_failure};
        if (std::optional<CastResult> done = settings.kernels ? try_kernel(src.first(n), dst.first(n), call) : std::nullopt) {
            return *done;
        }
    }
    return float_to_float_run(src.data(), dst.data(), n, mode, check);
}

}  // namespace QUELLON_TARGET
}  // namespace quellon
