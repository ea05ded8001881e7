#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "quellon/cast_config.h"
#include "quellon/element_types.h"

namespace quellon {

// Whether T lacks some value of S, so that "exact" may refuse an element:
// never between integers (a value beyond the range is the range's), an
// integer wider than the float's significand, always from float to integer,
// and float to a narrower float.
template <class S, class T>
inline constexpr bool may_round = [] {
    if constexpr (IntegerElement<S> && IntegerElement<T>) {
        return false;
    } else if constexpr (IntegerElement<S>) {
        if constexpr (std::is_same_v<T, Float16>) {
            return std::numeric_limits<S>::digits > 11;
        } else {
            return std::numeric_limits<S>::digits > std::numeric_limits<T>::digits;
        }
    } else if constexpr (IntegerElement<T>) {
        return true;
    } else {
        return sizeof(T) < sizeof(S);
    }
}();

// Whether some source value could make a conversion under `config` fail.
// A caller that knows none can may write its output in any order, as no
// failure will need the elements after it left as they were. Errs towards
// true: false is a promise.
template <class S, class T>
bool may_fail(RoundingMode rounding_mode, OptionalOutOfRange out_of_range_mode, bool nan_mapped, bool exact = false) {
    if (exact && may_round<S, T>) return true;
    const bool clamp = out_of_range_mode == OutOfRangeMode::Clamp;
    if constexpr (IntegerElement<S> && IntegerElement<T>) {
        constexpr bool fits = std::cmp_greater_equal(std::numeric_limits<S>::min(), std::numeric_limits<T>::min()) &&
                              std::cmp_less_equal(std::numeric_limits<S>::max(), std::numeric_limits<T>::max());
        return !fits && !out_of_range_mode;
    } else if constexpr (IntegerElement<S>) {
        // Every integer reaches every float type, an infinity at worst.
        return false;
    } else if constexpr (IntegerElement<T>) {
        // NaN converts to no integer, and wrap refuses infinities; clamping
        // with NaN mapped is the one way through.
        return !(clamp && nan_mapped);
    } else {
        // Only a finite value rounded to an infinity fails, which narrowing
        // towards zero never gives and "clamp" never lets through.
        return sizeof(T) < sizeof(S) && !clamp && rounding_mode != RoundingMode::TowardsZero;
    }
}

template <class S, class T>
bool may_fail(const CastConfig<S, T>& config) {
    const auto& entries = config.scalar_map.entries();
    return may_fail<S, T>(config.rounding_mode, config.out_of_range_mode,
                          std::any_of(entries.begin(), entries.end(), [](const auto& e) { return map_key_is_nan(e.first); }),
                          config.exact);
}

// may_fail for the pair at (source, target) in the type list.
bool pair_may_fail(std::size_t source, std::size_t target, const CastSettings& settings);

}  // namespace quellon
