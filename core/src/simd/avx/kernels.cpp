// Compiled with the AVX kernels' flags (core/cmake/sources.cmake); its inline
// code takes a namespace of its own.
#define QUELLON_TARGET avx_kernels
#include "simd/avx_common.h"

namespace quellon::simd::avx {

namespace {

// Each block is one vector: 8 float lanes or 4 double lanes per step.
constexpr std::size_t kF32ToU8Block = kF32Lanes;
constexpr std::size_t kF64ToU8Block = kF64Lanes;

// AVX has no 256-bit integer packs: the bytes leave lane by lane.
template <std::size_t Lanes>
void store_bytes(const std::int32_t (&lanes)[Lanes], std::uint8_t* out) {
    // Each int32 is already clamped to [0, 255], so the narrowing keeps its value.
    for (std::size_t k = 0; k < Lanes; ++k) out[k] = static_cast<std::uint8_t>(lanes[k]);
}

// Rounds under Imm, then clamps to [0, 255], then converts. For example, 300.7 rounds to 301 under
// nearest-even and clamps to 255, while -3.2 rounds to -3 and clamps to 0.
template <int Imm>
StepError f32_to_u8_block(const float* in, std::uint8_t* out) {
    using B = VectorBounds<float, std::uint8_t>;
    const __m256 v = _mm256_loadu_ps(in);
    // The NaN test runs before any store, so a failing block writes nothing to out and reports
    // through first_nan.
    if (any_lane(nan_lanes(v))) return first_nan(in, kF32ToU8Block);
    std::int32_t lanes[kF32ToU8Block];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes),
                        _mm256_cvtps_epi32(round_clamp<Imm>(v, B::lo_ps(), B::hi_ps())));
    store_bytes(lanes, out);
    return std::nullopt;
}

template <int Imm>
StepError f64_to_u8_block(const double* in, std::uint8_t* out) {
    using B = VectorBounds<double, std::uint8_t>;
    const __m256d v = _mm256_loadu_pd(in);
    if (any_lane(nan_lanes(v))) return first_nan(in, kF64ToU8Block);
    std::int32_t lanes[kF64ToU8Block];
    // The conversion of four doubles yields a 128-bit vector of four int32, hence the 128-bit
    // store.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm256_cvtpd_epi32(round_clamp<Imm>(v, B::lo_pd(), B::hi_pd())));
    store_bytes(lanes, out);
    return std::nullopt;
}

template <class F>
CastResult u8_clamp_run(std::span<const F> src, std::span<std::uint8_t> dst, RoundingMode mode) {
    constexpr std::size_t block = std::is_same_v<F, float> ? kF32ToU8Block : kF64ToU8Block;
    const auto one = [mode](F v, std::uint8_t& out) { return clamp_one(v, mode, out); };
    // NearestAway has no immediate, so that mode sends the whole span through clamp_one element by
    // element.
    return with_round_imm(
        mode,
        [&](auto imm) {
            constexpr int kImm = decltype(imm)::value;
            if constexpr (std::is_same_v<F, float>) {
                // run_blocks gets both the vector block step and the per-element step one.
                return run_blocks<block>(src, dst, [](const F* in, std::uint8_t* out) { return f32_to_u8_block<kImm>(in, out); }, one);
            } else {
                return run_blocks<block>(src, dst, [](const F* in, std::uint8_t* out) { return f64_to_u8_block<kImm>(in, out); }, one);
            }
        },
        [&] { return run_all_scalar(src, dst, one); });
}

// Element by element after the conversion, when an input was large enough.
CastResult scan_overflow(const double* in, const float* out, std::size_t n) { return scan_f32_overflow(in, out, 0, n); }

}  // namespace

// Defines this tier's public entries, which call this file's u8_clamp_run and scan_overflow.
QUELLON_AVX_SHARED_ENTRIES

}  // namespace quellon::simd::avx
