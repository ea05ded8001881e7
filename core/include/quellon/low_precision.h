#pragma once

// The package's low-precision float formats of machine learning, numbered
// after the eleven element types: a conversion index below
// kElementTypeCount is an element type, one from there up to
// kPackageTypeCount is a format of this list. They have no C++ element type
// of their own; their values travel as bit patterns (8 or 16 bits), and
// every conversion out of them widens exactly to float32 first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quellon/element_types.h"

namespace quellon {

// A binary format with an implicit leading bit, like IEEE 754's, except in
// its special values: `infinity` false means the exponent's top value holds
// finite numbers too, and `nan_ones` true (the "fn" formats) keeps only the
// all-ones pattern for NaN there; `unsigned_zero` (the "fnuz" formats) gives
// the pattern of -0 to the one NaN.
struct LowPrecisionFormat {
    std::string_view key;
    int exponent_bits;
    int mantissa_bits;
    int bias;
    bool infinity;
    bool nan_ones;
    bool unsigned_zero;

    constexpr std::size_t size() const { return exponent_bits + mantissa_bits + 1 <= 8 ? 1 : 2; }
    constexpr std::uint32_t sign_bit() const { return std::uint32_t{1} << (exponent_bits + mantissa_bits); }
    constexpr std::uint32_t exponent_ones() const {
        return ((std::uint32_t{1} << exponent_bits) - 1) << mantissa_bits;
    }
    // The smallest normal number's exponent.
    constexpr int min_exponent() const { return 1 - bias; }
    // The pattern of the largest finite value, which "clamp" saturates to.
    constexpr std::uint32_t max_finite() const {
        if (infinity) return exponent_ones() - 1;
        return nan_ones ? sign_bit() - 2 : sign_bit() - 1;
    }
    constexpr std::uint32_t infinity_bits() const { return infinity ? exponent_ones() : 0; }
    // The NaN a conversion writes, with the source's sign where the format
    // has one: IEEE's quiet NaN, all ones, or the one NaN of "fnuz".
    constexpr std::uint32_t nan_bits() const {
        if (unsigned_zero) return sign_bit();
        return nan_ones ? sign_bit() - 1 : exponent_ones() | (std::uint32_t{1} << (mantissa_bits - 1));
    }
};

// The one list of the formats, in the order of their conversion indices.
inline constexpr std::array<LowPrecisionFormat, 5> kLowPrecisionFormats{{
    {"bfloat16", 8, 7, 127, true, false, false},
    {"float8_e4m3fn", 4, 3, 7, false, true, false},
    {"float8_e5m2", 5, 2, 15, true, false, false},
    {"float8_e4m3fnuz", 4, 3, 8, false, false, true},
    {"float8_e5m2fnuz", 5, 2, 16, false, false, true},
}};

inline constexpr std::size_t kPackageTypeCount = kElementTypeCount + kLowPrecisionFormats.size();

constexpr bool is_low_precision(std::size_t index) {
    return index >= kElementTypeCount && index < kPackageTypeCount;
}

constexpr const LowPrecisionFormat& low_precision_format(std::size_t index) {
    return kLowPrecisionFormats[index - kElementTypeCount];
}

// The dtype key of an element type or format, by conversion index.
constexpr std::string_view package_dtype_key(std::size_t index) {
    if (index < kElementTypeCount) return kDtypeKeys[index];
    return is_low_precision(index) ? low_precision_format(index).key : std::string_view("?");
}

constexpr std::optional<std::size_t> low_precision_index_of_key(std::string_view key) {
    for (std::size_t i = 0; i < kLowPrecisionFormats.size(); ++i) {
        if (kLowPrecisionFormats[i].key == key) return kElementTypeCount + i;
    }
    return std::nullopt;
}

// The size in bytes of an element type's or a format's elements.
constexpr std::size_t package_element_size(std::size_t index) {
    constexpr auto kSizes = []<class... Ts>(TypeList<Ts...>) {
        return std::array<std::size_t, sizeof...(Ts)>{sizeof(Ts)...};
    }(ElementTypes{});
    return index < kElementTypeCount ? kSizes[index] : low_precision_format(index).size();
}

// Whether every value of `source` is one of `target`, for a pair with a
// low-precision side: the conversion never rounds, never fails and keeps
// infinities whatever the out-of-range setting. False where unsure.
constexpr bool low_precision_holds_every_value(std::size_t source, std::size_t target) {
    constexpr std::size_t kBFloat16 = kElementTypeCount;
    if (source == target) return true;
    if (is_low_precision(source)) {
        if (target == element_index<float> || target == element_index<double>) return true;
        // The 8-bit formats lie within binary16's and bfloat16's ranges and precisions.
        return low_precision_format(source).size() == 1 && (target == element_index<Float16> || target == kBFloat16);
    }
    // bfloat16 carries 8 significant bits.
    return target == kBFloat16 && (source == element_index<std::int8_t> || source == element_index<std::uint8_t>);
}

// The value of a pattern of the format at `index`, exactly.
double low_precision_to_double(std::size_t index, std::uint32_t bits);

// `value` rounded once to nearest-even in the format at `index`; nullopt
// where that is no finite value of the format and `value` no infinity it
// has. NaN gives the format's NaN.
std::optional<std::uint32_t> low_precision_from_double(std::size_t index, double value);

}  // namespace quellon
