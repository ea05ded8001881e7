/*
 * Turns the fuzzer's byte stream into element values of each integer and float type. Reader hands
 * out bytes in order, and zeros once the input runs out, so a short input still yields whole
 * values. read_value takes one selector byte from it and picks raw bit patterns, small or half-way
 * numbers, nudged edges from kEdges, or specials built from the format's bit fields. Values move
 * between a type and its bit pattern through bits_of and from_bits, which copy bytes and so never
 * round.
 */
#pragma once

// Reading element values from the fuzzer's bytes: raw bits, small numbers,
// nudged edges of every range and specials.

#include "fuzz_base.h"

namespace quellon_fuzz {

// Each element size maps to the unsigned type of the same width; a size with no specialization
// fails to compile.
template <std::size_t N>
struct UintOf;
template <>
struct UintOf<1> { using type = std::uint8_t; };
template <>
struct UintOf<2> { using type = std::uint16_t; };
template <>
struct UintOf<4> { using type = std::uint32_t; };
template <>
struct UintOf<8> { using type = std::uint64_t; };

template <class X>
using BitsOf = typename UintOf<sizeof(X)>::type;

template <class X>
BitsOf<X> bits_of(X x) {
    BitsOf<X> b;
    std::memcpy(&b, &x, sizeof x);
    return b;
}

template <class X>
X from_bits(BitsOf<X> b) {
    X x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// Widens the bit pattern so every element type prints through one %llx format.
template <class X>
unsigned long long show(X x) {
    return static_cast<unsigned long long>(bits_of(x));
}

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    // Past the end it returns 0 without advancing, so reads never fail and empty() reports the
    // input used up.
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    template <class U>
    U raw() {
        U u = 0;
        // Little-endian: the first byte read lands in the lowest bits, so bytes 0x34 then 0x12
        // give 0x1234 for a 16-bit type.
        for (std::size_t k = 0; k < sizeof(U); ++k) u = static_cast<U>(u | static_cast<U>(static_cast<U>(byte()) << (8 * k)));
        return u;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Edges of the eleven ranges, of the kernels' bounds and of the float
// formats; the reader nudges them by a few units of the last place.
const double kEdges[] = {
    0.0,          0.5,           1.0,           1.5,          2.5,           127.0,
    127.5,        128.0,         128.5,         254.5,        255.0,         255.5,
    256.0,        32767.0,       32767.5,       32768.0,      65504.0,       65519.0,
    65520.0,      65535.0,       65535.5,       65536.0,      2147483647.0,  2147483647.5,
    2147483648.0, 2147483648.5,  4294967295.0,  4294967296.0, 0x1p53,        0x1p63,
    0x1p64,       0x1p24,        0x1.fffffep127, 0x1.ffffffp127, 0x1p128,    1e300,
    0x1p-14,      0x1p-24,       0x1p-25,       0x1p-126,     0x1p-149,      0x1p-150,
    0x1p-1074,    0x1.fffffffffffffp1023, 1e39, 1e-40,        1e-46,         0x1p31,
    0x1p15,       0x1p7,         0x1p32,        0x1p16,       0x1p8,         9007199254740993.0,
    0.25,         0.75,          2047.0,        2048.0,       2049.0,        4097.0,
    16777217.0,   1e10,          1e19,          1.8446744073709552e19,
};
// With 64 entries, selector case 4 reaches the first 32 and case 5 the last 32.
constexpr std::size_t kEdgeCount = sizeof(kEdges) / sizeof(kEdges[0]);

template <class X>
X value_from_double(double d) {
    if constexpr (IntegerElement<X>) {
        constexpr double lo = static_cast<double>(std::numeric_limits<X>::min());
        // Twice (max/2+1) is 2^bits for unsigned and 2^(bits-1) for signed types, a power of two
        // exact in a double, while max itself may not be; for int32 it is 2147483648, so
        // 2147483647.5 still truncates to max and anything at or above the bound saturates.
        constexpr double end = static_cast<double>(std::numeric_limits<X>::max() / 2 + 1) * 2.0;
        // NaN gives zero.
        if (d != d) return 0;
        if (d <= lo) return std::numeric_limits<X>::min();
        if (d >= end) return std::numeric_limits<X>::max();
        return static_cast<X>(d);
    } else {
        const float max = std::numeric_limits<float>::max();
        // Values beyond float's finite range become infinities before the cast to float.
        const float f = d > max ? std::numeric_limits<float>::infinity()
                        : d < -max ? -std::numeric_limits<float>::infinity()
                                   : static_cast<float>(d);
        if constexpr (std::is_same_v<X, Float16>) {
            // Float16 is reached through float; double below takes d as given.
            return float32_to_float16(f);
        } else if constexpr (std::is_same_v<X, float>) {
            return f;
        } else {
            return d;
        }
    }
}

template <class X>
X special_value(std::uint8_t b) {
    if constexpr (IntegerElement<X>) {
        constexpr X lo = std::numeric_limits<X>::min();
        constexpr X hi = std::numeric_limits<X>::max();
        // Indexed by b % 7: both limits, their inner neighbours, zero, -1 and one.
        const X table[] = {lo, hi, static_cast<X>(lo + 1), static_cast<X>(hi - 1), 0, static_cast<X>(-1), 1};
        return table[b % 7];
    } else {
        using B = BitsOf<X>;
        constexpr int width = 8 * sizeof(X);
        constexpr int mant = std::is_same_v<X, Float16> ? 10 : std::is_same_v<X, float> ? 23 : 52;
        constexpr B sign = static_cast<B>(B(1) << (width - 1));
        // All exponent bits set, sign and mantissa clear: for float, 0x7FFFFFFF & ~0x7FFFFF gives
        // 0x7F800000.
        constexpr B exp_all = static_cast<B>(static_cast<B>(static_cast<B>(~B(0)) >> 1) & ~((B(1) << mant) - 1));
        constexpr B quiet = static_cast<B>(B(1) << (mant - 1));
        // Bit 7 of b chooses the sign; the low seven bits modulo 9 choose the kind.
        const B s = (b & 0x80) ? sign : B(0);
        switch ((b & 0x7F) % 9) {
            case 0: return from_bits<X>(static_cast<B>(s | exp_all));                    // infinity
            case 1: return from_bits<X>(static_cast<B>(s | exp_all | quiet));            // quiet NaN
            case 2: return from_bits<X>(static_cast<B>(s | exp_all | 1));                // signalling NaN
            // b >> 3 puts 0 to 31 into the low mantissa bits beside the quiet bit.
            case 3: return from_bits<X>(static_cast<B>(s | exp_all | quiet | (b >> 3)));  // NaN with payload
            case 4: return from_bits<X>(s);                                              // signed zero
            case 5: return from_bits<X>(static_cast<B>(s | 1));                          // smallest subnormal
            // One below exp_all is the highest finite exponent with a full mantissa, 0x7F7FFFFF
            // for float.
            case 6: return from_bits<X>(static_cast<B>(s | (exp_all - 1)));              // largest finite
            case 7: return from_bits<X>(static_cast<B>(s | (B(1) << mant)));             // smallest normal
            default: return from_bits<X>(static_cast<B>(s | ((B(1) << mant) - 1)));      // largest subnormal
        }
    }
}

// One value per call: a selector byte, then its payload.
template <class X>
X read_value(Reader& r) {
    const std::uint8_t sel = r.byte();
    // Low three bits choose the kind; 0, 1 and 2 fall to raw bits, so raw patterns take three of
    // eight selectors.
    switch (sel & 7) {
        case 3: {
            const auto k = static_cast<std::int8_t>(r.byte());
            if constexpr (IntegerElement<X>) {
                return static_cast<X>(k);
            } else {
                // Quarter steps from -32 to 31.75.
                return value_from_double<X>(k * 0.25);
            }
        }
        case 4:
        case 5: {
            const std::uint8_t b = r.byte();
            // sel >> 3 gives 0 to 31; bit 0 of b negates, and (b >> 1) % 7 - 3 gives a nudge from
            // -3 to 3.
            const double edge = kEdges[((sel >> 3) + ((sel & 7) == 5 ? 32 : 0)) % kEdgeCount];
            const X v = value_from_double<X>((b & 1) ? -edge : edge);
            // With the sign bit set, a positive nudge on a float's bits grows its magnitude.
            const int nudge = static_cast<int>((b >> 1) % 7) - 3;
            // On the bit pattern: a step of one unit for floats, of one for integers.
            return from_bits<X>(static_cast<BitsOf<X>>(bits_of(v) + static_cast<BitsOf<X>>(nudge)));
        }
        case 6: return special_value<X>(r.byte());
        case 7: {
            const auto k = r.raw<std::int16_t>();
            if constexpr (IntegerElement<X>) {
                return static_cast<X>(k);
            } else {
                // k + 0.5 lies halfway between integers, exact in float and double for every int16
                // k, so it exercises ties.
                return value_from_double<X>(k + 0.5);
            }
        }
        // Raw bits fill the whole width from the next bytes.
        default: return from_bits<X>(r.raw<BitsOf<X>>());
    }
}

}  // namespace quellon_fuzz
