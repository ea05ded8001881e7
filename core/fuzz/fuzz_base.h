#pragma once

// The fuzz targets' shared ground: limits of one input and the report of a
// disagreement, which prints what differs and aborts (libFuzzer records it).

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quellon/convert.h"
#include "exact_rounding.h"
#include "simd/tier_dispatch.h"

namespace quellon_fuzz {

using namespace quellon;

// Long enough to cross the 256-element blocks of the float loops.
constexpr std::size_t kMaxElements = 600;
constexpr std::size_t kMaxMapEntries = 3;

inline const char* g_context = "";

[[noreturn]] inline void fail(const char* fmt, ...) {
    std::fprintf(stderr, "\n*** disagreement (%s): ", g_context);
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::abort();
}

}  // namespace quellon_fuzz
