#pragma once

// Test values of any element type, written as float64s.

#include <limits>
#include <type_traits>

#include "float16/float16_impls.h"
#include "quellon/element_types.h"

namespace quellon::test_values {

// The element of type S nearest v: rounded for the float types, saturated
// for the integers (NaN to the minimum).
template <class S>
S from_double(double v) {
    if constexpr (std::is_same_v<S, Float16>) {
        return float64_to_float16(v);
    } else if constexpr (std::is_floating_point_v<S>) {
        return static_cast<S>(v);
    } else {
        const double lo = static_cast<double>(std::numeric_limits<S>::min());
        const double hi = static_cast<double>(std::numeric_limits<S>::max());
        return v != v || v <= lo ? std::numeric_limits<S>::min()
               : v >= hi         ? std::numeric_limits<S>::max()
                                 : static_cast<S>(v);
    }
}

}  // namespace quellon::test_values
