#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "float16/float16_impls.h"
#include "float64_to_float16_sweep.h"

namespace quellon {
namespace {

// Every binary32 pattern, narrowed by the F16C route (whole-vector runs) and
// by the software route; the two must agree bit for bit.
TEST(Float16Exhaustive, EveryBinary32PatternNarrowsAlikeOnBothRoutes) {
    if (!float16_route::f16c_available()) GTEST_SKIP() << "processor lacks F16C";
    constexpr std::uint64_t kChunk = 1u << 20;
    std::vector<float> in(kChunk);
    std::vector<Float16> hardware(kChunk);
    for (std::uint64_t base = 0; base < (std::uint64_t{1} << 32); base += kChunk) {
        for (std::uint64_t i = 0; i < kChunk; ++i) in[i] = std::bit_cast<float>(static_cast<std::uint32_t>(base + i));
        float16_route::from_float32_run_f16c(in.data(), hardware.data(), kChunk);
        for (std::uint64_t i = 0; i < kChunk; ++i) {
            const std::uint16_t soft = float16_route::from_float32_soft(in[i]).bits;
            if (hardware[i].bits != soft) {
                FAIL() << std::hex << "binary32 0x" << (base + i) << ": F16C 0x" << hardware[i].bits
                       << ", software 0x" << soft;
            }
        }
    }
}

TEST(Float16Exhaustive, EveryBinary16PatternWidensAlikeOnBothRoutes) {
    if (!float16_route::f16c_available()) GTEST_SKIP() << "processor lacks F16C";
    std::vector<Float16> in(1u << 16);
    for (std::uint32_t h = 0; h < in.size(); ++h) in[h] = Float16::from_bits(static_cast<std::uint16_t>(h));
    std::vector<float> hardware(in.size());
    float16_route::to_float32_run_f16c(in.data(), hardware.data(), in.size());
    for (std::uint32_t h = 0; h < in.size(); ++h) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(hardware[h]),
                  std::bit_cast<std::uint32_t>(float16_route::to_float32_soft(in[h])))
            << std::hex << h;
    }
}

// float64 to binary16 in every mode, on the run and element loops: every
// positive binary16 pattern's neighbourhood (halfway points, near-ties,
// float32 half units), negated too, then four million random values.
TEST(Float16Exhaustive, Float64NarrowsOnceAroundEveryBinary16AndOnRandomValues) {
    const std::size_t edges = testing::check_float64_to_float16(testing::float64_to_float16_edges(1), true);
    const std::size_t random = testing::check_float64_to_float16(testing::float64_to_float16_random(4000000, 1), false);
    std::printf("float64 to binary16: %zu edge and %zu random conversions checked\n", edges, random);
    EXPECT_EQ(random, 20000000u);
}

}  // namespace
}  // namespace quellon
