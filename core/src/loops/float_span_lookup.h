#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "float16/float16_impls.h"
#include "loops/vector_loops.h"
#include "quellon/float16.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quellon {

// How the lookup sees a float type: the type its elements widen to exactly,
// the integer they truncate to, its NaN test, and the keys it takes (every
// integer near the span must be exact in the type).
template <class F>
struct FloatLanes {
    using Wide = F;
    using Int = std::conditional_t<sizeof(F) == 4, std::int32_t, std::int64_t>;
    static constexpr double kKeyLimit = 1 << 22;
    static F widen(F x) { return x; }
    static F narrow(F x) { return x; }
    static bool is_nan(F x) { return x != x; }
};

// binary16 has no arithmetic of its own: it widens exactly to binary32 and
// truncates there. Its integers are exact up to 2048, so keys within 1024
// leave the 32 entries from the lowest exact too.
template <>
struct FloatLanes<Float16> {
    using Wide = float;
    using Int = std::int32_t;
    static constexpr double kKeyLimit = 1024;
    static float widen(Float16 x) { return float16_to_float32(x); }
    static Float16 narrow(float x) { return float32_to_float16(x); }
    static bool is_nan(Float16 x) { return (x.bits & 0x7FFFu) > 0x7C00u; }
};

// Float keys that are small integers within a short span are looked up as
// integer keys are: an element truncates to an integer, and is covered when
// that integer's offset from the lowest key lies in the span and converts
// back to the element itself. NaN, which truncates to no integer, has a
// stand-in of its own. Two conversions, two compares and a permute per
// vector, where the compares took two instructions per key.
template <class F>
struct FloatSpanTable {
    static_assert(std::is_same_v<F, float> || std::is_same_v<F, double> || std::is_same_v<F, Float16>);
    using Lanes = FloatLanes<F>;
    using Wide = typename Lanes::Wide;
    using Int = typename Lanes::Int;
    using Word = std::make_unsigned_t<Int>;
    static constexpr std::size_t kEntries = 64 / sizeof(F);
    static constexpr double kKeyLimit = Lanes::kKeyLimit;

    Int lo;
    Word span;  // < kEntries
    Word nan_lanes;  // all ones when NaN has a stand-in, else zero
    F nan_stand_in;
    alignas(64) F entries[kEntries];

    // The table for keys[k] -> stand_ins[k] (keys distinct under ==), or
    // nullopt when a key is no integer, the keys do not fit the span, or zero
    // lies inside it without being a key: its table entry would turn -0.0
    // into +0.0.
    static std::optional<FloatSpanTable> make(const std::vector<F>& keys, const std::vector<F>& stand_ins,
                                              std::optional<F> nan_stand_in) {
        if (keys.empty()) return std::nullopt;
        Wide lo_key = Lanes::widen(keys[0]);
        Wide hi_key = lo_key;
        bool zero_is_key = false;
        for (const F key : keys) {
            const Wide k = Lanes::widen(key);
            if (!(static_cast<double>(k) >= -kKeyLimit && static_cast<double>(k) <= kKeyLimit)) return std::nullopt;
            if (static_cast<Wide>(static_cast<Int>(k)) != k) return std::nullopt;
            lo_key = std::min(lo_key, k);
            hi_key = std::max(hi_key, k);
            zero_is_key = zero_is_key || k == 0;
        }
        FloatSpanTable table{static_cast<Int>(lo_key), static_cast<Word>(static_cast<Int>(hi_key - lo_key)),
                             nan_stand_in ? ~Word{0} : Word{0}, nan_stand_in.value_or(F{}), {}};
        if (table.span >= kEntries) return std::nullopt;
        if (lo_key <= 0 && hi_key >= 0 && !zero_is_key) return std::nullopt;
        for (std::size_t j = 0; j < kEntries; ++j) {
            table.entries[j] = Lanes::narrow(static_cast<Wide>(table.lo + static_cast<Int>(j)));
        }
        for (std::size_t k = 0; k < keys.size(); ++k) {
            table.entries[static_cast<Int>(Lanes::widen(keys[k])) - table.lo] = stand_ins[k];
        }
        return table;
    }

    // What the vector conversion gives: the integer towards zero, or the
    // lowest integer for NaN and values beyond the integer's range.
    static Int truncated(F x) {
        constexpr Wide min = static_cast<Wide>(std::numeric_limits<Int>::min());
        const Wide w = Lanes::widen(x);
        return w >= min && w < -min ? static_cast<Int>(w) : std::numeric_limits<Int>::min();
    }
    Word offset(F x) const { return static_cast<Word>(static_cast<Word>(truncated(x)) - static_cast<Word>(lo)); }
    bool is_nan_key(F x) const { return Lanes::is_nan(x) && nan_lanes != 0; }

    // What a block's lookup reports: a covered element only, as data with
    // fractions lies near whole-number keys in every block.
    bool near(F x) const { return covers(x); }
    bool covers(F x) const {
        return is_nan_key(x) || (offset(x) <= span && static_cast<Wide>(truncated(x)) == Lanes::widen(x));
    }
    F apply(F x) const {
        if (is_nan_key(x)) return nan_stand_in;
        return covers(x) ? entries[offset(x)] : x;
    }
};

namespace span_lookup_detail {

#if defined(__x86_64__)
// Returns how many elements it looked up, and sets `hit` when one of them
// was covered (see FloatSpanTable::near).
template <class F>
    requires std::is_floating_point_v<F>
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
            hits |= (near & exact) | nan;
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
            hits |= (near & exact) | nan;
        }
    }
    _mm256_zeroupper();
    hit = hits != 0;
    return i;
}

// binary16 lanes widen to binary32 in two halves of 16 and truncate there;
// the offsets narrow back to 16-bit lanes for one permute of the 32 entries.
// NaN is told from the bits, which the widening would quiet. Zero-masked
// extracts and inserts, as the conversions above.
QUELLON_COPY_AVX512_WIDE inline std::size_t lookup_vectors(const Float16* in, Float16* out, std::size_t n,
                                                           const FloatSpanTable<Float16>& table, bool& hit) {
    constexpr std::size_t lanes = 64 / sizeof(Float16);
    constexpr std::size_t prefetch_block = loop_bodies::kPrefetchBlock / sizeof(Float16);
    constexpr __mmask16 kAll16 = 0xFFFF;
    constexpr __mmask8 kAll8 = 0xFF;
    const __m512i entries = _mm512_load_si512(table.entries);
    const __m512i lo = _mm512_set1_epi32(table.lo);
    const __m512i span = _mm512_set1_epi32(static_cast<int>(table.span));
    const __m512i magnitude = _mm512_set1_epi16(0x7FFF);
    const __m512i infinity = _mm512_set1_epi16(0x7C00);
    const __m512i nan_stand_in = _mm512_set1_epi16(static_cast<short>(table.nan_stand_in.bits));
    const __mmask32 nan_lanes = static_cast<__mmask32>(table.nan_lanes);
    // An element whose integer part lies in the span is below the magnitude
    // of the span's farthest end plus one: a vector with none (and no NaN to
    // replace) is stored as it is, at the cost of one compare instead of
    // the widening.
    const std::int32_t farthest = std::max(std::abs(table.lo), std::abs(table.lo + static_cast<std::int32_t>(table.span)));
    const __m512i beyond = _mm512_set1_epi16(static_cast<short>(float32_to_float16(static_cast<float>(farthest + 1)).bits));
    std::uint64_t hits = 0;
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        if (i % prefetch_block == 0) loop_bodies::prefetch_ahead(in + i, prefetch_block);
        const __m512i x = _mm512_loadu_si512(in + i);
        const __m512i a = _mm512_and_si512(x, magnitude);
        const __mmask32 nan = _mm512_cmpgt_epu16_mask(a, infinity) & nan_lanes;
        if ((_mm512_cmplt_epu16_mask(a, beyond) | nan) == 0) {
            _mm512_storeu_si512(out + i, x);
            continue;
        }
        const __m512 wide[2] = {_mm512_maskz_cvtph_ps(kAll16, _mm512_maskz_extracti64x4_epi64(kAll8, x, 0)),
                                _mm512_maskz_cvtph_ps(kAll16, _mm512_maskz_extracti64x4_epi64(kAll8, x, 1))};
        __mmask32 near = 0, exact = 0;
        __m256i offsets[2];
        for (int h = 0; h < 2; ++h) {
            const __m512i t = _mm512_maskz_cvttps_epi32(kAll16, wide[h]);
            const __m512i offset = _mm512_sub_epi32(t, lo);
            near |= static_cast<__mmask32>(_mm512_cmple_epu32_mask(offset, span)) << (16 * h);
            exact |= static_cast<__mmask32>(_mm512_cmp_ps_mask(_mm512_maskz_cvtepi32_ps(kAll16, t), wide[h], _CMP_EQ_OQ))
                     << (16 * h);
            offsets[h] = _mm512_maskz_cvtepi32_epi16(kAll16, offset);
        }
        const __m512i offset = _mm512_maskz_inserti64x4(
            kAll8, _mm512_maskz_inserti64x4(kAll8, _mm512_setzero_si512(), offsets[0], 0), offsets[1], 1);
        const __m512i y = _mm512_mask_permutexvar_epi16(x, near & exact, offset, entries);
        _mm512_storeu_si512(out + i, _mm512_mask_mov_epi16(y, nan, nan_stand_in));
        hits |= (near & exact) | nan;
    }
    _mm256_zeroupper();
    hit = hits != 0;
    return i;
}
#endif

}  // namespace span_lookup_detail

}  // namespace quellon
