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

namespace span_lookup_detail {

#if defined(__x86_64__)
// Returns how many elements it looked up, and sets `hit` when one of them
// lay in the span.
template <class S>
QUELLON_COPY_AVX512_WIDE std::size_t lookup_vectors(const S* in, S* out, std::size_t n, const SpanTable<S>& table,
                                                    bool& hit) {
    constexpr std::size_t lanes = 64 / sizeof(S);
    const __m512i entries = _mm512_load_si512(table.entries);
    std::uint64_t hits = 0;
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        // The source streams from memory: ask for it ahead, as the kernels do.
        if (i % (loop_bodies::kPrefetchBlock / sizeof(S)) == 0) loop_bodies::prefetch_ahead(in + i, loop_bodies::kPrefetchBlock / sizeof(S));
        const __m512i x = _mm512_loadu_si512(in + i);
        __m512i y;
        if constexpr (sizeof(S) == 1) {
            const __m512i offset = _mm512_sub_epi8(x, _mm512_set1_epi8(static_cast<char>(table.lo)));
            const __mmask64 in_span = _mm512_cmple_epu8_mask(offset, _mm512_set1_epi8(static_cast<char>(table.span)));
            y = _mm512_mask_shuffle_epi8(x, in_span, entries, offset);
            hits |= in_span;
        } else if constexpr (sizeof(S) == 2) {
            const __m512i offset = _mm512_sub_epi16(x, _mm512_set1_epi16(static_cast<short>(table.lo)));
            const __mmask32 in_span = _mm512_cmple_epu16_mask(offset, _mm512_set1_epi16(static_cast<short>(table.span)));
            y = _mm512_mask_permutexvar_epi16(x, in_span, offset, entries);
            hits |= in_span;
        } else if constexpr (sizeof(S) == 4) {
            const __m512i offset = _mm512_sub_epi32(x, _mm512_set1_epi32(static_cast<int>(table.lo)));
            const __mmask16 in_span = _mm512_cmple_epu32_mask(offset, _mm512_set1_epi32(static_cast<int>(table.span)));
            y = _mm512_mask_permutexvar_epi32(x, in_span, offset, entries);
            hits |= in_span;
        } else {
            const __m512i offset = _mm512_sub_epi64(x, _mm512_set1_epi64(static_cast<long long>(table.lo)));
            const __mmask8 in_span = _mm512_cmple_epu64_mask(offset, _mm512_set1_epi64(static_cast<long long>(table.span)));
            y = _mm512_mask_permutexvar_epi64(x, in_span, offset, entries);
            hits |= in_span;
        }
        _mm512_storeu_si512(out + i, y);
    }
    _mm256_zeroupper();
    hit = hits != 0;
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

}  // namespace quellon
