#pragma once

// The "exact" path, above the four families like the map path and below it
// (a mapped element reaches the run as its zero stand-in, so it is never
// tested). Each block of the source is first tested as a whole for an
// element the target does not hold; a block without one converts through
// the pair's plain run under nearest-even, which converts every held
// element as every mode does. Otherwise the first refused element ends the
// block: the elements before it convert and it fails as Inexact. A value
// that nearest-even would put beyond the target's range is not refused
// here: it is the range rule's (an error, or clamped or wrapped when asked),
// which so comes first.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "float16/float16_impls.h"
#include "loops/vector_loops.h"
#include "quellon/convert.h"
#include "target_namespace.h"

namespace quellon {
inline namespace QUELLON_TARGET {

namespace exact_tests {

// Whether binary16 holds the float32 f exactly: within its range, and
// without the low significand bits it lacks at f's exponent (13 for its
// normal numbers, one more per binade below 2^-14, none below 2^-24).
// Infinities and NaNs are held.
inline bool float16_holds(float f) {
    const std::uint32_t a = std::bit_cast<std::uint32_t>(f) & 0x7FFFFFFFu;
    const std::int32_t e = static_cast<std::int32_t>(a >> 23) - 127;
    const std::int32_t lacking = std::clamp<std::int32_t>(-1 - e, 13, 23);
    const std::uint32_t mask = (std::uint32_t{1} << lacking) - 1;
    constexpr std::uint32_t kMax = 0x477FE000u;  // 65504
    return a >= 0x7F800000u || a == 0 || (a <= kMax && e >= -24 && (a & mask) == 0);
}

// Each test is one struct: `holds(x)` for one element, branch-free so that a
// block's reduction vectorises, and the error of an element it refuses.

// Float to integer: the value is integral. NaN and infinities pass: they
// are the range rule's.
template <class S>
struct Integral {
    using Source = S;
    static bool holds(S x) {
        if constexpr (std::is_same_v<S, Float16>) {
            const std::uint32_t b = x.bits;
            const std::uint32_t e = (b >> 10) & 0x1Fu;
            const std::uint32_t shift = std::min<std::uint32_t>(e, 25) - std::min<std::uint32_t>(e, 15);
            return (b & 0x7FFFu) == 0 || (e >= 15 && ((b << shift) & 0x3FFu) == 0);
        } else {
            // Adding and taking away 2^(digits - 1) rounds a smaller magnitude
            // to an integer; every larger one is an integer.
            constexpr S big = static_cast<S>(std::uint64_t{1} << (std::numeric_limits<S>::digits - 1));
            const S a = std::fabs(x);
            return !(a < big) || (a + big) - big == a;
        }
    }
    static CastError error(S x, std::size_t target) {
        if constexpr (std::is_same_v<S, Float16>) {
            return CastError::inexact(float16_to_float64(x), target);
        } else {
            return CastError::inexact(static_cast<double>(x), target);
        }
    }
};

// Integer to float32 or float64: converting back gives the integer. The
// largest integers round up to 2^digits, which is past S.
template <class S, class T>
struct IntegerHeld {
    using Source = S;
    static bool holds(S x) {
        constexpr T end = static_cast<T>(std::numeric_limits<S>::max() / 2 + 1) * T(2);
        const T f = static_cast<T>(x);
        const bool inside = f < end;
        return inside && static_cast<S>(inside ? f : T(0)) == x;
    }
    static CastError error(S x, std::size_t target) { return CastError::inexact_integer(x, target); }
};

// Integer to binary16: within +-65504, where float32 holds it exactly.
template <class S>
struct IntegerHeldFloat16 {
    using Source = S;
    static bool holds(S x) {
        using Wide = std::conditional_t<std::is_signed_v<S>, std::int64_t, std::uint64_t>;
        constexpr Wide kMax = 65504;
        bool inside = static_cast<Wide>(x) <= kMax;
        if constexpr (std::is_signed_v<S>) inside = inside && static_cast<Wide>(x) >= -kMax;
        return float16_holds(static_cast<float>(static_cast<std::int32_t>(inside ? x : S{0}))) && inside;
    }
    static CastError error(S x, std::size_t target) { return CastError::inexact_integer(x, target); }
};

// Float to a narrower float: the value survives the way there and back
// (float64 to binary16 by way of float32, which must hold it first).
template <class S, class T>
struct FloatHeld {
    using Source = S;
    static bool holds(S x) {
        if constexpr (std::is_same_v<T, Float16>) {
            const float f = static_cast<float>(x);
            if constexpr (std::is_same_v<S, float>) {
                return float16_holds(f);
            } else {
                return x != x || (static_cast<double>(f) == x && float16_holds(f));
            }
        } else {
            return x != x || static_cast<S>(static_cast<T>(x)) == x;
        }
    }
    static CastError error(S x, std::size_t target) { return CastError::inexact(static_cast<double>(x), target); }
};

}  // namespace exact_tests

// The test of the pair (S, T), for the pairs where T lacks a value of S;
// float to integer tests depend on the source alone and are shared by
// every integer target.
template <class S, class T>
using ExactTest = std::conditional_t<
    FloatElement<S> && IntegerElement<T>, exact_tests::Integral<S>,
    std::conditional_t<FloatElement<S>, exact_tests::FloatHeld<S, T>,
                       std::conditional_t<std::is_same_v<T, Float16>, exact_tests::IntegerHeldFloat16<S>,
                                          exact_tests::IntegerHeld<S, T>>>>;

// Source bytes per block: the test reads the block into the first-level
// cache right before the run converts it.
inline constexpr std::size_t kExactBlockBytes = 4096;

// Converts n elements of src into dst under settings.exact. `run` is the
// pair's conversion without a map; `target` its place in the type list.
template <class Test>
CastResult convert_exact(const typename Test::Source* src, void* dst, std::size_t n, const CastSettings& settings,
                         ErasedConvert run, std::size_t target, std::size_t target_size) {
    using S = typename Test::Source;
    constexpr std::size_t block = kExactBlockBytes / sizeof(S);
    CastSettings plain = settings;
    plain.exact = false;
    plain.rounding_mode = RoundingMode::NearestEven;
    // An element the test refuses fails as Inexact only when nearest-even
    // converts it without a range error; otherwise it is the range rule's,
    // and the plain run settles it as the caller asked.
    CastSettings range_rule = plain;
    range_rule.out_of_range_mode.reset();
    range_rule.map = nullptr;
    range_rule.kernels = false;
    range_rule.keep_after_failure = true;
    const auto refused = [&](const S* at) {
        alignas(8) unsigned char scratch[8];
        return static_cast<bool>(run(at, scratch, 1, range_rule));
    };

    auto* out = static_cast<unsigned char*>(dst);
    for (std::size_t start = 0; start < n; start += block) {
        const std::size_t m = std::min(block, n - start);
        const S* in = src + start;
        std::size_t limit = m;
        if (any_in_run(in, m, [](S x) { return !Test::holds(x); })) {
            for (std::size_t i = 0; i < m; ++i) {
                if (!Test::holds(in[i]) && refused(in + i)) {
                    limit = i;
                    break;
                }
            }
        }
        if (limit > 0) {
            if (CastResult done = run(in, out + start * target_size, limit, plain); !done) return shifted(done, start);
        }
        if (limit < m) return Test::error(in[limit], target).at(start + limit);
    }
    return Ok{};
}

}  // namespace QUELLON_TARGET
}  // namespace quellon
