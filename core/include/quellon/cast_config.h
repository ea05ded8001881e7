#pragma once

#include "quellon/modes.h"
#include "quellon/scalar_map.h"

namespace quellon {

// The options of one conversion call; it owns the call's typed map.
template <class S, class T>
struct CastConfig {
    RoundingMode rounding_mode = RoundingMode::NearestEven;
    OptionalOutOfRange out_of_range_mode;
    ScalarMap<S, T> scalar_map;
    // Set when a failed run must leave every element from the failing one on
    // as it was. The float64-to-float32 kernel stores its whole run before it
    // looks for an overflow; with this set, a loop that stops at the failing
    // element converts instead.
    bool keep_after_failure = false;
};

}  // namespace quellon
