#pragma once

#include <algorithm>
#include <cstddef>

#include "float16/float16_impls.h"
#include "quellon/cast_error.h"
#include "target_namespace.h"

namespace quellon {
inline namespace QUELLON_TARGET {

// float16 elements widened a block at a time: a float32 block of this size
// lives on the stack.
inline constexpr std::size_t kFloat16WidenBlock = 512;

// Converts a float16 run as the float32 run of its widenings, which is exact:
// a binary16 rounds by rounding its binary32 widening, so every value and
// every error is the widening's. `convert(wide, out, m)` converts one block
// and stops at its first failure; the run then ends there, so a failure
// leaves the blocks before it written and the failing block as `convert`
// left it. Each block is read whole before it is written, so the source may
// be the destination itself.
template <class T, class Convert>
CastResult convert_float16_widened(const Float16* in, T* out, std::size_t n, Convert&& convert) {
    float wide[kFloat16WidenBlock];
    for (std::size_t start = 0; start < n; start += kFloat16WidenBlock) {
        const std::size_t m = std::min(kFloat16WidenBlock, n - start);
        float16_to_float32_run(in + start, wide, m);
        CastResult result = convert(static_cast<const float*>(wide), out + start, m);
        if (!result.ok()) return shifted(result, start);
    }
    return Ok{};
}

}  // namespace QUELLON_TARGET
}  // namespace quellon
