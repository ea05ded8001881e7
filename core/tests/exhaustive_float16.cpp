#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "float16/float16_impls.h"
#include "float32_sweep.h"
#include "float64_to_float16_sweep.h"

namespace quellon {
namespace {

// The processor's own half-precision conversions, which the software route
// must match bit for bit: F16C on x86-64 (whole-vector runs, when the
// processor has it), and on aarch64 the FCVT instructions every such
// processor has.
#if defined(__x86_64__)
bool hardware_available() { return float16_route::f16c_available(); }
void hardware_narrow(const float* in, Float16* out, std::size_t n) {
    float16_route::from_float32_run_f16c(in, out, n);
}
void hardware_widen(const Float16* in, float* out, std::size_t n) { float16_route::to_float32_run_f16c(in, out, n); }
#elif defined(__aarch64__)
bool hardware_available() { return true; }
void hardware_narrow(const float* in, Float16* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = Float16::from_bits(std::bit_cast<std::uint16_t>(static_cast<__fp16>(in[i])));
}
void hardware_widen(const Float16* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(std::bit_cast<__fp16>(in[i].bits));
}
#else
bool hardware_available() { return false; }
void hardware_narrow(const float*, Float16*, std::size_t) {}
void hardware_widen(const Float16*, float*, std::size_t) {}
#endif

// Narrows every binary32 pattern with hardware(in, out, n) and compares each
// result with software(x); returns the lowest pattern where they disagree,
// as a message.
template <class Hardware, class Software>
std::optional<std::string> first_disagreement(Hardware hardware, Software software) {
    return testing::first_refused_float32(
        [&](std::uint64_t base, const float* in,
            std::size_t n) -> std::optional<std::pair<std::uint64_t, std::string>> {
            std::vector<Float16> out(n);
            hardware(in, out.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint16_t soft = software(in[i]);
                if (out[i].bits == soft) continue;
                std::ostringstream text;
                text << std::hex << "binary32 0x" << (base + i) << ": hardware 0x" << out[i].bits << ", software 0x"
                     << soft;
                return std::pair{i, text.str()};
            }
            return std::nullopt;
        });
}

// Every binary32 pattern, narrowed by the hardware and by the software
// route; the two must agree bit for bit.
TEST(Float16Exhaustive, EveryBinary32PatternNarrowsAlikeOnBothRoutes) {
    if (!hardware_available()) GTEST_SKIP() << "processor lacks half-precision conversions";
    const std::optional<std::string> disagreement =
        first_disagreement(hardware_narrow, [](float x) { return float16_route::from_float32_soft(x).bits; });
    EXPECT_FALSE(disagreement) << *disagreement;
}

#if defined(__x86_64__)
// The F16C runs in the other modes (the rounding control of VCVTPS2PH, and
// ties away built on truncation) against the software route's scalar
// reference, on every binary32 pattern.
TEST(Float16Exhaustive, EveryBinary32PatternNarrowsAlikeOnBothRoutesInEveryMode) {
    if (!hardware_available()) GTEST_SKIP() << "processor lacks half-precision conversions";
    for (RoundingMode mode : {RoundingMode::TowardsZero, RoundingMode::TowardsPositive, RoundingMode::TowardsNegative,
                              RoundingMode::NearestAway}) {
        const std::optional<std::string> disagreement = first_disagreement(
            [mode](const float* in, Float16* out, std::size_t n) {
                float16_route::from_float32_run_f16c(in, out, n, mode);
            },
            [mode](float x) { return float16_route::from_float32_soft(x, mode).bits; });
        EXPECT_FALSE(disagreement) << "mode " << static_cast<int>(mode) << ", " << *disagreement;
    }
}
#endif

TEST(Float16Exhaustive, EveryBinary16PatternWidensAlikeOnBothRoutes) {
    if (!hardware_available()) GTEST_SKIP() << "processor lacks half-precision conversions";
    std::vector<Float16> in(1u << 16);
    for (std::uint32_t h = 0; h < in.size(); ++h) in[h] = Float16::from_bits(static_cast<std::uint16_t>(h));
    std::vector<float> hardware(in.size());
    hardware_widen(in.data(), hardware.data(), in.size());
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
