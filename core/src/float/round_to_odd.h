#pragma once

#include <bit>
#include <cstdint>

namespace quellon {

// The first of two steps from float64 to binary16 that together round once.
// x's significand is cut to float32's 24 bits and the last kept bit is set
// when anything non-zero was cut off (rounding to odd); that value converts
// to float32 exactly. float32 keeps more than two bits beyond binary16's
// eleven at every magnitude binary16 reaches, so the set bit stands for
// everything dropped: the float32 lies on a binary16 halfway point only when
// x does, and rounding it to nearest binary16 gives the binary16 nearest x.
// Below float32's normal range the conversion rounds again, but such values
// lie far below binary16's smallest halfway point (2^-25) either way; beyond
// float32's range they become infinities, as they do in binary16. A NaN stays
// a NaN with the same leading payload bits. Free of branches, so that a loop
// over a run vectorises.
inline float float64_to_float32_odd(double x) {
    constexpr std::uint64_t kCut = (std::uint64_t{1} << 29) - 1;  // the 52 - 23 fraction bits float32 lacks
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t sticky = (bits & kCut) != 0 ? kCut + 1 : 0;
    return static_cast<float>(std::bit_cast<double>((bits & ~kCut) | sticky));
}

}  // namespace quellon
