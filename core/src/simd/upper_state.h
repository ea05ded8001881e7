#pragma once

// Include only from files compiled with at least -mavx. Internal linkage for
// the reason given in block_loops.h.

#include <immintrin.h>

namespace quellon::simd {
namespace {

// Held by every kernel entry: clears the upper halves of the vector
// registers on the way out to plain code. gcc does so itself only after a
// 256-bit register was written (which covers the binary16 routes and the
// vectorised loops of the AVX targets' rows), but a 256-bit load folded into an
// instruction with a 128-bit result (vcvtpd2ps from memory) dirties the
// upper state as well, and the caller's next SSE instruction then waits for
// it: about 130 ns per call on an Intel Xeon, more than a 1 Ki-element cast.
struct CleanUpperOnReturn {
    CleanUpperOnReturn() = default;
    CleanUpperOnReturn(const CleanUpperOnReturn&) = delete;
    CleanUpperOnReturn& operator=(const CleanUpperOnReturn&) = delete;
    ~CleanUpperOnReturn() { _mm256_zeroupper(); }
};

}  // namespace
}  // namespace quellon::simd
