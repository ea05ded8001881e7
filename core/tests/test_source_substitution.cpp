// Scalar maps over long runs: which maps have stand-ins for every target,
// which are tried without the map first, and long runs with covered and
// failing elements at the edges of the blocks and of the stretches
// converted in one call.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "loops/element_loop.h"
#include "loops/float_span_lookup.h"
#include "loops/mapped_run.h"
#include "loops/source_substitution.h"
#include "loops/span_lookup.h"
#include "loops/unmapped_first.h"
#include "quellon/convert.h"

namespace quellon {
namespace {

using RM = RoundingMode;
constexpr OptionalOutOfRange kError{};
constexpr OptionalOutOfRange kClamp{OutOfRangeMode::Clamp};
constexpr OptionalOutOfRange kWrap{OutOfRangeMode::Wrap};

// The element rule of the pair under the call's modes, without a map.
template <class S, class T>
auto element_rule(RoundingMode mode, OptionalOutOfRange range) {
    return [mode, range](S v, T& out) -> std::optional<CastError> {
        const CastResult r = convert_slice<S, T>(std::span<const S>(&v, 1), std::span<T>(&out, 1),
                                                 CastConfig<S, T>{mode, range, {}});
        if (r) return std::nullopt;
        return r.error();
    };
}

template <class S, class T>
bool substituted(const ScalarMap<S, T>& map, RoundingMode mode, OptionalOutOfRange range) {
    return SourceSubstitution<S, T>::of(map, element_rule<S, T>(mode, range)).has_value();
}

TEST(SourceSubstitution, StandInsConvertToExactlyTheTarget) {
    const float nan_f = std::numeric_limits<float>::quiet_NaN();
    const double nan_d = std::numeric_limits<double>::quiet_NaN();
    // The common maps.
    EXPECT_TRUE((substituted<float, std::uint8_t>({{nan_f, 0}}, RM::NearestEven, kClamp)));
    EXPECT_TRUE((substituted<std::int32_t, std::int8_t>({{-3, -2}, {4, 5}, {7, 100}}, RM::NearestEven, kError)));
    EXPECT_TRUE((substituted<double, std::int64_t>({{nan_d, -1}, {1.5, 3}}, RM::TowardsPositive, kError)));
    // A wrapped target has a source that wraps to it; a clamped one has not.
    EXPECT_TRUE((substituted<std::int8_t, std::uint8_t>({{1, 200}}, RM::NearestEven, kWrap)));
    EXPECT_FALSE((substituted<std::int8_t, std::uint8_t>({{1, 200}}, RM::NearestEven, kClamp)));
    // Targets beyond the source's reach or exactness.
    EXPECT_FALSE((substituted<std::int8_t, std::int32_t>({{1, 1000}}, RM::NearestEven, kError)));
    EXPECT_FALSE((substituted<Float16, std::int32_t>({{Float16::from_bits(0x3C00), 2049}}, RM::NearestEven, kClamp)));
    EXPECT_FALSE((substituted<float, double>({{1.0f, 1e300}}, RM::NearestEven, kError)));
    EXPECT_FALSE((substituted<std::int64_t, double>({{1, 9.3e18}}, RM::NearestEven, kError)));
    EXPECT_FALSE((substituted<std::uint16_t, float>({{1, 2.5f}}, RM::NearestEven, kError)));
    // Bit for bit: -0.0 is no integer's value; a float source has it.
    EXPECT_FALSE((substituted<std::int32_t, float>({{1, -0.0f}}, RM::NearestEven, kError)));
    EXPECT_TRUE((substituted<double, float>({{1.0, -0.0f}, {nan_d, std::numeric_limits<float>::infinity()}},
                                            RM::TowardsZero, kError)));
    // -0.0 through a whole cast: an integer stand-in would give +0.0.
    for (const RoundingMode mode : {RM::NearestEven, RM::TowardsNegative, RM::TowardsPositive}) {
        const std::uint16_t src[] = {7, 0, 12797};
        double out[3];
        const ScalarMap<std::uint16_t, double> map{{12797, 65519.0}, {7, -0.0}};
        ASSERT_TRUE((convert_slice<std::uint16_t, double>(src, out, CastConfig<std::uint16_t, double>{mode, kError, map})));
        EXPECT_TRUE(std::signbit(out[0]));
        EXPECT_FALSE(std::signbit(out[1]));
        EXPECT_EQ(out[2], 65519.0);
    }
    // NaN targets are left to the general path.
    EXPECT_FALSE((substituted<double, float>({{1.0, nan_f}}, RM::NearestEven, kError)));
    // Only the first entry for a source value counts.
    EXPECT_TRUE((substituted<std::int16_t, std::uint8_t>({{1, 2}, {1, 200}}, RM::NearestEven, kClamp)));
}

// A whole cast against the element loop: the result, the error and every
// byte of the destination, which starts as the same filler in both.
template <class S, class T>
void expect_element_loop_state(const std::vector<S>& src, const ScalarMap<S, T>& map, RoundingMode mode,
                               OptionalOutOfRange range, std::size_t label) {
    const std::size_t n = src.size();
    std::vector<T> got(n), want(n);
    std::memset(got.data(), 0x5A, n * sizeof(T));
    std::memset(want.data(), 0x5A, n * sizeof(T));
    const CastResult g = convert_slice<S, T>(std::span<const S>(src), std::span<T>(got), CastConfig<S, T>{mode, range, map});
    const CastResult w = convert_elements(std::span<const S>(src), std::span<T>(want), map, element_rule<S, T>(mode, range));
    ASSERT_EQ(static_cast<bool>(g), static_cast<bool>(w)) << label;
    if (!w) {
        EXPECT_EQ(g.error().message(), w.error().message()) << label;
    }
    EXPECT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(T)), 0) << label;
}

// Covered and failing values at the edges of the blocks tested, of the
// blocks substituted and of the stretches that convert in one call; after
// a covered block the next one is substituted untested, and may hold none.
template <class S, class T>
void long_run_edges(const ScalarMap<S, T>& map, RoundingMode mode, OptionalOutOfRange range, S plain, S covered,
                    std::optional<S> failing) {
    ASSERT_TRUE(substituted(map, mode, range));
    constexpr std::size_t n = 40000 + 37;
    const std::size_t stretch = kCleanStretchBytes / sizeof(S);
    const std::size_t substituted_block = std::max(kMapBlock, kSubstitutedBlockBytes / sizeof(S));
    for (const std::size_t p : {std::size_t{0}, kMapBlock - 1, kMapBlock, substituted_block - 1, substituted_block,
                                stretch - 1, stretch, stretch + 1, 2 * stretch + 1024, n - 1}) {
        std::vector<S> src(n, plain);
        src[p] = covered;
        src[(p + 3 * 1024) % n] = covered;
        if (failing) src[(p + 5000) % n] = *failing;
        expect_element_loop_state(src, map, mode, range, p);
        if (failing) {
            // A failure after clean stretches, which convert before they are tested.
            std::vector<S> late(n, plain);
            late[p] = covered;
            late[(p + 5 * stretch) % n] = *failing;
            expect_element_loop_state(late, map, mode, range, p);
        }
    }
}

TEST(SourceSubstitution, LongRunsLeaveWhatTheElementLoopLeaves) {
    const float nan_f = std::numeric_limits<float>::quiet_NaN();
    // Cannot fail with NaN mapped: converted in place of the output.
    long_run_edges<float, std::int16_t>({{nan_f, 0}}, RM::NearestEven, kClamp, 12.5f, nan_f, std::nullopt);
    // May fail: through a buffer, and the element loop's state on failure.
    long_run_edges<std::int32_t, std::int8_t>({{-3, 9}, {300, -1}}, RM::NearestEven, kError, 5, 300, 1000);
    long_run_edges<double, float>({{1e300, 7.0f}}, RM::NearestAway, kError, 1.25, 1e300, -1e300);
    long_run_edges<Float16, std::uint8_t>({{Float16::from_bits(0x7E00), 3}}, RM::TowardsZero, kError,
                                          Float16::from_bits(0x4000), Float16::from_bits(0x7E01),
                                          Float16::from_bits(0xC000));
}

template <class S, class T>
bool unmapped_first(const ScalarMap<S, T>& map, RoundingMode mode, OptionalOutOfRange range) {
    return UnmappedFirst<S, T>::of(map, element_rule<S, T>(mode, range)).has_value();
}

TEST(UnmappedFirst, OnlyKeysTheCastWithoutTheMapCannotHide) {
    const float nan_f = std::numeric_limits<float>::quiet_NaN();
    const double nan_d = std::numeric_limits<double>::quiet_NaN();
    // NaN fails for an integer target in every mode; a float target turns it into NaN.
    EXPECT_TRUE((unmapped_first<float, std::uint8_t>({{nan_f, 0}}, RM::NearestEven, kClamp)));
    EXPECT_TRUE((unmapped_first<double, Float16>({{nan_d, Float16::from_bits(0)}}, RM::TowardsZero, kError)));
    EXPECT_TRUE((unmapped_first<std::int16_t, std::uint8_t>({{-1, 255}, {300, 7}}, RM::NearestEven, kError)));
    // Keys that convert without the map, to something other than NaN.
    EXPECT_FALSE((unmapped_first<std::int16_t, std::uint8_t>({{-1, 255}}, RM::NearestEven, kClamp)));
    EXPECT_FALSE((unmapped_first<float, std::int8_t>({{nan_f, 0}, {1.5f, 3}}, RM::NearestEven, kError)));
    EXPECT_FALSE((unmapped_first<float, double>({{std::numeric_limits<float>::infinity(), 0.0}}, RM::NearestEven,
                                                kError)));
}

// Keys dense enough that first tries fail in a row, then none for a while,
// then one, and a failing element at the end: every first try that fails
// and every stretch sent straight through the map must leave what the
// element loop leaves. In place too, where nothing is tried first.
template <class S, class T>
void dense_keys(const ScalarMap<S, T>& map, RoundingMode mode, OptionalOutOfRange range, S plain, S key,
                std::optional<S> failing) {
    ASSERT_TRUE(unmapped_first(map, mode, range));
    const std::size_t stretch = kUnmappedStretchBytes / std::max(sizeof(S), sizeof(T));
    const std::size_t n = (2 * kMostMappedStretches + 5) * stretch + 123;
    std::vector<S> src(n, plain);
    for (std::size_t i = 0; i < 3 * stretch; i += 7) src[i] = key;
    for (std::size_t i = 3 * stretch + 5; i < n; i += 4 * stretch + 1) src[i] = key;
    for (std::size_t i = 10 * stretch; i < (kMostMappedStretches + 12) * stretch; i += stretch - 1) src[i] = key;
    expect_element_loop_state(src, map, mode, range, 0);
    if (failing) {
        src[n - stretch / 2] = *failing;
        expect_element_loop_state(src, map, mode, range, 1);
    }
    if constexpr (sizeof(S) == sizeof(T)) {
        std::vector<S> in_place = src;
        std::vector<T> want(n);
        const CastResult w = convert_elements(std::span<const S>(src), std::span<T>(want), map, element_rule<S, T>(mode, range));
        const CastResult g = convert_slice<S, T>(std::span<const S>(in_place),
                                                 std::span<T>(reinterpret_cast<T*>(in_place.data()), n),
                                                 CastConfig<S, T>{mode, range, map});
        ASSERT_EQ(static_cast<bool>(g), static_cast<bool>(w));
        if (w) {
            EXPECT_EQ(std::memcmp(in_place.data(), want.data(), n * sizeof(T)), 0);
        }
    }
}

TEST(UnmappedFirst, DenseKeysLeaveWhatTheElementLoopLeaves) {
    const float nan_f = std::numeric_limits<float>::quiet_NaN();
    const double nan_d = std::numeric_limits<double>::quiet_NaN();
    dense_keys<float, std::int16_t>({{nan_f, -7}}, RM::TowardsNegative, kError, 2.5f, nan_f, 40000.0f);
    dense_keys<float, std::int32_t>({{nan_f, 9}}, RM::NearestEven, kClamp, -1e10f, -nan_f, std::nullopt);
    dense_keys<double, std::uint64_t>({{nan_d, 1}}, RM::TowardsZero, kWrap, 1e19, nan_d,
                                      std::numeric_limits<double>::infinity());
    // A float target: the NaN outputs of a first try that converted are replaced.
    dense_keys<float, Float16>({{nan_f, Float16::from_bits(0x3C00)}}, RM::TowardsPositive, kError, 0.1f, nan_f, 1e5f);
    // The NaN nearest infinity, which the identity keeps bit for bit.
    dense_keys<float, float>({{nan_f, 0.0f}}, RM::NearestEven, kError, -0.0f, std::bit_cast<float>(0xFF800001u),
                             std::nullopt);
    dense_keys<std::int16_t, std::uint8_t>({{-1, 255}, {300, 7}}, RM::NearestEven, kError, 200, 300, -2);
}

// Keys within a short span are looked up (AVX-512 loops): the vector loop
// against its scalar rule, for every lane width, keys at both ends of the
// span, values just outside it, and tails of every length.
template <class S>
void span_lookup_matches_rule(S lo) {
    using Word = std::make_unsigned_t<S>;
    const Word span = static_cast<Word>(kSpanTableEntries<S> - 1);
    const std::vector<S> keys{lo, static_cast<S>(static_cast<Word>(lo) + span), static_cast<S>(static_cast<Word>(lo) + 2)};
    const std::vector<S> values{static_cast<S>(7), static_cast<S>(lo), static_cast<S>(static_cast<Word>(lo) - 1)};
    const SpanTable<S> table = SpanTable<S>::make(lo, span, keys, values);
    std::vector<S> src(300);
    for (std::size_t i = 0; i < src.size(); ++i) {
        src[i] = static_cast<S>(static_cast<Word>(lo) + static_cast<Word>((i * 7) % (span + 5)) - 2);
    }
    for (std::size_t n = 0; n <= 200; n += 1 + n / 16) {
        std::vector<S> got(n), want(n);
        const bool hit = span_lookup_run(src.data() + 3, got.data(), n, table);
        bool any_covered = false;
        for (std::size_t i = 0; i < n; ++i) {
            want[i] = table.apply(src[3 + i]);
            any_covered = any_covered || table.near(src[3 + i]);
        }
        ASSERT_EQ(got, want) << sizeof(S) << "-byte lanes, " << n << " elements";
        ASSERT_EQ(hit, any_covered) << sizeof(S) << "-byte lanes, " << n << " elements";
    }
    EXPECT_EQ(table.apply(lo), 7);
    EXPECT_EQ(table.apply(static_cast<S>(static_cast<Word>(lo) - 1)), static_cast<S>(static_cast<Word>(lo) - 1));
}

TEST(SourceSubstitution, ShortSpansLookUpTheirKeys) {
    span_lookup_matches_rule<std::int8_t>(-3);
    span_lookup_matches_rule<std::uint8_t>(250);
    span_lookup_matches_rule<std::int16_t>(-32768);
    span_lookup_matches_rule<std::uint16_t>(100);
    span_lookup_matches_rule<std::int32_t>(-8);
    span_lookup_matches_rule<std::uint32_t>(4294967290u);
    span_lookup_matches_rule<std::int64_t>(-5);
    span_lookup_matches_rule<std::uint64_t>(~std::uint64_t{0} - 3);
    // Through the family, with covered and failing elements at the edges.
    long_run_edges<std::int16_t, std::uint8_t>({{-3, 1}, {4, 200}, {0, 0}}, RM::NearestEven, kError, 17, -3, -4);
    long_run_edges<std::uint8_t, std::int8_t>({{7, -1}, {0, 5}}, RM::TowardsZero, kWrap, 200, 7, std::nullopt);
}

// A span-table map on an integer target no wider than its source looks up
// and narrows in one pass: values at and beyond the target's bounds, keys
// (one of them out of the target's range where the source is signed), and
// a failing value at every position of the first vectors.
template <class S, class T>
void narrowing_lookup_matches_element_loop(OptionalOutOfRange range) {
    using SL = std::numeric_limits<S>;
    using TL = std::numeric_limits<T>;
    const S hi = std::cmp_less(TL::max(), SL::max()) ? static_cast<S>(TL::max()) : SL::max();
    const S lo = std::cmp_greater(TL::min(), SL::min()) ? static_cast<S>(TL::min()) : SL::min();
    ScalarMap<S, T> map{{1, 5}, {3, 0}, {6, 2}};
    if constexpr (std::is_signed_v<S>) map.add(-1, 7);
    std::vector<S> values{0, 1, 2, 3, 4, 5, 6, 7, lo, hi, static_cast<S>(lo + 1), static_cast<S>(hi - 1)};
    std::vector<S> beyond;
    if (hi < SL::max()) beyond.insert(beyond.end(), {static_cast<S>(hi + 1), SL::max()});
    if (lo > SL::min()) beyond.insert(beyond.end(), {static_cast<S>(lo - 1), SL::min()});
    if (range) values.insert(values.end(), beyond.begin(), beyond.end());
    constexpr std::size_t n = 300;
    std::vector<S> src(n);
    for (std::size_t i = 0; i < n; ++i) src[i] = values[(i * 5) % values.size()];
    expect_element_loop_state(src, map, RM::NearestEven, range, n);
    for (std::size_t p = 0; p < 200 && !beyond.empty(); ++p) {
        std::vector<S> failing = src;
        failing[p] = beyond[p % beyond.size()];
        expect_element_loop_state(failing, map, RM::NearestEven, range, p);
    }
    if constexpr (sizeof(S) == sizeof(T)) {
        // In place: each vector is read before the one stored over it.
        std::vector<T> want(n);
        ASSERT_TRUE(convert_elements(std::span<const S>(src), std::span<T>(want), map, element_rule<S, T>(RM::NearestEven, range)));
        std::vector<S> buffer = src;
        const CastResult r = convert_slice<S, T>(std::span<const S>(buffer), std::span<T>(reinterpret_cast<T*>(buffer.data()), n),
                                                 CastConfig<S, T>{RM::NearestEven, range, map});
        ASSERT_TRUE(r);
        EXPECT_EQ(std::memcmp(buffer.data(), want.data(), n * sizeof(T)), 0);
    }
}

TEST(SourceSubstitution, LookupsNarrowInOnePass) {
    for (const OptionalOutOfRange range : {kError, kClamp, kWrap}) {
        narrowing_lookup_matches_element_loop<std::int16_t, std::int8_t>(range);
        narrowing_lookup_matches_element_loop<std::uint16_t, std::int8_t>(range);
        narrowing_lookup_matches_element_loop<std::int32_t, std::uint8_t>(range);
        narrowing_lookup_matches_element_loop<std::int32_t, std::int8_t>(range);
        narrowing_lookup_matches_element_loop<std::uint32_t, std::int8_t>(range);
        narrowing_lookup_matches_element_loop<std::uint32_t, std::uint16_t>(range);
        narrowing_lookup_matches_element_loop<std::int64_t, std::int32_t>(range);
        narrowing_lookup_matches_element_loop<std::uint64_t, std::int8_t>(range);
        narrowing_lookup_matches_element_loop<std::int8_t, std::uint8_t>(range);
        narrowing_lookup_matches_element_loop<std::uint8_t, std::uint8_t>(range);
        narrowing_lookup_matches_element_loop<std::int32_t, std::uint32_t>(range);
    }
}

// A value of F from a double: binary16 has no arithmetic of its own.
template <class F>
F float_of(double v) {
    if constexpr (std::is_same_v<F, Float16>) {
        return float64_to_float16(v);
    } else {
        return static_cast<F>(v);
    }
}

template <class F>
std::vector<F> floats_of(const std::vector<double>& values) {
    std::vector<F> out;
    for (const double v : values) out.push_back(float_of<F>(v));
    return out;
}

template <class F>
std::optional<FloatSpanTable<F>> float_table(const std::vector<double>& keys, const std::vector<double>& stand_ins,
                                             std::optional<double> nan_stand_in) {
    return FloatSpanTable<F>::make(floats_of<F>(keys), floats_of<F>(stand_ins),
                                   nan_stand_in ? std::optional<F>(float_of<F>(*nan_stand_in)) : std::nullopt);
}

// NaNs quiet and signalling of both signs, infinities, the largest finite
// values, subnormals, -0.0 and values beyond the integers.
template <class F>
std::vector<F> special_floats() {
    if constexpr (std::is_same_v<F, Float16>) {
        std::vector<F> values;
        for (const std::uint16_t b : {0x7E00, 0x7C01, 0xFE00, 0xFC01, 0x7FFF, 0x7C00, 0xFC00, 0x7BFF, 0xFBFF, 0x0001,
                                      0x8001, 0x03FF, 0x8000}) {
            values.push_back(Float16::from_bits(b));
        }
        return values;
    } else {
        using L = std::numeric_limits<F>;
        return {F(-0.0),         L::quiet_NaN(), L::signaling_NaN(), -L::quiet_NaN(),      L::infinity(),
                -L::infinity(),  L::max(),       L::denorm_min(),    -L::denorm_min(),     static_cast<F>(1e30),
                static_cast<F>(-2147483648.0)};
    }
}

template <class F>
bool same_bits(F a, F b) {
    return std::memcmp(&a, &b, sizeof(F)) == 0;
}

// Integer-valued float keys are looked up too: the vector loop against its
// scalar rule, with the special values and every integer and half around
// the keys, at every tail length.
template <class F>
void float_span_lookup_matches_rule(const std::vector<double>& keys, std::optional<double> nan_stand_in) {
    std::vector<double> stand_ins;
    for (std::size_t k = 0; k < keys.size(); ++k) stand_ins.push_back(100.0 + static_cast<double>(k));
    const auto table = float_table<F>(keys, stand_ins, nan_stand_in);
    ASSERT_TRUE(table);
    std::vector<F> values = special_floats<F>();
    const double lo = *std::min_element(keys.begin(), keys.end());
    const double hi = *std::max_element(keys.begin(), keys.end());
    for (double v = lo - 6; v <= hi + 6; ++v) {
        values.push_back(float_of<F>(v));
        values.push_back(float_of<F>(v + 0.5));
    }
    const auto check = [&](const F* in, std::size_t n) {
        std::vector<F> got(n), want(n);
        const bool hit = span_lookup_run(in, got.data(), n, *table);
        bool any_near = false;
        for (std::size_t i = 0; i < n; ++i) {
            want[i] = table->apply(in[i]);
            any_near = any_near || table->near(in[i]);
        }
        // Bits, not ==: NaN stays NaN; an empty vector's data() may be null.
        if (n != 0) {
            ASSERT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(F)), 0) << sizeof(F) << "-byte lanes, " << n;
        }
        ASSERT_EQ(hit, any_near) << sizeof(F) << "-byte lanes, " << n;
    };
    std::vector<F> src(300);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = values[(i * 7) % values.size()];
    for (std::size_t n = 0; n <= 200; n += 1 + n / 16) check(src.data() + 3, n);
    // Each value alone among values far from the keys, which whole vectors
    // may skip.
    const F far = float_of<F>(std::max(std::fabs(lo), std::fabs(hi)) + 100);
    for (std::size_t v = 0; v < values.size(); ++v) {
        std::vector<F> lone(128, far);
        lone[(v * 13) % lone.size()] = values[v];
        check(lone.data(), lone.size());
    }
    // The rule itself: == as the map compares, -0.0 included.
    const F negative_zero = float_of<F>(-0.0);
    bool zero_is_key = false;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        EXPECT_TRUE(same_bits(table->apply(float_of<F>(keys[k])), float_of<F>(stand_ins[k]))) << keys[k];
        if (keys[k] == 0) {
            zero_is_key = true;
            EXPECT_TRUE(same_bits(table->apply(negative_zero), float_of<F>(stand_ins[k])));
        }
    }
    if (!zero_is_key) {
        EXPECT_TRUE(same_bits(table->apply(negative_zero), negative_zero));
    }
    for (const double beside : {keys[0] + 0.5, keys[0] - 1, lo - 1, hi + 1}) {
        EXPECT_TRUE(same_bits(table->apply(float_of<F>(beside)), float_of<F>(beside))) << beside;
    }
    for (const F nan : special_floats<F>()) {
        if (!FloatLanes<F>::is_nan(nan)) continue;
        const F got = table->apply(nan);
        EXPECT_TRUE(nan_stand_in ? same_bits(got, float_of<F>(*nan_stand_in)) : same_bits(got, nan));
    }
}

TEST(SourceSubstitution, IntegerFloatKeysLookedUp) {
    float_span_lookup_matches_rule<float>({-3, 0, 4, 12}, std::nullopt);
    float_span_lookup_matches_rule<float>({-3, 0, 4, 12}, 7.0f);
    float_span_lookup_matches_rule<double>({-3, 0, 4}, 7.0);
    float_span_lookup_matches_rule<double>({2, 0, -5}, std::nullopt);
    float_span_lookup_matches_rule<Float16>({-3, -2, -1, 0, 1, 2, 3, 4}, std::nullopt);
    float_span_lookup_matches_rule<Float16>({2, 0, -3, 28}, 7.0);
    float_span_lookup_matches_rule<Float16>({1000, 1013, 1024}, -0.0);
    float_span_lookup_matches_rule<Float16>({-1024, -993}, std::nullopt);
    // No table: a key that is no integer, a span too wide, zero inside the
    // span without being a key (its entry would turn -0.0 into +0.0), or a
    // key beyond the integers exact around it.
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(float_table<float>({1.5f}, {1.0f}, std::nullopt));
    EXPECT_FALSE(float_table<float>({0.0f, 16.0f}, {1.0f, 2.0f}, std::nullopt));
    EXPECT_FALSE(float_table<double>({0.0, 8.0}, {1.0, 2.0}, std::nullopt));
    EXPECT_FALSE(float_table<float>({-1.0f, 1.0f}, {1.0f, 2.0f}, std::nullopt));
    EXPECT_FALSE(float_table<double>({1e300}, {1.0}, std::nullopt));
    EXPECT_FALSE(float_table<Float16>({1.5}, {1.0}, std::nullopt));
    EXPECT_FALSE(float_table<Float16>({0.0, 32.0}, {1.0, 2.0}, std::nullopt));
    EXPECT_FALSE(float_table<Float16>({-1.0, 1.0}, {1.0, 2.0}, std::nullopt));
    EXPECT_FALSE(float_table<Float16>({1025.0}, {1.0}, std::nullopt));
    EXPECT_FALSE(float_table<Float16>({-1025.0, -1000.0}, {1.0, 2.0}, std::nullopt));
    EXPECT_FALSE(float_table<Float16>({inf}, {1.0}, std::nullopt));
    // binary16 keys, held as bits, reach the lookup as values: only a lookup
    // reports a block near the keys, and -0.0 takes the stand-in of 0.
    const auto h = [](double v) { return float_of<Float16>(v); };
    ScalarMap<Float16, Float16> shift_up;
    for (int k = -3; k <= 4; ++k) shift_up.add(h(k), h(k + 1));
    const auto substitution =
        SourceSubstitution<Float16, Float16>::of(shift_up, element_rule<Float16, Float16>(RM::NearestEven, kError));
    ASSERT_TRUE(substitution);
    std::vector<Float16> block(100, h(0.5));
    block[70] = h(-0.0);
    std::vector<Float16> out(block.size());
    EXPECT_EQ(substitution->substitute(block.data(), out.data(), block.size()), span_lookup_available());
    EXPECT_TRUE(same_bits(out[70], h(1)));
    EXPECT_TRUE(same_bits(out[69], h(0.5)));
    // Through the family, with covered and failing elements at the edges.
    const float nan_f = std::numeric_limits<float>::quiet_NaN();
    long_run_edges<float, std::uint8_t>({{3.0f, 4}, {0.0f, 9}, {nan_f, 1}}, RM::TowardsZero, kError, 12.5f, 3.0f, 1e10f);
    long_run_edges<double, std::int16_t>({{-2.0, 5}, {1.0, -7}}, RM::NearestAway, kClamp, 0.25, -2.0, std::nullopt);
    // A kernel that stops at the failing block converts straight into the output.
    long_run_edges<float, std::uint8_t>({{3.0f, 4}}, RM::TowardsZero, kClamp, 12.5f, 3.0f, nan_f);
    long_run_edges<float, float>({{0.0f, 2.0f}, {5.0f, 0.5f}}, RM::NearestEven, kError, 0.25f, -0.0f, std::nullopt);
    // -0.0 covered by the key 0; 300 fails in int8.
    long_run_edges<Float16, std::int8_t>({{h(-3), -2}, {h(0), 1}, {h(4), 5}, {Float16::from_bits(0x7E00), 9}},
                                         RM::NearestEven, kError, h(12.5), h(-0.0), h(300));
    // Blocks are tested by magnitude: the largest key, -4, among values just beyond it.
    long_run_edges<Float16, Float16>({{h(-4), h(-2)}, {h(3), h(5)}}, RM::TowardsZero, kError, h(4.5), h(-4),
                                     std::nullopt);
    // ... and, as float blocks, by the low bits a whole number has zero: 5
    // and 7 use every fraction bit a whole number in [4, 8) has, 6.5 one more.
    long_run_edges<Float16, std::int8_t>({{h(7), 1}, {h(-5), 2}}, RM::NearestEven, kError, h(6.5), h(-5), h(300));
    long_run_edges<float, std::int8_t>({{7.0f, 1}, {-5.0f, 2}}, RM::NearestEven, kError, 6.5f, -5.0f, 300.0f);
    long_run_edges<double, std::int8_t>({{7.0, 1}, {-5.0, 2}}, RM::TowardsZero, kClamp, 6.5, -5.0, std::nullopt);
}

}  // namespace
}  // namespace quellon
