#pragma once

// The one map path, above the four families and compiled once per source
// type: each block of the source is copied with every covered element
// replaced by zero (which converts, and never fails, in every pair), the
// copy converts through the pair's plain run, and the covered elements then
// take their targets. A failure stops the run at the failing element with
// everything before it written, as the element loop leaves it.

#include <algorithm>
#include <bit>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "loops/vector_loops.h"
#include "quellon/convert.h"

namespace quellon {

// Source bytes per block: the block, its copy and its mask stay in the
// first-level cache, and a kernel call per block costs nothing measurable.
inline constexpr std::size_t kMapBlockBytes = 4096;

namespace map_blocks {

using loop_bodies::LaneWord;

// A source element as the keys are compared with it: floats as themselves
// (IEEE equality folds -0.0 onto 0.0), binary16 as its bits with -0 folded
// onto +0, integers as their bits.
template <class S>
struct KeyLane {
    using Word = LaneWord<S>;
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

// mask[i] = all ones where one of the K keys (or, with `nan`, NaN) covers
// in[i], else zero, and stand_ins[i] = in[i] with a covered element zeroed
// (the stand-in, which converts, and never fails, in every pair). `first`
// starts both afresh; later groups of keys add to them. Returns whether
// this group covered anything.
template <class S, std::size_t K, bool Nan>
[[gnu::always_inline]] inline bool mark(const LaneWord<S>* in, LaneWord<S>* mask, LaneWord<S>* stand_ins,
                                        std::size_t m, std::array<typename KeyLane<S>::Value, K> keys, bool first) {
    using Word = LaneWord<S>;
    Word any = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const auto v = KeyLane<S>::of(in[i]);
        Word hit = 0;
        for (std::size_t j = 0; j < K; ++j) hit |= static_cast<Word>(v == keys[j]);
        if constexpr (Nan) hit |= static_cast<Word>(KeyLane<S>::is_nan(in[i]));
        hit = static_cast<Word>(Word{0} - hit);
        mask[i] = first ? hit : static_cast<Word>(mask[i] | hit);
        stand_ins[i] = static_cast<Word>((first ? in[i] : stand_ins[i]) & ~hit);
        any |= hit;
    }
    return any != 0;
}

}  // namespace map_blocks

// The keys of a prepared map in groups of up to 16, compared in one pass
// per group; a group is padded by repeating its first key.
template <class S>
class KeyGroups {
public:
    using Word = loop_bodies::LaneWord<S>;
    using Value = typename map_blocks::KeyLane<S>::Value;
    static constexpr std::size_t kGroup = 16;

    explicit KeyGroups(const PreparedMap& map) : map_(map) {}

    // Marks the covered elements of a block and writes its stand-ins;
    // whether anything is covered.
    bool mark(const Word* in, Word* mask, Word* stand_ins, std::size_t m) const {
        const std::vector<std::uint64_t>& keys = map_.keys();
        if (keys.empty()) return with_nan<0>(in, mask, stand_ins, m, 0, true);
        bool any = false;
        for (std::size_t g = 0; g < keys.size(); g += kGroup) {
            const std::size_t size = std::min(kGroup, keys.size() - g);
            const bool first = g == 0;
            // Only the first pass looks for NaN.
            if (size == 1) {
                any |= with_nan<1>(in, mask, stand_ins, m, g, first);
            } else if (size == 2) {
                any |= with_nan<2>(in, mask, stand_ins, m, g, first);
            } else if (size <= 4) {
                any |= with_nan<4>(in, mask, stand_ins, m, g, first);
            } else if (size <= 8) {
                any |= with_nan<8>(in, mask, stand_ins, m, g, first);
            } else {
                any |= with_nan<16>(in, mask, stand_ins, m, g, first);
            }
        }
        return any;
    }

private:
    template <std::size_t K>
    std::array<Value, K> group(std::size_t first) const {
        const std::vector<std::uint64_t>& keys = map_.keys();
        std::array<Value, K> out{};
        for (std::size_t j = 0; j < K; ++j) {
            out[j] = map_blocks::KeyLane<S>::key(keys[first + j < keys.size() ? first + j : first]);
        }
        return out;
    }

    template <std::size_t K>
    bool with_nan(const Word* in, Word* mask, Word* stand_ins, std::size_t m, std::size_t g, bool first) const {
        const std::array<Value, K> keys = group<K>(g);
        if (first && map_.has_nan()) {
            return straight_copies::in_best_copy([&]() QUELLON_LOOP_BODY {
                return map_blocks::mark<S, K, true>(in, mask, stand_ins, m, keys, first);
            });
        }
        return straight_copies::in_best_copy([&]() QUELLON_LOOP_BODY {
            return map_blocks::mark<S, K, false>(in, mask, stand_ins, m, keys, first);
        });
    }

    const PreparedMap& map_;
};

// Converts n elements of src into dst (elements of `target_size` bytes)
// under a non-empty map. `run` is the pair's conversion without a map; it
// must stop at its first failing element with everything before it
// written, which `keep_after_failure` asks of it.
template <class S>
CastResult convert_mapped(const S* src, void* dst, std::size_t n, const CastSettings& settings, ErasedConvert run) {
    using Word = loop_bodies::LaneWord<S>;
    static_assert(sizeof(Word) == sizeof(S));
    constexpr std::size_t block = kMapBlockBytes / sizeof(S);
    constexpr std::size_t kMaskChunk = 64 / sizeof(S);
    const PreparedMap& map = *settings.map;
    const std::size_t target_size = map.target_size();
    CastSettings plain = settings;
    plain.map = nullptr;
    plain.keep_after_failure = true;
    CastSettings element_rule = plain;
    element_rule.kernels = false;

    const KeyGroups<S> groups(map);
    auto* out = static_cast<unsigned char*>(dst);
    const auto* bytes_in = reinterpret_cast<const unsigned char*>(src);
    // The output may be the source itself: each block is then read from a
    // copy taken before its conversion overwrites it.
    const bool overlap = bytes_in < out + n * target_size && out < bytes_in + n * sizeof(S);
    alignas(64) Word original[block];
    alignas(64) Word stand_ins[block];
    // Zeroed once: the skip reads whole chunks past a short last block.
    alignas(64) Word mask[block] = {};

    for (std::size_t start = 0; start < n; start += block) {
        const std::size_t m = std::min(block, n - start);
        const Word* in = reinterpret_cast<const Word*>(src + start);
        if (overlap) {
            std::memcpy(original, in, m * sizeof(Word));
            in = original;
        }
        unsigned char* block_out = out + start * target_size;
        if (!groups.mark(in, mask, stand_ins, m)) {
            if (CastResult done = run(in, block_out, m, plain); !done) {
                return shifted(run(in, block_out, m, element_rule), start);
            }
            continue;
        }
        CastResult done = run(stand_ins, block_out, m, plain);
        if (!done) {
            // A map's failures are the element rule's, on every processor.
            done = run(stand_ins, block_out, m, element_rule);
        }
        // Covered elements are few: the mask is skipped 64 bytes at a time.
        const std::size_t limit = done ? m : done.error().index;
        for (std::size_t chunk = 0; chunk < limit; chunk += kMaskChunk) {
            Word seen = 0;
            for (std::size_t k = 0; k < kMaskChunk; ++k) seen |= mask[chunk + k];
            if (seen == 0) continue;
            for (std::size_t i = chunk; i < std::min(chunk + kMaskChunk, limit); ++i) {
                if (mask[i] == 0) continue;
                const unsigned char* target = map.find(std::bit_cast<S>(in[i]));
                std::memcpy(block_out + i * target_size, target, target_size);
            }
        }
        if (!done) return shifted(done, start);
    }
    return Ok{};
}

}  // namespace quellon
