#pragma once

#include <span>

#include "quellon/cast_config.h"
#include "families/float_to_float.h"
#include "families/float_to_int.h"
#include "families/int_to_float.h"
#include "families/int_to_int.h"
#include "target_namespace.h"

namespace quellon {
inline namespace QUELLON_TARGET {

// The conversion family of the pair (S, T), chosen by the kinds of S and T;
// the settings' map is not read here.
template <class S, class T>
CastResult convert_pair(std::span<const S> src, std::span<T> dst, const CastSettings& settings) {
    if constexpr (IntegerElement<S> && IntegerElement<T>) {
        return convert_slice_int_to_int<S, T>(src, dst, settings);
    } else if constexpr (FloatElement<S> && IntegerElement<T>) {
        return convert_slice_float_to_int<S, T>(src, dst, settings);
    } else if constexpr (IntegerElement<S> && FloatElement<T>) {
        return convert_slice_int_to_float<S, T>(src, dst, settings);
    } else {
        return convert_slice_float_to_float<S, T>(src, dst, settings);
    }
}

}  // namespace QUELLON_TARGET
}  // namespace quellon
