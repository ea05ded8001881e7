#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <optional>
#include <vector>

#include "loops/element_loop.h"
#include "loops/source_substitution.h"
#include "loops/unmapped_first.h"
#include "loops/vector_loops.h"
#include "quellon/may_fail.h"
#include "quellon/scalar_map.h"
#include "simd/tier_dispatch.h"

namespace quellon {

// A scalar map is applied a block at a time. A map whose targets all have
// stand-ins costs one range test per element, and in a block that may hold
// covered elements one pass of compares per eight entries; any other map
// costs a scan with one compare per entry and element, and a few passes more
// in a block some entry covers (see convert_mapped).
inline constexpr std::size_t kMapBlock = 1024;
inline constexpr std::size_t kMapAlignment = 64;

// The map, prepared for the vectorised passes: its source values for the
// scan, and its entries for storing covered elements.
template <class S, class T>
class MapScan {
public:
    using Value = typename ScanValue<S>::type;

    explicit MapScan(const ScalarMap<S, T>& map) {
        for (const auto& [source, target] : map.entries()) {
            if (ScanValue<S>::is_nan(source)) {
                // Only the first NaN entry can ever match.
                if (!nan_) nan_target_ = target;
                nan_ = true;
                continue;
            }
            const Value value = ScanValue<S>::of(source);
            entry_keys_.push_back(value);
            entry_targets_.push_back(target);
            if (std::find(values_.begin(), values_.end(), value) == values_.end()) values_.push_back(value);
        }
    }

    // Whether some entry covers an element of the block: one reduction per
    // group of entries, and no stores.
    bool any(const S* in, std::size_t m) const {
        bool hit = nan_ && any_in_run(in, m, [](S x) { return ScanValue<S>::is_nan(x); });
        for_each_group(values_, [&](auto keys) {
            hit = hit || any_in_run_of_compares(in, m, [keys](S x) { return covers(keys, x); });
        });
        return hit;
    }

    // out = in with every covered element replaced by zero, which converts
    // in every pair: one pass per group of entries.
    void zero_covered(const S* in, S* out, std::size_t m) const {
        std::memcpy(out, in, m * sizeof(S));
        const auto pass = [&](auto pred) {
            update_run(in, out, m, [pred](S x, S current) { return pred(x) ? S{} : current; });
        };
        if (nan_) pass([](S x) { return ScanValue<S>::is_nan(x); });
        for_each_group(values_, [&](auto keys) { pass([keys](S x) { return covers(keys, x); }); });
    }

    // Stores the map's target for every covered element of the block, in one
    // pass per group of entries, last group and last entry first so that
    // the first matching entry wins.
    void store(const S* in, T* out, std::size_t m) const {
        if (nan_) {
            const T target = nan_target_;
            update_run(in, out, m, [target](S x, T current) { return ScanValue<S>::is_nan(x) ? target : current; });
        }
        const std::size_t groups = (entry_keys_.size() + kKeyGroup - 1) / kKeyGroup;
        for (std::size_t g = groups; g-- > 0;) {
            const std::size_t first = g * kKeyGroup;
            // Padding repeats the group's first entry, which is applied last.
            with_key_group_size(std::min(kKeyGroup, entry_keys_.size() - first), [&](auto k) {
                constexpr std::size_t K = decltype(k)::value;
                const std::array<Value, K> keys = padded_key_group<K>(entry_keys_, first);
                const std::array<T, K> targets = padded_key_group<K>(entry_targets_, first);
                update_run(in, out, m, [keys, targets](S x, T current) {
                    const Value v = ScanValue<S>::of(x);
                    T result = current;
                    for (std::size_t j = K; j-- > 0;) result = v == keys[j] ? targets[j] : result;
                    return result;
                });
            });
        }
    }

private:
    // fn(keys) for each group of distinct values.
    template <class Fn>
    static void for_each_group(const std::vector<Value>& values, Fn fn) {
        for (std::size_t g = 0; g < values.size(); g += kKeyGroup) {
            with_key_group_size(std::min(kKeyGroup, values.size() - g),
                                [&](auto k) { fn(padded_key_group<decltype(k)::value>(values, g)); });
        }
    }

    template <std::size_t K>
    static bool covers(const std::array<Value, K>& keys, S x) {
        const Value v = ScanValue<S>::of(x);
        unsigned hit = 0;
        for (std::size_t j = 0; j < K; ++j) hit |= static_cast<unsigned>(v == keys[j]);
        return hit != 0;
    }

    bool nan_ = false;
    T nan_target_{};
    std::vector<Value> values_;  // distinct, for the scan
    std::vector<Value> entry_keys_;  // in the map's order, for storing
    std::vector<T> entry_targets_;
};

// Converts stretches in which every element that the map covers was replaced
// by a value that converts, through the kernel where one serves the call.
// When some other value could fail, a kernel that stops before the block
// holding a failure converts straight into `out` (its stores are the element
// loop's), and any other into a buffer that is stored only when the whole
// stretch converted; after a failure `run` converts the stretch again,
// stopping at the failing element, so that a failure leaves what the element
// loop leaves.
template <class S, class T, class Run>
class UncoveredStretches {
public:
    UncoveredStretches(KernelCall call, const ScalarMap<S, T>& map, Run& run)
        : call_(call), run_(run), can_fail_(may_fail(call.mode, call.range, map)) {
        stopping_ = call;
        stopping_.keep_after_failure = true;
    }

    // Whether the stretch converts without the map, into `out`, which must
    // not overlap `in`. Where the cast with the map may fail, a failure
    // leaves nothing written at or after the failing element; where it
    // cannot, the caller converts the stretch again with the map, over
    // whatever a whole-run kernel stored.
    bool converts_unmapped(const S* in, T* out, std::size_t m) const {
        if (std::optional<CastResult> done =
                try_kernel(std::span(in, m), std::span(out, m), can_fail_ ? stopping_ : call_)) {
            return done->ok();
        }
        return run_(in, out, m).ok();
    }

    CastResult operator()(const S* in, T* out, std::size_t m) const {
        if (!can_fail_) {
            if (std::optional<CastResult> done = try_kernel(std::span(in, m), std::span(out, m), call_)) return *done;
            return run_(in, out, m);
        }
        // Converting again after a failure needs the source as it was.
        if (disjoint(in, out, m)) {
            if (std::optional<CastResult> done = try_kernel(std::span(in, m), std::span(out, m), stopping_)) {
                return *done ? CastResult{Ok{}} : run_(in, out, m);
            }
        }
        for (std::size_t start = 0; start < m; start += kMapBlock) {
            const std::size_t size = std::min(kMapBlock, m - start);
            if (CastResult done = buffered(in + start, out + start, size); !done) return done;
        }
        return Ok{};
    }

private:
    CastResult buffered(const S* in, T* out, std::size_t m) const {
        T converted[kMapBlock];
        if (std::optional<CastResult> done = try_kernel(std::span(in, m), std::span(converted, m), call_)) {
            if (*done) {
                std::memcpy(out, converted, m * sizeof(T));
                return Ok{};
            }
        }
        return run_(in, out, m);
    }

    KernelCall call_;
    KernelCall stopping_;
    Run& run_;
    bool can_fail_;
};

// Blocks that no entry covers are gathered into stretches of up to this many
// bytes of source and converted in one call each, which spares the kernels'
// set-up per block; a stretch still lies in the first-level cache for its
// conversion after the scan.
inline constexpr std::size_t kCleanStretchBytes = 16 * 1024;
// A block with stand-ins in place is this many bytes of source, in the
// first-level cache between its two passes: 1 Ki one-byte elements paid a
// kernel call per 1 KiB, which doubled the cost of uint8 -> uint8 with a map.
inline constexpr std::size_t kSubstitutedBlockBytes = 8 * 1024;

// After a stretch that tested clean, the next one most likely is clean too,
// and converts first, without the map, straight into `dst`; its blocks are
// then tested in the first-level cache, and a covered one converts again with
// its stand-ins. Testing first read the source twice from the second-level
// cache, and cost float32 -> uint8 nearly as much as the cast itself. Returns how
// many elements it converted: none when the stretch failed without the map,
// which the blocks below then convert in order.
template <class S, class T, class Uncovered>
std::size_t convert_clean_stretch(const S* src, T* dst, std::size_t n, const SourceSubstitution<S, T>& substitution,
                                  const Uncovered& uncovered, S* substituted, bool& clean) {
    const std::size_t m = std::min(n, std::max(kMapBlock, kCleanStretchBytes / sizeof(S)));
    clean = uncovered.converts_unmapped(src, dst, m);
    if (!clean) return 0;
    for (std::size_t start = 0; start < m; start += kMapBlock) {
        const std::size_t size = std::min(kMapBlock, m - start);
        if (!substitution.may_cover(src + start, size)) continue;
        clean = false;
        substitution.substitute(src + start, substituted, size);
        // Every other element of the block converted above: this cannot fail.
        if (!uncovered(substituted, dst + start, size)) return 0;
    }
    return m;
}

template <class S, class T, class Uncovered>
CastResult convert_substituted(const S* src, T* dst, std::size_t n, const SourceSubstitution<S, T>& substitution,
                               const Uncovered& uncovered, const std::optional<IntNarrowing<S>>& narrowing) {
    if (narrowing) {
        // Whatever the fused pass leaves (a tail, or a vector holding an
        // element that fails) takes the blocks below.
        const std::size_t done = substitution.substitute_narrowing(src, dst, n, *narrowing);
        src += done;
        dst += done;
        n -= done;
    }
    constexpr std::size_t clean_stretch = std::max(kMapBlock, kCleanStretchBytes / sizeof(S));
    constexpr std::size_t block = std::max(kMapBlock, kSubstitutedBlockBytes / sizeof(S));
    alignas(kMapAlignment) S substituted[block];
    // After a block whose lookup found elements near the keys the next one
    // most likely holds some too, and is substituted without the test.
    bool dense = false;
    bool clean = false;
    const bool convert_first = std::is_floating_point_v<S> && disjoint(src, dst, n);
    for (std::size_t start = 0; start < n;) {
        if (clean && convert_first) {
            start += convert_clean_stretch(src + start, dst + start, n - start, substitution, uncovered, substituted, clean);
            continue;
        }
        std::size_t end = start;
        bool covered = dense;
        while (!covered && end < n && end - start < clean_stretch) {
            covered = substitution.may_cover(src + end, std::min(kMapBlock, n - end));
            if (!covered) end += std::min(kMapBlock, n - end);
        }
        if (end > start) {
            if (CastResult done = uncovered(src + start, dst + start, end - start); !done) return done;
        }
        clean = !covered;
        dense = false;
        if (covered && end < n) {
            const std::size_t m = std::min(block, n - end);
            dense = substitution.substitute(src + end, substituted, m);
            if (CastResult done = uncovered(substituted, dst + end, m); !done) return done;
            end += m;
        }
        start = end;
    }
    return Ok{};
}

// Blocks that some entry of a map without stand-ins covers convert as one
// stretch with the covered elements replaced by zero (which converts in
// every pair), and the covered elements are then stored from the map.
// Should the stretch fail, the block goes through the element loop instead,
// from a copy of its source (the destination may be the source itself), and
// fails where that loop fails.
template <class S, class T, class Uncovered, class Convert>
CastResult convert_scanned(const S* src, T* dst, std::size_t n, const ScalarMap<S, T>& map, const MapScan<S, T>& scan,
                           const Uncovered& uncovered, Convert convert) {
    alignas(kMapAlignment) S original[kMapBlock];
    alignas(kMapAlignment) S substituted[kMapBlock];
    for (std::size_t start = 0; start < n; start += kMapBlock) {
        const std::size_t m = std::min(kMapBlock, n - start);
        const S* in = src + start;
        T* out = dst + start;
        // The next block, asked for while this one converts in several passes.
        loop_bodies::prefetch_bytes(in + m, std::min(kMapBlock, n - start - m) * sizeof(S));
        if (!scan.any(in, m)) {
            if (CastResult done = uncovered(in, out, m); !done) return done;
            continue;
        }
        std::memcpy(original, in, m * sizeof(S));
        scan.zero_covered(original, substituted, m);
        if (!uncovered(substituted, out, m)) {
            CastResult done = convert_elements(std::span<const S>(original, m), std::span(out, m), map, convert);
            if (!done) return done;
            continue;
        }
        scan.store(original, out, m);
    }
    return Ok{};
}

// A conversion with a non-empty map. `run(in, out, m)` converts a stretch no
// entry covers and must leave what the element loop leaves on failure;
// `convert(v, out)` is the element rule the element loop applies.
//
// Where every target has a stand-in (see SourceSubstitution), a block that
// may hold covered elements converts from a copy with the stand-ins in
// place; other maps go through convert_scanned. Where the conversion without
// the map fails on every key or turns it into NaN (see UnmappedFirst), each
// stretch is first tried without the map. `narrowing`, which an integer
// target no wider than its integer source describes, lets a map with a span
// table look up and convert in one pass.
template <class S, class T, class Run, class Convert>
CastResult convert_mapped(std::span<const S> src, std::span<T> dst, const ScalarMap<S, T>& map, KernelCall call,
                          Run run, Convert convert, std::optional<IntNarrowing<S>> narrowing = std::nullopt) {
    const std::size_t n = run_length(src, dst);
    // The fused pass reads each vector before it stores the narrower one at
    // the same or a lower address: safe in place, not for other overlaps.
    if (!disjoint(src.data(), dst.data(), n) &&
        static_cast<const void*>(src.data()) != static_cast<const void*>(dst.data())) {
        narrowing = std::nullopt;
    }
    const UncoveredStretches<S, T, Run> uncovered(call, map, run);
    const std::optional<UnmappedFirst<S, T>> first =
        disjoint(src.data(), dst.data(), n) ? UnmappedFirst<S, T>::of(map, convert) : std::nullopt;
    const auto plain = [&](const S* in, T* out, std::size_t m) { return uncovered.converts_unmapped(in, out, m); };
    const auto convert_with = [&](const auto& mapped) {
        if (!first) return mapped(src.data(), dst.data(), n);
        return convert_unmapped_first(src.data(), dst.data(), n, *first, plain, mapped);
    };
    if (const std::optional<SourceSubstitution<S, T>> substitution = SourceSubstitution<S, T>::of(map, convert)) {
        return convert_with([&](const S* in, T* out, std::size_t m) {
            return convert_substituted(in, out, m, *substitution, uncovered, narrowing);
        });
    }
    const MapScan<S, T> scan(map);
    return convert_with(
        [&](const S* in, T* out, std::size_t m) { return convert_scanned(in, out, m, map, scan, uncovered, convert); });
}

}  // namespace quellon
