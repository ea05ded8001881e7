/*
 * Checks the text parsers for rounding and out-of-range modes. Each parser accepts only its exact
 * lowercase spellings. Anything else gets an error that quotes the input in full after a fixed
 * prefix. parse_rounding_choice accepts the five modes plus "exact", which parse_rounding_mode
 * rejects; rounding_mode_text must give back the accepted text.
 */
#include <gtest/gtest.h>

#include <string>

#include "quellon/modes.h"

namespace quellon {
namespace {

TEST(ParseRoundingMode, ExactTextsOnly) {
    const std::pair<const char*, RoundingMode> good[] = {
        {"nearest-even", RoundingMode::NearestEven},       {"towards-zero", RoundingMode::TowardsZero},
        {"towards-positive", RoundingMode::TowardsPositive}, {"towards-negative", RoundingMode::TowardsNegative},
        {"nearest-away", RoundingMode::NearestAway},
    };
    for (const auto& [text, mode] : good) {
        auto parsed = parse_rounding_mode(text);
        ASSERT_TRUE(parsed.ok()) << text;
        EXPECT_EQ(parsed.value(), mode);
        // Checks the reverse mapping too, so each mode's canonical text is exactly the one the
        // parser accepts.
        EXPECT_EQ(rounding_mode_text(mode), text);
    }
    // Case changes, an underscore, surrounding spaces and the empty string are all rejected, and
    // the error repeats the text verbatim after the prefix.
    for (std::string bad : {"Nearest-Even", "nearest_even", " nearest-even", "nearest-even ", ""}) {
        auto parsed = parse_rounding_mode(bad);
        ASSERT_FALSE(parsed.ok()) << bad;
        EXPECT_EQ(parsed.error(), "Unknown rounding mode: " + bad);
    }
    // An embedded NUL is part of the text, not its end.
    auto nul = parse_rounding_mode(std::string_view("nearest-even\0x", 14));
    ASSERT_FALSE(nul.ok());
    // The message is the prefix plus all 14 bytes, so the NUL and the x after it are kept rather
    // than cutting the text short.
    EXPECT_EQ(nul.error().size(), std::string("Unknown rounding mode: ").size() + 14);
}

TEST(ParseRoundingChoice, TheFiveModesAndExact) {
    for (const char* text : {"nearest-even", "towards-zero", "towards-positive", "towards-negative", "nearest-away"}) {
        auto parsed = parse_rounding_choice(text);
        ASSERT_TRUE(parsed.ok()) << text;
        EXPECT_EQ(parsed.value().mode, parse_rounding_mode(text).value());
        EXPECT_FALSE(parsed.value().exact);
    }
    auto exact = parse_rounding_choice("exact");
    ASSERT_TRUE(exact.ok());
    EXPECT_TRUE(exact.value().exact);
    // Exact carries nearest-even as its mode and differs from it only by the exact flag.
    EXPECT_EQ(exact.value().mode, RoundingMode::NearestEven);
    // The five-mode parser, which the strict module reads, knows no "exact".
    EXPECT_EQ(parse_rounding_mode("exact").error(), "Unknown rounding mode: exact");
    for (std::string bad : {"Exact", "exact ", "exactly", ""}) {
        EXPECT_EQ(parse_rounding_choice(bad).error(), "Unknown rounding mode: " + bad);
    }
}

TEST(ParseOutOfRangeMode, ExactTextsOnly) {
    EXPECT_EQ(parse_out_of_range_mode("clamp").value(), OutOfRangeMode::Clamp);
    EXPECT_EQ(parse_out_of_range_mode("wrap").value(), OutOfRangeMode::Wrap);
    EXPECT_EQ(parse_out_of_range_mode("CLAMP").error(), "Unknown out_of_range mode: CLAMP");
    EXPECT_EQ(parse_out_of_range_mode("").error(), "Unknown out_of_range mode: ");
}

}  // namespace
}  // namespace quellon
