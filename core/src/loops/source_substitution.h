#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "float/float_bits.h"
#include "float16/float16_impls.h"
#include "loops/span_lookup.h"
#include "loops/vector_loops.h"
#include "quellon/scalar_map.h"

namespace quellon {

// What the loops compare: integers and floats as themselves (IEEE equality
// folds -0.0 onto 0.0), binary16 as its bits with -0 folded onto +0.
template <class S>
struct ScanValue {
    using type = S;
    static S of(S x) { return x; }
    static bool is_nan(S x) { return x != x; }
};

template <>
struct ScanValue<Float16> {
    using type = std::uint16_t;
    static std::uint16_t of(Float16 x) { return (x.bits & 0x7FFFu) == 0 ? 0 : x.bits; }
    static bool is_nan(Float16 x) { return (x.bits & 0x7FFFu) > 0x7C00u; }
};

// Map keys are compared in groups of this many per pass, unrolled; a group
// that falls short is padded by repeating its first key, and a map of one
// entry alone (the most common) compares just that one: two sizes keep the
// code of 121 pairs in check.
inline constexpr std::size_t kKeyGroup = 8;

template <class Fn>
void with_key_group_size(std::size_t size, Fn fn) {
    if (size == 1) {
        fn(std::integral_constant<std::size_t, 1>{});
    } else {
        fn(std::integral_constant<std::size_t, kKeyGroup>{});
    }
}

// values[first, first + K), padded with values[first] past the end.
template <std::size_t K, class V>
std::array<V, K> padded_key_group(const std::vector<V>& values, std::size_t first) {
    std::array<V, K> group;
    for (std::size_t j = 0; j < K; ++j) group[j] = values[first + j < values.size() ? first + j : first];
    return group;
}

// A map most often sends its sources to values that some source value
// converts to exactly: {nan: 0}, or small integers to small integers. Such
// a map is applied in the source, in one pass of compares and selects in
// the source's own lanes, each covered element replaced by that source
// value (its stand-in); the stretch then converts as if there were no map,
// through the kernels, and every element fails or converts just as the
// element loop would have it.
template <class S, class T>
class SourceSubstitution {
public:
    using Value = typename ScanValue<S>::type;

    // The substitution for `map`, or nullopt when some target has no stand-in
    // that `convert(v, out)`, the family's element rule, turns into exactly
    // that target.
    template <class Convert>
    static std::optional<SourceSubstitution> of(const ScalarMap<S, T>& map, const Convert& convert) {
        SourceSubstitution s;
        for (const auto& [source, target] : map.entries()) {
            const bool nan = ScanValue<S>::is_nan(source);
            const Value key = ScanValue<S>::of(source);
            const bool seen = nan ? s.nan_ : std::any_of(s.keys_.begin(), s.keys_.end(), [&](Value k) { return k == key; });
            if (seen) continue;  // only the first entry for a source value can match
            const std::optional<S> stand_in = stand_in_for(target, convert);
            if (!stand_in) return std::nullopt;
            if (nan) {
                s.nan_ = true;
                s.nan_stand_in_ = *stand_in;
            } else {
                s.keys_.push_back(key);
                s.stand_ins_.push_back(*stand_in);
            }
        }
        s.bound_keys();
        return s;
    }

    // Whether some element of the block may be covered: one vectorised
    // reduction that tests the span of the keys, whatever their number.
    bool may_cover(const S* in, std::size_t m) const {
        if constexpr (!std::is_integral_v<S>) {
            using Bits = typename FloatFormat<S>::Bits;
            constexpr Bits magnitudes = static_cast<Bits>(~FloatFormat<S>::sign_mask);
            const Bits start = static_cast<Bits>(magnitude_start_);
            const Bits fraction = static_cast<Bits>(fraction_bits_);
            // A candidate's fraction bits are zero; any other's, negated, set
            // the top bit and make the word larger than every candidate's.
            const auto candidate_word = [start, fraction](S x) {
                const Bits b = float_to_bits(x);
                return static_cast<Bits>(((b - start) & magnitudes) | static_cast<Bits>(Bits{0} - (b & fraction)));
            };
            if constexpr (std::is_floating_point_v<S>) {
                if (fraction == 0) {
                    // Keys with fractions, huge keys and NaN keys: the span of
                    // values between the lowest key and the highest, which NaN
                    // passes too.
                    const S lo = lo_, hi = hi_;
                    return any_in_run(in, m, [lo, hi](S x) { return !(x < lo) && !(x > hi); });
                }
            }
            return smallest_in_run(in, m, candidate_word) <= static_cast<Bits>(magnitude_limit_);
        } else {
            using Word = loop_bodies::LaneWord<S>;
            const Word lo = static_cast<Word>(lo_);
            const Word span = static_cast<Word>(static_cast<Word>(hi_) - lo);
            const auto in_span = [lo, span](S x) {
                return static_cast<Word>(static_cast<Word>(ScanValue<S>::of(x)) - lo) <= span;
            };
            // Separate loops: a flag tested inside the loop keeps it scalar.
            if (!nan_) return any_in_run(in, m, in_span);
            if (keys_.empty()) return any_in_run(in, m, [](S x) { return ScanValue<S>::is_nan(x); });
            return any_in_run_of_compares(in, m, [in_span](S x) { return in_span(x) || ScanValue<S>::is_nan(x); });
        }
    }

    // out = in with each covered element replaced by its stand-in: the first
    // group of keys (and NaN) in one pass from in, each further group of
    // eight in one more. Returns whether the block held an element near the
    // keys (within their span, or a NaN with a stand-in), which only the
    // lookups tell at no cost; the compare passes say false.
    bool substitute(const S* in, S* out, std::size_t m) const {
        if constexpr (std::is_integral_v<S>) {
            if (span_table_ && span_lookup_available()) return span_lookup_run(in, out, m, *span_table_);
        }
        if constexpr (kFloatTable) {
            if (float_table_ && span_lookup_available()) return span_lookup_run(in, out, m, *float_table_);
        }
        if constexpr (!std::is_integral_v<S>) {
            if (nan_) {
                const S nan_stand_in = nan_stand_in_;
                substitute_keys(in, out, m, [nan_stand_in](S x) { return ScanValue<S>::is_nan(x) ? nan_stand_in : x; });
                return false;
            }
        }
        substitute_keys(in, out, m, [](S x) { return x; });
        return false;
    }

    // Looks up and narrows in[0, m) into out in one pass (see
    // span_lookup_narrow_run) where the keys have a table; returns how many
    // elements it stored, zero where it does not serve.
    std::size_t substitute_narrowing(const S* in, T* out, std::size_t m, const IntNarrowing<S>& narrowing) const {
        if constexpr (std::is_integral_v<S> && std::is_integral_v<T> && sizeof(T) <= sizeof(S)) {
            if (span_table_ && !nan_ && span_lookup_available()) {
                return span_lookup_narrow_run(in, out, m, *span_table_, narrowing);
            }
        }
        return 0;
    }

private:
    // A source value the element rule turns into exactly `target` (bit for
    // bit: -0.0 is not 0.0 here), or nullopt. NaN targets get none: a NaN's
    // payload is not worth the risk.
    template <class Convert>
    static std::optional<S> stand_in_for(T target, const Convert& convert) {
        std::optional<S> candidate;
        if constexpr (std::is_integral_v<T>) {
            if constexpr (std::is_integral_v<S>) {
                candidate = static_cast<S>(target);  // modular: wrapped targets find their source too
            } else {
                candidate = from_double(static_cast<double>(target));
            }
        } else {
            const double value = to_double(target);
            if (std::isnan(value)) return std::nullopt;
            if constexpr (std::is_integral_v<S>) {
                // Only an integral value inside S: the cast is undefined otherwise.
                constexpr double lo = static_cast<double>(std::numeric_limits<S>::min());
                constexpr double beyond = static_cast<double>(std::numeric_limits<S>::max() / 2 + 1) * 2.0;
                if (!(std::trunc(value) == value && value >= lo && value < beyond)) return std::nullopt;
                candidate = static_cast<S>(value);
            } else if constexpr (std::is_same_v<S, Float16>) {
                candidate = from_double(value);
            } else {
                if (std::isfinite(value) && std::fabs(value) > static_cast<double>(std::numeric_limits<S>::max())) {
                    return std::nullopt;  // beyond S: no source value widens to it
                }
                candidate = from_double(value);
            }
        }
        // Converted from memory, as the runs convert it: inlined, the round trip
        // from a double through S folds into trunc() under -fno-trapping-math
        // (GCC on aarch64), which keeps -0.0 where an integer 0 gives +0.0.
        S stand_in = *candidate;
        __asm__ volatile("" : "+m"(stand_in));
        T converted;
        if (convert(stand_in, converted)) return std::nullopt;
        if (std::memcmp(&converted, &target, sizeof(T)) != 0) return std::nullopt;
        return stand_in;
    }

    template <class X>
    static double to_double(X x) {
        if constexpr (std::is_same_v<X, Float16>) {
            return float16_to_float64(x);
        } else {
            return static_cast<double>(x);
        }
    }

    // A float source nearest to `value`: a candidate only, checked by the caller.
    static S from_double(double value) {
        if constexpr (std::is_same_v<S, Float16>) {
            return float64_to_float16(value);
        } else {
            return static_cast<S>(value);
        }
    }

    void bound_keys() {
        if constexpr (!std::is_integral_v<S>) bound_magnitudes();
        if (keys_.empty()) {
            if constexpr (std::is_floating_point_v<S>) {
                lo_ = std::numeric_limits<S>::infinity();  // an empty span: only NaN is a candidate
                hi_ = -lo_;
            }
            return;
        }
        lo_ = *std::min_element(keys_.begin(), keys_.end());
        hi_ = *std::max_element(keys_.begin(), keys_.end());
        if constexpr (std::is_integral_v<S>) {
            using Word = std::make_unsigned_t<S>;
            const Word span = static_cast<Word>(static_cast<Word>(hi_) - static_cast<Word>(lo_));
            if (span < kSpanTableEntries<S>) span_table_ = SpanTable<S>::make(lo_, span, keys_, stand_ins_);
        }
        if constexpr (kFloatTable) {
            if constexpr (std::is_same_v<S, Float16>) {
                // The keys are held as bits (-0 folded onto +0): the table takes values.
                std::vector<Float16> keys;
                for (const Value k : keys_) keys.push_back(Float16::from_bits(k));
                float_table_ = FloatSpanTable<S>::make(keys, stand_ins_, nan_ ? std::optional<S>(nan_stand_in_) : std::nullopt);
            } else {
                float_table_ = FloatSpanTable<S>::make(keys_, stand_ins_, nan_ ? std::optional<S>(nan_stand_in_) : std::nullopt);
            }
        }
    }

    // Float sources: keys of both signs lie far apart as bits, and a span of
    // bits between them passes nearly every block. The candidates are the
    // magnitudes up to the largest key's, and with a NaN key those above
    // infinity too: one range of magnitudes from the lowest NaN's. Where every
    // key is a whole number, a whole number no larger than the largest key has
    // at least as many low bits zero as the largest key has fraction bits, and
    // that one mask drops nearly all data with fractions, which otherwise lies
    // near small keys in every block (not with a NaN key: its payloads are
    // candidates).
    void bound_magnitudes() {
        using Format = FloatFormat<S>;
        using Bits = typename Format::Bits;
        constexpr int mantissa = Format::digits - 1;
        constexpr int bias = (1 << (Format::width - Format::digits - 1)) - 1;
        constexpr Bits magnitudes = static_cast<Bits>(~Format::sign_mask);
        constexpr Bits lowest_nan = static_cast<Bits>(Format::infinity + 1);
        constexpr Bits one = static_cast<Bits>(Bits{bias} << mantissa);
        constexpr int whole_exponent = bias + mantissa;  // every value from here on is whole
        Bits largest = 0;
        bool whole = true;
        for (const Value k : keys_) {
            const S key = as_source(k);
            largest = std::max<Bits>(largest, float_to_bits(key) & magnitudes);
            const double value = to_double(key);
            whole = whole && value == std::trunc(value);
        }
        const Bits nans = magnitudes - lowest_nan;  // the NaN magnitudes after the lowest
        magnitude_start_ = nan_ ? lowest_nan : 0;
        magnitude_limit_ = !nan_ ? largest : (keys_.empty() ? nans : static_cast<Bits>(nans + 1 + largest));
        const int exponent = static_cast<int>(largest >> mantissa);
        fraction_bits_ = nan_ || !whole                  ? 0
                         : largest < one                 ? magnitudes  // a whole number below 1 is 0
                         : exponent < whole_exponent     ? (Bits{1} << (whole_exponent - exponent)) - 1
                                                         : 0;
    }

    static S as_source(Value k) {
        if constexpr (std::is_same_v<S, Float16>) {
            return Float16::from_bits(k);
        } else {
            return k;
        }
    }

    // fn(keys, stand_ins) for the group of keys from `first`.
    template <class Fn>
    void with_group(std::size_t first, Fn fn) const {
        with_key_group_size(std::min(kKeyGroup, keys_.size() - first), [&](auto k) {
            constexpr std::size_t K = decltype(k)::value;
            fn(padded_key_group<K>(keys_, first), padded_key_group<K>(stand_ins_, first));
        });
    }

    // The first pass writes out from in, with `unmapped` as what an element
    // becomes when no key covers it.
    template <class Unmapped>
    void substitute_keys(const S* in, S* out, std::size_t m, Unmapped unmapped) const {
        if (keys_.empty()) {
            map_cached_run(in, out, m, unmapped);
            return;
        }
        for (std::size_t first = 0; first < keys_.size(); first += kKeyGroup) {
            with_group(first, [&](const auto& keys, const auto& stand_ins) {
                const auto chain = [keys, stand_ins](S x, S current) {
                    const Value v = ScanValue<S>::of(x);
                    for (std::size_t j = 0; j < keys.size(); ++j) current = v == keys[j] ? stand_ins[j] : current;
                    return current;
                };
                if (first == 0) {
                    map_cached_run(in, out, m, [chain, unmapped](S x) { return chain(x, unmapped(x)); });
                } else {
                    update_run(in, out, m, chain);
                }
            });
        }
    }

    bool nan_ = false;
    S nan_stand_in_{};
    std::vector<Value> keys_;  // distinct, in the map's order
    std::vector<S> stand_ins_;
    Value lo_{}, hi_{};
    // Float sources: the candidates' bits b have (b - start) mod 2^(width - 1)
    // <= limit and no bit of fraction_bits set (see bound_magnitudes).
    std::uint64_t magnitude_start_ = 0, magnitude_limit_ = 0, fraction_bits_ = 0;
    // Integer keys within a short span (the type is a placeholder for float sources).
    std::optional<SpanTable<std::conditional_t<std::is_integral_v<S>, S, std::uint8_t>>> span_table_;
    // Integer-valued float keys within a short span (float placeholds for other sources).
    static constexpr bool kFloatTable =
        std::is_same_v<S, float> || std::is_same_v<S, double> || std::is_same_v<S, Float16>;
    std::optional<FloatSpanTable<std::conditional_t<kFloatTable, S, float>>> float_table_;
};

}  // namespace quellon
