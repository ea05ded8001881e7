/*
 * Checks the AVX2 kernel that clamps int32 to uint8 against a scalar clamp. Lengths run from 0 to
 * 4099, and inputs include the int32 extremes and values around 0, 255 and the 16-bit limits. The
 * kernel must never write past the run. Through try_kernel on every tier, the entry point must
 * serve exactly the tiers that run the kernel and leave the output untouched elsewhere.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "simd/tier_dispatch.h"
#include "simd_tier_harness.h"

namespace quellon {
namespace {

// The int32-to-uint8 kernel is built for x86-64 alone.
#if defined(__x86_64__)
std::uint8_t clamp_reference(std::int32_t v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

TEST(I32ToU8Clamp, MatchesTheScalarClampAtEveryLengthAndValue) {
    if (!cpu_features().avx2_tier) GTEST_SKIP() << "no AVX2 tier on this processor";
    std::mt19937 rng(7);
    const std::int32_t specials[] = {std::numeric_limits<std::int32_t>::min(), -32769, -32768, -256, -1, 0, 1,
                                     254, 255, 256, 32767, 32768, 65535, std::numeric_limits<std::int32_t>::max()};
    for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 64u, 100u, 4099u}) {
        std::vector<std::int32_t> in(n);
        for (std::size_t i = 0; i < n; ++i) {
            // One element in three is a special; the rest fall in [-150, 449], so both the 0 and
            // the 255 clamp edges are hit often.
            in[i] = rng() % 3 == 0 ? specials[rng() % std::size(specials)] : static_cast<std::int32_t>(rng() % 600) - 150;
        }
        // Eight extra bytes of 0xAB lie beyond the span passed in and must survive the call.
        std::vector<std::uint8_t> out(n + 8, 0xAB);
        ASSERT_TRUE(simd::avx2::i32_to_u8_clamp(in, std::span<std::uint8_t>(out.data(), n), KernelCall{}).ok());
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], clamp_reference(in[i])) << "n=" << n << " i=" << i;
        for (std::size_t i = n; i < n + 8; ++i) ASSERT_EQ(out[i], 0xAB) << "wrote past the run";
    }
}
#endif

TEST(I32ToU8Clamp, EntryPointServesTheTiersThatRunTheKernel) {
    const std::vector<std::int32_t> in{-5, 300, 7};
    bool anywhere = false;
    simd_test::on_every_tier([&](KernelTier tier) {
        std::vector<std::uint8_t> out(3, 9);
        const bool handled = try_kernel(std::span<const std::int32_t>(in), std::span(out),
                                        KernelCall{RoundingMode::NearestEven, OutOfRangeMode::Clamp})
                                 .has_value();
        EXPECT_EQ(handled, simd_test::tier_runs_kernel(tier, "i32_to_u8_clamp"));
        // Clamping gives 0 for -5, 255 for 300 and leaves 7 unchanged; a declined call leaves the
        // 9s.
        EXPECT_EQ(out, handled ? (std::vector<std::uint8_t>{0, 255, 7}) : (std::vector<std::uint8_t>{9, 9, 9}));
        anywhere = anywhere || handled;
    });
    // The kernel is written for AVX2 alone.
    EXPECT_EQ(anywhere, cpu_features().avx2_tier);
}

}  // namespace
}  // namespace quellon
