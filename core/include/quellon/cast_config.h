#pragma once

#include "quellon/modes.h"
#include "quellon/scalar_map.h"

namespace quellon {

// The settings of one run, with the element types erased. The families read
// the modes; the map path above them reads the map.
struct CastSettings {
    RoundingMode rounding_mode = RoundingMode::NearestEven;
    OptionalOutOfRange out_of_range_mode;
    // Null or empty: no map.
    const PreparedMap* map = nullptr;
    // Set when a failed run must leave exactly what the element loop leaves:
    // every element before the first failing one written, none after it.
    // Without it a vector kernel may leave the failing block unwritten, and
    // the float64-to-float32 kernel writes the whole run before it reports.
    bool keep_after_failure = false;
    // Clear: the families' own loops only, whose errors are the element
    // rule's (a vector kernel may report the value before rounding, or a NaN
    // behind an earlier failure of its block).
    bool kernels = true;
    // Set: an element the target does not hold exactly fails
    // (CastError::Kind::Inexact) instead of rounding; the others convert
    // under rounding_mode, which then is nearest-even. The test runs above
    // the families (exact/exact_run.h), after the map.
    bool exact = false;
};

// The options of one typed conversion call; it owns the call's typed map.
template <class S, class T>
struct CastConfig {
    RoundingMode rounding_mode = RoundingMode::NearestEven;
    OptionalOutOfRange out_of_range_mode;
    ScalarMap<S, T> scalar_map;
    bool keep_after_failure = false;
    bool exact = false;
};

}  // namespace quellon
