/*
 * Tests integer-to-float conversion through convert_slice, for binary16 (Float16), float32 and
 * float64 targets under five rounding modes. Small helpers run a whole slice and return the
 * results as doubles or raw bits. Fixed tables pin the exact neighbour each mode picks at ties,
 * near ties, overflow and above 2^63. A seeded random sweep compares every source and target pair
 * against an integer-arithmetic oracle, with and without a scalar map. Further tests cover
 * output-length handling and converting a buffer onto itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "exact_rounding.h"
#include "float16/float16_impls.h"
#include "families/int_to_float.h"
#include "quellon/convert.h"

namespace quellon {
namespace {

using RM = RoundingMode;
// The five modes every mode loop below runs through, in the order the expectation tables list
// them.
constexpr RM kModes[] = {RM::NearestEven, RM::TowardsZero, RM::TowardsPositive, RM::TowardsNegative,
                         RM::NearestAway};

// Widens any target type, Float16 included, to double so results can be compared with plain
// literals.
template <class F>
double as_double(F x) {
    return to_float64(x);
}

// Compares raw bit patterns, which tells apart results that compare equal as doubles, such as +0
// and -0.
template <class F>
std::uint64_t bits_of(F x) {
    return float_to_bits(x);
}

// Runs convert_slice with no out-of-range mode and the given map, and expects success. An out_len
// of SIZE_MAX means an output as long as the input; any other length tests how the slices are
// matched up.
template <class S, class F>
std::vector<F> cast(const std::vector<S>& in, RM mode, ScalarMap<S, F> map = {}, std::size_t out_len = SIZE_MAX) {
    CastConfig<S, F> config{mode, std::nullopt, std::move(map)};
    // Each output slot is prefilled with the value whose bits are 0x5A, so slots the conversion
    // never writes still show that pattern afterwards.
    std::vector<F> out(out_len == SIZE_MAX ? in.size() : out_len, float_from_bits<F>(0x5A));
    EXPECT_TRUE((convert_slice<S, F>(in, out, config).ok()));
    return out;
}

// Converts a single value and returns it as a double.
template <class S, class F>
double cast_one(S v, RM mode) {
    return as_double(cast<S, F>({v}, mode)[0]);
}

// int_fits_float holds when every value of the integer type is exactly representable in the
// float's significand. For example, 65535 < 2^24 fits float32, but int32 needs 31 magnitude bits
// and does not. An exact pair must give the same number in every mode.
TEST(IntToFloat, ExactPairsFollowSignificandWidths) {
    static_assert(int_fits_float<std::int8_t, Float16> && int_fits_float<std::uint8_t, Float16>);
    static_assert(!int_fits_float<std::int16_t, Float16> && !int_fits_float<std::uint16_t, Float16>);
    static_assert(int_fits_float<std::uint16_t, float> && !int_fits_float<std::int32_t, float>);
    static_assert(int_fits_float<std::uint32_t, double> && !int_fits_float<std::int64_t, double>);
    static_assert(!int_fits_float<std::uint64_t, float> && !int_fits_float<std::int64_t, double>);

    // Every int8 and uint8 value is the same number under every mode.
    std::vector<std::int8_t> all_int8;
    // All 256 int8 values; the same bytes read as uint8 would cover 0..255.
    for (int v = -128; v < 128; ++v) all_int8.push_back(static_cast<std::int8_t>(v));
    for (RM mode : kModes) {
        const auto halves = cast<std::int8_t, Float16>(all_int8, mode);
        const auto singles = cast<std::int8_t, float>(all_int8, mode);
        for (std::size_t i = 0; i < all_int8.size(); ++i) {
            EXPECT_EQ(as_double(halves[i]), all_int8[i]);
            EXPECT_EQ(singles[i], all_int8[i]);
        }
    }
}

// Each case gives the expected result per mode, in the order even, zero, up, down, away. Above
// 2^24, float32 spacing is 2, so 16777217 is a tie: even gives 16777216 and away gives 16777218.
// 16777219 ties between 16777218 and 16777220, and even picks 16777220. In Float16, 65520 ties
// between 65504 and the overflowing next step, so the nearest modes give infinity. 65519 is below
// that tie and goes to 65504. Modes that round towards the finite side saturate at 65504 instead
// of overflowing.
TEST(IntToFloat, ModesChooseBetweenTheTwoNeighbours) {
    struct Case {
        double (*convert)(RM);
        double even, zero, up, down, away;
    };
    // For UINT64_MAX into float32 the spacing below 2^64 is 2^40, so rounding down gives 2^64 -
    // 2^40. 18446743523953737727 is 2^64 - 2^39 - 1, one below the tie, so both nearest modes
    // round down.
    const Case cases[] = {
        {[](RM m) { return cast_one<std::int32_t, float>(16777217, m); },
         16777216, 16777216, 16777218, 16777216, 16777218},
        {[](RM m) { return cast_one<std::int32_t, float>(-16777217, m); },
         -16777216, -16777216, -16777216, -16777218, -16777218},
        {[](RM m) { return cast_one<std::int32_t, float>(16777219, m); },
         16777220, 16777218, 16777220, 16777218, 16777220},
        {[](RM m) { return cast_one<std::int16_t, Float16>(2049, m); }, 2048, 2048, 2050, 2048, 2050},
        {[](RM m) { return cast_one<std::int16_t, Float16>(-2051, m); }, -2052, -2050, -2050, -2052, -2052},
        {[](RM m) { return cast_one<std::uint16_t, Float16>(65535, m); },
         INFINITY, 65504, INFINITY, 65504, INFINITY},
        {[](RM m) { return cast_one<std::uint16_t, Float16>(65519, m); }, 65504, 65504, INFINITY, 65504, 65504},
        {[](RM m) { return cast_one<std::uint16_t, Float16>(65520, m); },
         INFINITY, 65504, INFINITY, 65504, INFINITY},
        {[](RM m) { return cast_one<std::int32_t, Float16>(-70000, m); },
         -INFINITY, -65504, -65504, -INFINITY, -INFINITY},
        {[](RM m) { return cast_one<std::int64_t, Float16>(INT64_MIN, m); },
         -INFINITY, -65504, -65504, -INFINITY, -INFINITY},
        // 64-bit integers are rounded once, from the integer itself, in every mode.
        {[](RM m) { return cast_one<std::int64_t, double>((std::int64_t{1} << 53) + 1, m); },
         9007199254740992.0, 9007199254740992.0, 9007199254740994.0, 9007199254740992.0, 9007199254740994.0},
        {[](RM m) { return cast_one<std::int64_t, double>((std::int64_t{1} << 53) + 3, m); },
         9007199254740996.0, 9007199254740994.0, 9007199254740996.0, 9007199254740994.0, 9007199254740996.0},
        {[](RM m) { return cast_one<std::int64_t, double>(-(std::int64_t{1} << 53) - 3, m); },
         -9007199254740996.0, -9007199254740994.0, -9007199254740994.0, -9007199254740996.0, -9007199254740996.0},
        {[](RM m) { return cast_one<std::int64_t, double>(INT64_MAX, m); },
         9223372036854775808.0, 9223372036854774784.0, 9223372036854775808.0, 9223372036854774784.0,
         9223372036854775808.0},
        {[](RM m) { return cast_one<std::int64_t, double>(INT64_MIN, m); },
         -9223372036854775808.0, -9223372036854775808.0, -9223372036854775808.0, -9223372036854775808.0,
         -9223372036854775808.0},
        {[](RM m) { return cast_one<std::uint64_t, double>(UINT64_MAX, m); },
         18446744073709551616.0, 18446744073709549568.0, 18446744073709551616.0, 18446744073709549568.0,
         18446744073709551616.0},
        // float32 sees the integer, not its nearest float64: 2^53 + 1 is above 2^53.
        {[](RM m) { return cast_one<std::int64_t, float>((std::int64_t{1} << 53) + 1, m); },
         9007199254740992.0, 9007199254740992.0, 9007200328482816.0, 9007199254740992.0, 9007199254740992.0},
        // One below the float32 midpoint 2^53 + 2^29 is no tie.
        {[](RM m) { return cast_one<std::int64_t, float>((std::int64_t{1} << 53) + (std::int64_t{1} << 29) - 1, m); },
         9007199254740992.0, 9007199254740992.0, 9007200328482816.0, 9007199254740992.0, 9007199254740992.0},
        {[](RM m) { return cast_one<std::int64_t, float>((std::int64_t{1} << 53) + (std::int64_t{1} << 29), m); },
         9007199254740992.0, 9007199254740992.0, 9007200328482816.0, 9007199254740992.0, 9007200328482816.0},
        {[](RM m) { return cast_one<std::uint64_t, float>(UINT64_MAX, m); },
         18446744073709551616.0, 18446742974197923840.0, 18446744073709551616.0, 18446742974197923840.0,
         18446744073709551616.0},
        {[](RM m) { return cast_one<std::uint64_t, float>(18446743523953737727u, m); },
         18446742974197923840.0, 18446742974197923840.0, 18446744073709551616.0, 18446742974197923840.0,
         18446742974197923840.0},
        {[](RM m) { return cast_one<std::int64_t, float>(-(std::int64_t{1} << 40) - 1, m); },
         -1099511627776.0, -1099511627776.0, -1099511627776.0, -1099511758848.0, -1099511627776.0},
        {[](RM m) { return cast_one<std::uint64_t, Float16>(UINT64_MAX, m); },
         INFINITY, 65504, INFINITY, 65504, INFINITY},
        {[](RM m) { return cast_one<std::int64_t, Float16>(-65520, m); },
         -INFINITY, -65504, -65504, -INFINITY, -INFINITY},
    };
    // Each case is converted five times, once per mode, rather than through kModes, so each
    // expectation is tied to its mode by name.
    for (const Case& c : cases) {
        EXPECT_EQ(c.convert(RM::NearestEven), c.even);
        EXPECT_EQ(c.convert(RM::TowardsZero), c.zero);
        EXPECT_EQ(c.convert(RM::TowardsPositive), c.up);
        EXPECT_EQ(c.convert(RM::TowardsNegative), c.down);
        EXPECT_EQ(c.convert(RM::NearestAway), c.away);
    }
}

// Values above 2^63 do not fit int64 and must be rounded straight from the unsigned integer. Take
// 2^63 + 2^39 + 1: it sits just above the float32 tie, so it rounds up to 2^63 + 2^40. Passing
// first through float64, which holds 2^63 + 2^39 exactly, would give a tie that rounds to even,
// 2^63. For float64 the spacing is 2048: +1024 is a tie that goes to even (2^63), +1025 goes to
// 2^63 + 2048, and +3072 ties to 2^63 + 4096.
TEST(IntToFloat, Uint64AboveTwoToThe63RoundsOnce) {
    const std::uint64_t two63 = std::uint64_t{1} << 63;
    struct Case {
        std::uint64_t v;
        double to_float, to_double;
    };
    const Case cases[] = {
        {two63 + 1, 9223372036854775808.0, 9223372036854775808.0},
        {UINT64_MAX, 18446744073709551616.0, 18446744073709551616.0},
        // float32 spacing here is 2^40, float64 spacing 2^11.
        {two63 + (std::uint64_t{1} << 39), 9223372036854775808.0, 9223372036854775808.0 + 549755813888.0},
        {two63 + (std::uint64_t{1} << 39) + 1, 9223373136366403584.0, 9223372586610589696.0},
        {two63 + 3 * (std::uint64_t{1} << 39), 9223374235878031360.0, 9223373686122217472.0},
        {two63 + 1024, 9223372036854775808.0, 9223372036854775808.0},
        {two63 + 1025, 9223372036854775808.0, 9223372036854777856.0},
        {two63 + 3072, 9223372036854775808.0, 9223372036854779904.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ((cast_one<std::uint64_t, float>(c.v, RM::NearestEven)), c.to_float) << c.v;
        EXPECT_EQ((cast_one<std::uint64_t, double>(c.v, RM::NearestEven)), c.to_double) << c.v;
    }
    // NearestAway breaks the same 2^63 + 2^39 tie upward, to 2^63 + 2^40.
    EXPECT_EQ((cast_one<std::uint64_t, float>(two63 + (std::uint64_t{1} << 39), RM::NearestAway)),
              9223373136366403584.0);
    // One above a float32 is inexact, though its nearest float64 is that float32.
    EXPECT_EQ((cast_one<std::uint64_t, float>(two63 + (std::uint64_t{1} << 40) + 1, RM::TowardsPositive)),
              9223374235878031360.0);
    // The next float64 above 2^63 is 2^63 + 2048, so +1 rounds up there and rounds down to 2^63.
    EXPECT_EQ((cast_one<std::uint64_t, double>(two63 + 1, RM::TowardsPositive)), 9223372036854777856.0);
    EXPECT_EQ((cast_one<std::uint64_t, double>(two63 + 1, RM::TowardsNegative)), 9223372036854775808.0);
}

// One correct rounding of the integer in the mode, by integer arithmetic.
template <class S, class F>
double oracle(S v, RM mode) {
    // The reference result that every converted element in the random sweep must match exactly.
    return testing::round_exact_integer<F>(v, mode);
}

// +-(2^k + j) and +-(c + j) for c the first two binary16, float32 and
// float64 halfway points above 2^k, for every k and j in [-2, 2] that S holds.
template <class S>
std::vector<S> edge_values() {
    // 2^k + 2^(k-digits) is the first halfway point above 2^k for a format with that many
    // significand digits, since the spacing there is 2^(k-digits+1). 3 times that offset is the
    // second halfway point. For float32 with k = 24 these are 2^24 + 1 and 2^24 + 3.
    std::vector<S> values;
    // __int128 holds both signs of every int64 and uint64 value, so c + j and its negation cannot
    // overflow before the range check.
    const __int128 lo = std::numeric_limits<S>::min();
    const __int128 hi = std::numeric_limits<S>::max();
    for (int k = 0; k < 64; ++k) {
        const __int128 power = __int128{1} << k;
        std::vector<__int128> centres{power};
        for (int digits : {11, 24, 53}) {
            // Below 2^digits the spacing is at most 1, so there are no integer halfway points to
            // add.
            if (k >= digits) {
                centres.push_back(power + (__int128{1} << (k - digits)));
                centres.push_back(power + 3 * (__int128{1} << (k - digits)));
            }
        }
        for (__int128 c : centres) {
            for (int j = -2; j <= 2; ++j) {
                // For unsigned S the negated candidates fall below lo and are dropped.
                for (__int128 v : {c + j, -(c + j)}) {
                    if (v >= lo && v <= hi) values.push_back(static_cast<S>(v));
                }
            }
        }
    }
    return values;
}

// Builds edge values plus random ones, converts them under every mode with and without a map, and
// asserts each result against the oracle.
template <class S, class F>
void check_against_oracle(std::mt19937_64& rng) {
    std::vector<S> values = edge_values<S>();
    // 64-bit sources get more random samples, as they have far more inexact values than narrower
    // ones.
    const int random_count = sizeof(S) == 8 ? 20000 : 3000;
    for (int i = 0; i < random_count; ++i) {
        // Random bit lengths, and values one off the ties of the float spacing.
        const int length = 1 + static_cast<int>(rng() % std::numeric_limits<S>::digits);
        std::uint64_t u = rng() >> (64 - length);
        // The number of low bits F cannot keep at this length; when it is positive, F's spacing at
        // the top of the range is 2^shift.
        const int shift = length - FloatFormat<F>::digits;
        if (shift > 0 && i % 3 == 0) {
            // On every third sample, clears those low bits and sets the highest of them, aiming u
            // at a tie of F's spacing.
            u = (u >> shift << shift) | (std::uint64_t{1} << (shift - 1));
            // Then moves u by -1, 0 or +1, so ties and both of their near neighbours are hit.
            u += static_cast<std::uint64_t>(static_cast<int>(rng() % 3) - 1);
        }
        S v = static_cast<S>(u);
        // For signed sources, negates half the samples. u has at most the value bits of S, so -u
        // fits in S.
        if (std::is_signed_v<S> && rng() % 2) v = static_cast<S>(std::uint64_t{0} - u);
        values.push_back(v);
    }
    values.push_back(std::numeric_limits<S>::min());
    values.push_back(std::numeric_limits<S>::max());
    for (RM mode : kModes) {
        const std::vector<F> straight = cast<S, F>(values, mode);
        // The only key is 3, so every other element must come out bit-for-bit as in the unmapped
        // run.
        const std::vector<F> mapped = cast<S, F>(values, mode, ScalarMap<S, F>{{S{3}, float_from_bits<F>(0)}});
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double expect = oracle<S, F>(values[i], mode);
            // The unary + prints 8-bit values as numbers rather than characters. ASSERT stops at
            // the first mismatch.
            ASSERT_EQ(as_double(straight[i]), expect) << +values[i] << " mode " << static_cast<int>(mode);
            if (values[i] != S{3}) {
                ASSERT_EQ(bits_of(mapped[i]), bits_of(straight[i])) << +values[i];
            }
        }
    }
}

// The fold runs each source type in order with one shared generator, so the samples depend on the
// order of the type list.
template <class F, class... Ss>
void check_sources(std::mt19937_64& rng) {
    (check_against_oracle<Ss, F>(rng), ...);
}

TEST(IntToFloat, MatchesExactOracleOnEdgesAndRandomValues) {
    // The fixed seed makes every failure reproducible.
    std::mt19937_64 rng(11);
    check_sources<Float16, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t, std::uint16_t,
                  std::uint32_t, std::uint64_t>(rng);
    check_sources<float, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t, std::uint16_t,
                  std::uint32_t, std::uint64_t>(rng);
    check_sources<double, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t, std::uint16_t,
                  std::uint32_t, std::uint64_t>(rng);
}

// The map replaces 5 under every mode, the unmapped tie 16777217 still rounds by the mode, and 6
// converts exactly.
TEST(IntToFloat, ScalarMapWinsUnderEveryMode) {
    for (RM mode : kModes) {
        const auto out = cast<std::int32_t, float>({5, 16777217, 6}, mode, ScalarMap<std::int32_t, float>{{5, 0.5f}});
        EXPECT_EQ(out[0], 0.5f);
        EXPECT_EQ(out[1], (oracle<std::int32_t, float>(16777217, mode)));
        EXPECT_EQ(out[2], 6.0f);
    }
}

// Only min(input, output) elements are converted. Extra output slots keep the 0x5A fill, and an
// empty input still succeeds.
TEST(IntToFloat, ProcessesTheShorterOfBothRuns) {
    const auto out = cast<std::int32_t, Float16>({1, 2, 3, 4}, RM::NearestEven, {}, 6);
    EXPECT_EQ(as_double(out[1]), 2.0);
    EXPECT_EQ(out[4].bits, 0x5A);
    EXPECT_EQ(out[5].bits, 0x5A);
    const auto shorter = cast<std::int64_t, double>({1, 2, 3, 4}, RM::TowardsZero, {}, 2);
    EXPECT_EQ(shorter, (std::vector<double>{1, 2}));
    EXPECT_TRUE((cast<std::int64_t, double>({}, RM::NearestEven).empty()));
}

TEST(IntToFloat, InPlaceOnTheSameBuffer) {
    // Longer than one block of the binary16 path.
    std::vector<std::int16_t> buf(600);
    // Values run from -2100 to 2093 in steps of 7. Above 2048 the Float16 spacing is 2, so odd
    // values there are inexact and the upward mode matters.
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::int16_t>(i * 7 - 2100);
    const std::vector<std::int16_t> original = buf;
    // Float16 and int16 are both two bytes, so the output can alias the input storage element for
    // element.
    auto* out = reinterpret_cast<Float16*>(buf.data());
    CastConfig<std::int16_t, Float16> config{RM::TowardsPositive, std::nullopt, {}};
    // The first pass reads from the separate copy, so its output is a reference free of aliasing.
    ASSERT_TRUE((convert_slice<std::int16_t, Float16>(std::span<const std::int16_t>(original.data(), 600),
                                                                    std::span<Float16>(out, 600), config)
                     .ok()));
    // The reference was converted from a copy; now convert the buffer onto itself.
    const std::vector<Float16> expect(out, out + 600);
    // Restores the input, then converts with source and destination spans over the same memory.
    buf = original;
    ASSERT_TRUE((convert_slice<std::int16_t, Float16>(std::span<const std::int16_t>(buf.data(), 600),
                                                                    std::span<Float16>(out, 600), config)
                     .ok()));
    for (std::size_t i = 0; i < 600; ++i) {
        EXPECT_EQ(out[i].bits, expect[i].bits) << i;
        EXPECT_EQ(as_double(out[i]), (oracle<std::int16_t, Float16>(original[i], RM::TowardsPositive)));
    }

    // int64 and double have the same width; rounding up turns 2^53 + 1 into 2^53 + 2, and -3 is
    // exact.
    std::vector<std::int64_t> wide{(std::int64_t{1} << 53) + 1, -3};
    auto* doubles = reinterpret_cast<double*>(wide.data());
    CastConfig<std::int64_t, double> up{RM::TowardsPositive, std::nullopt, {}};
    ASSERT_TRUE((convert_slice<std::int64_t, double>(std::span<const std::int64_t>(wide),
                                                                   std::span<double>(doubles, 2), up)
                     .ok()));
    EXPECT_EQ(doubles[0], 9007199254740994.0);
    EXPECT_EQ(doubles[1], -3.0);
}

}  // namespace
}  // namespace quellon
