/*
 * Checks the AVX2 kernels that clamp float32 to int16 and uint16 against the float-to-int family's
 * scalar clamped step. Random mixes of edge values and wide values must match element for element
 * at each vector mode and length, with nothing written past the run. A NaN at any position must
 * fail with a fixed message, leaving earlier elements stored and later ones untouched. A last test
 * checks, through try_kernel on every tier, that the kernels are offered only where the tier runs
 * them and never for nearest-away.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "families/float_to_int.h"
#include "simd/cpu_features.h"
#include "simd/tier_dispatch.h"
#include "simd_tier_harness.h"

namespace quellon {
namespace {

// Nearest-away is absent because the kernels decline it, as the entry test checks.
constexpr RoundingMode kVectorModes[] = {RoundingMode::NearestEven, RoundingMode::TowardsZero,
                                         RoundingMode::TowardsPositive, RoundingMode::TowardsNegative};

// The 16-bit clamping kernels are built for x86-64 alone.
#if defined(__x86_64__)
// Values around every rounding and clamping edge of both 16-bit targets.
std::vector<float> edge_values() {
    const float inf = std::numeric_limits<float>::infinity();
    return {0.0f,      -0.0f,     0.3f,     -0.3f,     0.5f,     -0.5f,      1.5f,      -1.5f,      2.5f,
            -2.5f,     254.5f,    255.5f,   -32768.5f, -32769.f, -32767.5f,  32766.5f,  32767.5f,   32768.f,
            65534.5f,  65535.5f,  65536.f,  1e9f,      -1e9f,    inf,        -inf,      1e-45f,     -1e-45f,
            8388609.f, -8388609.f, 1e38f,   -1e38f,    0.49999997f, -0.49999997f, 16777217.f, -65535.5f};
}

template <class T>
using KernelFn = KernelEntry<float, T>;

template <class T>
CastResult run(KernelFn<T> kernel, std::span<const float> in, std::span<T> out, RoundingMode mode) {
    // Every call clamps; only the rounding mode varies between runs.
    return kernel(in, out, KernelCall{mode, OutOfRangeMode::Clamp});
}

// The family's own clamped element step is the reference.
template <class T>
std::vector<T> reference(const std::vector<float>& in, RoundingMode mode) {
    std::vector<T> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // steps::clamped reports a failure through its optional return, so the reference insists
        // that each input converts cleanly and its inputs must be NaN-free.
        EXPECT_FALSE(steps::clamped(in[i], mode, out[i]).has_value());
    }
    return out;
}

template <class T>
void check_clean_runs(KernelFn<T> kernel) {
    // A fixed seed makes any failure repeatable.
    std::mt19937 rng(11);
    const std::vector<float> edges = edge_values();
    std::uniform_real_distribution<float> wide(-80000.0f, 80000.0f);
    for (RoundingMode mode : kVectorModes) {
        // Lengths include 0, 1 and values either side of 32 and 64, so empty runs, whole multiples
        // and leftovers are all tried.
        for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 64u, 95u, 1000u}) {
            std::vector<float> in(n);
            // About half the elements come from the edge list and the rest from plus or minus
            // 80000, wider than both 16-bit ranges, so clamping happens often.
            for (float& v : in) v = rng() % 2 ? edges[rng() % edges.size()] : wide(rng);
            // The four extra elements filled with 0x5A lie outside the span passed in and must
            // keep their fill.
            std::vector<T> out(n + 4, T{0x5A});
            ASSERT_TRUE(run<T>(kernel, in, std::span<T>(out.data(), n), mode).ok());
            const std::vector<T> want = reference<T>(in, mode);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(out[i], want[i]) << "n=" << n << " i=" << i << " value=" << in[i]
                                           << " mode=" << static_cast<int>(mode);
            }
            for (std::size_t i = n; i < n + 4; ++i) ASSERT_EQ(out[i], T{0x5A}) << "wrote past the run";
        }
    }
}

// A NaN fails with every element before it stored and none after it, as the
// element loop leaves them.
template <class T>
void check_nan_everywhere(KernelFn<T> kernel) {
    constexpr std::size_t n = 70;
    std::vector<float> in(n);
    // i * 1000.5 - 20000 runs from -20000 at i = 0 to 49034.5 at i = 69. The int16 kernel
    // therefore clamps the top values and the uint16 kernel the negatives.
    for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<float>(i) * 1000.5f - 20000.0f;
    const std::vector<T> want = reference<T>(in, RoundingMode::NearestEven);
    for (std::size_t at = 0; at < n; ++at) {
        std::vector<float> run_in = in;
        run_in[at] = std::numeric_limits<float>::quiet_NaN();
        std::vector<T> out(n, T{0x5A});
        CastResult result = run<T>(kernel, run_in, out, RoundingMode::NearestEven);
        ASSERT_FALSE(result.ok()) << "NaN at " << at;
        EXPECT_EQ(result.error().message(), "Cannot cast NaN to integer type without scalar_map");
        for (std::size_t i = 0; i < n; ++i) {
            // Elements before the NaN match the NaN-free reference; the NaN's slot and everything
            // after it keep the 0x5A fill.
            ASSERT_EQ(out[i], i < at ? want[i] : T{0x5A}) << "NaN at " << at << ", element " << i;
        }
    }
}

class F32To16BitClamp : public ::testing::Test {
protected:
    void SetUp() override {
        // The kernels are called directly, bypassing dispatch, so these tests run only where the
        // AVX2 tier is present.
        if (!cpu_features().avx2_tier) GTEST_SKIP() << "no AVX2 tier on this processor";
    }
};

TEST_F(F32To16BitClamp, Int16MatchesTheElementStep) { check_clean_runs<std::int16_t>(simd::avx2::f32_to_i16_clamp); }
TEST_F(F32To16BitClamp, Uint16MatchesTheElementStep) { check_clean_runs<std::uint16_t>(simd::avx2::f32_to_u16_clamp); }
TEST_F(F32To16BitClamp, Int16StoresUpToTheNaN) { check_nan_everywhere<std::int16_t>(simd::avx2::f32_to_i16_clamp); }
TEST_F(F32To16BitClamp, Uint16StoresUpToTheNaN) { check_nan_everywhere<std::uint16_t>(simd::avx2::f32_to_u16_clamp); }
#endif

TEST(F32To16BitClampEntry, ServesTheTiersThatRunTheKernelsAndDeclinesNearestAway) {
    // Under nearest-even, int16 gives -32768, 2 (the tie goes to even) and 32767. Under
    // towards-positive, uint16 gives 0, 3 and 65535, so both clamping and rounding show in the
    // results.
    const std::vector<float> in{-40000.5f, 2.5f, 70000.0f};
    const auto offer = [&](auto& out, RoundingMode mode) {
        return try_kernel(std::span<const float>(in), std::span(out), KernelCall{mode, OutOfRangeMode::Clamp});
    };
    bool anywhere = false;
    simd_test::on_every_tier([&](KernelTier tier) {
        std::vector<std::int16_t> out(3, 9);
        // Nearest-away is declined on every tier and must leave the 9s in place.
        EXPECT_FALSE(offer(out, RoundingMode::NearestAway));
        EXPECT_EQ(out, (std::vector<std::int16_t>{9, 9, 9}));

        const bool runs_i16 = simd_test::tier_runs_kernel(tier, "f32_to_i16_clamp");
        EXPECT_EQ(offer(out, RoundingMode::NearestEven).has_value(), runs_i16);
        EXPECT_EQ(out, runs_i16 ? (std::vector<std::int16_t>{-32768, 2, 32767}) : (std::vector<std::int16_t>{9, 9, 9}));

        const bool runs_u16 = simd_test::tier_runs_kernel(tier, "f32_to_u16_clamp");
        std::vector<std::uint16_t> out16(3, 9);
        EXPECT_EQ(offer(out16, RoundingMode::TowardsPositive).has_value(), runs_u16);
        EXPECT_EQ(out16, runs_u16 ? (std::vector<std::uint16_t>{0, 3, 65535}) : (std::vector<std::uint16_t>{9, 9, 9}));
        anywhere = anywhere || runs_i16 || runs_u16;
    });
    // The kernels are written for AVX2 alone.
    EXPECT_EQ(anywhere, cpu_features().avx2_tier);
}

}  // namespace
}  // namespace quellon
