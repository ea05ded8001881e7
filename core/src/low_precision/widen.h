#pragma once

// Every low-precision value as a float32, exactly: bfloat16 is float32's top
// half, and each 8-bit format a table of its 256 patterns.

#include <array>
#include <cstddef>
#include <cstdint>

#include "quellon/low_precision.h"

namespace quellon::low_precision {

inline constexpr std::uint32_t kFloat32QuietNan = 0x7FC00000u;

// The float32 pattern of a format's pattern.
constexpr std::uint32_t float32_bits_of(const LowPrecisionFormat& f, std::uint32_t bits) {
    const std::uint32_t sign = (bits & f.sign_bit()) != 0 ? 0x80000000u : 0u;
    const std::uint32_t magnitude = bits & (f.sign_bit() - 1);
    const std::uint32_t mantissa_mask = (std::uint32_t{1} << f.mantissa_bits) - 1;
    const std::uint32_t field = magnitude >> f.mantissa_bits;
    const std::uint32_t mantissa = magnitude & mantissa_mask;
    if (f.unsigned_zero && bits == f.sign_bit()) return kFloat32QuietNan;
    if (f.nan_ones && magnitude == f.sign_bit() - 1) return sign | kFloat32QuietNan;
    if (f.infinity && magnitude >= f.exponent_ones()) {
        return sign | (magnitude == f.exponent_ones() ? 0x7F800000u : kFloat32QuietNan | (mantissa << (23 - f.mantissa_bits)));
    }
    if (field != 0) {
        const auto exponent = static_cast<std::uint32_t>(static_cast<int>(field) - f.bias + 127);
        return sign | (exponent << 23) | (mantissa << (23 - f.mantissa_bits));
    }
    if (mantissa == 0) return sign;
    // A subnormal: normal in float32 for the 8-bit formats, whose range
    // float32's covers; bfloat16's stay subnormal with float32's exponent.
    if (f.bias == 127) return sign | (mantissa << (23 - f.mantissa_bits));
    int top = f.mantissa_bits - 1;
    while ((mantissa >> top) == 0) --top;
    const auto exponent = static_cast<std::uint32_t>(f.min_exponent() - f.mantissa_bits + top + 127);
    return sign | (exponent << 23) | ((mantissa & ((std::uint32_t{1} << top) - 1)) << (23 - top));
}

template <std::size_t Format>
inline constexpr std::array<std::uint32_t, 256> kFloat32Table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t b = 0; b < 256; ++b) table[b] = float32_bits_of(kLowPrecisionFormats[Format], b);
    return table;
}();

}  // namespace quellon::low_precision
