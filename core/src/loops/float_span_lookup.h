#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "loops/vector_loops.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quellon {

// Float keys that are small integers within a short span are looked up as
// integer keys are: an element truncates to an integer, and is covered when
// that integer's offset from the lowest key lies in the span and converts
// back to the element itself. NaN, which truncates to no integer, has a
// stand-in of its own. Two conversions, two compares and a permute per
// vector, where the compares took two instructions per key.
template <class F>
struct FloatSpanTable {
    static_assert(std::is_same_v<F, float> || std::is_same_v<F, double>);
    using Int = std::conditional_t<sizeof(F) == 4, std::int32_t, std::int64_t>;
    using Word = std::make_unsigned_t<Int>;
    static constexpr std::size_t kEntries = 64 / sizeof(F);
    // Keys within this magnitude: every integer near the span is exact in F.
    static constexpr double kKeyLimit = 1 << 22;

    Int lo;
    Word span;  // < kEntries
    Word nan_lanes;  // all ones when NaN has a stand-in, else zero
    F nan_stand_in;
    alignas(64) F entries[kEntries];

    // The table for keys[k] -> stand_ins[k] (keys distinct under ==, the
    // lowest lo_key and the highest hi_key), or nullopt when a key is no
    // integer, the keys do not fit the span, or zero lies inside it without
    // being a key: its table entry would turn -0.0 into +0.0.
    static std::optional<FloatSpanTable> make(F lo_key, F hi_key, const std::vector<F>& keys,
                                              const std::vector<F>& stand_ins, std::optional<F> nan_stand_in) {
        if (keys.empty()) return std::nullopt;
        for (const F k : keys) {
            if (!(static_cast<double>(k) >= -kKeyLimit && static_cast<double>(k) <= kKeyLimit)) return std::nullopt;
            if (static_cast<F>(static_cast<Int>(k)) != k) return std::nullopt;
        }
        FloatSpanTable table{static_cast<Int>(lo_key), static_cast<Word>(static_cast<Int>(hi_key - lo_key)),
                             nan_stand_in ? ~Word{0} : Word{0}, nan_stand_in.value_or(F{}), {}};
        if (table.span >= kEntries) return std::nullopt;
        bool zero_is_key = false;
        for (const F k : keys) zero_is_key = zero_is_key || k == 0;
        if (lo_key <= 0 && hi_key >= 0 && !zero_is_key) return std::nullopt;
        for (std::size_t j = 0; j < kEntries; ++j) table.entries[j] = static_cast<F>(table.lo + static_cast<Int>(j));
        for (std::size_t k = 0; k < keys.size(); ++k) {
            table.entries[static_cast<Int>(keys[k]) - table.lo] = stand_ins[k];
        }
        return table;
    }

    // What the vector conversion gives: the integer towards zero, or the
    // lowest integer for NaN and values beyond the integer's range.
    static Int truncated(F x) {
        constexpr F min = static_cast<F>(std::numeric_limits<Int>::min());
        return x >= min && x < -min ? static_cast<Int>(x) : std::numeric_limits<Int>::min();
    }
    Word offset(F x) const { return static_cast<Word>(static_cast<Word>(truncated(x)) - static_cast<Word>(lo)); }
    bool is_nan_key(F x) const { return x != x && nan_lanes != 0; }

    // Whether x may be covered (what a block's lookup reports).
    bool near(F x) const { return is_nan_key(x) || offset(x) <= span; }
    bool covers(F x) const { return is_nan_key(x) || (offset(x) <= span && static_cast<F>(truncated(x)) == x); }
    F apply(F x) const {
        if (is_nan_key(x)) return nan_stand_in;
        return covers(x) ? entries[offset(x)] : x;
    }
};

namespace span_lookup_detail {

#if defined(__x86_64__)
// Returns how many elements it looked up, and sets `hit` when one of them
// was near (see FloatSpanTable::near).
template <class F>
QUELLON_COPY_AVX512_WIDE std::size_t lookup_vectors(const F* in, F* out, std::size_t n, const FloatSpanTable<F>& table,
                                                    bool& hit) {
    constexpr std::size_t lanes = 64 / sizeof(F);
    constexpr std::size_t prefetch_block = loop_bodies::kPrefetchBlock / sizeof(F);
    // Zero-masked conversions: the unmasked ones start from an undefined
    // vector, which GCC 12 warns of.
    constexpr __mmask16 kAll16 = 0xFFFF;
    constexpr __mmask8 kAll8 = 0xFF;
    std::uint64_t hits = 0;
    std::size_t i = 0;
    if constexpr (sizeof(F) == 4) {
        const __m512 entries = _mm512_load_ps(table.entries);
        const __m512i lo = _mm512_set1_epi32(table.lo);
        const __m512i span = _mm512_set1_epi32(static_cast<int>(table.span));
        const __m512 nan_stand_in = _mm512_set1_ps(table.nan_stand_in);
        const __mmask16 nan_lanes = static_cast<__mmask16>(table.nan_lanes);
        for (; i + lanes <= n; i += lanes) {
            if (i % prefetch_block == 0) loop_bodies::prefetch_ahead(in + i, prefetch_block);
            const __m512 x = _mm512_loadu_ps(in + i);
            const __m512i t = _mm512_maskz_cvttps_epi32(kAll16, x);
            const __m512i offset = _mm512_sub_epi32(t, lo);
            const __mmask16 near = _mm512_cmple_epu32_mask(offset, span);
            const __mmask16 exact = _mm512_cmp_ps_mask(_mm512_maskz_cvtepi32_ps(kAll16, t), x, _CMP_EQ_OQ);
            const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q) & nan_lanes;
            const __m512 y = _mm512_mask_permutexvar_ps(x, near & exact, offset, entries);
            _mm512_storeu_ps(out + i, _mm512_mask_mov_ps(y, nan, nan_stand_in));
            hits |= near | nan;
        }
    } else {
        const __m512d entries = _mm512_load_pd(table.entries);
        const __m512i lo = _mm512_set1_epi64(table.lo);
        const __m512i span = _mm512_set1_epi64(static_cast<long long>(table.span));
        const __m512d nan_stand_in = _mm512_set1_pd(table.nan_stand_in);
        const __mmask8 nan_lanes = static_cast<__mmask8>(table.nan_lanes);
        for (; i + lanes <= n; i += lanes) {
            if (i % prefetch_block == 0) loop_bodies::prefetch_ahead(in + i, prefetch_block);
            const __m512d x = _mm512_loadu_pd(in + i);
            const __m512i t = _mm512_maskz_cvttpd_epi64(kAll8, x);
            const __m512i offset = _mm512_sub_epi64(t, lo);
            const __mmask8 near = _mm512_cmple_epu64_mask(offset, span);
            const __mmask8 exact = _mm512_cmp_pd_mask(_mm512_maskz_cvtepi64_pd(kAll8, t), x, _CMP_EQ_OQ);
            const __mmask8 nan = _mm512_cmp_pd_mask(x, x, _CMP_UNORD_Q) & nan_lanes;
            const __m512d y = _mm512_mask_permutexvar_pd(x, near & exact, offset, entries);
            _mm512_storeu_pd(out + i, _mm512_mask_mov_pd(y, nan, nan_stand_in));
            hits |= near | nan;
        }
    }
    _mm256_zeroupper();
    hit = hits != 0;
    return i;
}
#endif

}  // namespace span_lookup_detail

}  // namespace quellon
