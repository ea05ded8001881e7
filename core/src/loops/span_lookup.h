#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "loops/float_span_lookup.h"
#include "loops/vector_loops.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quellon {

// Integer keys within a short span are looked up rather than compared one
// by one: an element whose offset from the lowest key lies in the span takes
// the table's entry at that offset (its own value where no key sits). Four
// instructions per vector whatever the number of keys, where the compares
// took two per key: small integer maps onto 8-bit targets hold covered
// elements in nearly every vector, and were bound by those compares.
template <class S>
inline constexpr std::size_t kSpanTableEntries = sizeof(S) == 1 ? 16 : 64 / sizeof(S);

template <class S>
struct SpanTable {
    using Word = std::make_unsigned_t<S>;
    static constexpr std::size_t kStored = 64 / sizeof(S);

    S lo;
    Word span;  // the offsets looked up are 0..span, span < kSpanTableEntries<S>
    alignas(64) S entries[kStored];  // 8-bit: the 16 entries four times, one per 128-bit lane

    // The table for keys[k] -> values[k], all within lo + kSpanTableEntries<S>.
    template <class Keys, class Values>
    static SpanTable make(S lo, Word span, const Keys& keys, const Values& values) {
        SpanTable table{lo, span, {}};
        for (std::size_t j = 0; j < kStored; ++j) {
            const Word offset = static_cast<Word>(j % kSpanTableEntries<S>);
            table.entries[j] = static_cast<S>(static_cast<Word>(static_cast<Word>(lo) + offset));
        }
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const Word offset = static_cast<Word>(static_cast<Word>(keys[k]) - static_cast<Word>(lo));
            for (std::size_t j = offset; j < kStored; j += kSpanTableEntries<S>) table.entries[j] = values[k];
        }
        return table;
    }

    Word offset(S x) const { return static_cast<Word>(static_cast<Word>(x) - static_cast<Word>(lo)); }
    // Whether x lies in the span (what a block's lookup reports).
    bool near(S x) const { return offset(x) <= span; }
    S apply(S x) const { return near(x) ? entries[offset(x)] : x; }
};

// How the fused lookup turns a looked-up integer into a target integer of
// the same or a narrower width: values outside [lo, hi] (the source values
// the target holds) stop the run, saturate, or keep their low bits.
template <class S>
struct IntNarrowing {
    enum class Rule { Stop, Clamp, Wrap };
    Rule rule;
    S lo, hi;
};

namespace span_lookup_detail {

#if defined(__x86_64__)
// One vector's lookup: x, or the table's entry where x lies in the span.
template <class S>
struct VectorLookup {
    __m512i lo, span, entries;

    QUELLON_COPY_AVX512_WIDE explicit VectorLookup(const SpanTable<S>& table)
        : lo(broadcast(table.lo)), span(broadcast(static_cast<S>(table.span))),
          entries(_mm512_load_si512(table.entries)) {}

    QUELLON_COPY_AVX512_WIDE static __m512i broadcast(S v) {
        if constexpr (sizeof(S) == 1) return _mm512_set1_epi8(static_cast<char>(v));
        if constexpr (sizeof(S) == 2) return _mm512_set1_epi16(static_cast<short>(v));
        if constexpr (sizeof(S) == 4) return _mm512_set1_epi32(static_cast<int>(v));
        if constexpr (sizeof(S) == 8) return _mm512_set1_epi64(static_cast<long long>(v));
    }

    // Sets the lanes that lay in the span in `hits`.
    QUELLON_COPY_AVX512_WIDE __m512i operator()(__m512i x, std::uint64_t& hits) const {
        if constexpr (sizeof(S) == 1) {
            const __m512i offset = _mm512_sub_epi8(x, lo);
            const __mmask64 in_span = _mm512_cmple_epu8_mask(offset, span);
            hits |= in_span;
            return _mm512_mask_shuffle_epi8(x, in_span, entries, offset);
        } else if constexpr (sizeof(S) == 2) {
            const __m512i offset = _mm512_sub_epi16(x, lo);
            const __mmask32 in_span = _mm512_cmple_epu16_mask(offset, span);
            hits |= in_span;
            return _mm512_mask_permutexvar_epi16(x, in_span, offset, entries);
        } else if constexpr (sizeof(S) == 4) {
            const __m512i offset = _mm512_sub_epi32(x, lo);
            const __mmask16 in_span = _mm512_cmple_epu32_mask(offset, span);
            hits |= in_span;
            return _mm512_mask_permutexvar_epi32(x, in_span, offset, entries);
        } else {
            const __m512i offset = _mm512_sub_epi64(x, lo);
            const __mmask8 in_span = _mm512_cmple_epu64_mask(offset, span);
            hits |= in_span;
            return _mm512_mask_permutexvar_epi64(x, in_span, offset, entries);
        }
    }
};

// Lanes of S, compared and saturated by S's signedness.
template <class S>
QUELLON_COPY_AVX512_WIDE inline std::uint64_t outside(__m512i y, __m512i lo, __m512i hi) {
    constexpr bool s = std::is_signed_v<S>;
    if constexpr (sizeof(S) == 1) {
        return s ? _mm512_cmplt_epi8_mask(y, lo) | _mm512_cmpgt_epi8_mask(y, hi)
                 : _mm512_cmplt_epu8_mask(y, lo) | _mm512_cmpgt_epu8_mask(y, hi);
    } else if constexpr (sizeof(S) == 2) {
        return s ? _mm512_cmplt_epi16_mask(y, lo) | _mm512_cmpgt_epi16_mask(y, hi)
                 : _mm512_cmplt_epu16_mask(y, lo) | _mm512_cmpgt_epu16_mask(y, hi);
    } else if constexpr (sizeof(S) == 4) {
        return s ? _mm512_cmplt_epi32_mask(y, lo) | _mm512_cmpgt_epi32_mask(y, hi)
                 : _mm512_cmplt_epu32_mask(y, lo) | _mm512_cmpgt_epu32_mask(y, hi);
    } else {
        return s ? _mm512_cmplt_epi64_mask(y, lo) | _mm512_cmpgt_epi64_mask(y, hi)
                 : _mm512_cmplt_epu64_mask(y, lo) | _mm512_cmpgt_epu64_mask(y, hi);
    }
}

// Zero-masked forms: the unmasked ones start from an undefined vector, which
// GCC 12 warns of.
template <class S>
QUELLON_COPY_AVX512_WIDE inline __m512i clamped(__m512i y, __m512i lo, __m512i hi) {
    constexpr bool s = std::is_signed_v<S>;
    constexpr auto all = static_cast<std::uint64_t>(-1);
    if constexpr (sizeof(S) == 1) {
        return s ? _mm512_maskz_min_epi8(all, _mm512_maskz_max_epi8(all, y, lo), hi)
                 : _mm512_maskz_min_epu8(all, _mm512_maskz_max_epu8(all, y, lo), hi);
    } else if constexpr (sizeof(S) == 2) {
        constexpr __mmask32 all32 = static_cast<__mmask32>(all);
        return s ? _mm512_maskz_min_epi16(all32, _mm512_maskz_max_epi16(all32, y, lo), hi)
                 : _mm512_maskz_min_epu16(all32, _mm512_maskz_max_epu16(all32, y, lo), hi);
    } else if constexpr (sizeof(S) == 4) {
        constexpr __mmask16 all16 = static_cast<__mmask16>(all);
        return s ? _mm512_maskz_min_epi32(all16, _mm512_maskz_max_epi32(all16, y, lo), hi)
                 : _mm512_maskz_min_epu32(all16, _mm512_maskz_max_epu32(all16, y, lo), hi);
    } else {
        constexpr __mmask8 all8 = static_cast<__mmask8>(all);
        return s ? _mm512_maskz_min_epi64(all8, _mm512_maskz_max_epi64(all8, y, lo), hi)
                 : _mm512_maskz_min_epu64(all8, _mm512_maskz_max_epu64(all8, y, lo), hi);
    }
}

// Stores the low sizeof(T) bytes of each lane (zero-masked, as above).
template <class S, class T>
QUELLON_COPY_AVX512_WIDE inline void store_low_bytes(T* out, __m512i y) {
    constexpr std::size_t from = sizeof(S), to = sizeof(T);
    [[maybe_unused]] constexpr auto all = static_cast<std::conditional_t<from == 2, __mmask32, std::conditional_t<from == 4, __mmask16, __mmask8>>>(~0u);
    if constexpr (from == to) {
        _mm512_storeu_si512(out, y);
    } else if constexpr (from == 2) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_maskz_cvtepi16_epi8(all, y));
    } else if constexpr (from == 4 && to == 2) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_maskz_cvtepi32_epi16(all, y));
    } else if constexpr (from == 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm512_maskz_cvtepi32_epi8(all, y));
    } else if constexpr (to == 4) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_maskz_cvtepi64_epi32(all, y));
    } else if constexpr (to == 2) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm512_maskz_cvtepi64_epi16(all, y));
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm512_maskz_cvtepi64_epi8(all, y));
    }
}

// Returns how many elements it looked up, and sets `hit` when one of them
// lay in the span.
template <class S>
QUELLON_COPY_AVX512_WIDE std::size_t lookup_vectors(const S* in, S* out, std::size_t n, const SpanTable<S>& table,
                                                    bool& hit) {
    constexpr std::size_t lanes = 64 / sizeof(S);
    const VectorLookup<S> lookup(table);
    std::uint64_t hits = 0;
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        // The source streams from memory: ask for it ahead, as the kernels do.
        if (i % (loop_bodies::kPrefetchBlock / sizeof(S)) == 0) loop_bodies::prefetch_ahead(in + i, loop_bodies::kPrefetchBlock / sizeof(S));
        _mm512_storeu_si512(out + i, lookup(_mm512_loadu_si512(in + i), hits));
    }
    _mm256_zeroupper();
    hit = hits != 0;
    return i;
}

// 32-bit lanes onto 8-bit ones, four vectors at a time: two packs and a
// permute per 64 bytes stored, where narrowing each vector alone took a
// two-part narrowing and a 16-byte store per vector, and int32 -> uint8 with
// a map ran at half the speed of the cast without one. Stops before a group
// holding a lane the rule stops at; returns how many elements it stored.
template <class S, class T>
QUELLON_COPY_AVX512_WIDE std::size_t lookup_narrow_groups(const S* in, T* out, std::size_t n, const VectorLookup<S>& lookup,
                                                          IntNarrowing<S> narrowing, __m512i lo, __m512i hi) {
    static_assert(sizeof(S) == 4 && sizeof(T) == 1);
    constexpr std::size_t lanes = 16, group = 4 * lanes;
    using Rule = typename IntNarrowing<S>::Rule;
    constexpr __mmask16 all16 = 0xFFFF;
    constexpr __mmask32 all32 = 0xFFFFFFFF;
    constexpr __mmask64 all64 = ~__mmask64{0};
    const __m512i low_byte = _mm512_set1_epi32(0xFF);
    // After the packs, 128-bit lane L holds four elements of each vector in
    // turn; this puts each vector's sixteen back together.
    const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    std::uint64_t hits = 0;
    std::size_t i = 0;
    for (; i + group <= n; i += group) {
        if (i % (loop_bodies::kPrefetchBlock / sizeof(S)) == 0) loop_bodies::prefetch_ahead(in + i, loop_bodies::kPrefetchBlock / sizeof(S));
        __m512i y[4];
        std::uint64_t stops = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            y[k] = lookup(_mm512_loadu_si512(in + i + k * lanes), hits);
            if (narrowing.rule == Rule::Stop) {
                stops |= outside<S>(y[k], lo, hi);
            } else if (narrowing.rule == Rule::Clamp) {
                y[k] = clamped<S>(y[k], lo, hi);
            } else {
                y[k] = _mm512_and_si512(y[k], low_byte);
            }
        }
        if (stops != 0) break;
        // Every lane now fits int16, and T after the second pack: signed
        // saturation keeps int8's negatives, unsigned keeps wrap's bytes.
        const __m512i ab = _mm512_maskz_packs_epi32(all32, y[0], y[1]);
        const __m512i cd = _mm512_maskz_packs_epi32(all32, y[2], y[3]);
        const __m512i bytes = std::is_signed_v<T> && narrowing.rule != Rule::Wrap ? _mm512_maskz_packs_epi16(all64, ab, cd)
                                                                                  : _mm512_maskz_packus_epi16(all64, ab, cd);
        _mm512_storeu_si512(out + i, _mm512_maskz_permutexvar_epi32(all16, order, bytes));
    }
    return i;
}

// Looks up and narrows whole vectors until one holds a lane that the rule
// stops at; returns how many elements it stored.
template <class S, class T>
QUELLON_COPY_AVX512_WIDE std::size_t lookup_narrow_vectors(const S* in, T* out, std::size_t n,
                                                           const SpanTable<S>& table, IntNarrowing<S> narrowing) {
    constexpr std::size_t lanes = 64 / sizeof(S);
    using Rule = typename IntNarrowing<S>::Rule;
    const VectorLookup<S> lookup(table);
    const __m512i lo = VectorLookup<S>::broadcast(narrowing.lo);
    const __m512i hi = VectorLookup<S>::broadcast(narrowing.hi);
    std::uint64_t hits = 0;
    std::size_t i = 0;
    if constexpr (sizeof(S) == 4 && sizeof(T) == 1) i = lookup_narrow_groups<S, T>(in, out, n, lookup, narrowing, lo, hi);
    for (; i + lanes <= n; i += lanes) {
        if (i % (loop_bodies::kPrefetchBlock / sizeof(S)) == 0) loop_bodies::prefetch_ahead(in + i, loop_bodies::kPrefetchBlock / sizeof(S));
        __m512i y = lookup(_mm512_loadu_si512(in + i), hits);
        if (narrowing.rule == Rule::Stop) {
            if (outside<S>(y, lo, hi) != 0) break;
        } else if (narrowing.rule == Rule::Clamp) {
            y = clamped<S>(y, lo, hi);
        }
        store_low_bytes<S, T>(out + i, y);
    }
    _mm256_zeroupper();
    return i;
}
#endif

}  // namespace span_lookup_detail

// Whether this processor looks keys up (only the AVX-512 loops do).
inline bool span_lookup_available() {
#if defined(__x86_64__)
    return straight_copies::chosen() == straight_copies::Copy::Avx512;
#else
    return false;
#endif
}

// out[i] = table.apply(in[i]) for a SpanTable or a FloatSpanTable; only
// where span_lookup_available(). The elements after the last whole vector go
// through the same rule one by one. Returns whether some element was near
// the keys.
template <class S, class Table>
bool span_lookup_run(const S* in, S* out, std::size_t n, const Table& table) {
    std::size_t i = 0;
    bool hit = false;
#if defined(__x86_64__)
    i = span_lookup_detail::lookup_vectors(in, out, n, table, hit);
#endif
    for (; i < n; ++i) {
        hit = hit || table.near(in[i]);
        out[i] = table.apply(in[i]);
    }
    return hit;
}

// out[i] = the narrowing of table.apply(in[i]), in whole vectors up to the
// first vector that holds an element the rule stops at: one pass where the
// lookup into a buffer and the conversion from it took two, which doubled
// the cost of a map on casts that run at copy speed. Only where
// span_lookup_available(); returns how many elements it stored, and the
// caller converts the rest.
template <class S, class T>
std::size_t span_lookup_narrow_run([[maybe_unused]] const S* in, [[maybe_unused]] T* out, [[maybe_unused]] std::size_t n,
                                   [[maybe_unused]] const SpanTable<S>& table,
                                   [[maybe_unused]] IntNarrowing<S> narrowing) {
    static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(S));
#if defined(__x86_64__)
    return span_lookup_detail::lookup_narrow_vectors(in, out, n, table, narrowing);
#else
    return 0;
#endif
}

}  // namespace quellon
