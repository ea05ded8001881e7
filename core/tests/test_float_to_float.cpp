/*
 * Conversions between float16, float and double through convert_slice are checked here in the five
 * rounding modes. Fixed tables of hand-traced values and an integer-arithmetic oracle give the
 * expected narrowing results. The tests cover overflow under the checked, wrap and clamp range
 * modes, stopping at the first failing element, scalar maps taking precedence, bit copies between
 * identical types, exact widening, and runs of unequal lengths. cast_values fills the output with
 * fill_value before converting, so Run::untouched can show which elements a failed run never
 * wrote.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "exact_rounding.h"
#include "float16/float16_impls.h"
#include "float64_to_float16_sweep.h"
#include "families/float_to_float.h"
#include "quellon/convert.h"

namespace quellon {
namespace {

using RM = RoundingMode;
// The order matches the even, zero, up, down, away fields of the NarrowingFollowsTheMode table,
// which are indexed together.
constexpr RM kModes[] = {RM::NearestEven, RM::TowardsZero, RM::TowardsPositive, RM::TowardsNegative,
                         RM::NearestAway};
constexpr OptionalOutOfRange kChecked{};
constexpr OptionalOutOfRange kClamp{OutOfRangeMode::Clamp};
constexpr OptionalOutOfRange kWrap{OutOfRangeMode::Wrap};
constexpr double kInf = std::numeric_limits<double>::infinity();
// The largest finite float.
constexpr double kMaxFloat = 3.4028234663852886e38;

// Only for values the type holds exactly.
template <class F>
F exactly(double x) {
    // Float16 is built through float32. That is exact only when x is already a binary16 value; any
    // other x would be rounded twice.
    if constexpr (std::is_same_v<F, Float16>) {
        return float32_to_float16(static_cast<float>(x));
    } else {
        return static_cast<F>(x);
    }
}

template <class F>
constexpr F fill_value() {
    // Any element a conversion skips keeps this pattern; untouched compares bits, so the check
    // works whatever the pattern encodes.
    return float_from_bits<F>(0x55);
}

template <class S, class T>
struct Run {
    std::vector<T> out;
    CastResult result = Ok{};
    // Widening to double is exact for all three element types, so comparisons through at lose
    // nothing.
    double at(std::size_t i) const { return to_float64(out[i]); }
    bool untouched(std::size_t i) const { return float_to_bits(out[i]) == float_to_bits(fill_value<T>()); }
};

template <class S, class T>
Run<S, T> cast_values(const std::vector<S>& in, RM mode, OptionalOutOfRange range, ScalarMap<S, T> map = {},
                      std::size_t out_len = SIZE_MAX) {
    CastConfig<S, T> config{mode, range, std::move(map)};
    Run<S, T> run;
    // SIZE_MAX means an output as long as the input; other lengths exercise the shorter and longer
    // runs.
    run.out.assign(out_len == SIZE_MAX ? in.size() : out_len, fill_value<T>());
    run.result = convert_slice<S, T>(in, run.out, config);
    return run;
}

template <class S, class T>
Run<S, T> cast(const std::vector<double>& values, RM mode, OptionalOutOfRange range, ScalarMap<S, T> map = {},
               std::size_t out_len = SIZE_MAX) {
    std::vector<S> in;
    for (double v : values) in.push_back(exactly<S>(v));
    return cast_values<S, T>(in, mode, range, std::move(map), out_len);
}

template <class S, class T>
double cast_one(double x, RM mode) {
    // Clamp lets overflow come back as infinity, as the overflow test shows, so the table can list
    // infinities without errors.
    auto run = cast<S, T>({x}, mode, kClamp);
    EXPECT_TRUE(run.result.ok());
    return run.at(0);
}

TEST(FloatToFloat, NarrowingFollowsTheMode) {
    // 2^-150 is exactly half the smallest float subnormal 2^-149, making it a tie: even gives 0,
    // away gives 2^-149.
    const double tiny = std::ldexp(1.0, -150);
    const double min_sub = std::ldexp(1.0, -149);
    // The float spacing at the top is 2^104, so halfway to 2^128 is 2^103 above the maximum.
    // Adding 2^80 stays below that tie: nearest gives the maximum, up gives infinity.
    const double just_above_max = kMaxFloat + std::ldexp(1.0, 80);
    const double sub_below = 9.99994610111476e-41;
    const double sub_above = sub_below + min_sub;
    struct Case {
        double (*convert)(double, RM);
        double x;
        double even, zero, up, down, away;
    };
    // 556.2500188565541 sits 1.9e-8 above the binary16 tie 556.25, where the spacing is 0.5. That
    // offset is under half a float32 unit (about 3.05e-5 there). Rounding through float32 would
    // land on the tie and go even to 556.0; the single rounding gives 556.5.
    const Case cases[] = {
        {cast_one<float, Float16>, 70000, kInf, 65504, kInf, 65504, kInf},
        {cast_one<float, Float16>, -70000, -kInf, -65504, -65504, -kInf, -kInf},
        {cast_one<float, Float16>, 1.00048828125, 1.0, 1.0, 1.0009765625, 1.0, 1.0009765625},
        {cast_one<float, Float16>, 65519, 65504, 65504, kInf, 65504, 65504},
        {cast_one<float, Float16>, 65520, kInf, 65504, kInf, 65504, kInf},
        // float64 to binary16 is rounded once: a value off a binary16
        // halfway point by less than half a float32 unit is no tie.
        {cast_one<double, Float16>, 65519.999, 65504, 65504, kInf, 65504, 65504},
        {cast_one<double, Float16>, -65519.999, -65504, -65504, -65504, -kInf, -65504},
        {cast_one<double, Float16>, 1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40), 1.0009765625, 1.0,
         1.0009765625, 1.0, 1.0009765625},
        {cast_one<double, Float16>, 1.0 + std::ldexp(1.0, -11) - std::ldexp(1.0, -30), 1.0, 1.0, 1.0009765625, 1.0,
         1.0},
        {cast_one<double, Float16>, 556.2500188565541, 556.5, 556.0, 556.5, 556.0, 556.5},
        {cast_one<double, Float16>, 3.0 + std::ldexp(1.0, -10) + std::ldexp(1.0, -40), 3.001953125, 3.0, 3.001953125,
         3.0, 3.001953125},
        // An exact halfway value is a tie in either precision.
        {cast_one<double, Float16>, 1.0 + std::ldexp(1.0, -11), 1.0, 1.0, 1.0009765625, 1.0, 1.0009765625},
        {cast_one<double, Float16>, 1.0 + 3 * std::ldexp(1.0, -11), 1.001953125, 1.0009765625, 1.001953125,
         1.0009765625, 1.001953125},
        {cast_one<double, Float16>, std::ldexp(1.0, -25), 0.0, 0.0, std::ldexp(1.0, -24), 0.0,
         std::ldexp(1.0, -24)},
        {cast_one<double, float>, tiny, 0.0, 0.0, min_sub, 0.0, min_sub},
        {cast_one<double, float>, -tiny, -0.0, -0.0, -0.0, -min_sub, -min_sub},
        {cast_one<double, float>, 1e39, kInf, kMaxFloat, kInf, kMaxFloat, kInf},
        {cast_one<double, float>, -1e39, -kInf, -kMaxFloat, -kMaxFloat, -kInf, -kInf},
        {cast_one<double, float>, just_above_max, kMaxFloat, kMaxFloat, kInf, kMaxFloat, kMaxFloat},
        {cast_one<double, float>, 1e-40, sub_below, sub_below, sub_above, sub_below, sub_below},
    };
    for (const Case& c : cases) {
        // m indexes kModes and these expectations together, so both must keep the same order.
        const double expect[] = {c.even, c.zero, c.up, c.down, c.away};
        for (int m = 0; m < 5; ++m) {
            const double got = c.convert(c.x, kModes[m]);
            EXPECT_EQ(got, expect[m]) << c.x << " mode " << m;
            // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of zero is compared separately,
            // as the -tiny row needs.
            EXPECT_EQ(std::signbit(got), std::signbit(expect[m])) << c.x << " mode " << m;
        }
    }
}

TEST(FloatToFloat, OverflowToInfinityFailsUnlessClamped) {
    auto checked = cast<float, Float16>({70000}, RM::NearestEven, kChecked);
    EXPECT_EQ(checked.result.error(), CastError::out_of_range(70000, -65504, 65504));
    EXPECT_EQ(checked.result.error().message(),
              "Value 70000 out of range [-65504, 65504]. Set out_of_range='clamp' or out_of_range='wrap' to handle "
              "this.");
    // Wrap has no meaning for a float target, so it fails just like checked mode.
    EXPECT_EQ((cast<float, Float16>({70000}, RM::NearestEven, kWrap).result.error()),
              CastError::out_of_range(70000, -65504, 65504));
    auto clamp = cast<float, Float16>({70000}, RM::NearestEven, kClamp);
    ASSERT_TRUE(clamp.result.ok());
    EXPECT_EQ(clamp.at(0), kInf);
    for (OptionalOutOfRange range : {kChecked, kWrap, kClamp}) {
        // Towards zero never rounds past 65504, so ±70000 succeeds in every range mode.
        auto zero = cast<float, Float16>({70000, -70000}, RM::TowardsZero, range);
        ASSERT_TRUE(zero.result.ok());
        EXPECT_EQ(zero.at(0), 65504);
        EXPECT_EQ(zero.at(1), -65504);
    }

    EXPECT_EQ((cast<double, float>({-1e39}, RM::TowardsNegative, kChecked).result.error()),
              CastError::out_of_range(-1e39, -kMaxFloat, kMaxFloat));
    // Rounding upward carries this value past the float maximum to infinity, which fails even
    // under kWrap.
    EXPECT_EQ((cast<double, float>({kMaxFloat + std::ldexp(1.0, 80)}, RM::TowardsPositive, kWrap).result.error().kind),
              CastError::Kind::OutOfRange);
    EXPECT_EQ((cast<double, Float16>({-65520}, RM::NearestAway, kChecked).result.error()),
              CastError::out_of_range(-65520, -65504, 65504));
    // Just below the halfway point to 65536 float64 stays in range; on it,
    // or above it, it overflows.
    for (OptionalOutOfRange range : {kChecked, kWrap}) {
        // nextafter(65520, 0) is the largest double just below the tie with 65536, so nearest-even
        // still gives 65504.
        auto below_half = cast<double, Float16>({1, 65519.999, std::nextafter(65520.0, 0.0)}, RM::NearestEven, range);
        ASSERT_TRUE(below_half.result.ok());
        EXPECT_EQ(below_half.at(1), 65504);
        EXPECT_EQ(below_half.at(2), 65504);
        auto half = cast<double, Float16>({1, 65520.0, 2}, RM::NearestEven, range);
        // at(1) ties the error to index 1, the first failing element; index 0 is already written.
        EXPECT_EQ(half.result.error(), CastError::out_of_range(65520, -65504, 65504).at(1));
        EXPECT_EQ(half.at(0), 1);
        EXPECT_TRUE(half.untouched(1) && half.untouched(2));
    }
    // The message quotes the source value, here 65504.001, which rounding up sends past 65504.
    EXPECT_EQ((cast<double, Float16>({65504.001}, RM::TowardsPositive, kChecked).result.error().message()),
              "Value 65504.001 out of range [-65504, 65504]. Set out_of_range='clamp' or out_of_range='wrap' to "
              "handle this.");
    // Rounding downward never overflows, so both values land on 65504.
    auto below = cast<double, Float16>({65519.999, 65519.0}, RM::TowardsNegative, kChecked);
    ASSERT_TRUE(below.result.ok());
    EXPECT_EQ(below.at(0), 65504);
    EXPECT_EQ(below.at(1), 65504);

    // Infinities and NaN are never out of range.
    for (RM mode : kModes) {
        // Infinities and NaN in the source pass through under kChecked in every mode.
        auto special = cast<double, Float16>({kInf, -kInf, std::nan("")}, mode, kChecked);
        ASSERT_TRUE(special.result.ok());
        EXPECT_EQ(special.at(0), kInf);
        EXPECT_EQ(special.at(1), -kInf);
        EXPECT_TRUE(special.out[2].is_nan());
        auto single = cast<double, float>({-kInf, std::nan("")}, mode, kChecked);
        ASSERT_TRUE(single.result.ok());
        EXPECT_TRUE(std::isnan(single.out[1]));
    }
}

TEST(FloatToFloat, StopsAtTheFirstOverflow) {
    // Element paths, in and beyond the first block.
    auto three = cast<float, Float16>({1, 70000, 2}, RM::NearestEven, kChecked);
    EXPECT_EQ(three.result.error().value, 70000);
    EXPECT_EQ(three.at(0), 1);
    EXPECT_TRUE(three.untouched(1) && three.untouched(2));

    // The failure at 300 lies in a later block than the first; the overflow at 500 must never be
    // reached or reported.
    std::vector<double> long_run(700, 0.25);
    long_run[300] = 1e6;
    long_run[500] = 1e7;
    for (RM mode : {RM::NearestEven, RM::TowardsPositive}) {
        auto run = cast<double, Float16>(long_run, mode, kChecked);
        EXPECT_EQ(run.result.error().value, 1e6);
        for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(run.at(i), 0.25) << i;
        // Everything from the failing element on, including index 500, keeps the fill.
        for (std::size_t i = 300; i < 700; ++i) ASSERT_TRUE(run.untouched(i)) << i;
    }

    // float64 to float32 without the vector kernel (a mode other than nearest-even).
    auto directed = cast<double, float>({1, 1e39, 2}, RM::TowardsPositive, kChecked);
    EXPECT_EQ(directed.result.error(), CastError::out_of_range(1e39, -kMaxFloat, kMaxFloat).at(1));
    // Elements from the failure on keep the fill, matching the element paths above.
    EXPECT_EQ(directed.out, (std::vector<float>{1.0f, fill_value<float>(), fill_value<float>()}));

    // The kernel stores the whole run before it checks; the error names the same element.
    auto kernel = cast<double, float>({1, 1e39, 2, 3, 4}, RM::NearestEven, kChecked);
    EXPECT_EQ(kernel.result.error(), CastError::out_of_range(1e39, -kMaxFloat, kMaxFloat).at(1));
    // Only the element before the failure is checked here.
    EXPECT_EQ(kernel.out[0], 1.0f);
    auto kernel_clamp = cast<double, float>({1, 1e39, 2, 3, 4}, RM::NearestEven, kClamp);
    ASSERT_TRUE(kernel_clamp.result.ok());
    // Under clamp the stored infinity stands, and the rest of the run is converted.
    EXPECT_EQ(kernel_clamp.out, (std::vector<float>{1, INFINITY, 2, 3, 4}));
}

TEST(FloatToFloat, ScalarMapComesFirst) {
    using Map = ScalarMap<double, float>;
    // A NaN key matches any NaN, whatever its payload or sign, so both NaNs map to 0.
    auto nan = cast<double, float>({std::nan("1"), -std::nan("7"), 2.5}, RM::NearestEven, kChecked,
                                   Map{{std::nan(""), 0.0f}});
    ASSERT_TRUE(nan.result.ok());
    EXPECT_EQ(nan.out, (std::vector<float>{0, 0, 2.5f}));
    // A key of 0.0 also catches -0.0.
    EXPECT_EQ((cast<double, float>({0.0, -0.0}, RM::NearestEven, kChecked, Map{{0.0, 5.0f}}).out),
              (std::vector<float>{5, 5}));
    // A mapped value is never rounded or range-tested.
    auto mapped = cast<double, Float16>({1e10, 1e10}, RM::NearestEven, kChecked,
                                        ScalarMap<double, Float16>{{1e10, exactly<Float16>(kInf)}});
    ASSERT_TRUE(mapped.result.ok());
    EXPECT_EQ(mapped.at(1), kInf);
    auto unmapped = cast<double, Float16>({3, 1e10}, RM::NearestEven, kChecked,
                                          ScalarMap<double, Float16>{{3, exactly<Float16>(-1)}});
    // Only 3 is mapped, so 1e10 fails; the mapped element before it is still written.
    EXPECT_EQ(unmapped.result.error().value, 1e10);
    EXPECT_EQ(unmapped.at(0), -1);
    EXPECT_TRUE(unmapped.untouched(1));
}

TEST(FloatToFloat, IdenticalPairsCopyBits) {
    // Copying bits must keep the signalling NaN's payload, which a float conversion could quiet.
    const float payload = std::bit_cast<float>(0xFFA12345u);  // a signalling NaN with a payload
    const std::vector<float> in{payload, -0.0f, 1.5f};
    for (RM mode : kModes) {
        for (bool with_map : {false, true}) {
            ScalarMap<float, float> map;
            // The map, whose key 7.0f matches no input, must not change the bit copy.
            if (with_map) map.add(7.0f, 8.0f);
            auto run = cast_values<float, float>(in, mode, kChecked, map);
            ASSERT_TRUE(run.result.ok());
            for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(float_to_bits(run.out[i]), float_to_bits(in[i]));
        }
    }
    // 0x7C01 is a binary16 NaN, 0x8000 is -0 and 0x3C00 is 1.0; both spans alias the same buffer,
    // so the copy is in place.
    std::vector<Float16> halves{Float16::from_bits(0x7C01), Float16::from_bits(0x8000), Float16::from_bits(0x3C00)};
    const std::vector<Float16> before = halves;
    CastConfig<Float16, Float16> config{RM::TowardsZero, kChecked, {}};
    ASSERT_TRUE((convert_slice<Float16, Float16>(std::span<const Float16>(halves),
                                                                std::span<Float16>(halves), config)
                     .ok()));
    for (std::size_t i = 0; i < halves.size(); ++i) EXPECT_EQ(halves[i].bits, before[i].bits);
}

TEST(FloatToFloat, WideningIsExactForEveryBinary16) {
    std::vector<Float16> all;
    // All 65536 binary16 patterns are used; widening is exact, so the differing modes must not
    // matter.
    for (std::uint32_t b = 0; b < 0x10000; ++b) all.push_back(Float16::from_bits(static_cast<std::uint16_t>(b)));
    auto singles = cast_values<Float16, float>(all, RM::TowardsPositive, kChecked);
    auto doubles = cast_values<Float16, double>(all, RM::NearestAway, kChecked);
    auto mapped = cast_values<Float16, double>(all, RM::NearestEven, kChecked,
                                               ScalarMap<Float16, double>{{Float16::from_bits(0x4000), 9.0}});
    ASSERT_TRUE(singles.result.ok() && doubles.result.ok() && mapped.result.ok());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const float expect = float16_to_float32(all[i]);
        ASSERT_EQ(float_to_bits(singles.out[i]), float_to_bits(expect)) << i;
        ASSERT_EQ(float_to_bits(doubles.out[i]), float_to_bits(static_cast<double>(expect))) << i;
        // 0x4000 is 2.0, the one mapped key, so it is checked against 9.0 instead.
        if (i != 0x4000) {
            ASSERT_EQ(float_to_bits(mapped.out[i]), float_to_bits(doubles.out[i])) << i;
        }
    }
    EXPECT_EQ(mapped.out[0x4000], 9.0);
    // 0x7BFF is the largest finite binary16.
    EXPECT_EQ(doubles.at(0x7BFF), 65504);
    // 0x0001 is the smallest binary16 subnormal, 2^-24.
    EXPECT_EQ(singles.at(0x0001), 5.960464477539063e-08);

    // Three inputs go into five outputs. 1e-45 becomes the smallest float subnormal and widens
    // exactly; -0.0 keeps its sign; slots 3 and 4 stay filled.
    auto f32 = cast<float, double>({0.1, -0.0, 1e-45}, RM::TowardsZero, kChecked, {}, 5);
    EXPECT_EQ(f32.at(0), static_cast<double>(0.1f));
    EXPECT_TRUE(std::signbit(f32.at(1)));
    EXPECT_TRUE(f32.untouched(3) && f32.untouched(4));
}

// Correct rounding of x to T, by integer arithmetic.
template <class T>
T oracle(double x, RM mode) {
    // The oracle's result is already representable in T, so exactly only re-encodes it.
    return exactly<T>(testing::round_exact<T>(x, mode));
}

template <class S, class T>
void check_against_oracle(const std::vector<double>& values) {
    std::vector<S> in;
    for (double v : values) in.push_back(static_cast<S>(v));
    for (RM mode : kModes) {
        auto straight = cast_values<S, T>(in, mode, kClamp);
        // The map key is not expected to match any input, so the mapped run must give the same
        // bits as the plain one.
        auto mapped = cast_values<S, T>(in, mode, kClamp, ScalarMap<S, T>{{static_cast<S>(-0.123), T{}}});
        ASSERT_TRUE(straight.result.ok() && mapped.result.ok());
        for (std::size_t i = 0; i < in.size(); ++i) {
            const T expect = oracle<T>(static_cast<double>(in[i]), mode);
            ASSERT_EQ(float_to_bits(straight.out[i]), float_to_bits(expect))
                << static_cast<double>(in[i]) << " mode " << static_cast<int>(mode);
            ASSERT_EQ(float_to_bits(mapped.out[i]), float_to_bits(expect)) << static_cast<double>(in[i]);
        }
    }
}

// Random magnitudes across the target's range, exact midpoints between
// adjacent target values, and their nearest neighbours in the source type.
template <class S, class T>
std::vector<double> random_values(std::mt19937_64& rng, int min_exponent, int max_exponent) {
    std::vector<double> values;
    for (int i = 0; i < 2500; ++i) {
        // The exponent is uniform in [min_exponent, max_exponent).
        const int exponent = min_exponent + static_cast<int>(rng() % static_cast<unsigned>(max_exponent - min_exponent));
        // A random 52-bit fraction is cast to S so that v is representable in the source type.
        double v = static_cast<double>(static_cast<S>(std::ldexp(1.0 + std::ldexp(static_cast<double>(rng() >> 12), -52), exponent)));
        // Every other value is replaced by the midpoint between its towards-zero result and the
        // next target value, or by one of the midpoint's neighbours in S. This is skipped when the
        // next value is infinity.
        if (i % 2 == 0) {
            const T low = oracle<T>(v, RM::TowardsZero);
            const double next = to_float64(next_up(low));
            if (!std::isinf(next)) {
                const S mid = static_cast<S>((to_float64(low) + next) / 2);
                const S choices[] = {mid, next_up(mid), next_down(mid)};
                v = static_cast<double>(choices[rng() % 3]);
            }
        }
        // The sign is random, so directed modes are tested on both sides of zero.
        values.push_back(rng() % 2 ? -v : v);
    }
    return values;
}

TEST(FloatToFloat, NarrowingMatchesCorrectRoundingOnRandomValues) {
    std::mt19937_64 rng(23);
    // The ranges run past the smallest subnormal (2^-149 for float, 2^-24 for binary16) and past
    // overflow. Clamp in check_against_oracle turns overflow into the oracle's infinity.
    check_against_oracle<double, float>(random_values<double, float>(rng, -152, 129));
    check_against_oracle<double, Float16>(random_values<double, Float16>(rng, -27, 17));
    check_against_oracle<float, Float16>(random_values<float, Float16>(rng, -27, 17));
}

// Every binade of binary16 (every fifth pattern) with its halfway points and
// near-ties, and random values; make test-exhaustive takes every pattern and
// millions of random values.
TEST(FloatToFloat, Float64ToFloat16RoundsOnceOnEdgesAndRandomValues) {
    EXPECT_GT(testing::check_float64_to_float16(testing::float64_to_float16_edges(5), true), 700000u);
    EXPECT_EQ(testing::check_float64_to_float16(testing::float64_to_float16_random(100000, 7), false), 500000u);
}

TEST(FloatToFloat, ProcessesTheShorterOfBothRuns) {
    // Only min(input, output) elements are converted: five inputs into three outputs give 1, 2, 3.
    auto shorter = cast<double, Float16>({1, 2, 3, 4, 5}, RM::NearestEven, kChecked, {}, 3);
    EXPECT_EQ(shorter.out.size(), 3u);
    EXPECT_EQ(shorter.at(2), 3);
    auto longer = cast<double, double>({1, 2, 3}, RM::NearestEven, kChecked, {}, 5);
    EXPECT_EQ(longer.at(2), 3);
    EXPECT_TRUE(longer.untouched(3) && longer.untouched(4));
    // An empty input converts nothing and succeeds.
    EXPECT_TRUE((cast<float, Float16>({}, RM::NearestEven, kChecked).result.ok()));
}

}  // namespace
}  // namespace quellon
