#pragma once

#include "float16/float16_impls.h"
#include "quellon/modes.h"
#include "steps/element_steps.h"
#include "target_namespace.h"

namespace quellon {
inline namespace QUELLON_TARGET {

// Rounding to an integral value in the working precision of each float type
// (binary32 for Float16 and float, binary64 for double).
template <class F>
struct CastFloat {
    static F round_with_mode(F x, RoundingMode mode) { return steps::round_with_mode(x, mode); }
};

template <>
struct CastFloat<Float16> {
    static Float16 round_with_mode(Float16 x, RoundingMode mode) { return float16_round_with_mode(x, mode); }
};

}  // namespace QUELLON_TARGET
}  // namespace quellon
