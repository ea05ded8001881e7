// Compiled with -mf16c -mavx; entered only when the processor has F16C. Its
// inline code takes a namespace of its own (target_namespace.h).
#define QUELLON_TARGET f16c
#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "float/rounding_dispatch.h"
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

// The directed modes tell apart what float32 rounds away at both ends of
// its range (see hold_for_float16): finite magnitudes are held within
// [2^-30, 2^17] first. To nearest, a value beyond float32's range rounds to
// the same infinity or zero without the hold.
template <RoundingMode M>
inline constexpr bool kHoldsForFloat16 = M != RoundingMode::NearestEven && M != RoundingMode::NearestAway;

// Four float64 made float32 as round_to_odd.h does it, with the bitwise
// operations of the float units (AVX has no 256-bit integer ones): the
// cut-off bits are non-zero exactly where the cut value differs from x (or x
// is NaN), and the cut value with its last bit set converts exactly.
template <RoundingMode M>
[[gnu::always_inline]] inline __m128 float64_to_float32_x4(__m256d x) {
    if constexpr (kHoldsForFloat16<M>) {
        const __m256d sign = _mm256_set1_pd(-0.0);
        const __m256d a = _mm256_andnot_pd(sign, x);
        // max and min return their second operand for a NaN, which passes.
        const __m256d bounded = _mm256_min_pd(_mm256_set1_pd(0x1p17), _mm256_max_pd(_mm256_set1_pd(0x1p-30), a));
        const __m256d kept = _mm256_or_pd(_mm256_cmp_pd(a, _mm256_setzero_pd(), _CMP_EQ_OQ),
                                          _mm256_cmp_pd(a, _mm256_set1_pd(HUGE_VAL), _CMP_EQ_OQ));
        const __m256d held = _mm256_or_pd(_mm256_and_pd(kept, a), _mm256_andnot_pd(kept, bounded));
        x = _mm256_or_pd(held, _mm256_and_pd(x, sign));
    }
    const __m256d keep = _mm256_castsi256_pd(_mm256_set1_epi64x(~std::int64_t{0x1FFFFFFF}));
    const __m256d last = _mm256_castsi256_pd(_mm256_set1_epi64x(0x20000000));
    const __m256d cut = _mm256_and_pd(x, keep);
    const __m256d inexact = _mm256_cmp_pd(cut, x, _CMP_NEQ_UQ);
    return _mm256_cvtpd_ps(_mm256_or_pd(cut, _mm256_and_pd(inexact, last)));
}

// VCVTPS2PH rounds under the control in its immediate; ties away from zero
// start from the truncated result.
template <RoundingMode M>
constexpr int kNarrowControl = M == RoundingMode::NearestEven       ? _MM_FROUND_TO_NEAREST_INT
                               : M == RoundingMode::TowardsPositive ? _MM_FROUND_TO_POS_INF
                               : M == RoundingMode::TowardsNegative ? _MM_FROUND_TO_NEG_INF
                                                                    : _MM_FROUND_TO_ZERO;

// Ties away from the truncated result t: one unit up in magnitude where |v|
// reaches the midpoint between t and the next binary16. That midpoint is exact
// in float32: t plus half a unit, 2^-11 of t's binade (2^-25 from zero up
// through the subnormals). From 65504 it is 65520, so the step there reaches
// the infinity; NaNs and infinities never step.
[[gnu::always_inline]] inline __m128i away_from_truncation(__m256 v) {
    const __m128i t = _mm256_cvtps_ph(v, _MM_FROUND_TO_ZERO);
    const __m256 magnitude_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 exponent_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7F800000));
    const __m256 a = _mm256_and_ps(v, magnitude_mask);
    const __m256 tw = _mm256_and_ps(_mm256_cvtph_ps(t), magnitude_mask);
    const __m256 binade = _mm256_max_ps(_mm256_and_ps(tw, exponent_mask), _mm256_set1_ps(0x1p-14f));
    const __m256 midpoint = _mm256_add_ps(tw, _mm256_mul_ps(binade, _mm256_set1_ps(0x1p-11f)));
    const __m256 step = _mm256_and_ps(_mm256_cmp_ps(a, midpoint, _CMP_GE_OQ),
                                      _mm256_cmp_ps(a, _mm256_set1_ps(HUGE_VALF), _CMP_LT_OQ));
    const __m256i lanes = _mm256_castps_si256(step);
    const __m128i step16 = _mm_packs_epi32(_mm256_castsi256_si128(lanes), _mm256_extractf128_si256(lanes, 1));
    return _mm_sub_epi16(t, step16);  // a step lane holds -1
}

// Eight float32 to binary16 under M. Ties away, where every lane is zero or
// has a finite normal binary16 result (magnitudes from 2^-14 to below 65520):
// rounding to nearest, ties to even, differs only on a tie it settled towards
// zero, that is where the 13 dropped bits are exactly the halfway bit and the
// last kept bit is even; one unit up in magnitude then. The other vectors
// (NaNs, infinities, overflow, subnormal results, whose rounding position
// moves) step from the truncated result.
template <RoundingMode M>
[[gnu::always_inline]] inline __m128i narrow_x8(__m256 v) {
    if constexpr (M != RoundingMode::NearestAway) {
        return _mm256_cvtps_ph(v, kNarrowControl<M>);
    } else {
        const __m256 a = _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
        const __m256 normal = _mm256_and_ps(_mm256_cmp_ps(a, _mm256_set1_ps(0x1p-14f), _CMP_GE_OQ),
                                            _mm256_cmp_ps(a, _mm256_set1_ps(65520.0f), _CMP_LT_OQ));
        const __m256 elsewhere = _mm256_andnot_ps(normal, _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_NEQ_UQ));
        if (_mm256_movemask_ps(elsewhere) != 0) return away_from_truncation(v);
        const __m128i nearest = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT);
        const __m128i low_bits = _mm_set1_epi32(0x3FFF);
        const __m128i tie_down = _mm_set1_epi32(0x1000);
        const __m256i bits = _mm256_castps_si256(v);
        const __m128i lo = _mm_cmpeq_epi32(_mm_and_si128(_mm256_castsi256_si128(bits), low_bits), tie_down);
        const __m128i hi = _mm_cmpeq_epi32(_mm_and_si128(_mm256_extractf128_si256(bits, 1), low_bits), tie_down);
        return _mm_sub_epi16(nearest, _mm_packs_epi32(lo, hi));  // a step lane holds -1
    }
}

// Whole vectors of kF16cBlock, the rest through the scalar reference.
template <RoundingMode M>
void from_float32_run_in(const float* src, Float16* dst, std::size_t n) {
    std::size_t i = 0;
    for (; i + kF16cBlock <= n; i += kF16cBlock) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), narrow_x8<M>(_mm256_loadu_ps(src + i)));
    }
    for (; i < n; ++i) dst[i] = from_float32_soft(src[i], M);
}

template <RoundingMode M>
void from_float64_run_in(const double* src, Float16* dst, std::size_t n) {
    std::size_t i = 0;
    for (; i + kF16cBlock <= n; i += kF16cBlock) {
        const __m128 lo = float64_to_float32_x4<M>(_mm256_loadu_pd(src + i));
        const __m128 hi = float64_to_float32_x4<M>(_mm256_loadu_pd(src + i + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), narrow_x8<M>(_mm256_set_m128(hi, lo)));
    }
    for (; i < n; ++i) dst[i] = from_float64_soft(src[i], M);
}

}  // namespace

void from_float32_run_f16c(const float* src, Float16* dst, std::size_t n, RoundingMode mode) {
    with_rounding_mode(mode, [&](auto fixed) { from_float32_run_in<decltype(fixed)::value>(src, dst, n); });
}

void from_float64_run_f16c(const double* src, Float16* dst, std::size_t n, RoundingMode mode) {
    with_rounding_mode(mode, [&](auto fixed) { from_float64_run_in<decltype(fixed)::value>(src, dst, n); });
}

}  // namespace quellon::float16_route
