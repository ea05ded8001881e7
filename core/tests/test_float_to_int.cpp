/*
 * Tests float-to-integer conversion through convert_slice for double, float and binary16 sources
 * and every signed and unsigned width. The `cast` helper turns doubles into the source type and
 * pre-fills the output with kFill, so any slot the conversion leaves alone stays visible. It then
 * runs one CastConfig, which holds the rounding mode, the out-of-range handling and a scalar map.
 * The tests cover the range predicate and saturation steps, the checked, clamp and wrap modes,
 * exact error messages, map precedence, stopping at the first failure, length mismatch and
 * in-place use. They also check vector kernels against the element loop, and exhaustive and random
 * inputs against exact-integer oracles.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <variant>
#include <vector>

#include "float16/float16_impls.h"
#include "families/float_to_int.h"
#include "quellon/convert.h"
#include "simd/cpu_features.h"

namespace quellon {
namespace {

using RM = RoundingMode;
// An empty OptionalOutOfRange is checked mode: an element whose rounded value falls outside the
// target becomes an error instead of being stored.
constexpr OptionalOutOfRange kChecked{};
constexpr OptionalOutOfRange kClamp{OutOfRangeMode::Clamp};
constexpr OptionalOutOfRange kWrap{OutOfRangeMode::Wrap};
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Sentinel that every output slot holds before a conversion; it fits every target type, including
// int8_t and uint8_t, so an untouched slot always reads back as 99.
constexpr std::int64_t kFill = 99;

// Shorthand used for binary16 test inputs and map keys; it goes through float32_to_float16.
Float16 h(float f) { return float32_to_float16(f); }

// Builds a source value from a double literal; binary16 goes through float because its only
// constructor path shown here takes a float.
template <class F>
F from_double(double x) {
    if constexpr (std::is_same_v<F, Float16>) {
        return h(static_cast<float>(x));
    } else {
        return static_cast<F>(x);
    }
}

// Outcome of one slice conversion: the output buffer and its result, which starts as Ok{} until
// convert_slice replaces it.
template <class F, class I>
struct Run {
    std::vector<I> out;
    CastResult result = Ok{};
};

// Runs one conversion over `values` converted to F. By default the output has the same length as
// the input; a different out_len tests how the family handles unequal spans.
template <class F, class I>
Run<F, I> cast(const std::vector<double>& values, RM rounding, OptionalOutOfRange range, ScalarMap<F, I> map = {},
               std::size_t out_len = SIZE_MAX) {
    std::vector<F> in;
    for (double v : values) in.push_back(from_double<F>(v));
    CastConfig<F, I> config{rounding, range, std::move(map)};
    Run<F, I> run;
    // SIZE_MAX is the "same length as the input" sentinel; every slot starts at kFill so the tests
    // can see which ones were written.
    run.out.assign(out_len == SIZE_MAX ? in.size() : out_len, static_cast<I>(kFill));
    run.result = convert_slice<F, I>(in, run.out, config);
    return run;
}

// One element through the family; fails the test on an unexpected error.
template <class F, class I>
I cast_one(double x, RM rounding, OptionalOutOfRange range) {
    auto run = cast<F, I>({x}, rounding, range);
    // error() is only called when the result is not ok, so the message expression never reads the
    // error of a success.
    EXPECT_TRUE(run.result.ok()) << x << ": " << (run.result.ok() ? "" : run.result.error().message());
    return run.out[0];
}

// Runs one element that must fail and checks its slot stayed at kFill. On an unexpected success it
// returns a placeholder error so the caller's comparison fails instead of reading error() from an
// Ok result.
template <class F, class I>
CastError cast_error(double x, RM rounding, OptionalOutOfRange range) {
    auto run = cast<F, I>({x}, rounding, range);
    EXPECT_FALSE(run.result.ok()) << x;
    EXPECT_EQ(run.out[0], static_cast<I>(kFill));
    return run.result.ok() ? CastError::not_castable(0) : run.result.error();
}

// 2^31, 2^32, 2^63 and 2^64: each is exact in float and double, and each is one past the top of
// the matching signed or unsigned type.
constexpr double k31 = 2147483648.0;
constexpr double k32 = 4294967296.0;
constexpr double k63 = 9223372036854775808.0;
constexpr double k64 = 18446744073709551616.0;

// contains() must be exact at the edges. 2147483520 (2^31 - 128) is the largest float below 2^31
// and passes, while 2^31 itself fails even though INT32_MAX rounds to it as a float. -2^31 is
// exactly the minimum and passes.
TEST(FloatToInt, RangeTestIsExactAndSaturationKeepsToTheTarget) {
    EXPECT_TRUE((steps::TargetRange<float, std::int32_t>::contains(2147483520.0f)));
    EXPECT_FALSE((steps::TargetRange<float, std::int32_t>::contains(2147483648.0f)));
    EXPECT_TRUE((steps::TargetRange<float, std::int32_t>::contains(-2147483648.0f)));
    EXPECT_FALSE((steps::TargetRange<float, std::int16_t>::contains(32768.0f)));
    EXPECT_FALSE((steps::TargetRange<float, std::uint16_t>::contains(INFINITY)));
    EXPECT_FALSE((steps::TargetRange<float, std::int32_t>::contains(-INFINITY)));
    EXPECT_FALSE((steps::TargetRange<double, std::uint64_t>::contains(k64)));
    EXPECT_TRUE((steps::TargetRange<double, std::uint64_t>::contains(18446744073709549568.0)));
    // error() reports the offending value together with the target's bounds converted to double.
    EXPECT_EQ((steps::TargetRange<float, std::int32_t>::error(3e9f)), CastError::out_of_range(3e9, -k31, k31 - 1));

    // saturate_to_int maps anything at or past a bound, infinities included, to that bound. NaN
    // and -0.0 give 0, and in-range values pass through unchanged.
    EXPECT_EQ((steps::saturate_to_int<std::int32_t>(2147483648.0f)), INT32_MAX);
    EXPECT_EQ((steps::saturate_to_int<std::int32_t>(-2147483648.0f)), INT32_MIN);
    EXPECT_EQ((steps::saturate_to_int<std::int32_t>(2147483520.0f)), 2147483520);
    EXPECT_EQ((steps::saturate_to_int<std::uint64_t>(k64)), UINT64_MAX);
    // 18446744073709549568 is 2^64 - 2048, the largest double below 2^64, so it must survive
    // unsaturated.
    EXPECT_EQ((steps::saturate_to_int<std::uint64_t>(18446744073709549568.0)), 18446744073709549568ull);
    EXPECT_EQ((steps::saturate_to_int<std::int64_t>(k63)), INT64_MAX);
    EXPECT_EQ((steps::saturate_to_int<std::int64_t>(-k63)), INT64_MIN);
    EXPECT_EQ((steps::saturate_to_int<std::int16_t>(32768.0f)), 32767);
    EXPECT_EQ((steps::saturate_to_int<std::int32_t>(INFINITY)), INT32_MAX);
    EXPECT_EQ((steps::saturate_to_int<std::int64_t>(-INFINITY)), INT64_MIN);
    EXPECT_EQ((steps::saturate_to_int<std::uint8_t>(-0.0)), 0);
    EXPECT_EQ((steps::saturate_to_int<std::int8_t>(kNaN)), 0);
    EXPECT_EQ((steps::saturate_to_int<std::int8_t>(-5.0)), -5);
}

// Every checked failure must report the value and target range and name the other modes. Bounds
// are printed as doubles, so INT64_MAX, INT64_MIN and UINT64_MAX appear as the shortest decimals
// of ±2^63 and 2^64.
TEST(FloatToInt, StrictCastsNeverStoreOutsideTheTarget) {
    // Suffix shared by every out-of-range message in this test.
    const std::string tail = ". Set out_of_range='clamp' or out_of_range='wrap' to handle this.";
    const struct {
        CastError error;
        std::string message;
    } failures[] = {
        {cast_error<float, std::int32_t>(2147483648.0, RM::NearestEven, kChecked),
         "Value 2147483648 out of range [-2147483648, 2147483647]" + tail},
        {cast_error<float, std::int32_t>(3e9, RM::NearestEven, kChecked),
         "Value 3000000000 out of range [-2147483648, 2147483647]" + tail},
        {cast_error<float, std::uint32_t>(4294967296.0, RM::NearestEven, kChecked),
         "Value 4294967296 out of range [0, 4294967295]" + tail},
        {cast_error<Float16, std::int16_t>(32768, RM::NearestEven, kChecked),
         "Value 32768 out of range [-32768, 32767]" + tail},
        {cast_error<Float16, std::int32_t>(kInf, RM::NearestEven, kChecked),
         "Value inf out of range [-2147483648, 2147483647]" + tail},
        {cast_error<Float16, std::int64_t>(-kInf, RM::NearestAway, kChecked),
         "Value -inf out of range [-9223372036854776000, 9223372036854776000]" + tail},
        {cast_error<Float16, std::uint16_t>(-1, RM::NearestEven, kChecked), "Value -1 out of range [0, 65535]" + tail},
        {cast_error<Float16, std::uint16_t>(kInf, RM::NearestEven, kChecked),
         "Value inf out of range [0, 65535]" + tail},
        {cast_error<Float16, std::uint64_t>(kInf, RM::TowardsZero, kChecked),
         "Value inf out of range [0, 18446744073709552000]" + tail},
        {cast_error<double, std::int64_t>(k63, RM::NearestEven, kChecked),
         "Value 9223372036854776000 out of range [-9223372036854776000, 9223372036854776000]" + tail},
        {cast_error<float, std::int64_t>(k63, RM::NearestEven, kChecked),
         "Value 9223372036854776000 out of range [-9223372036854776000, 9223372036854776000]" + tail},
        {cast_error<double, std::uint64_t>(k64, RM::NearestEven, kChecked),
         "Value 18446744073709552000 out of range [0, 18446744073709552000]" + tail},
    };
    for (const auto& c : failures) EXPECT_EQ(c.error.message(), c.message);

    // The largest in-range values of each source must convert exactly. 2147483520 and 4294967040
    // are the largest floats below 2^31 and 2^32, and 9223372036854774784 is 2^63 - 1024, the
    // largest double below 2^63.
    EXPECT_EQ((cast<float, std::int32_t>({2147483520.0, -2147483648.0}, RM::NearestEven, kChecked).out),
              (std::vector<std::int32_t>{2147483520, INT32_MIN}));
    EXPECT_EQ((cast<float, std::uint32_t>({4294967040.0}, RM::NearestEven, kChecked).out),
              (std::vector<std::uint32_t>{4294967040u}));
    EXPECT_EQ((cast<double, std::int64_t>({9223372036854774784.0, -k63}, RM::NearestEven, kChecked).out),
              (std::vector<std::int64_t>{9223372036854774784, INT64_MIN}));
    EXPECT_EQ((cast<double, std::uint64_t>({18446744073709549568.0}, RM::NearestEven, kChecked).out),
              (std::vector<std::uint64_t>{18446744073709549568ull}));
    // 65504 is the largest finite binary16 value, and 32752 is the largest binary16 below 32768,
    // because the spacing there is 16.
    EXPECT_EQ((cast<Float16, std::uint16_t>({65504}, RM::NearestEven, kChecked).out),
              (std::vector<std::uint16_t>{65504}));
    EXPECT_EQ((cast<Float16, std::int16_t>({-32768, 32752}, RM::NearestEven, kChecked).out),
              (std::vector<std::int16_t>{-32768, 32752}));
    // Under clamp, +inf saturates to the unsigned maximum instead of failing.
    EXPECT_EQ((cast<Float16, std::uint16_t>({kInf}, RM::NearestEven, kClamp).out), (std::vector<std::uint16_t>{65535}));
}

// Expected results per mode for one input: nearest-even, toward zero, toward +inf, toward -inf and
// nearest-away. For example -2.5 gives -2, -2, -2, -3 and -3.
TEST(FloatToInt, RoundingModes) {
    struct Case {
        double x;
        std::int32_t even, zero, up, down, away;
    };
    const Case cases[] = {
        {2.5, 2, 2, 3, 2, 3},      {3.5, 4, 3, 4, 3, 4},      {-2.5, -2, -2, -2, -3, -3},
        {0.5, 0, 0, 1, 0, 1},      {-0.5, 0, 0, 0, -1, -1},   {2.4, 2, 2, 3, 2, 2},
        {2.7, 3, 2, 3, 2, 3},      {-2.7, -3, -2, -2, -3, -3}, {-2.2, -2, -2, -2, -3, -2},
        {1e-300, 0, 0, 1, 0, 0},   {7.0, 7, 7, 7, 7, 7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ((cast_one<double, std::int32_t>(c.x, RM::NearestEven, kChecked)), c.even) << c.x;
        EXPECT_EQ((cast_one<double, std::int32_t>(c.x, RM::TowardsZero, kChecked)), c.zero) << c.x;
        EXPECT_EQ((cast_one<double, std::int32_t>(c.x, RM::TowardsPositive, kChecked)), c.up) << c.x;
        EXPECT_EQ((cast_one<double, std::int32_t>(c.x, RM::TowardsNegative, kChecked)), c.down) << c.x;
        EXPECT_EQ((cast_one<double, std::int32_t>(c.x, RM::NearestAway, kChecked)), c.away) << c.x;
        // The same through float32 and binary16, which hold every one of these inputs.
        EXPECT_EQ((cast_one<float, std::int32_t>(c.x, RM::NearestAway, kChecked)), c.away) << c.x;
        // Only 1e-300 fails this guard; it lies below binary16's smallest subnormal, so the
        // binary16 checks skip it.
        if (std::fabs(c.x) > 1e-7) {
            EXPECT_EQ((cast_one<Float16, std::int32_t>(c.x, RM::NearestAway, kChecked)), c.away) << c.x;
            EXPECT_EQ((cast_one<Float16, std::int32_t>(c.x, RM::NearestEven, kChecked)), c.even) << c.x;
        }
    }
}

TEST(FloatToInt, NearestAwayRoundsOnlyTrueTies) {
    // floor(|x| + 0.5) would round the sum and move all of these.
    EXPECT_EQ((cast_one<float, std::int32_t>(0.49999997f, RM::NearestAway, kChecked)), 0);
    EXPECT_EQ((cast_one<float, std::int32_t>(-0.49999997f, RM::NearestAway, kChecked)), 0);
    // 8388609 + 0.5 is not a float (the spacing is 1 at 2^23), so the sum rounds to 8388610.
    // Likewise 16777215.5 rounds to 16777216, which is why true-tie detection is needed.
    EXPECT_EQ((cast_one<float, std::int32_t>(8388609.0f, RM::NearestAway, kChecked)), 8388609);
    EXPECT_EQ((cast_one<float, std::int32_t>(16777215.0f, RM::NearestAway, kChecked)), 16777215);
    EXPECT_EQ((cast_one<double, std::int64_t>(0.49999999999999994, RM::NearestAway, kChecked)), 0);
    // 4503599627370497 is 2^52 + 1; adding 0.5 in double would round to the even neighbour
    // 4503599627370498.
    EXPECT_EQ((cast_one<double, std::int64_t>(4503599627370497.0, RM::NearestAway, kChecked)), 4503599627370497);
    // 0.49975586 is 0.5 - 2^-12, the largest binary16 below one half, so it must round to 0 and
    // not be treated as a tie.
    EXPECT_EQ((cast_one<Float16, std::int8_t>(0.49975586, RM::NearestAway, kChecked)), 0);
    EXPECT_EQ((cast_one<Float16, std::int8_t>(2.5, RM::NearestAway, kChecked)), 3);
}

// The range test applies to the rounded value. Under nearest-even, -0.4 becomes 0 and is accepted,
// while 255.5 becomes 256 and -0.6 becomes -1, and both are rejected with the rounded value in the
// message.
TEST(FloatToInt, CheckedReportsRoundedValueAndTargetRange) {
    auto ok = cast<double, std::uint8_t>({0.5, 1.5, 2.5, 255.4, -0.4}, RM::NearestEven, kChecked);
    ASSERT_TRUE(ok.result.ok());
    EXPECT_EQ(ok.out, (std::vector<std::uint8_t>{0, 2, 2, 255, 0}));
    EXPECT_EQ((cast<double, std::uint8_t>({-0.9, 255.9}, RM::TowardsZero, kChecked).out),
              (std::vector<std::uint8_t>{0, 255}));

    struct Case {
        CastError error;
        std::string message;
    };
    const Case cases[] = {
        {cast_error<double, std::uint8_t>(255.5, RM::NearestEven, kChecked),
         "Value 256 out of range [0, 255]. Set out_of_range='clamp' or out_of_range='wrap' to handle this."},
        {cast_error<double, std::uint8_t>(-0.6, RM::NearestEven, kChecked),
         "Value -1 out of range [0, 255]. Set out_of_range='clamp' or out_of_range='wrap' to handle this."},
        {cast_error<double, std::int8_t>(kInf, RM::NearestEven, kChecked),
         "Value inf out of range [-128, 127]. Set out_of_range='clamp' or out_of_range='wrap' to handle this."},
        {cast_error<double, std::int8_t>(kNaN, RM::NearestEven, kChecked),
         "Cannot cast NaN to integer type without scalar_map"},
        {cast_error<float, std::int32_t>(-std::nanf(""), RM::TowardsZero, kClamp),
         "Cannot cast NaN to integer type without scalar_map"},
        {cast_error<Float16, std::uint16_t>(kNaN, RM::NearestEven, kWrap),
         "Cannot cast NaN to integer type without scalar_map"},
        {cast_error<float, std::int32_t>(-2147483904.0, RM::NearestEven, kChecked),
         "Value -2147483904 out of range [-2147483648, 2147483647]. Set out_of_range='clamp' or "
         "out_of_range='wrap' to handle this."},
        {cast_error<float, std::uint32_t>(-0.7, RM::TowardsNegative, kChecked),
         "Value -1 out of range [0, 4294967295]. Set out_of_range='clamp' or out_of_range='wrap' to handle this."},
        {cast_error<double, std::int64_t>(9223372036854777856.0, RM::NearestEven, kChecked),
         "Value 9223372036854778000 out of range [-9223372036854776000, 9223372036854776000]. Set "
         "out_of_range='clamp' or out_of_range='wrap' to handle this."},
        {cast_error<double, std::uint64_t>(18446744073709555712.0, RM::NearestEven, kChecked),
         "Value 18446744073709556000 out of range [0, 18446744073709552000]. Set out_of_range='clamp' or "
         "out_of_range='wrap' to handle this."},
        {cast_error<Float16, std::int16_t>(32800, RM::NearestEven, kChecked),
         "Value 32800 out of range [-32768, 32767]. Set out_of_range='clamp' or out_of_range='wrap' to handle "
         "this."},
        {cast_error<Float16, std::uint32_t>(-0.25, RM::TowardsNegative, kChecked),
         "Value -1 out of range [0, 4294967295]. Set out_of_range='clamp' or out_of_range='wrap' to handle this."},
        {cast_error<Float16, std::uint64_t>(-kInf, RM::NearestEven, kChecked),
         "Value -inf out of range [0, 18446744073709552000]. Set out_of_range='clamp' or out_of_range='wrap' to "
         "handle this."},
        // Nearest-away never reaches the vector kernel: the element loop reports the rounded value.
        {cast_error<double, std::int32_t>(2147483647.6, RM::NearestAway, kChecked),
         "Value 2147483648 out of range [-2147483648, 2147483647]. Set out_of_range='clamp' or "
         "out_of_range='wrap' to handle this."},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);

    // Values a fraction past a bound are accepted when their rounding lands inside it.
    // -2147483648.4 is accepted toward zero, but toward -inf it becomes -2147483649 and fails.
    EXPECT_EQ((cast_one<double, std::int32_t>(2147483647.4, RM::NearestEven, kChecked)), 2147483647);
    EXPECT_EQ((cast_one<double, std::int32_t>(-2147483648.4, RM::TowardsZero, kChecked)), INT32_MIN);
    EXPECT_FALSE((cast<double, std::int32_t>({-2147483648.4}, RM::TowardsNegative, kChecked).result.ok()));
}

// Clamp saturates after rounding: 300.7 and +inf go to 127, -128.4 to -128, and 5.5 rounds to even
// 6. Only NaN can still fail.
TEST(FloatToInt, ClampSaturatesEveryValueButNaN) {
    EXPECT_EQ((cast<double, std::int8_t>({300.7, -1e10, kInf, -kInf, -128.4, 5.5}, RM::NearestEven, kClamp).out),
              (std::vector<std::int8_t>{127, -128, 127, -128, -128, 6}));
    EXPECT_EQ((cast<float, std::int32_t>({3e9, -3e9, 2147483648.0, 2147483520.0}, RM::NearestEven, kClamp).out),
              (std::vector<std::int32_t>{INT32_MAX, INT32_MIN, INT32_MAX, 2147483520}));
    EXPECT_EQ((cast<float, std::uint64_t>({1e30, -1.0, 3e38}, RM::TowardsPositive, kClamp).out),
              (std::vector<std::uint64_t>{UINT64_MAX, 0, UINT64_MAX}));
    EXPECT_EQ((cast<Float16, std::int64_t>({kInf, -kInf, 65504}, RM::NearestEven, kClamp).out),
              (std::vector<std::int64_t>{INT64_MAX, INT64_MIN, 65504}));
    EXPECT_EQ((cast<Float16, std::int16_t>({32768, -32768, 40000}, RM::NearestEven, kClamp).out),
              (std::vector<std::int16_t>{32767, -32768, 32767}));
    // Toward -inf, -2147483648.5 becomes -2147483649 and clamps to INT32_MIN, while 2147483647.5
    // drops to 2147483647 and stays in range.
    EXPECT_EQ((cast<double, std::int32_t>({-2147483648.5, 2147483647.5, 1e300, -kInf}, RM::TowardsNegative, kClamp).out),
              (std::vector<std::int32_t>{INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN}));
    // The rounding mode still decides before clamping. Nearest-even takes 0.5 to 0 and 254.5 to
    // 254, while toward +inf takes them to 1 and 255; 255.5 becomes 256 and clamps to 255.
    EXPECT_EQ((cast<float, std::uint8_t>({-3.7, 0.5, 1.5, 254.5, 255.5, 300.0, kInf, -kInf}, RM::NearestEven, kClamp).out),
              (std::vector<std::uint8_t>{0, 0, 2, 254, 255, 255, 255, 0}));
    EXPECT_EQ((cast<float, std::uint8_t>({-3.7, 0.5, 1.5, 254.5, 255.5, 300.0, kInf, -kInf}, RM::TowardsPositive, kClamp).out),
              (std::vector<std::uint8_t>{0, 1, 2, 255, 255, 255, 255, 0}));
}

// Wrap keeps the low bits of the exact rounded integer. For example 200 gives 200 - 256 = -56 in
// int8, and 300.5 rounds to even 300, which gives 44.
TEST(FloatToInt, WrapIsTheExactTwosComplementWrap) {
    EXPECT_EQ((cast<double, std::int8_t>({200, -129, 127, -0.4, 300.5}, RM::NearestEven, kWrap).out),
              (std::vector<std::int8_t>{-56, 127, 127, 0, 44}));
    EXPECT_EQ((cast<double, std::uint8_t>({300, -1, 255}, RM::NearestEven, kWrap).out),
              (std::vector<std::uint8_t>{44, 255, 255}));
    // 5000000000 - 4294967296 = 705032704, and -200 + 2^32 = 4294967096.
    EXPECT_EQ((cast<float, std::uint32_t>({5000000000.0, -1, -200, 4294967296.0}, RM::NearestEven, kWrap).out),
              (std::vector<std::uint32_t>{705032704, 4294967295u, 4294967096u, 0}));
    EXPECT_EQ((cast<double, std::uint64_t>({-1, -2, -4096, 1e20}, RM::NearestEven, kWrap).out),
              (std::vector<std::uint64_t>{UINT64_MAX, 18446744073709551614ull, 18446744073709547520ull,
                                          7766279631452241920ull}));
    // 2^63 wraps to INT64_MIN, and 2^63 + 2048 wraps to -2^63 + 2048.
    EXPECT_EQ((cast<double, std::int64_t>({k63, k63 + 2048, -k63 - 2048}, RM::NearestEven, kWrap).out),
              (std::vector<std::int64_t>{INT64_MIN, -9223372036854773760, 9223372036854773760}));
    // 32800 - 65536 = -32736 and 65504 - 65536 = -32. In the next row, 2027 mod 256 = 235, which
    // as an int8 is -21.
    EXPECT_EQ((cast<Float16, std::int16_t>({32800, -32800, 32768, 1000, 65504, -65504}, RM::NearestEven, kWrap).out),
              (std::vector<std::int16_t>{-32736, 32736, -32768, 1000, -32, 32}));
    EXPECT_EQ((cast<Float16, std::int8_t>({2027, 65504, -129}, RM::NearestEven, kWrap).out),
              (std::vector<std::int8_t>{-21, -32, 127}));
    EXPECT_EQ((cast<Float16, std::uint16_t>({-1, -2, 65504, 3.5}, RM::NearestEven, kWrap).out),
              (std::vector<std::uint16_t>{65535, 65534, 65504, 4}));
    EXPECT_EQ((cast<Float16, std::uint64_t>({-1, 60000}, RM::NearestEven, kWrap).out),
              (std::vector<std::uint64_t>{UINT64_MAX, 60000}));
    // Magnitudes with 2^64 among their factors wrap to zero.
    EXPECT_EQ((cast<float, std::uint8_t>({3e38, -3e38}, RM::NearestEven, kWrap).out), (std::vector<std::uint8_t>{0, 0}));
    // 1e26 as a double carries a factor of 2^34, since its spacing at exponent 86 is 2^34, so its
    // low 8 bits are zero.
    EXPECT_EQ((cast<double, std::int8_t>({1e26}, RM::NearestEven, kWrap).out), (std::vector<std::int8_t>{0}));
    EXPECT_EQ((cast<double, std::int32_t>({1e300}, RM::NearestEven, kWrap).out), (std::vector<std::int32_t>{0}));

    // Under wrap, infinities have no low bits to keep, so they fail as not_castable rather than
    // out_of_range, in every rounding mode.
    const struct {
        CastError error;
        CastError expect;
    } infinities[] = {
        {cast_error<double, std::int8_t>(kInf, RM::NearestEven, kWrap), CastError::not_castable(kInf)},
        {cast_error<Float16, std::int32_t>(-kInf, RM::NearestEven, kWrap), CastError::not_castable(-kInf)},
        {cast_error<Float16, std::int32_t>(kInf, RM::TowardsZero, kWrap), CastError::not_castable(kInf)},
        {cast_error<Float16, std::uint16_t>(kInf, RM::NearestEven, kWrap), CastError::not_castable(kInf)},
        {cast_error<float, std::uint64_t>(-kInf, RM::NearestAway, kWrap), CastError::not_castable(-kInf)},
    };
    for (const auto& c : infinities) EXPECT_EQ(c.error, c.expect);
    EXPECT_EQ(infinities[0].error.message(), "Cannot cast inf to integer type without scalar_map");
    EXPECT_EQ(infinities[1].error.message(), "Cannot cast -inf to integer type without scalar_map");
}

// The wrap of an integral r on exact integers: its low bits.
template <class I>
I wrap_oracle(double r) {
    // fmod by 2^100 is exact and keeps the magnitude under 2^100, so it fits __int128. Because
    // 2^100 is a multiple of 2^64, the low 64 bits are unchanged; the casts then take those bits
    // in two's complement and narrow them to I. The input r must already be integral.
    const auto w = static_cast<__int128>(std::fmod(r, 0x1p100));
    return static_cast<I>(static_cast<std::uint64_t>(static_cast<unsigned __int128>(w)));
}

template <class F, class I>
void expect_wrap_matches_oracle(const std::vector<double>& values) {
    // Inputs are integral, so toward-zero rounding leaves them unchanged and only the wrap is
    // under test.
    auto run = cast<F, I>(values, RM::TowardsZero, kWrap);
    ASSERT_TRUE(run.result.ok());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(run.out[i], wrap_oracle<I>(values[i])) << values[i];
}

TEST(FloatToInt, WrapMatchesOracleOnRandomValues) {
    // Fixed seed, so every run sees the same values.
    std::mt19937_64 rng(17);
    std::vector<double> values{-1, -2, -200, -4096, 255, 256, 65535, 65536, -32769};
    for (int i = 0; i < 4000; ++i) {
        // Integral values up to 2^120, many beyond the integer precision of both source types.
        const int exponent = static_cast<int>(rng() % 120);
        // rng() >> 11 is a 53-bit integer, exactly representable, scaled by 2^(exponent - 53).
        // trunc drops any fraction, so every value is an integer below 2^120 in magnitude.
        const double v = std::trunc(std::ldexp(static_cast<double>(rng() >> 11), exponent - 53));
        values.push_back(rng() % 2 ? -v : v);
    }
    expect_wrap_matches_oracle<double, std::uint64_t>(values);
    expect_wrap_matches_oracle<double, std::int64_t>(values);
    expect_wrap_matches_oracle<double, std::uint32_t>(values);
    expect_wrap_matches_oracle<double, std::int16_t>(values);
    expect_wrap_matches_oracle<double, std::uint8_t>(values);

    std::vector<double> singles;
    for (double v : values) singles.push_back(static_cast<float>(v));  // integral values stay integral
    expect_wrap_matches_oracle<float, std::uint64_t>(singles);
    expect_wrap_matches_oracle<float, std::uint32_t>(singles);
    expect_wrap_matches_oracle<float, std::int32_t>(singles);
    expect_wrap_matches_oracle<float, std::int16_t>(singles);
}

// A binary16 value rounded to an integer under `mode`, worked out on its
// significand and exponent alone.
__int128 round_binary16_exactly(std::uint16_t bits, RM mode) {
    const bool negative = (bits & 0x8000) != 0;
    const int exponent = (bits >> 10) & 31;
    const __int128 significand = (bits & 0x3FF) | (exponent ? 0x400 : 0);
    const int scale = (exponent ? exponent : 1) - 25;  // value = significand * 2^scale
    __int128 magnitude = 0;
    if (scale >= 0) {
        magnitude = significand << scale;
    } else {
        const __int128 kept = significand >> -scale;
        const __int128 rest = significand & ((__int128{1} << -scale) - 1);
        const __int128 half = __int128{1} << (-scale - 1);
        bool up = false;
        // The rounding works on the magnitude, so the directed modes bump it only for the sign
        // that moves away from zero in their direction.
        switch (mode) {
            case RM::NearestEven: up = rest > half || (rest == half && (kept & 1)); break;
            case RM::NearestAway: up = rest >= half; break;
            case RM::TowardsZero: up = false; break;
            case RM::TowardsPositive: up = !negative && rest != 0; break;
            case RM::TowardsNegative: up = negative && rest != 0; break;
        }
        magnitude = kept + (up ? 1 : 0);
    }
    return negative ? -magnitude : magnitude;
}

// What the family must give for one binary16 pattern: a value or an error.
template <class I>
std::variant<I, CastError> binary16_to_int_expected(std::uint16_t bits, RM mode, OptionalOutOfRange range) {
    // float16_to_float32 is exact for every binary16 value, so x carries the true value, used for
    // classification and messages.
    const double x = float16_to_float32(Float16{bits});
    const double min = static_cast<double>(std::numeric_limits<I>::min());
    const double max = static_cast<double>(std::numeric_limits<I>::max());
    if (x != x) return CastError::not_castable(x);
    if (std::isinf(x)) {
        if (!range) return CastError::out_of_range(x, min, max);
        if (*range == OutOfRangeMode::Wrap) return CastError::not_castable(x);
        return x > 0 ? std::numeric_limits<I>::max() : std::numeric_limits<I>::min();
    }
    const __int128 r = round_binary16_exactly(bits, mode);
    if (r >= std::numeric_limits<I>::min() && r <= std::numeric_limits<I>::max()) return static_cast<I>(r);
    if (!range) return CastError::out_of_range(static_cast<double>(r), min, max);
    if (*range == OutOfRangeMode::Clamp) return r > 0 ? std::numeric_limits<I>::max() : std::numeric_limits<I>::min();
    return static_cast<I>(static_cast<std::uint64_t>(static_cast<unsigned __int128>(r)));
}

// Walks all 65536 patterns for each of 5 modes and 3 range settings. Each combination stops after
// 5 mismatches to bound the failure output.
template <class I>
void expect_every_binary16_matches_exact_arithmetic() {
    for (RM mode : {RM::NearestEven, RM::TowardsZero, RM::TowardsPositive, RM::TowardsNegative, RM::NearestAway}) {
        for (OptionalOutOfRange range : {kChecked, kClamp, kWrap}) {
            CastConfig<Float16, I> config{mode, range, {}};
            int mismatches = 0;
            for (std::uint32_t bits = 0; bits < 0x10000 && mismatches < 5; ++bits) {
                const Float16 x{static_cast<std::uint16_t>(bits)};
                I out = static_cast<I>(kFill);
                const CastResult got = convert_slice<Float16, I>(std::span<const Float16>(&x, 1),
                                                                              std::span<I>(&out, 1), config);
                const auto want = binary16_to_int_expected<I>(static_cast<std::uint16_t>(bits), mode, range);
                // A success must match the oracle's value. A failure must match its kind and exact
                // message and must leave the slot at kFill.
                const bool same = got.ok() ? std::holds_alternative<I>(want) && std::get<I>(want) == out
                                           : std::holds_alternative<CastError>(want) &&
                                                 std::get<CastError>(want).kind == got.error().kind &&
                                                 std::get<CastError>(want).message() == got.error().message() &&
                                                 out == static_cast<I>(kFill);
                if (!same) {
                    ++mismatches;
                    ADD_FAILURE() << "bits=0x" << std::hex << bits << std::dec << " mode=" << static_cast<int>(mode)
                                  << " range=" << (range ? static_cast<int>(*range) : -1);
                }
            }
        }
    }
}

// Runs the exhaustive check on all eight integer widths and signs.
TEST(FloatToInt, EveryBinary16ToEveryIntegerTargetMatchesExactArithmetic) {
    expect_every_binary16_matches_exact_arithmetic<std::int8_t>();
    expect_every_binary16_matches_exact_arithmetic<std::int16_t>();
    expect_every_binary16_matches_exact_arithmetic<std::int32_t>();
    expect_every_binary16_matches_exact_arithmetic<std::int64_t>();
    expect_every_binary16_matches_exact_arithmetic<std::uint8_t>();
    expect_every_binary16_matches_exact_arithmetic<std::uint16_t>();
    expect_every_binary16_matches_exact_arithmetic<std::uint32_t>();
    expect_every_binary16_matches_exact_arithmetic<std::uint64_t>();
}

// Map entries are checked before rounding and range handling. The NaN key matches any NaN,
// including a negative one, and the 0.0 key also catches -0.0. Among duplicate keys the first
// entry wins, and only an exact match applies, so 2.4 still rounds to 2.
TEST(FloatToInt, ScalarMapComesFirst) {
    using Map = ScalarMap<float, std::uint8_t>;
    const float nan = std::nanf("");
    auto nan_map = cast<float, std::uint8_t>({kNaN, -kNaN, 1.0}, RM::NearestEven, kChecked, Map{{nan, 0}});
    ASSERT_TRUE(nan_map.result.ok());
    EXPECT_EQ(nan_map.out, (std::vector<std::uint8_t>{0, 0, 1}));
    EXPECT_EQ((cast<float, std::uint8_t>({0.0, -0.0}, RM::NearestEven, kChecked, Map{{0.0f, 7}}).out),
              (std::vector<std::uint8_t>{7, 7}));
    EXPECT_EQ((cast<float, std::uint8_t>({3.0}, RM::NearestEven, kChecked, Map{{3.0f, 10}, {3.0f, 20}}).out),
              (std::vector<std::uint8_t>{10}));
    EXPECT_EQ((cast<float, std::uint8_t>({2.5, 2.4}, RM::NearestEven, kChecked, Map{{2.5f, 9}}).out),
              (std::vector<std::uint8_t>{9, 2}));

    // -1.0 is mapped to 200, while -1.2 has no entry, rounds to -1 and fails. at(1) records that
    // the failure is at index 1.
    auto mapped = cast<float, std::uint8_t>({-1.0, -1.2}, RM::NearestEven, kChecked, Map{{-1.0f, 200}, {nan, 3}});
    EXPECT_EQ(mapped.result.error(), CastError::out_of_range(-1, 0, 255).at(1));
    EXPECT_EQ(mapped.out, (std::vector<std::uint8_t>{200, static_cast<std::uint8_t>(kFill)}));

    // Under wrap, +inf is rescued by its map entry, but the unmapped -inf at index 1 still fails
    // as not_castable.
    auto wrap_inf = cast<Float16, std::int16_t>({kInf, -kInf}, RM::NearestEven, kWrap,
                                                ScalarMap<Float16, std::int16_t>{{h(INFINITY), 5}});
    EXPECT_EQ(wrap_inf.result.error(), CastError::not_castable(-kInf).at(1));
    EXPECT_EQ(wrap_inf.out[0], 5);
}

// Conversion stops at the first failing element: earlier slots hold results and every later slot
// keeps kFill, even when the later inputs are valid.
TEST(FloatToInt, StopsAtFirstFailureLeavingTheRestUntouched) {
    auto checked = cast<double, std::uint8_t>({1.0, 300.0, 2.0}, RM::NearestEven, kChecked);
    EXPECT_EQ(checked.result.error(), CastError::out_of_range(300, 0, 255).at(1));
    EXPECT_EQ(checked.out, (std::vector<std::uint8_t>{1, 99, 99}));

    // 70000 wraps to 70000 - 65536 = 4464 in int16 before the infinity at index 2 stops the run.
    auto wrap = cast<float, std::int16_t>({1.0, 70000.0, kInf, 2.0}, RM::NearestEven, kWrap);
    EXPECT_EQ(wrap.result.error(), CastError::not_castable(kInf).at(2));
    EXPECT_EQ(wrap.out, (std::vector<std::int16_t>{1, 4464, 99, 99}));

    // 1e6 exceeds binary16's range, so it arrives as infinity and clamps to UINT32_MAX; the NaN
    // then fails.
    auto clamp = cast<Float16, std::uint32_t>({1.0, 1e6, kNaN, 2.0}, RM::NearestEven, kClamp);
    EXPECT_EQ(clamp.result.error().kind, CastError::Kind::NotCastable);
    EXPECT_EQ(clamp.out, (std::vector<std::uint32_t>{1, UINT32_MAX, 99, 99}));
}

// Only the shorter of the input and output spans is converted. Five inputs into three slots fill
// three, and three inputs into five leave the last two at kFill; an empty input succeeds.
TEST(FloatToInt, ProcessesTheShorterOfBothRuns) {
    EXPECT_EQ((cast<double, std::int64_t>({1, 2, 3, 4, 5}, RM::NearestEven, kChecked, {}, 3).out),
              (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ((cast<double, std::int32_t>({1, 2, 3}, RM::NearestEven, kClamp, {}, 5).out),
              (std::vector<std::int32_t>{1, 2, 3, 99, 99}));
    EXPECT_TRUE((cast<float, std::int8_t>({}, RM::NearestEven, kChecked).result.ok()));
}

// The output span aliases the input storage with the same element width, so each element must be
// read before its slot is overwritten. Here -1.5 rounds away to -2, 2.5 to 3, and 3e9 clamps to
// INT32_MAX.
TEST(FloatToInt, InPlaceOnTheSameBuffer) {
    std::vector<float> buf{-1.5f, 2.5f, 3e9f, 7.0f};
    auto* out = reinterpret_cast<std::int32_t*>(buf.data());
    CastConfig<float, std::int32_t> config{RM::NearestAway, kClamp, {}};
    ASSERT_TRUE((convert_slice<float, std::int32_t>(std::span<const float>(buf),
                                                                 std::span<std::int32_t>(out, buf.size()), config)
                     .ok()));
    EXPECT_EQ(std::vector<std::int32_t>(out, out + 4), (std::vector<std::int32_t>{-2, 3, INT32_MAX, 7}));

    std::vector<Float16> halves{h(-2.0f), h(40000.0f), h(3.5f)};
    auto* words = reinterpret_cast<std::uint16_t*>(halves.data());
    CastConfig<Float16, std::uint16_t> wrap{RM::NearestEven, kWrap, {}};
    ASSERT_TRUE((convert_slice<Float16, std::uint16_t>(std::span<const Float16>(halves),
                                                                    std::span<std::uint16_t>(words, 3), wrap)
                     .ok()));
    // Wrap takes -2 to 65534, 40000 is exact in binary16 (spacing 32 there), and 3.5 rounds to
    // even 4.
    EXPECT_EQ(std::vector<std::uint16_t>(words, words + 3), (std::vector<std::uint16_t>{65534, 40000, 4}));
}

// A map entry that matches nothing forces the element loop, so the kernels'
// output can be compared with it.
template <class F, class I>
void expect_kernel_matches_element_loop(const std::vector<double>& values, OptionalOutOfRange range) {
    // -123456.75 is outside both generated value sets, so the entry never matches and only changes
    // which path runs.
    const F never = static_cast<F>(-123456.75);
    // Nearest-away is left out; it always takes the element loop, so there is no kernel path to
    // compare.
    for (RM mode : {RM::NearestEven, RM::TowardsZero, RM::TowardsPositive, RM::TowardsNegative}) {
        auto fast = cast<F, I>(values, mode, range);
        auto loop = cast<F, I>(values, mode, range, ScalarMap<F, I>{{never, I{0}}});
        ASSERT_TRUE(fast.result.ok());
        ASSERT_TRUE(loop.result.ok());
        EXPECT_EQ(fast.out, loop.out) << static_cast<int>(mode);
    }
}

TEST(FloatToInt, KernelsAgreeWithTheElementLoop) {
    std::mt19937_64 rng(5);
    std::vector<double> wide, narrow;
    for (int i = 0; i < 1001; ++i) {
        // Halves give ties; the spread reaches beyond both ends of uint8 and int32.
        wide.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 12000000000ull) - 6000000000ll) / 2);
        // Halves from -200 to 399.5 cross both ends of uint8, and every seventh value gets an
        // extra 0.3 so it is not a tie.
        narrow.push_back(static_cast<double>(static_cast<int>(rng() % 1200) - 400) / 2 + (i % 7 == 0 ? 0.3 : 0.0));
    }
    narrow.push_back(kInf);
    narrow.push_back(-kInf);
    wide.push_back(kInf);
    expect_kernel_matches_element_loop<float, std::uint8_t>(narrow, kClamp);
    expect_kernel_matches_element_loop<double, std::uint8_t>(narrow, kClamp);
    expect_kernel_matches_element_loop<double, std::int32_t>(wide, kClamp);

    // Keeping |v| < 2e9 (which also drops the infinity) lets checked mode succeed on every
    // element, so the whole output can be compared.
    std::vector<double> in_range;
    for (double v : wide) {
        if (std::fabs(v) < 2e9) in_range.push_back(v);
    }
    expect_kernel_matches_element_loop<double, std::int32_t>(in_range, kChecked);
}

TEST(FloatToInt, KernelPathsReportTheFirstFailure) {
    // Forty elements, presumably enough to reach the block paths. The NaN at index 20 is the first
    // failure.
    std::vector<double> values(40, 1.5);
    values[20] = kNaN;
    auto clamp = cast<double, std::uint8_t>(values, RM::NearestEven, kClamp);
    EXPECT_EQ(clamp.result.error().kind, CastError::Kind::NotCastable);
    // 1.5 rounds to even 2. Indices 16 to 19 are not checked, and from 20 on every slot must keep
    // kFill.
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(clamp.out[i], 2) << i;
    for (std::size_t i = 20; i < 40; ++i) EXPECT_EQ(clamp.out[i], kFill) << i;

    // The check kernel runs wherever AVX is usable and reports the value
    // before rounding; the element loop reports the rounded one.
    const bool kernel_runs = cpu_features().avx;
    // 2147483647.5 rounds to even 2147483648, one past INT32_MAX. Which value the error carries
    // depends on whether the AVX kernel ran.
    auto check = cast<double, std::int32_t>({1.0, 2147483647.5}, RM::NearestEven, kChecked);
    ASSERT_FALSE(check.result.ok());
    EXPECT_EQ(check.result.error(),
              CastError::out_of_range(kernel_runs ? 2147483647.5 : 2147483648.0, -2147483648.0, 2147483647.0).at(1));
    EXPECT_EQ(check.out[1], kFill);

    EXPECT_EQ((cast_error<double, std::int32_t>(2147483647.6, RM::NearestEven, kChecked).message()),
              kernel_runs ? "Value 2147483647.6 out of range [-2147483648, 2147483647]. Set out_of_range='clamp' or "
                            "out_of_range='wrap' to handle this."
                          : "Value 2147483648 out of range [-2147483648, 2147483647]. Set out_of_range='clamp' or "
                            "out_of_range='wrap' to handle this.");
    // A map entry keeps the run in the element loop, whatever the processor.
    auto mapped = cast<double, std::int32_t>({1.0, 2147483647.6}, RM::NearestEven, kChecked,
                                             ScalarMap<double, std::int32_t>{{-5.0, 0}});
    // With the map the element loop reports the rounded value 2147483648, and the failing slot
    // keeps kFill.
    EXPECT_EQ(mapped.result.error(), CastError::out_of_range(2147483648.0, -2147483648.0, 2147483647.0).at(1));
    EXPECT_EQ(mapped.out, (std::vector<std::int32_t>{1, static_cast<std::int32_t>(kFill)}));
}

}  // namespace
}  // namespace quellon
