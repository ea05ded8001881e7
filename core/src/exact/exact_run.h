#pragma once

// The "exact" path, above the four families like the map path and below it
// (a mapped element reaches the run as its zero stand-in, so it is never
// tested). The source converts a stretch at a time through the pair's plain
// run under nearest-even, which converts every element the target holds as
// every mode does; the stretch is then tested as a whole, from the
// first-level cache, for an element the target does not hold. The first
// refused element ends the run: the elements before it are written and it
// fails as Inexact. A value that nearest-even would put beyond the target's
// range is not refused here: it is the range rule's (an error, or clamped or
// wrapped when asked), which so comes first.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "float16/float16_impls.h"
#include "loops/vector_loops.h"
#include "quellon/convert.h"
#include "steps/element_steps.h"
#include "target_namespace.h"

namespace quellon {
inline namespace QUELLON_TARGET {

namespace exact_tests {

// Whether binary16 holds the float32 f exactly: within its range, and
// without the low significand bits it lacks at f's exponent (13 for its
// normal numbers, one more per binade below 2^-14, none below 2^-24).
// Infinities and NaNs are held.
//
// The tests below are written without branches or short-circuits (`&` and
// `|` on bools, selects) so that a block's reduction vectorises.
inline bool float16_holds(float f) {
    const std::uint32_t a = std::bit_cast<std::uint32_t>(f) & 0x7FFFFFFFu;
    const std::int32_t e = static_cast<std::int32_t>(a >> 23) - 127;
    std::int32_t lacking = -1 - e;
    lacking = lacking < 13 ? 13 : lacking;
    lacking = lacking > 23 ? 23 : lacking;
    const std::uint32_t mask = (std::uint32_t{1} << lacking) - 1;
    constexpr std::uint32_t kMax = 0x477FE000u;  // 65504
    return (a >= 0x7F800000u) | (a == 0) | ((a <= kMax) & (e >= -24) & ((a & mask) == 0));
}

// Each test is one struct: `holds(x)` for one element and the error of an
// element it refuses.

// Float to integer: the value is integral. NaN and infinities pass: they
// are the range rule's.
template <class S>
struct Integral {
    using Source = S;
    static bool holds(S x) {
        if constexpr (std::is_same_v<S, Float16>) {
            // Below 2^0 only zero; from 2^10 on every value; between, the
            // fraction bits below the exponent's must be clear.
            const std::uint32_t b = x.bits;
            const std::uint32_t e = (b >> 10) & 0x1Fu;
            std::uint32_t shift = e - 15;
            shift = e < 15 ? 0 : shift;
            shift = e > 25 ? 10 : shift;
            return ((b & 0x7FFFu) == 0) | ((e >= 15) & (((b << shift) & 0x3FFu) == 0));
        } else {
            const S a = std::fabs(x);
#if defined(__SSE4_1__) || defined(__aarch64__)
            // One rounding instruction; NaN and the infinities compare false.
            return !(a - std::trunc(a) > 0);
#else
            // Without one, trunc is a call: adding and taking away
            // 2^(digits - 1) rounds a smaller magnitude to an integer, and
            // every larger one is an integer.
            constexpr S big = static_cast<S>(std::uint64_t{1} << (std::numeric_limits<S>::digits - 1));
            return !(a < big) | ((a + big) - big == a);
#endif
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
        return inside & (static_cast<S>(inside ? f : T(0)) == x);
    }
    static CastError error(S x, std::size_t target) { return CastError::inexact_integer(x, target); }
};

// Integer to binary16: a magnitude u up to 65504 whose bits below binary16's
// 11 significant ones are clear. Integer lanes of the source's width, and
// shifts rather than selects (which the compiler turns back into branches);
// AVX2 has no conversion of 64-bit lanes to float.
template <class S>
struct IntegerHeldFloat16 {
    using Source = S;
    static bool holds(S x) {
        using U = std::make_unsigned_t<std::conditional_t<(sizeof(S) < 4), std::int32_t, S>>;
        U u = static_cast<U>(x);
        if constexpr (std::is_signed_v<S>) {
            const U sign = static_cast<U>(static_cast<std::make_signed_t<U>>(x) >> (8 * sizeof(U) - 1));
            u = (u ^ sign) - sign;
        }
        // Up to 65535, u >> 11 has at most five bits; smeared right, it
        // covers the bits binary16 lacks at u's binade.
        U lacking = u >> 11;
        lacking |= lacking >> 1;
        lacking |= lacking >> 2;
        lacking |= lacking >> 4;
        return (u <= 65504) & ((u & lacking) == 0);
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
                return (x != x) | ((static_cast<double>(f) == x) & float16_holds(f));
            }
        } else {
            return (x != x) | (static_cast<S>(static_cast<T>(x)) == x);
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

// Whether nearest-even converts x without a range error: an element the
// test refuses fails as Inexact only then; otherwise it is the range rule's,
// which comes first, and the plain run settles it as the caller asked.
template <class S, class T>
bool in_range(S x) {
    if constexpr (IntegerElement<S>) {
        // Integers reach every float type, an infinity at worst.
        return true;
    } else if constexpr (IntegerElement<T>) {
        // The float-to-integer step's own test, in its working precision.
        using W = std::conditional_t<std::is_same_v<S, double>, double, float>;
        W v;
        if constexpr (std::is_same_v<S, Float16>) {
            v = float16_to_float32(x);
        } else {
            v = x;
        }
        return v == v && steps::TargetRange<W, T>::contains(steps::round_with_mode(v, RoundingMode::NearestEven));
    } else {
        // A finite value from half a unit past the largest one rounds to an
        // infinity (ties to even go up there). Only float32 and float64
        // narrow.
        constexpr double edge = std::is_same_v<T, Float16> ? 65520.0 : 0x1.ffffffp127;
        return !(std::fabs(static_cast<double>(x)) >= edge);
    }
}

// Bytes per stretch, of the source and of its converted elements alike: a
// stretch converts first, streaming its source into the first-level cache,
// and is then tested there. Tested first, the source would be streamed in
// by the test, in series with the run's arithmetic instead of under it.
inline constexpr std::size_t kExactStretchBytes = 16384;

// Whether the test refuses any of the m elements: one vectorised reduction,
// bound by its arithmetic (the widest vectors halve it on AVX-512).
template <class Test, class S>
QUELLON_WIDEST_VECTORS bool refuses_any(const S* in, std::size_t m) {
    LaneWord<S> any = 0;
    for (std::size_t i = 0; i < m; ++i) any |= static_cast<LaneWord<S>>(!Test::holds(in[i]));
    return any != 0;
}

// Whether some converted element, widened back to float32, differs from its
// source element (NaN stays NaN; a binary16 value is an integer within
// +-65504 or an infinity).
template <class S>
QUELLON_WIDEST_VECTORS bool widened_differs(const S* in, const float* wide, std::size_t m) {
    std::uint32_t any = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const float w = wide[i];
        bool same;
        if constexpr (std::is_floating_point_v<S>) {
            same = (in[i] != in[i]) | (static_cast<S>(w) == in[i]);
        } else {
            const bool finite = (w <= 65504.0f) & (w >= -65504.0f);
            same = finite & (static_cast<S>(static_cast<std::int32_t>(finite ? w : 0.0f)) == in[i]);
        }
        any |= static_cast<std::uint32_t>(!same);
    }
    return any != 0;
}

// Whether any element of a stretch is refused. For binary16 targets the
// converted stretch is widened back (one F16C instruction per eight elements
// on the AVX tiers) and compared with the source, which costs less than the
// element test; that test still finds which element it is.
template <class Test>
bool stretch_refuses(const typename Test::Source* in, const unsigned char* converted, std::size_t m,
                     std::size_t target) {
    using S = typename Test::Source;
    if constexpr (!std::is_same_v<S, Float16>) {
        if (target == element_index<Float16>) {
            constexpr std::size_t piece = 1024;
            alignas(64) float wide[piece];
            const auto* halves = reinterpret_cast<const Float16*>(converted);
            for (std::size_t b = 0; b < m; b += piece) {
                const std::size_t k = std::min(piece, m - b);
                float16_to_float32_run(halves + b, wide, k);
                if (widened_differs(in + b, wide, k)) return true;
            }
            return false;
        }
    }
    return refuses_any<Test>(in, m);
}

// Converts n elements of src into dst (elements of T) under
// settings.exact. `run` is the pair's conversion without a map.
template <class Test, class T>
CastResult convert_exact(const typename Test::Source* src, void* dst, std::size_t n, const CastSettings& settings,
                         ErasedConvert run) {
    using S = typename Test::Source;
    constexpr std::size_t target = element_index<T>;
    constexpr std::size_t target_size = sizeof(T);
    // The run stops at its first failing element with everything before it
    // written, so that a refused element before it is found.
    CastSettings plain = settings;
    plain.exact = false;
    plain.rounding_mode = RoundingMode::NearestEven;
    plain.keep_after_failure = true;

    auto* out = static_cast<unsigned char*>(dst);
    const auto* bytes_in = reinterpret_cast<const unsigned char*>(src);
    // A stretch converts into `scratch` and is copied out once tested where
    // the caller wants nothing after a failure written, or where the output
    // is the source itself.
    const bool overlap = bytes_in < out + n * target_size && out < bytes_in + n * sizeof(S);
    const bool direct = !settings.keep_after_failure && !overlap;
    alignas(64) unsigned char scratch[kExactStretchBytes];
    constexpr std::size_t stretch = kExactStretchBytes / std::max(sizeof(S), target_size);
    for (std::size_t start = 0; start < n; start += stretch) {
        const std::size_t len = std::min(stretch, n - start);
        const S* in = src + start;
        unsigned char* to = direct ? out + start * target_size : scratch;
        const CastResult done = run(in, to, len, plain);
        // The elements the run converted, where a refused one comes first.
        const std::size_t converted = done ? len : done.error().written;
        std::size_t limit = converted;
        if (stretch_refuses<Test>(in, to, converted, target)) {
            for (std::size_t i = 0; i < converted; ++i) {
                if (!Test::holds(in[i]) && in_range<S, T>(in[i])) {
                    limit = i;
                    break;
                }
            }
        }
        // Read before the copy, which may overwrite the source before it.
        const std::optional<CastError> inexact =
            limit < converted ? std::optional(Test::error(in[limit], target).at(start + limit)) : std::nullopt;
        if (!direct) std::memcpy(out + start * target_size, scratch, limit * target_size);
        if (inexact) return *inexact;
        if (!done) return shifted(done, start);
    }
    return Ok{};
}

}  // namespace QUELLON_TARGET
}  // namespace quellon
