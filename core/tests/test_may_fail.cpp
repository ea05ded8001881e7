// may_fail: a few settings with a known answer, and for every pair and
// setting it calls infallible, the most hostile source values all convert.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "quellon/convert.h"
#include "quellon/may_fail.h"

namespace quellon {
namespace {

// All five rounding modes; the sweep pairs each of them with every entry of kRanges.
constexpr RoundingMode kModes[] = {RoundingMode::NearestEven, RoundingMode::TowardsZero,
                                   RoundingMode::TowardsPositive, RoundingMode::TowardsNegative,
                                   RoundingMode::NearestAway};
// The empty optional stands for no out-of-range handling, so every mode is also tried without
// clamping or wrapping.
constexpr OptionalOutOfRange kRanges[] = {std::nullopt, OutOfRangeMode::Clamp, OutOfRangeMode::Wrap};

// Reached only for non-integer sources, because the sweep never maps NaN for integer ones. Float16
// builds its NaN from a fixed bit pattern, and the other types take numeric_limits' quiet NaN.
template <class S>
S nan_of() {
    if constexpr (std::is_same_v<S, Float16>) {
        return Float16::from_bits(0x7E00);
    } else {
        return std::numeric_limits<S>::quiet_NaN();
    }
}

// The extremes of S, and values near the limits of every narrower target.
template <class S>
std::vector<S> hostile_values() {
    if constexpr (std::is_same_v<S, Float16>) {
        std::vector<S> v;
        for (std::uint16_t bits : {0x7E00, 0x7C00, 0xFC00, 0x7BFF, 0xFBFF, 0x0001, 0x8000, 0x5BF8, 0xD800}) {
            v.push_back(Float16::from_bits(bits));
        }
        return v;
    } else if constexpr (std::is_floating_point_v<S>) {
        using L = std::numeric_limits<S>;
        // NaN, both infinities, the finite extremes, the smallest subnormal and negative zero come
        // from numeric_limits. The fixed values after them carry fractions such as .5 and .75, so
        // rounding decides their result.
        std::vector<S> v{L::quiet_NaN(), L::infinity(), -L::infinity(), L::max(), L::lowest(), L::denorm_min(),
                         S(-0.0), S(65519.0), S(-65520.0), S(4294967295.5), S(-2147483648.75)};
        // Values such as 3.5e38 lie past the float range, so they are built only when S is the
        // 8-byte type.
        if constexpr (sizeof(S) == 8) {
            v.insert(v.end(), {S(3.5e38), S(-3.4028235677973366e38), S(1.8446744073709552e19), S(-9.3e18)});
        }
        return v;
    } else {
        using L = std::numeric_limits<S>;
        // For int8 this gives -128, 127, 0, 64 and -65. For an unsigned S, min()/2 - 1 is -1
        // before the cast or wraps, so uint8 gets 0, 255, 0, 128 and 255, with max listed twice.
        return {L::min(), L::max(), S(0), S(L::max() / 2 + 1), static_cast<S>(L::min() / 2 - 1)};
    }
}

template <class S, class T>
CastConfig<S, T> config_of(RoundingMode mode, OptionalOutOfRange range, bool map_nan = false, bool exact = false) {
    // The scalar map starts empty, so NaN gets a mapping only on request. The known-answer test
    // uses this to see whether NaN alone makes a setting fallible.
    CastConfig<S, T> config{mode, range, {}};
    if (map_nan) config.scalar_map.add(nan_of<S>(), T{});
    config.exact = exact;
    return config;
}

// Pairs of lines differ in one setting each. Int16 to int8 turns infallible once wrapping is set.
// Float to Float16 is infallible under towards-zero but not under nearest-even. Double to int32
// with clamping turns infallible once NaN is mapped, so under clamping NaN is the only input the
// test lets fail there.
TEST(MayFail, KnownSettings) {
    using enum RoundingMode;
    EXPECT_TRUE((may_fail(config_of<std::int16_t, std::int8_t>(NearestEven, std::nullopt))));
    EXPECT_FALSE((may_fail(config_of<std::int16_t, std::int8_t>(NearestEven, OutOfRangeMode::Wrap))));
    EXPECT_FALSE((may_fail(config_of<std::uint8_t, std::int16_t>(NearestEven, std::nullopt))));
    EXPECT_TRUE((may_fail(config_of<std::int8_t, std::uint64_t>(NearestEven, std::nullopt))));
    EXPECT_FALSE((may_fail(config_of<std::uint64_t, Float16>(TowardsPositive, std::nullopt))));
    EXPECT_FALSE((may_fail(config_of<float, Float16>(TowardsZero, std::nullopt))));
    EXPECT_TRUE((may_fail(config_of<float, Float16>(NearestEven, std::nullopt))));
    EXPECT_TRUE((may_fail(config_of<double, float>(TowardsNegative, OutOfRangeMode::Wrap))));
    EXPECT_FALSE((may_fail(config_of<double, float>(NearestAway, OutOfRangeMode::Clamp))));
    EXPECT_FALSE((may_fail(config_of<float, double>(NearestEven, std::nullopt))));
    EXPECT_TRUE((may_fail(config_of<double, std::int32_t>(NearestEven, OutOfRangeMode::Clamp))));
    EXPECT_FALSE((may_fail(config_of<double, std::int32_t>(NearestEven, OutOfRangeMode::Clamp, true))));
    // Even with NaN mapped and wrapping, Float16 to uint8 is expected to fail, so NaN is not its
    // only failing input under these settings.
    EXPECT_TRUE((may_fail(config_of<Float16, std::uint8_t>(NearestEven, OutOfRangeMode::Wrap, true))));
    // "exact" fails wherever the target lacks a source value, whatever else is set.
    EXPECT_TRUE((may_fail(config_of<std::uint64_t, Float16>(NearestEven, std::nullopt, false, true))));
    // Float cannot hold every int32, for example 16777217, so an exact conversion can fail even
    // when clamping is set.
    EXPECT_TRUE((may_fail(config_of<std::int32_t, float>(NearestEven, OutOfRangeMode::Clamp, false, true))));
    EXPECT_TRUE((may_fail(config_of<double, std::int32_t>(NearestEven, OutOfRangeMode::Clamp, true, true))));
    EXPECT_TRUE((may_fail(config_of<double, float>(NearestEven, OutOfRangeMode::Clamp, false, true))));
    // Every uint8 has an equal Float16 and every int32 an equal double, so exact has nothing to
    // fail on in these two lines.
    EXPECT_FALSE((may_fail(config_of<std::uint8_t, Float16>(NearestEven, std::nullopt, false, true))));
    EXPECT_FALSE((may_fail(config_of<std::int32_t, double>(NearestEven, std::nullopt, false, true))));
    EXPECT_FALSE((may_fail(config_of<std::int64_t, std::int8_t>(NearestEven, OutOfRangeMode::Wrap, false, true))));
}

TEST(MayFail, InfallibleSettingsConvertEveryHostileValue) {
    // Counts the settings checked, so the test fails instead of passing vacuously when no setting
    // is infallible.
    int infallible = 0;
    // The outer lambda unpacks ElementTypes into source types and folds a call over each one. The
    // inner lambda does the same for targets, so every source-target pair is visited once.
    [&]<class... Ss>(TypeList<Ss...>) {
        ([&]<class S>(TypeTag<S>) {
            const std::vector<S> src = hostile_values<S>();
            [&]<class... Ts>(TypeList<Ts...>) {
                ([&]<class T>(TypeTag<T>) {
                    for (RoundingMode mode : kModes) {
                        for (OptionalOutOfRange range : kRanges) {
                            for (int variant = 0; variant < 3; ++variant) {
                                // 0: plain, 1: NaN mapped, 2: "exact" (which runs under nearest-even)
                                const bool map_nan = variant == 1;
                                const bool exact = variant == 2;
                                // Integer sources have no NaN, so the NaN-mapped variant is
                                // skipped for them rather than mapping an arbitrary key.
                                if (map_nan && IntegerElement<S>) continue;
                                // Exact runs under nearest-even, so it is tried only once instead
                                // of once per mode.
                                if (exact && mode != RoundingMode::NearestEven) continue;
                                const CastConfig<S, T> config = config_of<S, T>(mode, range, map_nan, exact);
                                // Only settings that may_fail clears are checked; a fallible
                                // setting may rightly fail on these values, so it would prove
                                // nothing.
                                if (may_fail(config)) continue;
                                ++infallible;
                                // The output has the same length as the source, so convert_slice
                                // has room for every element.
                                std::vector<T> out(src.size());
                                EXPECT_TRUE((convert_slice<S, T>(src, out, config).ok()))
                                    << dtype_key<S> << " -> " << dtype_key<T> << " mode " << static_cast<int>(mode)
                                    << " range " << (range ? static_cast<int>(*range) : -1) << " map " << map_nan
                                    << " exact " << exact;
                            }
                        }
                    }
                }(TypeTag<Ts>{}), ...);
            }(ElementTypes{});
        }(TypeTag<Ss>{}), ...);
    }(ElementTypes{});
    EXPECT_GT(infallible, 0);
}

}  // namespace
}  // namespace quellon
