#pragma once

// Per-element references, single-element runs through a family's element
// loop, checked against arithmetic of their own where it is simple to state.

#include "fuzz_observe.h"

namespace quellon_fuzz {

template <class T>
struct ElementRef {
    bool ok = true;
    T value{};
    CastError error{};
};

// Each element goes through the family alone, with a one-entry map that
// does not cover it, so that the family converts it in its element loop.
// Of two distinct non-NaN entries at least one misses any element.
template <class S, class T>
std::vector<ElementRef<T>> element_refs(std::span<const S> src, RoundingMode rounding, OptionalOutOfRange range) {
    CastConfig<S, T> configs[2] = {{rounding, range, {}}, {rounding, range, {}}};
    configs[0].scalar_map.add(value_from_double<S>(1.0), T{});
    configs[1].scalar_map.add(value_from_double<S>(2.0), T{});
    constexpr unsigned char kPattern = 0xA5;
    std::vector<ElementRef<T>> refs(src.size());
    for (std::size_t j = 0; j < src.size(); ++j) {
        const S x = src[j];
        const CastConfig<S, T>& config = covers(configs[0].scalar_map.entries()[0].first, x) ? configs[1] : configs[0];
        T out[1];
        std::memset(static_cast<void*>(out), kPattern, sizeof out);
        const CastResult result = convert_slice<S, T>(src.subspan(j, 1), std::span<T>(out, 1), config);
        ElementRef<T>& ref = refs[j];
        ref.ok = result.ok();
        if (ref.ok) {
            ref.value = out[0];
        } else {
            ref.error = result.error();
            T pattern;
            std::memset(static_cast<void*>(&pattern), kPattern, sizeof pattern);
            if (std::memcmp(&out[0], &pattern, sizeof(T)) != 0) fail("single element %llx: stored and failed", show(x));
        }
    }
    return refs;
}

// The element loop's run: the map first, then the per-element rule, up to
// the first failure.
template <class S, class T>
Expected<T> expect_elementwise(std::span<const S> src, const std::vector<ElementRef<T>>& refs,
                               const ScalarMap<S, T>& map) {
    Expected<T> exp;
    exp.values.resize(src.size());
    for (std::size_t j = 0; j < src.size(); ++j) {
        if (const T* m = mapped_value(map, src[j])) {
            exp.values[j] = *m;
        } else if (refs[j].ok) {
            exp.values[j] = refs[j].value;
        } else {
            exp.result = refs[j].error.at(j);
            exp.stored = j;
            return exp;
        }
    }
    exp.stored = src.size();
    return exp;
}

inline double f16_value(std::uint16_t b) {
    const int e = (b >> 10) & 0x1F;
    const int m = b & 0x3FF;
    if (e == 0x1F) return m != 0 ? std::nan("") : ((b & 0x8000) ? -INFINITY : INFINITY);
    const double mag = e == 0 ? std::ldexp(m, -24) : std::ldexp(m + 1024, e - 25);
    return (b & 0x8000) ? -mag : mag;
}

template <class X>
long double exact_value(X x) {
    if constexpr (std::is_same_v<X, Float16>) {
        return f16_value(x.bits);
    } else {
        return static_cast<long double>(x);
    }
}

// Checks one element's reference against rules simple enough to state
// without the core: integer pairs entirely, identical pairs bit for bit,
// integers to floats and narrowing between floats against one rounding in
// integer arithmetic, and conversions that cannot round.
template <class S, class T>
void check_ref(S x, const ElementRef<T>& ref, RoundingMode rounding, OptionalOutOfRange range) {
    if constexpr (std::is_same_v<S, T>) {
        if (!ref.ok || bits_of(ref.value) != bits_of(x)) fail("identical pair changed %llx", show(x));
    } else if constexpr (IntegerElement<S> && IntegerElement<T>) {
        const __int128 v = x;
        const __int128 tlo = std::numeric_limits<T>::min();
        const __int128 thi = std::numeric_limits<T>::max();
        const __int128 slo = std::numeric_limits<S>::min();
        const __int128 shi = std::numeric_limits<S>::max();
        if (v >= tlo && v <= thi) {
            if (!ref.ok || static_cast<__int128>(ref.value) != v) fail("in-range %lld not kept", static_cast<long long>(x));
        } else if (!range) {
            const CastError want = CastError::out_of_range(static_cast<double>(x), static_cast<double>(tlo > slo ? tlo : slo),
                                                           static_cast<double>(thi < shi ? thi : shi));
            if (ref.ok || !quellon::same_error(ref.error, want)) fail("out-of-range %llx: wrong outcome", show(x));
        } else if (*range == OutOfRangeMode::Clamp) {
            if (!ref.ok || static_cast<__int128>(ref.value) != (v < tlo ? tlo : thi)) fail("clamp of %llx", show(x));
        } else {
            if (!ref.ok || ref.value != static_cast<T>(x)) fail("wrap of %llx", show(x));
        }
    } else if constexpr (IntegerElement<S> && FloatElement<T>) {
        if (!ref.ok) fail("integer-to-float %llx failed", show(x));
        if constexpr (std::numeric_limits<S>::digits <= (std::is_same_v<T, Float16> ? 11 : std::numeric_limits<T>::digits)) {
            if (exact_value(ref.value) != static_cast<long double>(x)) fail("exact %llx not kept", show(x));
        }
        const double want = testing::round_exact_integer<T>(x, rounding);
        if (static_cast<double>(exact_value(ref.value)) != want) {
            fail("integer %llx rounds to %a, not %a", show(x), static_cast<double>(exact_value(ref.value)), want);
        }
    } else if constexpr (FloatElement<S> && FloatElement<T> && sizeof(S) < sizeof(T)) {
        if (!ref.ok) fail("widening %llx failed", show(x));
        if (is_nan_of(x)) {
            const bool sx = std::is_same_v<S, Float16> ? (bits_of(x) >> 15) != 0 : std::signbit(exact_value(x));
            if (!is_nan_of(ref.value) || std::signbit(exact_value(ref.value)) != sx) fail("NaN %llx not kept", show(x));
        } else if (exact_value(ref.value) != exact_value(x) || std::signbit(exact_value(ref.value)) != std::signbit(exact_value(x))) {
            fail("widening %llx not exact", show(x));
        }
    } else if constexpr (FloatElement<S> && FloatElement<T>) {
        // Narrowing: one rounding of the exact value; a finite value that
        // becomes an infinity fails unless clamped.
        const auto got = static_cast<double>(exact_value(ref.value));
        if (is_nan_of(x)) {
            if (!ref.ok || !is_nan_of(ref.value)) fail("NaN %llx not kept", show(x));
            return;
        }
        const auto value = static_cast<double>(exact_value(x));
        const double want = std::isinf(value) ? value : testing::round_exact<T>(value, rounding);
        const bool fails = std::isinf(want) && !std::isinf(value) && !(range && *range == OutOfRangeMode::Clamp);
        if (fails) {
            const double max = static_cast<double>(exact_value(max_finite<T>()));
            if (ref.ok || !quellon::same_error(ref.error, CastError::out_of_range(value, -max, max))) {
                fail("narrowing %llx: overflow not reported", show(x));
            }
        } else if (!ref.ok || bits_of(got) != bits_of(want)) {
            fail("narrowing %llx gives %a, not %a", show(x), got, want);
        }
    } else if constexpr (FloatElement<S> && IntegerElement<T>) {
        // A NaN can only be mapped, never converted; a strict cast stores
        // only a rounding of the value itself, never a stand-in bound.
        if (is_nan_of(x) && (ref.ok || ref.error.kind != CastError::Kind::NotCastable)) fail("NaN %llx converted", show(x));
        if (!range && ref.ok) {
            // Both neighbours are exact in long double, as is every source value.
            const long double v = exact_value(x);
            const long double stored = static_cast<long double>(ref.value);
            if (stored != std::floor(v) && stored != std::ceil(v)) {
                fail("strict cast of %llx stored a value that is not a neighbour", show(x));
            }
        }
    }
}

}  // namespace quellon_fuzz
