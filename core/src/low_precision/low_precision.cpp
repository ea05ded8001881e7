/*
 * Converts one element of the format at `index` between its bit pattern and a double, one value at
 * a time.
 */
#include "quellon/low_precision.h"

#include <bit>
#include <cmath>

#include "low_precision/narrow.h"
#include "low_precision/widen.h"

namespace quellon {

double low_precision_to_double(std::size_t index, std::uint32_t bits) {
    const LowPrecisionFormat& f = low_precision_format(index);
    // A 2-byte format is float32's top half, so a shift by 16 widens it; 8-bit formats use only
    // the low byte.
    const std::uint32_t wide = f.size() == 2 ? bits << 16 : low_precision::float32_bits_of(f, bits & 0xFFu);
    return static_cast<double>(std::bit_cast<float>(wide));
}

std::optional<std::uint32_t> low_precision_from_double(std::size_t index, double value) {
    const LowPrecisionFormat& f = low_precision_format(index);
    const auto narrow = low_precision::NarrowFormat::of(f, RoundingMode::NearestEven, false);
    // Without saturation, an overflow or infinity in a format with no infinity has no pattern:
    // nullopt.
    if (low_precision::narrow_fails(value, narrow)) return std::nullopt;
    return static_cast<std::uint32_t>(low_precision::narrow_element(value, narrow));
}

}  // namespace quellon
