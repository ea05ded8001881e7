#pragma once

// The one map path, above the four families and compiled once per source
// type. Each block of the source is tested for keys; a block that holds one
// is copied with every covered element replaced by zero (which converts,
// and never fails, in every pair), the copy converts through the pair's
// plain run, and the covered elements then take their targets. A failure
// stops the run at the failing element with everything before it written,
// as the element loop leaves it.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "loops/vector_loops.h"
#include "quellon/convert.h"
#include "target_namespace.h"

namespace quellon {
inline namespace QUELLON_TARGET {

// Source bytes per block: the block, its stand-ins and its entry numbers
// stay in the first-level cache, and a kernel call per block costs nothing
// measurable.
inline constexpr std::size_t kMapBlockBytes = 4096;

namespace map_blocks {

// Elements are handled as unsigned words of their width.
template <std::size_t Bytes>
using LaneOf = LaneWord<std::array<unsigned char, Bytes>>;

// A source element as the keys are compared with it: floats as themselves
// (IEEE equality folds -0.0 onto 0.0), binary16 as its bits with -0 folded
// onto +0, integers as their bits.
template <class S>
struct KeyLane {
    using Word = LaneOf<sizeof(S)>;
    using Value = std::conditional_t<std::is_floating_point_v<S>, S, Word>;
    static Value key(std::uint64_t bits) {
        if constexpr (std::is_floating_point_v<S>) {
            return std::bit_cast<S>(static_cast<Word>(bits));
        } else {
            return static_cast<Word>(bits);
        }
    }
    [[gnu::always_inline]] static Value of(Word w) {
        if constexpr (std::is_floating_point_v<S>) {
            return std::bit_cast<S>(w);
        } else if constexpr (std::is_same_v<S, Float16>) {
            return static_cast<Word>((w & 0x7FFFu) == 0 ? 0 : w);
        } else {
            return w;
        }
    }
    [[gnu::always_inline]] static bool is_nan(Word w) {
        if constexpr (std::is_floating_point_v<S>) {
            const S x = std::bit_cast<S>(w);
            return x != x;
        } else if constexpr (std::is_same_v<S, Float16>) {
            return (w & 0x7FFFu) > 0x7C00u;
        } else {
            return false;
        }
    }
};

// The entry number (from 1) of the key among `keys` that covers in[i], or
// `nan` for a NaN element when Nan; 0 where none does. Keys are distinct, so
// at most one term is non-zero.
template <class S, std::size_t K, bool Nan>
[[gnu::always_inline]] inline typename KeyLane<S>::Word number_of(typename KeyLane<S>::Word w,
                                                                  const std::array<typename KeyLane<S>::Value, K>& keys,
                                                                  const std::array<typename KeyLane<S>::Word, K>& numbers,
                                                                  typename KeyLane<S>::Word nan) {
    using Word = typename KeyLane<S>::Word;
    const auto v = KeyLane<S>::of(w);
    Word hit = 0;
    for (std::size_t j = 0; j < K; ++j) hit |= v == keys[j] ? numbers[j] : Word{0};
    if constexpr (Nan) hit |= KeyLane<S>::is_nan(w) ? nan : Word{0};
    return hit;
}

// Whether some key covers an element: the test alone, with no stores, for
// blocks that most likely hold no key.
template <class S, std::size_t K, bool Nan>
QUELLON_WIDEST_VECTORS bool covers_any(const typename KeyLane<S>::Word* in, std::size_t m,
                                              std::array<typename KeyLane<S>::Value, K> keys) {
    using Word = typename KeyLane<S>::Word;
    Word any = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const auto v = KeyLane<S>::of(in[i]);
        Word hit = 0;
        for (std::size_t j = 0; j < K; ++j) hit |= static_cast<Word>(v == keys[j]);
        if constexpr (Nan) hit |= static_cast<Word>(KeyLane<S>::is_nan(in[i]));
        any |= hit;
    }
    return any != 0;
}

// entries[i] = the covering entry's number, stand_ins[i] = in[i] where none
// covers it and zero (the stand-in) where one does. `first` starts both
// afresh; later groups of keys add to them.
template <class S, std::size_t K, bool Nan, bool First>
QUELLON_WIDEST_VECTORS bool mark(const typename KeyLane<S>::Word* __restrict in,
                                        typename KeyLane<S>::Word* __restrict entries,
                                        typename KeyLane<S>::Word* __restrict stand_ins, std::size_t m,
                                        std::array<typename KeyLane<S>::Value, K> keys,
                                        std::array<typename KeyLane<S>::Word, K> numbers,
                                        typename KeyLane<S>::Word nan) {
    using Word = typename KeyLane<S>::Word;
    Word any = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const Word hit = number_of<S, K, Nan>(in[i], keys, numbers, nan);
        if constexpr (First) {
            entries[i] = hit;
            stand_ins[i] = hit != 0 ? Word{0} : in[i];
        } else {
            entries[i] = static_cast<Word>(entries[i] | hit);
            stand_ins[i] = hit != 0 ? Word{0} : stand_ins[i];
        }
        any |= hit;
    }
    return any != 0;
}

// out[i] = targets[entries[i]] wherever entries[i] is not zero (number 0
// is no entry), two entries per vectorised pass: for maps of a few entries
// (more compares per pass stop the compiler from vectorising it).
template <class E, class T>
QUELLON_WIDEST_VECTORS void store_selecting(const E* entries, T* out, std::size_t m, E first,
                                                   std::array<T, 2> targets) {
    const E second = static_cast<E>(first + 1);
    for (std::size_t i = 0; i < m; ++i) {
        T o = out[i];
        o = entries[i] == first ? targets[0] : o;
        o = entries[i] == second ? targets[1] : o;
        out[i] = o;
    }
}

// The same for maps of more entries, element by element where the entries
// hold any: covered elements are few, and the entries are skipped 64 bytes
// at a time.
template <class E, class T>
inline void store_sparse(const E* entries, T* out, std::size_t m, const T* targets) {
    constexpr std::size_t chunk = 64 / sizeof(E);
    for (std::size_t i = 0; i < m; i += chunk) {
        if (m - i >= chunk) {
            E seen = 0;
            for (std::size_t k = 0; k < chunk; ++k) seen |= entries[i + k];
            if (seen == 0) continue;
        }
        // Branch-free: which elements are covered is unpredictable.
        const std::size_t end = std::min(m, i + chunk);
        for (std::size_t k = i; k < end; ++k) {
            const T target = targets[entries[k]];
            out[k] = entries[k] != 0 ? target : out[k];
        }
    }
}

}  // namespace map_blocks

// The entries of a prepared map numbered from 1 (NaN's after the keys) and
// taken in groups of up to 8, one vectorised pass per group; a group is
// padded by repeating its first entry.
template <class S>
class MapEntries {
public:
    using Word = typename map_blocks::KeyLane<S>::Word;
    using Value = typename map_blocks::KeyLane<S>::Value;
    // More keys per pass stop the compiler from vectorising it.
    static constexpr std::size_t kGroup = 8;
    static constexpr Word kUnnumbered = std::numeric_limits<Word>::max();

    explicit MapEntries(const PreparedMap& map)
        : map_(map),
          count_(map.keys().size()),
          nan_(!map.has_nan() ? Word{0} : numbered() ? static_cast<Word>(count_ + 1) : kUnnumbered),
          targets_(numbered() ? number_targets() : std::vector<std::uint64_t>{}) {}

    // Whether every entry's number fits a word of the source's width: only
    // a map of (nearly) every 8- or 16-bit value has more entries.
    bool numbered() const { return count_ + 1 <= std::numeric_limits<Word>::max(); }

    bool any(const Word* in, std::size_t m) const {
        return each_group([&](auto k, std::size_t g, bool nan) {
            constexpr std::size_t K = decltype(k)::value;
            const std::array<Value, K> keys = group_keys<K>(g);
            if (nan) return map_blocks::covers_any<S, K, true>(in, m, keys);
            return map_blocks::covers_any<S, K, false>(in, m, keys);
        });
    }

    // Numbers the covered elements of a block and writes its stand-ins;
    // whether anything is covered.
    bool mark(const Word* in, Word* entries, Word* stand_ins, std::size_t m) const {
        return each_group([&](auto k, std::size_t g, bool nan) {
            constexpr std::size_t K = decltype(k)::value;
            const std::array<Value, K> keys = group_keys<K>(g);
            const std::array<Word, K> numbers = group_numbers<K, Word>(g);
            // Only the first group tests for NaN.
            if (nan) return map_blocks::mark<S, K, true, true>(in, entries, stand_ins, m, keys, numbers, nan_);
            if (g == 0) return map_blocks::mark<S, K, false, true>(in, entries, stand_ins, m, keys, numbers, nan_);
            return map_blocks::mark<S, K, false, false>(in, entries, stand_ins, m, keys, numbers, nan_);
        });
    }

    // Stores the target of every numbered element of [0, m) into out.
    void store(const Word* entries, void* out, std::size_t m) const {
        switch (map_.target_size()) {
            case 1: return store_as<map_blocks::LaneOf<1>>(entries, out, m);
            case 2: return store_as<map_blocks::LaneOf<2>>(entries, out, m);
            case 4: return store_as<map_blocks::LaneOf<4>>(entries, out, m);
            default: return store_as<map_blocks::LaneOf<8>>(entries, out, m);
        }
    }

private:
    // The keys and NaN as one list: entry e (from 0) has number e + 1.
    std::size_t entry_count() const { return count_ + (map_.has_nan() ? 1 : 0); }

    template <std::size_t K>
    std::array<Value, K> group_keys(std::size_t first) const {
        std::array<Value, K> out{};
        for (std::size_t j = 0; j < K; ++j) {
            out[j] = map_blocks::KeyLane<S>::key(map_.keys()[first + j < count_ ? first + j : first]);
        }
        return out;
    }

    template <std::size_t K, class E>
    static std::array<E, K> group_numbers(std::size_t first, std::size_t size) {
        std::array<E, K> out{};
        for (std::size_t j = 0; j < K; ++j) out[j] = static_cast<E>((j < size ? first + j : first) + 1);
        return out;
    }
    // The marks of a group of keys: their numbers, or where the numbers
    // would not fit the source's width, all ones (a number that wrapped to
    // zero would leave a covered element unmarked).
    template <std::size_t K, class E>
    std::array<E, K> group_numbers(std::size_t first) const {
        if (!numbered()) {
            std::array<E, K> out;
            out.fill(kUnnumbered);
            return out;
        }
        return group_numbers<K, E>(first, std::min(kGroup, count_ - first));
    }

    template <class TW>
    void store_as(const Word* entries, void* out, std::size_t m) const {
        const TW* targets = reinterpret_cast<const TW*>(targets_.data());
        TW* o = static_cast<TW*>(out);
        const std::size_t count = entry_count();
        if (count > (sizeof(S) == 1 ? 16u : 8u)) return map_blocks::store_sparse(entries, o, m, targets);
        for (std::size_t first = 1; first <= count; first += 2) {
            // By value: a table behind a pointer may alias the output, and
            // the loop would reload it after every store. A missing second
            // entry repeats the first.
            const std::array<TW, 2> pair{targets[first], targets[first + 1 <= count ? first + 1 : first]};
            const Word number = static_cast<Word>(first);
            map_blocks::store_selecting<Word, TW>(entries, o, m, number, pair);
        }
    }

    // The targets by entry number, as words of the target's width; number 0
    // is no entry.
    std::vector<std::uint64_t> number_targets() const {
        const std::size_t size = map_.target_size();
        std::vector<std::uint64_t> table(((entry_count() + 1) * size + 7) / 8);
        auto* bytes = reinterpret_cast<unsigned char*>(table.data());
        for (std::size_t e = 0; e < entry_count(); ++e) std::memcpy(bytes + (e + 1) * size, target(e), size);
        return table;
    }

    const unsigned char* target(std::size_t entry) const {
        return entry < count_ ? map_.key_target(entry) : map_.nan_target();
    }

    // fn(integral_constant<K>, first, size) for each group of `count`
    // entries, padded to K of 1, 4 or 8; whether any call said true.
    template <class Fn>
    static bool for_each_size(std::size_t count, Fn fn) {
        bool any = false;
        for (std::size_t g = 0; g < count; g += kGroup) {
            const std::size_t size = std::min(kGroup, count - g);
            // Two keys are padded to four: gcc leaves a pass of two scalar.
            if (size == 1) {
                any |= fn(std::integral_constant<std::size_t, 1>{}, g, size);
            } else if (size <= 4) {
                any |= fn(std::integral_constant<std::size_t, 4>{}, g, size);
            } else {
                any |= fn(std::integral_constant<std::size_t, kGroup>{}, g, size);
            }
        }
        return any;
    }

    // fn(integral_constant<K>, first key, with NaN) over the keys; only the
    // first group tests for NaN, and a NaN-only map is one group of none.
    template <class Fn>
    bool each_group(Fn fn) const {
        if (count_ == 0) return fn(std::integral_constant<std::size_t, 0>{}, 0, map_.has_nan());
        return for_each_size(count_, [&](auto k, std::size_t g, std::size_t) {
            return fn(k, g, g == 0 && map_.has_nan());
        });
    }

    const PreparedMap& map_;
    std::size_t count_;
    Word nan_;
    std::vector<std::uint64_t> targets_;
};

// Converts n elements of src into dst (elements of the map's target size)
// under a non-empty map. `run` is the pair's conversion without a map.
template <class S>
CastResult convert_mapped(const S* src, void* dst, std::size_t n, const CastSettings& settings, ErasedConvert run) {
    using Word = typename map_blocks::KeyLane<S>::Word;
    constexpr std::size_t block = kMapBlockBytes / sizeof(S);
    const PreparedMap& map = *settings.map;
    const std::size_t target_size = map.target_size();
    // The plain run must stop at its first failing element with everything
    // before it written; after a failure the block converts again without
    // the kernels, so that a map's errors are the element rule's on every
    // processor.
    CastSettings plain = settings;
    plain.map = nullptr;
    plain.keep_after_failure = true;
    CastSettings element_rule = plain;
    element_rule.kernels = false;

    const MapEntries<S> entries_of(map);
    const bool numbered = entries_of.numbered();
    auto* out = static_cast<unsigned char*>(dst);
    const auto* bytes_in = reinterpret_cast<const unsigned char*>(src);
    // The output may be the source itself: each block is then read from a
    // copy taken before its conversion overwrites it.
    const bool overlap = bytes_in < out + n * target_size && out < bytes_in + n * sizeof(S);
    alignas(64) Word original[block];
    alignas(64) Word stand_ins[block];
    alignas(64) Word entries[block];

    bool dense = false;
    for (std::size_t start = 0; start < n; start += block) {
        const std::size_t m = std::min(block, n - start);
        const Word* in = reinterpret_cast<const Word*>(src + start);
        if (overlap) {
            std::memcpy(original, in, m * sizeof(Word));
            in = original;
        }
        unsigned char* block_out = out + start * target_size;
        // After a block that held a key the next most likely holds one too,
        // and is marked without testing it first.
        const bool covered = dense ? entries_of.mark(in, entries, stand_ins, m)
                                   : entries_of.any(in, m) && entries_of.mark(in, entries, stand_ins, m);
        dense = covered;
        if (!covered) {
            if (CastResult done = run(in, block_out, m, plain); !done) {
                return shifted(run(in, block_out, m, element_rule), start);
            }
            continue;
        }
        CastResult done = run(stand_ins, block_out, m, plain);
        if (!done) done = run(stand_ins, block_out, m, element_rule);
        const std::size_t limit = done ? m : done.error().index;
        if (numbered) {
            entries_of.store(entries, block_out, limit);
        } else {
            // Too many entries to number: covered elements are marked with
            // all ones, and each one's target is found from its source value.
            for (std::size_t i = 0; i < limit; ++i) {
                if (entries[i] == 0) continue;
                const unsigned char* target = map_blocks::KeyLane<S>::is_nan(in[i])
                                                  ? map.nan_target()
                                                  : map.find_key(map_key_bits(std::bit_cast<S>(in[i])));
                std::memcpy(block_out + i * target_size, target, target_size);
            }
        }
        if (!done) return shifted(done, start);
    }
    return Ok{};
}

}  // namespace QUELLON_TARGET
}  // namespace quellon
