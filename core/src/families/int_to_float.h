#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include "quellon/cast_config.h"
#include "float/directed_rounding.h"
#include "loops/element_loop.h"
#include "float16/float16_impls.h"
#include "float/float_bits.h"
#include "float/rounding_dispatch.h"
#include "loops/vector_loops.h"
#include "target_namespace.h"

namespace quellon {
inline namespace QUELLON_TARGET {

// Every value of S is a value of F, so no rounding mode can change a result.
template <IntegerElement S, FloatElement F>
inline constexpr bool int_fits_float = std::numeric_limits<S>::digits <= FloatFormat<F>::digits;

// Beyond 2^17 in magnitude every integer takes binary16's overflow path
// alike in every mode (65504 or infinity), so binary16 targets see v held
// there: then float32, and float64, hold it exactly.
template <IntegerElement S>
S clamp_for_float16(S v) {
    if constexpr (std::numeric_limits<S>::digits <= 17) {
        return v;
    } else {
        constexpr S kLimit = S{1} << 17;
        if constexpr (std::is_signed_v<S>) {
            return std::clamp(v, static_cast<S>(-kLimit), kLimit);
        } else {
            return std::min(v, kLimit);
        }
    }
}

// One correct rounding to nearest, ties to even. The compiler converts
// uint64 values of 2^63 and above by halving with a sticky bit, which also
// rounds once.
template <FloatElement F, IntegerElement S>
F int_to_float_nearest(S v) {
    if constexpr (std::is_same_v<F, Float16>) {
        return float32_to_float16(static_cast<float>(clamp_for_float16(v)));
    } else {
        return static_cast<F>(v);
    }
}

// nearest - v, exact, for the float32 or float64 nearest to v. Integers
// beyond 2^53 have no exact float64, so v is taken in two halves that
// float64 holds: the high half (low 32 bits cleared) and the low 32 bits.
// nearest is an integer within 2^39 of v, so (nearest - high) is an
// integer below 2^40 and both subtractions are exact.
template <IntegerElement S, class F>
double int_to_float_excess(F nearest, S v) {
    if constexpr (std::numeric_limits<S>::digits <= std::numeric_limits<double>::digits) {
        return static_cast<double>(nearest) - static_cast<double>(v);
    } else {
        using U = std::make_unsigned_t<S>;
        const U low = static_cast<U>(v) & U{0xFFFFFFFFu};
        const S high = static_cast<S>(static_cast<U>(v) - low);
        return (static_cast<double>(nearest) - static_cast<double>(high)) - static_cast<double>(low);
    }
}

// Rounded once from the integer itself, in a mode fixed at compile time.
template <RoundingMode M, IntegerElement S, class F>
F int_to_float_in_mode(S v) {
    const F nearest = static_cast<F>(v);
    if constexpr (M == RoundingMode::NearestEven) {
        return nearest;
    } else {
        return round_nearest_by_excess<M>(nearest, int_to_float_excess(nearest, v));
    }
}

template <IntegerElement S, FloatElement F>
F int_to_float_element(S v, RoundingMode mode) {
    if constexpr (int_fits_float<S, F>) {
        return int_to_float_nearest<F>(v);
    } else if constexpr (std::is_same_v<F, Float16>) {
        const S held = clamp_for_float16(v);
        return apply_rounding_mode(int_to_float_nearest<F>(held), static_cast<double>(held), mode);
    } else {
        return with_rounding_mode(mode,
                                  [v](auto fixed) { return int_to_float_in_mode<decltype(fixed)::value, S, F>(v); });
    }
}

// binary16 targets a block at a time: each value held (clamp_for_float16),
// taken to float32 exactly, and rounded once under the mode by the run
// conversion of float16_impls, so each element ends as
// int_to_float_element<S, Float16> would.
inline constexpr std::size_t kIntToFloat16Block = 256;

// Within 2^17 every held value is an int32, which converts to float32 in one
// vector instruction.
template <IntegerElement S>
float float16_held_float32(S v) {
    return static_cast<float>(static_cast<std::int32_t>(clamp_for_float16(v)));
}

template <IntegerElement S>
void int_to_float16_block(const S* in, Float16* out, std::size_t m, RoundingMode mode) {
    float wide[kIntToFloat16Block];
    map_run(in, wide, m, [](S v) { return float16_held_float32(v); });
    // The whole block is read before any of it is written: the source may
    // be the destination itself.
    float32_to_float16_run(wide, out, m, int_fits_float<S, Float16> ? RoundingMode::NearestEven : mode);
}

// The run without a map; integer sources never fail.
template <IntegerElement S, FloatElement F>
CastResult int_to_float_run(const S* in, F* out, std::size_t n, RoundingMode mode) {
    if constexpr (std::is_same_v<F, Float16>) {
        for (std::size_t start = 0; start < n; start += kIntToFloat16Block) {
            int_to_float16_block(in + start, out + start, std::min(kIntToFloat16Block, n - start), mode);
        }
    } else if (int_fits_float<S, F> || mode == RoundingMode::NearestEven) {
        map_run(in, out, n, [](S v) { return static_cast<F>(v); });
    } else {
        with_rounding_mode(mode, [&](auto fixed) {
            map_run(in, out, n, [](S v) { return int_to_float_in_mode<decltype(fixed)::value, S, F>(v); });
        });
    }
    return Ok{};
}

template <IntegerElement S, FloatElement F>
CastResult convert_slice_int_to_float(std::span<const S> src, std::span<F> dst, const CastSettings& settings) {
    return int_to_float_run(src.data(), dst.data(), run_length(src, dst), settings.rounding_mode);
}

}  // namespace QUELLON_TARGET
}  // namespace quellon
