// The block-wise runs (straight float-to-integer loops, scalar maps) against
// the element loop: the same result, the same error, and the same state of
// the destination after a failure, with the odd value at every position of
// the first blocks, on every tier (each runs the rows of its own target).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "quellon/convert.h"
#include "families/float_to_float.h"
#include "families/float_to_int.h"
#include "families/int_to_float.h"
#include "families/int_to_int.h"
#include "simd_tier_harness.h"

namespace quellon {
namespace {

// Each is cast to the source type where it is planted, so a float source gets a float NaN or
// infinity.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Past the end of the first two checked blocks and into a map block's second
// kilo-element: every position of a block, and a block boundary or two.
constexpr std::size_t kLength = 1100;
// The odd value moves 7 elements at a time, so p takes 0, 7, …, 1099 (158 positions). Since 7
// shares no factor with a power of two, in any block of 2^k elements with 2^k up to 158 the odd
// value falls on every offset within some block.
constexpr std::size_t kStride = 7;

// Compares bytes rather than using ==, so equal NaN payloads match and +0 and -0 differ.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Runs `got` and the element loop on the same source and compares.
template <class S, class T, class Got, class Element>
void expect_like_element_loop(const std::vector<S>& src, const ScalarMap<S, T>& map, Got got, Element element,
                              const char* what, std::size_t position) {
    // Both buffers start filled with 0x5A, so elements one path leaves unwritten after a failure
    // still match the other path only if it too left them unwritten.
    std::vector<T> out(src.size()), want(src.size());
    std::memset(out.data(), 0x5A, out.size() * sizeof(T));
    std::memset(want.data(), 0x5A, want.size() * sizeof(T));
    // Each path writes its own buffer from the same source.
    const CastResult g = got(src, out);
    const CastResult w = convert_elements(std::span<const S>(src), std::span<T>(want), map, element);
    // The success flags must agree before errors or buffers are compared; ASSERT stops this call
    // on a mismatch.
    ASSERT_EQ(static_cast<bool>(g), static_cast<bool>(w)) << what << " at " << position;
    if (!w) {
        // Errors are compared by message text.
        EXPECT_EQ(g.error().message(), w.error().message()) << what << " at " << position;
    }
    // The whole destination is compared, including the filler left after a failure.
    EXPECT_TRUE(same_bits(out, want)) << what << " at " << position;
}

template <class S>
std::vector<S> ramp(double lo, double hi) {
    std::vector<S> v(kLength);
    for (std::size_t i = 0; i < kLength; ++i) {
        // The pattern repeats every 97 elements and tops out above hi: i = 96 gives hi + 0.25, i =
        // 193 gives hi + 0.5. The added 0.5 or 0.25 gives fractions for rounding to act on, e.g.
        // lo = 0, hi = 96, i = 3 gives 3.5, a tie. For integer S the cast truncates, so 3.5
        // becomes 3.
        v[i] = static_cast<S>(lo + (hi - lo) * static_cast<double>(i % 97) / 96.0 + (i % 2 ? 0.5 : 0.25));
    }
    return v;
}

// An empty range means no out-of-range setting is passed.
struct FloatToIntCase {
    RoundingMode mode;
    OptionalOutOfRange range;
};

// Each of the five rounding modes appears once, against a mix of no setting, Clamp and Wrap.
const FloatToIntCase kFloatToIntCases[] = {
    {RoundingMode::NearestEven, std::nullopt},
    {RoundingMode::NearestAway, OutOfRangeMode::Clamp},
    {RoundingMode::TowardsZero, OutOfRangeMode::Wrap},
    {RoundingMode::TowardsNegative, std::nullopt},
    {RoundingMode::TowardsPositive, OutOfRangeMode::Wrap},
};

// One odd value (NaN, an infinity, beyond the target, beyond the wide
// integer that wrap goes through) at each position in turn.
template <class F, class I>
void float_to_int_every_position(double lo, double hi) {
    // hi * 4 + 3 and lo * 4 - 3 lie outside the target, e.g. 1023 and -3 for uint8 over 0 to 255.
    // 0x1p70 is beyond every 64-bit integer, and -0x1p40 beyond every 32-bit one.
    const double odd_values[] = {kNaN, kInf, -kInf, hi * 4 + 3, lo * 4 - 3, 0x1p70, -0x1p40};
    for (const FloatToIntCase& c : kFloatToIntCases) {
        // Captures the case by value, so the element loop uses the same mode and setting as the
        // run.
        const auto element = [c](F x, I& out) { return float_to_int_element(x, out, c.mode, c.range); };
        // The rows' own loops, without the kernels.
        const CastSettings settings{c.mode, c.range, nullptr, false, false};
        // Goes through the type-erased conversion chosen by the source and target indices, the
        // same entry point the float32 sweep uses.
        const auto run = [settings](const std::vector<F>& src, std::vector<I>& out) {
            return pair_conversion(element_index<F>, element_index<I>)(src.data(), out.data(), src.size(), settings);
        };
        for (double odd : odd_values) {
            for (std::size_t p = 0; p < kLength; p += kStride) {
                // A fresh ramp for each position, so each run holds exactly one odd value.
                std::vector<F> src = ramp<F>(lo, hi);
                src[p] = static_cast<F>(odd);
                // An empty map, so every element goes through the element function.
                expect_like_element_loop(src, ScalarMap<F, I>{}, run, element, "run", p);
            }
        }
    }
}

TEST(BlockRuns, FloatToIntStraightRunsStopWhereTheElementLoopStops) {
    // The tier argument goes unused: forcing it is what changes which rows' loops the conversions
    // run.
    simd_test::on_every_tier([](KernelTier) {
        // Every range reaches past its target, e.g. ±3e9 beyond int32 and -10 below uint64, and
        // the ramp overshoots hi by up to 0.5. So ordinary elements also meet the mode's
        // out-of-range handling, not only the planted ones.
        float_to_int_every_position<float, std::uint8_t>(0, 255);
        float_to_int_every_position<float, std::int32_t>(-3e9, 3e9);
        float_to_int_every_position<float, std::uint32_t>(0, 5e9);
        float_to_int_every_position<float, std::uint64_t>(0, 2e19);
        float_to_int_every_position<double, std::int16_t>(-40000, 40000);
        float_to_int_every_position<double, std::int64_t>(-1e19, 1e19);
        float_to_int_every_position<double, std::uint64_t>(-10, 2e19);
    });
}

// Maps: covered values and failing ones at every position, through the
// public entry point (kernels included).
template <class S, class T, class Element>
void mapped_every_position(const ScalarMap<S, T>& map, std::vector<S> base, std::type_identity_t<S> covered,
                           std::type_identity_t<S> failing, RoundingMode mode,
                           OptionalOutOfRange range, Element element) {
    // Unlike the straight-run test, this goes through convert_slice with the map, so the kernels
    // are included.
    const CastConfig<S, T> config{mode, range, map};
    const auto got = [&config](const std::vector<S>& src, std::vector<T>& out) {
        return convert_slice<S, T>(std::span<const S>(src), std::span<T>(out), config);
    };
    for (std::size_t p = 0; p < kLength; p += kStride) {
        std::vector<S> src = base;
        src[p] = covered;
        expect_like_element_loop(src, map, got, element, "covered", p);
        // The three positions never coincide: p * 31 + 5 ≡ p and p * 31 + 5 ≡ p + 300 (mod 1100)
        // would need 10 to divide 5 or 295. For p = 0 the covered values sit at 0 and 5 and the
        // failing one at 300.
        src[(p * 31 + 5) % kLength] = covered;
        src[(p + 300) % kLength] = failing;
        expect_like_element_loop(src, map, got, element, "covered and failing", p);
        // The in-place run must match the element loop's out-of-place result computed from the
        // same source.
        std::vector<S> in_place = src;
        std::vector<T> want(src.size());
        const CastResult w = convert_elements(std::span<const S>(src), std::span<T>(want), map, element);
        if constexpr (sizeof(S) == sizeof(T)) {
            // The destination may be the source itself.
            const std::span<T> self(reinterpret_cast<T*>(in_place.data()), in_place.size());
            const CastResult g = convert_slice<S, T>(std::span<const S>(in_place), self, config);
            ASSERT_EQ(static_cast<bool>(g), static_cast<bool>(w)) << "in place at " << p;
            // The buffers are compared only when the element loop succeeds; on failure only the
            // success flags must agree.
            if (w) {
                EXPECT_EQ(std::memcmp(self.data(), want.data(), want.size() * sizeof(T)), 0) << "in place at " << p;
            }
        }
    }
}

void maps_leave_what_the_element_loop_leaves() {
    using RM = RoundingMode;
    {
        const ScalarMap<float, std::uint8_t> map{{NAN, 7}, {300.0f, 9}};
        // The failing 1e9 is beyond uint8 and is passed with no out-of-range setting.
        mapped_every_position(map, ramp<float>(0, 250), NAN, 1e9f, RM::NearestEven, std::nullopt,
                              [](float x, std::uint8_t& o) { return float_to_int_element(x, o, RM::NearestEven, {}); });
        mapped_every_position(map, ramp<float>(0, 250), 300.0f, NAN, RM::TowardsZero, OutOfRangeMode::Clamp,
                              [](float x, std::uint8_t& o) {
                                  return float_to_int_element(x, o, RM::TowardsZero, OutOfRangeMode::Clamp);
                              });
    }
    {
        const ScalarMap<std::int32_t, std::uint32_t> map{{-1, 1}, {-2, 2}, {-3, 3}, {5, 50}, {6, 60}, {7, 70}, {8, 80},
                                                          {9, 90}, {10, 100}, {-4, 4}};
        // The ramp is non-negative, so only the planted -100 can fail and -3 maps through the
        // ten-entry map.
        mapped_every_position(map, ramp<std::int32_t>(0, 1000), -3, -100, RM::NearestEven, std::nullopt,
                              [](std::int32_t v, std::uint32_t& o) { return int_to_int_element(v, o, {}); });
    }
    {
        // The common shapes: NaN-only maps and small integer maps. A covered
        // value out of range converts, and the first matching entry wins.
        const ScalarMap<double, std::int16_t> nan_only{{NAN, -7}, {-NAN, 8}};
        for (const OptionalOutOfRange range : {OptionalOutOfRange{}, OptionalOutOfRange{OutOfRangeMode::Clamp}}) {
            // With no setting the failing value is 4e4, beyond int16; under Clamp it is NaN.
            mapped_every_position(nan_only, ramp<double>(-3e4, 3e4), -NAN, range ? NAN : 4e4, RM::NearestAway, range,
                                  [range](double x, std::int16_t& o) {
                                      return float_to_int_element(x, o, RM::NearestAway, range);
                                  });
        }
        const ScalarMap<std::int64_t, std::int8_t> small{{-3, 1}, {500, 2}, {-3, 9}, {7, -7}};
        for (const OptionalOutOfRange range : {OptionalOutOfRange{}, OptionalOutOfRange{OutOfRangeMode::Wrap}}) {
            // The key -3 appears twice with different values, so both paths must pick the same
            // entry. 500 is beyond int8 but covered.
            mapped_every_position(small, ramp<std::int64_t>(-100, 100), 500, 1000, RM::NearestEven, range,
                                  [range](std::int64_t v, std::int8_t& o) { return int_to_int_element(v, o, range); });
        }
    }
    {
        // A NaN-only map between float types (a NaN mapped to an infinity is
        // no overflow) and a small map to a float target.
        const ScalarMap<double, float> nan_only{{NAN, std::numeric_limits<float>::infinity()}};
        mapped_every_position(nan_only, ramp<double>(-1e6, 1e6), NAN, 1e300, RM::TowardsPositive, std::nullopt,
                              [](double x, float& o) { return float_to_float_element(x, o, RM::TowardsPositive, true); });
        // The element function here never returns an error, and both planted values are map keys,
        // so neither planted value is left to fail.
        const ScalarMap<std::int64_t, float> small{{5, NAN}, {-7, 1.5f}, {5, 2.0f}};
        mapped_every_position(small, ramp<std::int64_t>(-1e6, 1e18), 5, -7, RM::TowardsZero, std::nullopt,
                              [](std::int64_t v, float& o) -> std::optional<CastError> {
                                  o = int_to_float_element<std::int64_t, float>(v, RM::TowardsZero);
                                  return std::nullopt;
                              });
    }
    {
        const ScalarMap<double, float> map{{-0.0, 1.0f}, {kInf, 2.0f}};
        // The covered value is +0.0 against a -0.0 key: whatever the map decides, both paths must
        // agree.
        mapped_every_position(map, ramp<double>(1, 1e6), 0.0, 1e300, RM::TowardsPositive, std::nullopt,
                              [](double x, float& o) { return float_to_float_element(x, o, RM::TowardsPositive, true); });
    }
    {
        const ScalarMap<std::int16_t, Float16> map{{3, Float16::from_bits(0x7E00)}};
        // The same value is planted as covered and as failing, so both placements hit the map
        // entry.
        mapped_every_position(map, ramp<std::int16_t>(-30000, 30000), 3, 3, RM::TowardsNegative, std::nullopt,
                              [](std::int16_t v, Float16& o) -> std::optional<CastError> {
                                  o = int_to_float_element<std::int16_t, Float16>(v, RM::TowardsNegative);
                                  return std::nullopt;
                              });
    }
}

TEST(BlockRuns, MapsLeaveWhatTheElementLoopLeaves) {
    simd_test::on_every_tier([](KernelTier) { maps_leave_what_the_element_loop_leaves(); });
}

// The straight runs start their vector loop at the destination's first
// 32-byte boundary and convert the elements before it one by one: at every
// alignment of the destination, the same result, error and destination as
// the element loop, with the odd value in the head, at its end or after it,
// and nothing written outside the destination.
template <class S, class T, class Element>
void every_destination_alignment(const std::vector<S>& values, std::type_identity_t<S> odd, RoundingMode mode,
                                 OptionalOutOfRange range, Element element) {
    // Bytes kept on each side of the destination to catch stray writes.
    constexpr std::size_t kGuard = 64;
    const CastConfig<S, T> config{mode, range, ScalarMap<S, T>{}};
    // src is taken by value, so planting the odd value leaves the caller's prefix unchanged.
    const auto check = [&](std::vector<S> src, std::size_t shift, std::size_t p) {
        const std::size_t n = src.size();
        if (p < n) src[p] = odd;
        // Room for 64 guard bytes, up to 63 bytes of padding to a 64-byte line, the shift and n
        // elements, plus another 64. At most 127 bytes precede out, so at least 65 bytes of filler
        // follow the destination.
        std::vector<unsigned char> raw(2 * kGuard + 64 + (n + shift) * sizeof(T), 0x5A);
        // Bytes up to the next 64-byte boundary after the front guard, 0 to 63. A 64-byte boundary
        // is also a 32-byte one, so shift alone sets the destination's offset from a 32-byte
        // boundary.
        const std::size_t to_line = (64 - reinterpret_cast<std::uintptr_t>(raw.data() + kGuard) % 64) % 64;
        T* out = reinterpret_cast<T*>(raw.data() + kGuard + to_line) + shift;
        const CastResult g = convert_slice<S, T>(std::span<const S>(src), std::span<T>(out, n), config);
        std::vector<T> want(n);
        std::memset(want.data(), 0x5A, n * sizeof(T));
        // The reference fills a separate buffer also set to 0x5A, so unwritten elements compare as
        // equal filler.
        const CastResult w = convert_elements(std::span<const S>(src), std::span<T>(want), ScalarMap<S, T>{}, element);
        const auto* first = reinterpret_cast<const unsigned char*>(out);
        const auto untouched = [](const unsigned char* b, const unsigned char* e) {
            return std::all_of(b, e, [](unsigned char c) { return c == 0x5A; });
        };
        SCOPED_TRACE(testing::Message() << n << " elements, shift " << shift << ", odd at " << p);
        ASSERT_EQ(static_cast<bool>(g), static_cast<bool>(w));
        if (!w) {
            EXPECT_EQ(g.error().message(), w.error().message());
        }
        EXPECT_EQ(std::memcmp(out, want.data(), n * sizeof(T)), 0);
        // Everything before the destination and after its last element must still be 0x5A.
        EXPECT_TRUE(untouched(raw.data(), first));
        EXPECT_TRUE(untouched(first + n * sizeof(T), raw.data() + raw.size()));
    };
    // Runs shorter than the head too.
    for (const std::size_t n : {values.size(), std::size_t{40}, std::size_t{9}, std::size_t{2}}) {
        const std::vector<S> src(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
        // Shifts cover byte offsets 0 to 32 from the line, e.g. shift 0 to 8 for 4-byte targets
        // and 0 to 32 for 1-byte ones.
        for (std::size_t shift = 0; shift * sizeof(T) <= 32; ++shift) {
            // Positions past the run leave it without an odd value; 2000 is past every run, so
            // each size is also checked clean.
            for (const std::size_t p : {0, 1, 3, 7, 15, 31, 32, 300, 2000}) check(src, shift, p);
        }
    }
}

void straight_runs_at_every_destination_alignment() {
    using RM = RoundingMode;
    every_destination_alignment<std::int64_t, std::int32_t>(
        ramp<std::int64_t>(-1e12, 1e12), 1, RM::NearestEven, OutOfRangeMode::Wrap,
        [](std::int64_t v, std::int32_t& o) { return int_to_int_element(v, o, OutOfRangeMode::Wrap); });
    // The ramp stays within int8 (at most 120.5, truncated to 120), so only the planted 200 is out
    // of range.
    every_destination_alignment<std::uint16_t, std::int8_t>(
        ramp<std::uint16_t>(0, 120), 200, RM::NearestEven, std::nullopt,
        [](std::uint16_t v, std::int8_t& o) { return int_to_int_element(v, o, std::nullopt); });
    // The odd value is int16's most negative value.
    every_destination_alignment<std::int16_t, float>(
        ramp<std::int16_t>(-30000, 30000), -32768, RM::TowardsZero, std::nullopt,
        [](std::int16_t v, float& o) -> std::optional<CastError> {
            o = int_to_float_element<std::int16_t, float>(v, RM::TowardsZero);
            return std::nullopt;
        });
    every_destination_alignment<float, std::int32_t>(
        ramp<float>(-1e9, 1e9), kNaN, RM::TowardsNegative, std::nullopt,
        [](float x, std::int32_t& o) { return float_to_int_element(x, o, RM::TowardsNegative, std::nullopt); });
    every_destination_alignment<double, std::uint8_t>(
        ramp<double>(0, 250), 1e300, RM::NearestAway, std::nullopt,
        [](double x, std::uint8_t& o) { return float_to_int_element(x, o, RM::NearestAway, std::nullopt); });
    every_destination_alignment<double, float>(
        ramp<double>(-1e6, 1e6), 1e300, RM::TowardsPositive, std::nullopt,
        [](double x, float& o) { return float_to_float_element(x, o, RM::TowardsPositive, true); });
}

TEST(BlockRuns, StraightRunsAtEveryDestinationAlignment) {
    simd_test::on_every_tier([](KernelTier) { straight_runs_at_every_destination_alignment(); });
}

}  // namespace
}  // namespace quellon
