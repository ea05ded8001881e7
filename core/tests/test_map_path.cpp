// The map path against the element rule: every covered element takes its
// entry's target, the others convert as without a map, and a failure stops
// at the first failing element with everything before it written and its
// index reported, on every tier, in place and not.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "quellon/convert.h"
#include "simd_tier_harness.h"

namespace quellon {
namespace {

using RM = RoundingMode;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The rule one element at a time: the first matching entry, else the pair's
// conversion of that one element.
template <class S, class T>
CastResult element_rule(const std::vector<S>& src, std::vector<T>& out, const CastConfig<S, T>& config) {
    const CastConfig<S, T> plain{config.rounding_mode, config.out_of_range_mode, {}, config.keep_after_failure};
    for (std::size_t i = 0; i < src.size(); ++i) {
        if (const T* target = config.scalar_map.find(src[i])) {
            out[i] = *target;
            continue;
        }
        T one;
        const CastResult r = convert_slice<S, T>(std::span(&src[i], 1), std::span(&one, 1), plain);
        if (!r) return r.error().at(i);
        out[i] = one;
    }
    return Ok{};
}

template <class T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

template <class S, class T>
void expect_as_element_rule(const std::vector<S>& src, const CastConfig<S, T>& config, const std::string& what) {
    std::vector<T> want(src.size());
    std::memset(want.data(), 0x5A, want.size() * sizeof(T));
    const CastResult w = element_rule(src, want, config);
    for (KernelTier tier : kKernelTiers) {
        const simd_test::ForcedTier forced(tier);
        if (!forced.ok) continue;
        const std::string where = what + " on " + std::string(tier_name(tier));
        std::vector<T> got(src.size());
        std::memset(got.data(), 0x5A, got.size() * sizeof(T));
        const CastResult g = convert_slice<S, T>(std::span(src), std::span(got), config);
        ASSERT_EQ(static_cast<bool>(g), static_cast<bool>(w)) << where;
        if (!w) {
            EXPECT_EQ(g.error().message(), w.error().message()) << where;
            EXPECT_EQ(g.error().index, w.error().index) << where;
        }
        EXPECT_TRUE(same_bytes(got, want)) << where;
        if constexpr (sizeof(S) == sizeof(T)) {
            std::vector<S> buffer = src;
            const std::span<T> self(reinterpret_cast<T*>(buffer.data()), buffer.size());
            std::vector<T> want_in_place(src.size());
            std::memcpy(want_in_place.data(), src.data(), src.size() * sizeof(S));
            (void)element_rule(src, want_in_place, config);
            const CastResult r = convert_slice<S, T>(std::span<const S>(buffer), self, config);
            ASSERT_EQ(static_cast<bool>(r), static_cast<bool>(w)) << where << " in place";
            if (!w) {
                EXPECT_EQ(r.error().index, w.error().index) << where << " in place";
            }
            EXPECT_EQ(std::memcmp(self.data(), want_in_place.data(), src.size() * sizeof(T)), 0) << where << " in place";
        }
    }
}

// Two map blocks and a tail: `covered` at each probed position, a second
// covered element beside it, and `failing` before, among and after them.
template <class S, class T>
void probe_positions(std::vector<S> base, S covered, S failing, const CastConfig<S, T>& config, const char* what) {
    const std::size_t block = 4096 / sizeof(S);
    const std::size_t n = base.size();
    const std::size_t probes[] = {0, 1, 15, 16, 31, 63, block - 1, block, block + 7, n - 2};
    for (std::size_t p : probes) {
        for (std::ptrdiff_t offset : {-3, 0, 1, 40}) {
            std::vector<S> src = base;
            src[p] = covered;
            src[(p + 1) % n] = covered;
            const std::size_t f = static_cast<std::size_t>((static_cast<std::ptrdiff_t>(p) + offset + 2 * n)) % n;
            if (offset != 0) src[f] = failing;
            for (bool keep : {false, true}) {
                CastConfig<S, T> c = config;
                c.keep_after_failure = keep;
                expect_as_element_rule(src, c,
                                       std::string(what) + " covered at " + std::to_string(p) + ", failing at " +
                                           (offset ? std::to_string(f) : std::string("none")));
            }
        }
    }
}

template <class S>
std::vector<S> ramp(std::size_t n, double lo, double hi) {
    std::vector<S> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<S>(lo + (hi - lo) * static_cast<double>(i % 251) / 250.0);
    return v;
}

TEST(MapPath, AgreesWithTheElementRule) {
    {
        // Keys far apart, as a README example writes them.
        const CastConfig<std::int32_t, std::uint8_t> c{RM::NearestEven, std::nullopt, {{-1, 255}, {300, 254}}};
        probe_positions<std::int32_t, std::uint8_t>(ramp<std::int32_t>(2100, 0, 250), 300, 1000, c, "int32 -> uint8");
    }
    {
        // A nodata sentinel in place, and a failing NaN beside a covered one.
        const CastConfig<double, std::int16_t> c{RM::TowardsZero, std::nullopt, {{-9999.0, 0}, {kNaN, -1}}};
        probe_positions<double, std::int16_t>(ramp<double>(1100, -3e4, 3e4), kNaN, kInf, c, "float64 -> int16");
    }
    {
        // NaN and both infinities; the first entry for a value wins.
        const CastConfig<float, Float16> c{RM::TowardsPositive, std::nullopt,
                                           {{NAN, Float16{0x3C00}}, {INFINITY, Float16{0x7BFF}},
                                            {-INFINITY, Float16{0xFBFF}}, {INFINITY, Float16{0}}}};
        probe_positions<float, Float16>(ramp<float>(2100, -6e4, 6e4), -INFINITY, 1e6f, c, "float32 -> float16");
    }
    {
        const CastConfig<std::uint16_t, std::int16_t> c{RM::NearestEven, std::nullopt, {{65535, -1}, {0, 7}}};
        probe_positions<std::uint16_t, std::int16_t>(ramp<std::uint16_t>(2100, 0, 40000), 65535, 50000, c,
                                                     "uint16 -> int16");
    }
    {
        // 0.0 and -0.0 are one key; float16 through its float32 widening.
        const CastConfig<Float16, std::int8_t> c{RM::NearestAway, OutOfRangeMode::Clamp,
                                                 {{Float16{0x8000}, 5}, {Float16{0}, 6}, {Float16{0x7E00}, 9}}};
        probe_positions<Float16, std::int8_t>(std::vector<Float16>(2100, Float16{0x4500}), Float16{0}, Float16{0xFE00},
                                              c, "float16 -> int8");
    }
    {
        // More keys than one group holds, spread over the range.
        ScalarMap<std::int64_t, float> many;
        for (int k = 0; k < 21; ++k) many.add(std::int64_t{-7} + std::int64_t{k} * 439'804'651'110, static_cast<float>(k));
        const CastConfig<std::int64_t, float> c{RM::NearestAway, std::nullopt, many};
        probe_positions<std::int64_t, float>(ramp<std::int64_t>(1100, -1e12, 1e18), many.entries()[20].first, 1,
                                             c, "int64 -> float32");
    }
    {
        // Every value a key: the entry numbers no longer fit the source's width.
        ScalarMap<std::uint8_t, std::int16_t> every;
        for (int v = 255; v >= 0; --v) every.add(static_cast<std::uint8_t>(v), static_cast<std::int16_t>(-v));
        const CastConfig<std::uint8_t, std::int16_t> c{RM::NearestEven, std::nullopt, every};
        probe_positions<std::uint8_t, std::int16_t>(ramp<std::uint8_t>(9000, 0, 250), 7, 9, c, "uint8 -> int16, every value");
    }
    {
        // The same in ascending order, onto a target where an unmarked key
        // would fail: the 256th entry's number does not fit a byte.
        ScalarMap<std::uint8_t, std::int8_t> every;
        for (int v = 0; v < 256; ++v) every.add(static_cast<std::uint8_t>(v), static_cast<std::int8_t>(v % 100));
        const CastConfig<std::uint8_t, std::int8_t> c{RM::NearestEven, std::nullopt, every};
        expect_as_element_rule<std::uint8_t, std::int8_t>(ramp<std::uint8_t>(9000, 0, 255), c, "uint8 -> int8, every value");
    }
    {
        // Twelve keys, stored by selects in one-byte lanes.
        ScalarMap<std::int8_t, std::uint8_t> twelve;
        for (int k = 0; k < 12; ++k) twelve.add(static_cast<std::int8_t>(k * 20 - 120), static_cast<std::uint8_t>(k));
        const CastConfig<std::int8_t, std::uint8_t> c{RM::NearestEven, std::nullopt, twelve};
        probe_positions<std::int8_t, std::uint8_t>(ramp<std::int8_t>(9000, 0, 100), -120, -3, c, "int8 -> uint8");
    }
    {
        // Through the clamping kernels, which fail by whole blocks.
        const CastConfig<float, std::uint8_t> c{RM::NearestEven, OutOfRangeMode::Clamp, {{-1.0f, 7}, {1e9f, 8}}};
        probe_positions<float, std::uint8_t>(ramp<float>(2100, -10, 300), 1e9f, NAN, c, "float32 -> uint8");
    }
    {
        // The float64-to-float32 kernel writes its whole run before it reports.
        const CastConfig<double, float> c{RM::NearestEven, std::nullopt, {{1e300, 1.0f}}};
        probe_positions<double, float>(ramp<double>(1100, -1e30, 1e30), 1e300, -1e300, c, "float64 -> float32");
    }
}

// Runs without a map report where they failed, and leave everything before
// it as the element rule does when asked to.
TEST(MapPath, PlainRunsReportTheFailingIndex) {
    std::vector<double> src = ramp<double>(1000, -1e9, 1e9);
    for (std::size_t p : {0u, 3u, 4u, 17u, 999u}) {
        std::vector<double> s = src;
        s[p] = 3e9;
        s[(p + 5) % s.size()] = kNaN;
        for (OptionalOutOfRange range : {OptionalOutOfRange{}, OptionalOutOfRange{OutOfRangeMode::Wrap}}) {
            expect_as_element_rule<double, std::int32_t>(s, {RM::TowardsNegative, range, {}, true},
                                                         "float64 -> int32 at " + std::to_string(p));
        }
    }
}

// A vector block may name a NaN behind an earlier out-of-range element; the
// run then says how far it wrote, which is the element loop's prefix.
TEST(MapPath, AFailedRunSaysHowFarItWrote) {
    const std::vector<double> src = {1.0, 3e9, kNaN, 2.0, 5.0, 6.0, 7.0, 8.0};
    for (KernelTier tier : kKernelTiers) {
        const simd_test::ForcedTier forced(tier);
        if (!forced.ok) continue;
        std::vector<std::int32_t> out(src.size(), 77);
        const CastResult r = convert_slice<double, std::int32_t>(std::span(src), std::span(out),
                                                                 {RM::NearestEven, std::nullopt, {}, true});
        ASSERT_FALSE(r) << tier_name(tier);
        EXPECT_TRUE(r.error().index == 1 || r.error().index == 2) << tier_name(tier);
        EXPECT_EQ(r.error().written, 1u) << tier_name(tier);
        EXPECT_EQ(out, (std::vector<std::int32_t>{1, 77, 77, 77, 77, 77, 77, 77})) << tier_name(tier);
    }
}

}  // namespace
}  // namespace quellon
