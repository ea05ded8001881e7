/*
 * Checks the text that cast failures produce. format_number writes a double in positional
 * notation, never in exponent form, and the CastError factories build their messages through
 * message(). Each expected string is compared whole, so any change to the wording in message() has
 * to be made here as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "quellon/cast_error.h"
#include "quellon/element_types.h"

namespace quellon {
namespace {

// Large doubles print their shortest identifying digits padded with zeros: 2^63
// (9223372036854775808) becomes 9223372036854776000. A widened 0.1f shows the 17 digits of its
// exact double, and NaN prints without its sign.
TEST(FormatNumber, ShortestDigitsInPositionalNotation) {
    const struct {
        double value;
        std::string text;
    } cases[] = {
        {300.0, "300"},
        {0.5, "0.5"},
        {1e20, "100000000000000000000"},
        {1e-7, "0.0000001"},
        {-0.0, "-0"},
        {0.0, "0"},
        {65504.0, "65504"},
        {9223372036854775808.0, "9223372036854776000"},
        {-9223372036854775808.0, "-9223372036854776000"},
        {18446744073709551616.0, "18446744073709552000"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {2147483647.6, "2147483647.6"},
        {-1.5, "-1.5"},
        {1e300, "1" + std::string(300, '0')},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {123.456, "123.456"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) {
        // The expected text is streamed as the label because a failing NaN or infinity case is
        // easier to find by its string than by its value.
        EXPECT_EQ(format_number(c.value), c.text) << c.text;
    }
}

// Float sources go through format_number; inexact_integer prints integer sources digit for digit.
TEST(CastErrorMessage, InexactNamesTheTargetAndIntegersExactly) {
    const auto text = [](const std::string& value, const char* key) {
        return "Value " + value + " cannot be represented exactly in " + key + ". Choose a rounding_mode to round it.";
    };
    EXPECT_EQ(CastError::inexact(0.5, element_index<std::int8_t>).message(), text("0.5", "int8"));
    // 0x1p-25 is 2^-25, half of binary16's smallest subnormal. It prints positionally as a
    // 24-digit fraction.
    EXPECT_EQ(CastError::inexact(0x1p-25, element_index<Float16>).message(), text("0.000000029802322387695312", "float16"));
    // float64 holds neither source: the message shows the integer, not its float64.
    EXPECT_EQ(CastError::inexact_integer(std::int64_t{9007199254740993}, element_index<double>).message(),
              text("9007199254740993", "float64"));
    // min()+1 is -(2^63-1), which has 63 significant bits against float32's 24. The message keeps
    // every digit instead of the rounded float.
    EXPECT_EQ(CastError::inexact_integer(std::numeric_limits<std::int64_t>::min() + 1, element_index<float>).message(),
              text("-9223372036854775807", "float32"));
    // Formatted as a double, 2^64-1 would read 18446744073709552000. inexact_integer keeps the
    // exact digits.
    EXPECT_EQ(CastError::inexact_integer(std::numeric_limits<std::uint64_t>::max(), element_index<double>).message(),
              text("18446744073709551615", "float64"));
    // The magnitude 2049 needs 12 significant bits, but binary16 has only 11, so float16 cannot
    // hold it.
    EXPECT_EQ(CastError::inexact_integer(std::int16_t{-2049}, element_index<Float16>).message(), text("-2049", "float16"));
}

// The range bounds also go through format_number, so an upper bound of 2^63 prints as
// 9223372036854776000.
TEST(CastErrorMessage, BothVariants) {
    EXPECT_EQ(CastError::out_of_range(300, 0, 255).message(),
              "Value 300 out of range [0, 255]. Set out_of_range='clamp' or out_of_range='wrap' to handle this.");
    EXPECT_EQ(CastError::out_of_range(-1, 0, 9223372036854775808.0).message(),
              "Value -1 out of range [0, 9223372036854776000]. Set out_of_range='clamp' or "
              "out_of_range='wrap' to handle this.");
    // NaN is named without a sign, while -inf keeps its minus.
    EXPECT_EQ(CastError::not_castable(std::nan("")).message(), "Cannot cast NaN to integer type without scalar_map");
    EXPECT_EQ(CastError::not_castable(-std::numeric_limits<double>::infinity()).message(),
              "Cannot cast -inf to integer type without scalar_map");
}

}  // namespace
}  // namespace quellon
