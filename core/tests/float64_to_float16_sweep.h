#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "exact_rounding.h"
#include "float16/float16_impls.h"
#include "families/float_to_float.h"
#include "quellon/convert.h"

namespace quellon::testing {

inline constexpr RoundingMode kAllModes[] = {RoundingMode::NearestEven, RoundingMode::TowardsZero,
                                             RoundingMode::TowardsPositive, RoundingMode::TowardsNegative,
                                             RoundingMode::NearestAway};

// float64 values around binary16 pattern h and the next one up (65536 above
// the largest finite): both neighbours, the halfway point, and points off it
// by 2^-30 of a binary16 unit (2^-40 at 1.0), by half a float32 unit (where
// rounding through float32 lands on the halfway point) and by one float32
// unit, each also one float64 unit further.
inline void add_float16_neighbourhood(std::uint16_t h, std::vector<double>& out) {
    const double a = float16_to_float64(Float16::from_bits(h));
    const double b = h == 0x7BFF ? 65536.0 : float16_to_float64(Float16::from_bits(static_cast<std::uint16_t>(h + 1)));
    const double unit = b - a;
    const double mid = (a + b) / 2;
    out.insert(out.end(), {a, std::nextafter(a, 0.0), std::nextafter(a, 1e300), mid, std::nextafter(mid, 0.0),
                           std::nextafter(mid, 1e300)});
    for (double offset : {0x1p-30, 0x1p-14, 0x1p-14 + 0x1p-30, 0x1p-14 - 0x1p-30, 0x1p-13}) {
        for (double sign : {-1.0, 1.0}) {
            const double x = mid + sign * offset * unit;
            out.insert(out.end(), {x, std::nextafter(x, 0.0), std::nextafter(x, 1e300)});
        }
    }
}

// Every `stride`-th positive binary16 pattern (always all of the first and
// last few of the range), values far beyond both ends, and all negated.
inline std::vector<double> float64_to_float16_edges(unsigned stride) {
    std::vector<double> values;
    for (unsigned h = 0; h <= 0x7BFF; ++h) {
        if (h % stride == 0 || h < 16 || (h >= 0x3FE && h <= 0x401) || h >= 0x7BF0) {
            add_float16_neighbourhood(static_cast<std::uint16_t>(h), values);
        }
    }
    values.insert(values.end(), {0x1p-26, 0x1p-40, 1e-300, 4.9e-324, 65536.0, 1e5, 1e300,
                                 std::numeric_limits<double>::max()});
    const std::size_t positive = values.size();
    for (std::size_t i = 0; i < positive; ++i) values.push_back(-values[i]);
    return values;
}

// Random magnitudes across binary16's range and a little beyond, and random
// distances from random halfway points.
inline std::vector<double> float64_to_float16_random(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<double> values;
    values.reserve(count);
    while (values.size() < count) {
        double x;
        if (rng() % 2) {
            const int exponent = -30 + static_cast<int>(rng() % 48);
            x = std::ldexp(1.0 + std::ldexp(static_cast<double>(rng() >> 12), -52), exponent);
        } else {
            const auto h = static_cast<std::uint16_t>(rng() % 0x7BFF);
            const double a = float16_to_float64(Float16::from_bits(h));
            const double b = float16_to_float64(Float16::from_bits(static_cast<std::uint16_t>(h + 1)));
            const double away = std::ldexp(static_cast<double>(rng() % 64) - 32, -10 - static_cast<int>(rng() % 40));
            x = (a + b) / 2 + away * (b - a);
        }
        values.push_back(rng() % 2 ? -x : x);
    }
    return values;
}

// Every value through the run loop (and, with `element_path`, through the
// element loop that a scalar map selects) under every mode, and the
// software binary16 route at nearest-even, against the exact rounding.
// Returns the number of conversions checked.
inline std::size_t check_float64_to_float16(const std::vector<double>& values, bool element_path) {
    std::size_t checked = 0;
    for (RoundingMode mode : kAllModes) {
        std::vector<Float16> run(values.size()), elements(values.size());
        const CastConfig<double, Float16> plain{mode, OutOfRangeMode::Clamp, {}};
        EXPECT_TRUE((convert_slice<double, Float16>(std::span<const double>(values), std::span<Float16>(run), plain).ok()));
        if (element_path) {
            const CastConfig<double, Float16> mapped{mode, OutOfRangeMode::Clamp, {{-0.123, Float16{}}}};
            EXPECT_TRUE((convert_slice<double, Float16>(std::span<const double>(values), std::span<Float16>(elements), mapped).ok()));
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double want = round_exact<Float16>(values[i], mode);
            const std::uint16_t bits = float32_to_float16(static_cast<float>(want)).bits;
            if (run[i].bits != bits) {
                ADD_FAILURE() << std::hexfloat << values[i] << " mode " << static_cast<int>(mode) << ": run gives "
                              << float16_to_float64(run[i]) << ", exact " << want;
                return checked;
            }
            if (element_path && elements[i].bits != bits) {
                ADD_FAILURE() << std::hexfloat << values[i] << " mode " << static_cast<int>(mode)
                              << ": element loop gives " << float16_to_float64(elements[i]) << ", exact " << want;
                return checked;
            }
            if (mode == RoundingMode::NearestEven && float16_route::from_float64_soft(values[i]).bits != bits) {
                ADD_FAILURE() << std::hexfloat << values[i] << ": software route differs";
                return checked;
            }
            ++checked;
        }
    }
    return checked;
}

}  // namespace quellon::testing
