// Every tier against the generic one, for every pair (the low-precision
// formats' too), rounding mode and out-of-range setting: each tier runs the conversion rows of its own target,
// compiled with that target's instruction set, and all of them must write the
// same bytes and fail with the same error at the same element.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "float16/float16_impls.h"
#include "quellon/convert.h"
#include "quellon/low_precision.h"
#include "element_values.h"
#include "simd_tier_harness.h"

namespace quellon {
namespace {

using Bytes = std::vector<unsigned char>;

using test_values::from_double;

template <class S>
bool is_nan(S v) {
    if constexpr (std::is_same_v<S, Float16>) {
        return (v.bits & 0x7FFFu) > 0x7C00u;
    } else {
        return v != v;
    }
}

// Every edge a conversion turns on (powers of two and their neighbours, the
// ends of each integer type, halves for the rounding modes, the binary16 and
// float32 ranges, subnormals) and random values of every magnitude; no NaN.
template <class S>
std::vector<S> wide_values(std::size_t n) {
    std::vector<S> out;
    test_values::add_power_of_two_edges(out);
    for (double v : {0.0, -0.0, 0.25, 0.5, 1.5, 2.5, -2.5, 65504.0, 65519.99, 65520.0, 3.4028234663852886e38, 1e39,
                     1e300, 1e-40, 1e-46, 5e-324, 6e-8, 2.9e-8, HUGE_VAL, -HUGE_VAL}) {
        out.push_back(from_double<S>(v));
        out.push_back(from_double<S>(-v));
    }
    std::mt19937_64 rng(20240611);
    while (out.size() < n) {
        S v;
        if constexpr (std::is_integral_v<S>) {
            v = static_cast<S>(rng() >> (rng() % 64));
        } else if (out.size() % 2 == 0) {
            std::uint64_t bits = rng();
            std::memcpy(&v, &bits, sizeof(S));
        } else {
            const double scale = std::ldexp(1.0, static_cast<int>(rng() % 140) - 70);
            v = from_double<S>((static_cast<double>(rng() % 2000001) - 1000000.0) / 1000.0 * scale);
        }
        if (!is_nan(v)) out.push_back(v);
    }
    return out;
}

// Values every target holds in some mode, with fractions for the rounding.
template <class S>
std::vector<S> narrow_values(std::size_t n) {
    std::vector<S> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = from_double<S>(static_cast<double>((i * 37) % 508) / 4.0);
    return out;
}

struct Outcome {
    bool ok;
    std::string message;
    std::size_t index;
    Bytes bytes;
};

template <class S>
Outcome run(std::size_t source, std::size_t target, const std::vector<S>& src, const CastSettings& settings) {
    Bytes out(src.size() * package_element_size(target), 0x5A);
    const CastResult r = pair_conversion(source, target)(src.data(), out.data(), src.size(), settings);
    return {r.ok(), r ? std::string() : r.error().message(), r ? 0 : r.error().index, out};
}

constexpr RoundingMode kModes[] = {RoundingMode::NearestEven, RoundingMode::NearestAway, RoundingMode::TowardsZero,
                                   RoundingMode::TowardsPositive, RoundingMode::TowardsNegative};
constexpr OptionalOutOfRange kRanges[] = {std::nullopt, OutOfRangeMode::Clamp, OutOfRangeMode::Wrap};

// Without the kernels every tier must agree in everything; with them, where
// the generic tier succeeds (the kernels store and report failures by blocks
// of their own).
// `src` holds elements of the type or format at `source`.
template <class S>
void expect_every_tier_as_generic(const std::vector<S>& src, const char* what, std::size_t source = element_index<S>) {
    for (std::size_t t = 0; t < kPackageTypeCount; ++t) {
        for (RoundingMode mode : kModes) {
            for (OptionalOutOfRange range : kRanges) {
                for (bool kernels : {false, true}) {
                    const CastSettings settings{mode, range, nullptr, false, kernels};
                    Outcome want;
                    {
                        const simd_test::ForcedTier generic(KernelTier::Generic);
                        want = run(source, t, src, settings);
                    }
                    if (kernels && !want.ok) continue;
                    simd_test::on_every_tier([&](KernelTier) {
                        const Outcome got = run(source, t, src, settings);
                        SCOPED_TRACE(::testing::Message()
                                     << what << ' ' << package_dtype_key(source) << " -> " << package_dtype_key(t)
                                     << ", mode " << static_cast<int>(mode) << ", range "
                                     << (range ? static_cast<int>(*range) : -1) << ", kernels " << kernels);
                        ASSERT_EQ(got.ok, want.ok) << got.message << want.message;
                        EXPECT_EQ(got.message, want.message);
                        EXPECT_EQ(got.index, want.index);
                        ASSERT_EQ(got.bytes, want.bytes);
                    });
                }
            }
        }
    }
}

// Long enough for whole vector blocks, the checked blocks of 256 and the
// prefetch blocks, with a short tail.
constexpr std::size_t kLength = 2100;

template <class S>
void every_pair_from() {
    expect_every_tier_as_generic(wide_values<S>(kLength), "wide");
    std::vector<S> narrow = narrow_values<S>(kLength);
    expect_every_tier_as_generic(narrow, "narrow");
    // One value that fails or clamps in most pairs, late in the run.
    if constexpr (std::is_integral_v<S>) {
        narrow[1500] = std::numeric_limits<S>::is_signed ? std::numeric_limits<S>::min() : std::numeric_limits<S>::max();
    } else {
        narrow[1500] = from_double<S>(std::numeric_limits<double>::quiet_NaN());
        narrow[1700] = from_double<S>(1e300);
    }
    expect_every_tier_as_generic(narrow, "narrow with an odd value");
}

TEST(TierRows, EveryTierWritesWhatTheGenericTierWrites) {
    every_pair_from<std::int8_t>();
    every_pair_from<std::int16_t>();
    every_pair_from<std::int32_t>();
    every_pair_from<std::int64_t>();
    every_pair_from<std::uint8_t>();
    every_pair_from<std::uint16_t>();
    every_pair_from<std::uint32_t>();
    every_pair_from<std::uint64_t>();
    every_pair_from<Float16>();
    every_pair_from<float>();
    every_pair_from<double>();
}

// Every binary16 pattern but the NaNs, which fail every integer target.
TEST(TierRows, EveryFloat16ConvertsAlikeOnEveryTier) {
    std::vector<Float16> halves;
    for (std::uint32_t b = 0; b < 0x10000; ++b) {
        const Float16 h = Float16::from_bits(static_cast<std::uint16_t>(b));
        if (!is_nan(h)) halves.push_back(h);
    }
    expect_every_tier_as_generic(halves, "every binary16");
}

// Every pattern of each low-precision format, NaNs included (they fail the
// integer targets alike on every tier).
TEST(TierRows, EveryLowPrecisionPatternConvertsAlikeOnEveryTier) {
    for (std::size_t source = kElementTypeCount; source < kPackageTypeCount; ++source) {
        if (low_precision_format(source).size() == 1) {
            std::vector<std::uint8_t> patterns(256);
            for (std::uint32_t b = 0; b < 256; ++b) patterns[b] = static_cast<std::uint8_t>(b);
            expect_every_tier_as_generic(patterns, "every pattern", source);
        } else {
            std::vector<std::uint16_t> patterns(0x10000);
            for (std::uint32_t b = 0; b < 0x10000; ++b) patterns[b] = static_cast<std::uint16_t>(b);
            expect_every_tier_as_generic(patterns, "every pattern", source);
        }
    }
}

}  // namespace
}  // namespace quellon
