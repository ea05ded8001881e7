#pragma once

#include <cstddef>

#include "quellon/float16.h"
#include "quellon/modes.h"

namespace quellon {

// Conversions between binary16 and the wider formats. Each runs on F16C
// when the processor has it and on a bit-manipulation routine otherwise;
// both routes give identical bits for every input.
float float16_to_float32(Float16 h);
Float16 float32_to_float16(float f);  // round to nearest, ties to even
inline double float16_to_float64(Float16 h) { return static_cast<double>(float16_to_float32(h)); }
Float16 float64_to_float16(double x);  // rounded once: to nearest, ties to even

// Whole runs, for the conversion loops (n elements, buffers must not overlap
// partially). The narrowing runs round once under `mode`, as IEEE 754
// conversions with that rounding attribute do (an overflow becomes 65504
// where the mode rounds towards zero, an infinity otherwise). They take the
// F16C route where the active tier says so (simd/targets.h) and the
// processor has F16C, so a test that forces the generic tier runs the
// software route.
void float16_to_float32_run(const Float16* src, float* dst, std::size_t n);
void float32_to_float16_run(const float* src, Float16* dst, std::size_t n,
                            RoundingMode mode = RoundingMode::NearestEven);
void float64_to_float16_run(const double* src, Float16* dst, std::size_t n,
                            RoundingMode mode = RoundingMode::NearestEven);

// Rounds to an integral value in binary32, which holds the result exactly.
Float16 float16_round_with_mode(Float16 x, RoundingMode mode);

// The two routes, exposed so the tests can compare them on any machine.
namespace float16_route {
float to_float32_soft(Float16 h);
Float16 from_float32_soft(float f);
Float16 from_float64_soft(double x);
// The scalar references of the narrowing runs: rounded once under `mode`.
Float16 from_float32_soft(float f, RoundingMode mode);
Float16 from_float64_soft(double x, RoundingMode mode);
bool f16c_available();  // false on every processor but x86-64
#if defined(__x86_64__)
float to_float32_f16c(Float16 h);     // only where f16c_available()
Float16 from_float32_f16c(float f);  // only where f16c_available()
void to_float32_run_f16c(const Float16* src, float* dst, std::size_t n);  // only where f16c_available()
void from_float32_run_f16c(const float* src, Float16* dst, std::size_t n,
                           RoundingMode mode = RoundingMode::NearestEven);  // only where f16c_available()
void from_float64_run_f16c(const double* src, Float16* dst, std::size_t n,
                           RoundingMode mode = RoundingMode::NearestEven);  // only where f16c_available()
#endif
}  // namespace float16_route

}  // namespace quellon
