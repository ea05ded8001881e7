// The float16 runs on every tier this processor runs (the generic tier takes
// the software binary16 route): narrowing to float16 in each rounding mode
// against exact rounding, and every failure against the element loop.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "exact_rounding.h"
#include "families/float16_widened.h"
#include "families/int_to_float.h"
#include "float64_to_float16_sweep.h"
#include "quellon/convert.h"
#include "simd_tier_harness.h"

namespace quellon {
namespace {

using RM = RoundingMode;
using testing::kAllModes;
// kChecked carries no out-of-range mode, so a value past the target's range is reported. In the
// placed cases kWrap still fails on infinities and on float16 overflow, and kClamp lets infinity
// into uint8 and float overflow through but still fails on NaN to int32.
constexpr OptionalOutOfRange kChecked{};
constexpr OptionalOutOfRange kClamp{OutOfRangeMode::Clamp};
constexpr OptionalOutOfRange kWrap{OutOfRangeMode::Wrap};

using simd_test::on_every_tier;

// The exactly rounded binary16 of a finite value, or the quiet NaN and the
// infinities that the nearest conversion gives.
std::uint16_t exact_float16_bits(float f, RM mode) {
    // NaN and the infinities have nothing to round, so the soft binary16 route supplies their
    // bits, the same in every mode.
    if (!std::isfinite(f)) return float16_route::from_float32_soft(f).bits;
    // round_exact already returns a binary16 value (or an infinity) as a double. The float cast is
    // exact and float32_to_float16 only re-encodes it, so no second rounding can creep in.
    return float32_to_float16(static_cast<float>(testing::round_exact<Float16>(static_cast<double>(f), mode))).bits;
}

// Every 7th upper part of the binary32 patterns with the rounding cases of
// the 13 dropped bits (ties, their neighbours), and a sweep through the
// subnormal results, whose rounding position moves. An odd length leaves a
// tail after the whole vectors.
std::vector<float> binary32_sample() {
    std::vector<float> in;
    // The 13 dropped bits cover exact values (0x0000), just above them (0x0001), just below the
    // tie (0x0FFF), the tie itself (0x1000), just above it (0x1001) and just below the next value
    // (0x1FFF).
    const std::uint32_t low_parts[] = {0x0000, 0x0001, 0x0FFF, 0x1000, 0x1001, 0x1FFF};
    // 19 upper bits shifted by 13 span all 32 bits. Every sign, every exponent, the infinities and
    // NaN patterns are therefore visited.
    for (std::uint32_t upper = 0; upper < (1u << 19); upper += 7) {
        for (std::uint32_t low : low_parts) in.push_back(std::bit_cast<float>((upper << 13) | low));
    }
    // 0x32000000 is 2^-27 and 0x38800000 is 2^-14, the smallest normal binary16. The sweep crosses
    // every subnormal result and the zone that rounds to zero or to 2^-24, in both signs.
    for (std::uint32_t b = 0x32000000u; b <= 0x38800000u; b += 509) {
        in.push_back(std::bit_cast<float>(b));
        in.push_back(-std::bit_cast<float>(b));
    }
    // 1.0f is exact in binary16, so the padding element adds length without adding a rounding
    // case.
    if (in.size() % 2 == 0) in.push_back(1.0f);
    return in;
}

TEST(Float16Runs, Float32NarrowsOnceInEveryModeOnEveryTier) {
    const std::vector<float> in = binary32_sample();
    for (RM mode : kAllModes) {
        std::vector<std::uint16_t> want(in.size());
        // The expected bits depend only on the input and the mode, so they are computed once and
        // reused for every tier.
        for (std::size_t i = 0; i < in.size(); ++i) want[i] = exact_float16_bits(in[i], mode);
        // The lambda ignores the tier it is handed; the same input and expectation are checked
        // each time the harness calls it.
        on_every_tier([&](KernelTier) {
            std::vector<Float16> run(in.size());
            // The raw run takes no range mode or map: it writes every element, with overflow going
            // to infinity as exact rounding gives.
            float32_to_float16_run(in.data(), run.data(), in.size(), mode);
            for (std::size_t i = 0; i < in.size(); ++i) {
                ASSERT_EQ(run[i].bits, want[i]) << std::hex << "binary32 0x" << std::bit_cast<std::uint32_t>(in[i])
                                                << " mode " << static_cast<int>(mode);
            }
        });
    }
}

TEST(Float16Runs, Float64NarrowsOnceInEveryModeOnEveryTier) {
    on_every_tier([](KernelTier) {
        // The returned count lets the test insist that the sweeps really ran. The edge sweep is
        // only bounded below, while the random sweep must give exactly this count.
        EXPECT_GT(testing::check_float64_to_float16(testing::float64_to_float16_edges(29), false), 100000u);
        EXPECT_EQ(testing::check_float64_to_float16(testing::float64_to_float16_random(20000, 3), false), 100000u);
    });
}

// Integers around every binary16 value from 2048 up (where integers start to
// round), beyond the largest, and the ends of each type.
template <class S>
void check_integers_to_float16() {
    std::vector<S> values;
    // Binary16 spacing is 2 from 2048 to 4096, so stepping by 1 there alternates exact values and
    // ties. Above that, steps of 3 and then 7 keep the count down. The loop ends past 65504 and
    // the overflow point 65520.
    for (std::int64_t v = 2040; v <= 70000; v += (v < 4096 ? 1 : v < 32768 ? 3 : 7)) {
        for (std::int64_t x : {v, -v}) {
            // The upper bound is compared in uint64 because uint64's maximum cast to int64 would
            // be -1. Unsigned types drop every negative through their minimum of 0; int16 drops
            // 40000 because it exceeds 32767.
            if (x >= static_cast<std::int64_t>(std::numeric_limits<S>::min()) &&
                (x < 0 || static_cast<std::uint64_t>(x) <= static_cast<std::uint64_t>(std::numeric_limits<S>::max()))) {
                values.push_back(static_cast<S>(x));
            }
        }
    }
    // The type's ends, such as INT64_MIN, lie far beyond 65504, so they end as ±65504 or ±infinity
    // depending on the mode.
    for (S x : {std::numeric_limits<S>::min(), std::numeric_limits<S>::max(), S{0}, S{1}}) values.push_back(x);
    for (RM mode : kAllModes) {
        // There is no out-of-range mode and no map, yet success is required for values past 65504.
        // Integer narrowing to float16 is therefore expected never to report out of range.
        CastConfig<S, Float16> config{mode, std::nullopt, {}};
        std::vector<Float16> out(values.size());
        ASSERT_TRUE((convert_slice<S, Float16>(values, out, config).ok()));
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The exact result is a binary16 value or an infinity, so converting it through
            // float32 re-encodes it without rounding.
            const double want = testing::round_exact_integer<Float16>(values[i], mode);
            ASSERT_EQ(out[i].bits, float32_to_float16(static_cast<float>(want)).bits)
                << +values[i] << " mode " << static_cast<int>(mode);
        }
    }
}

TEST(Float16Runs, IntegersNarrowOnceInEveryModeOnEveryTier) {
    on_every_tier([](KernelTier) {
        check_integers_to_float16<std::int16_t>();
        check_integers_to_float16<std::uint16_t>();
        check_integers_to_float16<std::int32_t>();
        check_integers_to_float16<std::uint32_t>();
        check_integers_to_float16<std::int64_t>();
        check_integers_to_float16<std::uint64_t>();
    });
}

template <class T>
auto bits_of(T x) {
    // Floats are compared by bit pattern, so a differing NaN payload or a -0 against +0 counts as
    // a mismatch.
    if constexpr (FloatElement<T>) {
        return float_to_bits(x);
    } else {
        return x;
    }
}

template <class T>
T sentinel() {
    if constexpr (FloatElement<T>) {
        // A recognisable fill that the conversion is not expected to produce, so unwritten
        // elements can be told apart; floats take it as a bit pattern, integers as a value.
        return float_from_bits<T>(0x5A);
    } else {
        return static_cast<T>(0x5A);
    }
}

// The run as the family converts it and as its element loop does (a map
// entry that matches nothing selects the loop): the same result, the same
// error, and the same elements written, with the rest left as they were.
// Out of line: inlined into the cases below, gcc 12 warns falsely
// (-Wfree-nonheap-object).
template <class S, class T>
[[gnu::noinline]] void expect_as_element_loop(const std::vector<S>& src, RM mode, OptionalOutOfRange range, S unused_key) {
    // Both buffers start with the same fill, so the final comparison also proves that both paths
    // stopped writing at the same element.
    std::vector<T> run(src.size(), sentinel<T>());
    std::vector<T> loop(src.size(), sentinel<T>());
    const CastResult got = convert_slice<S, T>(src, run, CastConfig<S, T>{mode, range, {}});
    const CastResult want = convert_slice<S, T>(src, loop, CastConfig<S, T>{mode, range, {{unused_key, T{}}}});
    ASSERT_EQ(got.ok(), want.ok());
    if (!want.ok()) {
        ASSERT_TRUE(simd_test::same_error_as(got.error(), want.error()));
    }
    // This index-by-index comparison covers the written prefix and the untouched rest at once.
    for (std::size_t i = 0; i < src.size(); ++i) ASSERT_EQ(bits_of(run[i]), bits_of(loop[i])) << "index " << i;
}

// A special value at every position of a run of two whole blocks and a
// tail, amid ordinary values; whether the run must fail is part of the case.
struct PlacedCase {
    // The label shown through SCOPED_TRACE.
    const char* what;
    // The family's block length; the run length is derived from it.
    std::size_t block;
    // Whether a run holding the special value must fail, checked against the plain conversion.
    bool fails;
    // Builds the source with the special value at position and runs both checks; it is captured by
    // value in placed.
    std::function<void(std::size_t position, std::size_t n, bool fails)> run;
};

template <class S>
S ordinary(std::size_t i) {
    // i % 97 lies in 0..96, so v runs from -30 to 42 in steps of 0.75. Each is a multiple of 0.25
    // well inside binary16 precision; for example i = 1 gives -29.25.
    const double v = static_cast<double>(i % 97) * 0.75 - 30;  // exact in float16
    if constexpr (std::is_same_v<S, Float16>) {
        return float32_to_float16(static_cast<float>(v));
    } else if constexpr (FloatElement<S>) {
        return static_cast<S>(v);
    } else {
        // Integer sources truncate and scale, so i = 1 gives -29 * 31 = -899.
        return static_cast<S>(static_cast<std::int64_t>(v) * 31);
    }
}

template <class S, class T>
PlacedCase placed(const char* what, std::size_t block, bool fails, RM mode, OptionalOutOfRange range, S special) {
    // The capture is by value so that each PlacedCase outlives the arguments given to placed.
    return {what, block, fails, [=](std::size_t position, std::size_t n, bool must_fail) {
                std::vector<S> src(n);
                for (std::size_t i = 0; i < n; ++i) src[i] = ordinary<S>(i);
                src[position] = special;
                // No ordinary value is 0.125 or 77.
                S unused;
                if constexpr (std::is_same_v<S, Float16>) {
                    unused = float32_to_float16(0.125f);
                } else if constexpr (FloatElement<S>) {
                    unused = static_cast<S>(0.125);
                } else {
                    unused = static_cast<S>(77);
                }
                expect_as_element_loop<S, T>(src, mode, range, unused);
                // A second run with an empty map checks the expected failure on its own, apart
                // from the agreement with the element loop.
                CastConfig<S, T> config{mode, range, {}};
                std::vector<T> out(n);
                const bool failed = !convert_slice<S, T>(src, out, config).ok();
                EXPECT_EQ(failed, must_fail);
            }};
}

Float16 half(float f) { return float32_to_float16(f); }

TEST(Float16Runs, ASpecialValueAtEveryPositionOfABlockEndsAsInTheElementLoop) {
    constexpr float kNaN32 = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf32 = std::numeric_limits<float>::infinity();
    constexpr std::size_t kWiden = kFloat16WidenBlock;
    constexpr std::size_t kNarrow = kFloatBlock;
    constexpr std::size_t kInts = kIntToFloat16Block;
    // Worked cases. 65505 rounded up passes 65504 and becomes infinity, failing even under kWrap.
    // -65505 rounded up lands on -65504 and succeeds. 1e30 towards zero lands on 65504. int16 2049
    // sits on a tie between 2048 and 2050 and rounds away to 2050.
    const PlacedCase cases[] = {
        placed<Float16, std::int8_t>("f16 NaN to int8", kWiden, true, RM::NearestEven, kChecked, half(kNaN32)),
        placed<Float16, std::int8_t>("f16 200 to int8", kWiden, true, RM::TowardsZero, kChecked, half(200)),
        placed<Float16, std::int8_t>("f16 127.5 to int8 up", kWiden, true, RM::TowardsPositive, kChecked, half(127.5f)),
        placed<Float16, std::uint16_t>("f16 -inf to uint16", kWiden, true, RM::NearestAway, kChecked, half(-kInf32)),
        placed<Float16, std::int32_t>("f16 NaN to int32 clamp", kWiden, true, RM::TowardsNegative, kClamp,
                                      half(kNaN32)),
        placed<Float16, std::int16_t>("f16 inf to int16 wrap", kWiden, true, RM::NearestEven, kWrap, half(kInf32)),
        placed<Float16, std::uint64_t>("f16 -0.5 to uint64 down", kWiden, true, RM::TowardsNegative, kChecked,
                                       half(-0.5f)),
        placed<Float16, std::uint8_t>("f16 inf to uint8 clamp", kWiden, false, RM::NearestEven, kClamp, half(kInf32)),
        placed<float, Float16>("f32 70000 nearest", kNarrow, true, RM::NearestEven, kChecked, 70000.0f),
        placed<float, Float16>("f32 65505 up", kNarrow, true, RM::TowardsPositive, kWrap, 65505.0f),
        placed<float, Float16>("f32 -65520 away", kNarrow, true, RM::NearestAway, kChecked, -65520.0f),
        placed<float, Float16>("f32 1e30 towards zero", kNarrow, false, RM::TowardsZero, kChecked, 1e30f),
        placed<float, Float16>("f32 -65505 up", kNarrow, false, RM::TowardsPositive, kChecked, -65505.0f),
        placed<float, Float16>("f32 70000 clamp", kNarrow, false, RM::NearestAway, kClamp, 70000.0f),
        placed<float, Float16>("f32 NaN", kNarrow, false, RM::NearestAway, kChecked, kNaN32),
        placed<float, Float16>("f32 -inf", kNarrow, false, RM::TowardsPositive, kChecked, -kInf32),
        placed<double, Float16>("f64 1e300 nearest", kNarrow, true, RM::NearestEven, kChecked, 1e300),
        placed<double, Float16>("f64 -65504.5 down", kNarrow, true, RM::TowardsNegative, kChecked, -65504.5),
        placed<double, Float16>("f64 65520 away", kNarrow, true, RM::NearestAway, kWrap, 65520.0),
        placed<double, Float16>("f64 1e300 towards zero", kNarrow, false, RM::TowardsZero, kChecked, 1e300),
        placed<double, Float16>("f64 1e-300 up", kNarrow, false, RM::TowardsPositive, kChecked, 1e-300),
        placed<double, Float16>("f64 -1e-300 down", kNarrow, false, RM::TowardsNegative, kChecked, -1e-300),
        placed<double, Float16>("f64 inf", kNarrow, false, RM::TowardsNegative, kChecked, HUGE_VAL),
        placed<double, Float16>("f64 NaN", kNarrow, false, RM::NearestAway, kChecked, std::nan("")),
        placed<std::int32_t, Float16>("i32 max up", kInts, false, RM::TowardsPositive, kChecked, INT32_MAX),
        placed<std::int64_t, Float16>("i64 min towards zero", kInts, false, RM::TowardsZero, kChecked, INT64_MIN),
        placed<std::uint64_t, Float16>("u64 max away", kInts, false, RM::NearestAway, kChecked, UINT64_MAX),
        placed<std::int16_t, Float16>("i16 2049 away", kInts, false, RM::NearestAway, kChecked, 2049),
    };
    on_every_tier([&](KernelTier) {
        for (const PlacedCase& c : cases) {
            SCOPED_TRACE(c.what);
            // Running position over every index puts the special value in the first block, the
            // second block and each of the 11 tail slots.
            const std::size_t n = 2 * c.block + 11;
            for (std::size_t position = 0; position < n; ++position) {
                SCOPED_TRACE("position " + std::to_string(position));
                c.run(position, n, c.fails);
                // An ASSERT inside the nested lambdas leaves only the innermost function, so this
                // check ends the tier's sweep at the first fatal failure instead of flooding the
                // log.
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    });
}

// float16 to int16 onto its own buffer: each block is read before it is
// written, and a failure leaves the source's bytes from the failing element on.
TEST(Float16Runs, Float16ToInt16InPlaceKeepsTheSourceFromAFailureOn) {
    // The failing index 700 sits well inside the 1100-element run, so elements converted before
    // the failure and source elements after it are both present.
    constexpr std::size_t kN = 1100;
    constexpr std::size_t kFail = 700;
    std::vector<Float16> original(kN);
    for (std::size_t i = 0; i < kN; ++i) original[i] = ordinary<Float16>(i);
    original[kFail] = half(std::numeric_limits<float>::quiet_NaN());
    on_every_tier([&](KernelTier) {
        std::vector<Float16> buf = original;
        // The int16 output aliases the Float16 source, one two-byte element per element.
        auto* out = reinterpret_cast<std::int16_t*>(buf.data());
        // TowardsNegative makes each ordinary result a floor; for example -29.25 gives -30.
        const CastConfig<Float16, std::int16_t> config{RM::TowardsNegative, kChecked, {}};
        const CastResult r = convert_slice<Float16, std::int16_t>(std::span<const Float16>(buf),
                                                                  std::span<std::int16_t>(out, kN), config);
        ASSERT_FALSE(r.ok());
        // NaN cannot become an int16 even in checked mode, so the error kind is NotCastable rather
        // than out of range.
        EXPECT_EQ(r.error().kind, CastError::Kind::NotCastable);
        for (std::size_t i = 0; i < kN; ++i) {
            if (i < kFail) {
                ASSERT_EQ(out[i], static_cast<std::int16_t>(std::floor(to_float64(original[i])))) << i;
            } else {
                // From the NaN onward nothing is stored, so these slots still hold the source
                // bits, including the NaN itself.
                ASSERT_EQ(buf[i].bits, original[i].bits) << i;
            }
        }
    });
}

}  // namespace
}  // namespace quellon
