#pragma once

// Test values of any element type, written as float64s.

#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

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

// Every power of two up to 2^64 and its neighbours that conversions turn on
// (one either side, halves, one unit of binary32 and of binary64 off), of
// both signs, appended to out.
template <class S>
void add_power_of_two_edges(std::vector<S>& out) {
    for (int k = 0; k <= 64; ++k) {
        const double p = std::ldexp(1.0, k);
        for (double v : {p, p - 1, p + 1, p - 0.5, p + 0.5, p * (1 + 0x1p-24), p * (1 - 0x1p-53)}) {
            out.push_back(from_double<S>(v));
            out.push_back(from_double<S>(-v));
        }
    }
}

}  // namespace quellon::test_values
