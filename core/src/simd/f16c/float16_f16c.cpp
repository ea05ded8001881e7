// Compiled with -mf16c -mavx; entered only when the processor has F16C.
#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "float16/float16_impls.h"

namespace quellon::float16_route {

namespace {
constexpr std::size_t kF16cBlock = 8;  // one 256-bit vector of binary32
}  // namespace

float to_float32_f16c(Float16 h) { return _cvtsh_ss(h.bits); }

Float16 from_float32_f16c(float f) {
    return Float16::from_bits(static_cast<std::uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT)));
}

void to_float32_run_f16c(const Float16* src, float* dst, std::size_t n) {
    std::size_t i = 0;
    for (; i + kF16cBlock <= n; i += kF16cBlock) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
    }
    for (; i < n; ++i) dst[i] = to_float32_f16c(src[i]);
}

namespace {

// Four float64 made float32 as round_to_odd.h does it, with the bitwise
// operations of the float units (AVX has no 256-bit integer ones): the
// cut-off bits are non-zero exactly where the cut value differs from x (or x
// is NaN), and the cut value with its last bit set converts exactly.
__m128 float64_to_float32_odd_x4(__m256d x) {
    const __m256d keep = _mm256_castsi256_pd(_mm256_set1_epi64x(~std::int64_t{0x1FFFFFFF}));
    const __m256d last = _mm256_castsi256_pd(_mm256_set1_epi64x(0x20000000));
    const __m256d cut = _mm256_and_pd(x, keep);
    const __m256d inexact = _mm256_cmp_pd(cut, x, _CMP_NEQ_UQ);
    return _mm256_cvtpd_ps(_mm256_or_pd(cut, _mm256_and_pd(inexact, last)));
}

}  // namespace

void from_float64_run_f16c(const double* src, Float16* dst, std::size_t n) {
    std::size_t i = 0;
    for (; i + kF16cBlock <= n; i += kF16cBlock) {
        const __m128 lo = float64_to_float32_odd_x4(_mm256_loadu_pd(src + i));
        const __m128 hi = float64_to_float32_odd_x4(_mm256_loadu_pd(src + i + 4));
        const __m128i h = _mm256_cvtps_ph(_mm256_set_m128(hi, lo), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
    }
    if (i == n) return;
    // The rest through one padded vector, so that no scalar copy of the
    // rounding is compiled for AVX.
    double tail[kF16cBlock] = {};
    Float16 out[kF16cBlock];
    std::memcpy(tail, src + i, (n - i) * sizeof(double));
    const __m128 lo = float64_to_float32_odd_x4(_mm256_loadu_pd(tail));
    const __m128 hi = float64_to_float32_odd_x4(_mm256_loadu_pd(tail + 4));
    const __m128i h = _mm256_cvtps_ph(_mm256_set_m128(hi, lo), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), h);
    std::memcpy(dst + i, out, (n - i) * sizeof(Float16));
}

void from_float32_run_f16c(const float* src, Float16* dst, std::size_t n) {
    std::size_t i = 0;
    for (; i + kF16cBlock <= n; i += kF16cBlock) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
    }
    for (; i < n; ++i) dst[i] = from_float32_f16c(src[i]);
}

}  // namespace quellon::float16_route
