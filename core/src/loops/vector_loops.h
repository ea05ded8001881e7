#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "target_namespace.h"

namespace quellon {
inline namespace QUELLON_TARGET {

// Whole-run loops that the compiler vectorises, with the instructions of the
// target the including unit is compiled for (the conversion rows are compiled
// once per target, see core/cmake/sources.cmake). Every target computes the
// same values; only the instructions differ (AVX-512 converts int64 and
// narrows with saturation in one instruction each).
//
// The loops take everything by value: a store of an 8-bit element may alias
// anything reached through a reference, so a loop reading its length,
// pointers or operations through references would reload them after every
// store and stay scalar.

// A loop bound by compares on a block in the first-level cache, not by
// memory, takes the widest vectors of its unit's target: twice the lanes
// per compare where the AVX-512 target prefers 256-bit vectors for the loops
// bound by memory (core/cmake/sources.cmake). gcc takes the preference per
// function, kept out of line so that its loop is vectorised under it; clang
// takes none and keeps to 256 bits. No effect on targets without wider
// vectors.
#if defined(__x86_64__) && !defined(__clang__)
#define QUELLON_WIDEST_VECTORS __attribute__((noinline, target("prefer-vector-width=512")))
#else
#define QUELLON_WIDEST_VECTORS inline
#endif

// An unsigned integer as wide as S: a reduction in lanes of the elements'
// own width needs no widening (a bool one keeps the loop scalar).
template <class S>
using LaneWord =
    std::conditional_t<sizeof(S) == 1, std::uint8_t,
                       std::conditional_t<sizeof(S) == 2, std::uint16_t,
                                          std::conditional_t<sizeof(S) == 4, std::uint32_t, std::uint64_t>>>;

namespace loop_detail {

// NumPy's arrays are only 16-byte aligned, and on Intel cores a 32-byte
// store that straddles two cache lines costs about twice one that does not
// (int64 -> int32 and int16 -> float32 in the second-level cache ran 15 to
// 20% slower for it). The elements before out's first 32-byte boundary
// therefore go one by one, and the vectorised loop starts there.
inline constexpr std::size_t kStoreAlignment = 32;

template <class T>
std::size_t unaligned_head(const T* out, std::size_t n) {
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(out) % kStoreAlignment;
    const std::size_t head = misalignment == 0 ? 0 : (kStoreAlignment - misalignment) / sizeof(T);
    return head < n ? head : n;
}

// The processors' own prefetchers fall behind a loop that spends many
// instructions on each element streaming from memory: int64 -> float32
// nearest-away took 4.7 ns per element at 16 Mi elements against 0.8 in
// cache on an Intel Xeon. The loops therefore ask for the source a few
// kilobytes ahead, a block at a time; a prefetch past the end of the
// source never faults.
inline constexpr std::size_t kPrefetchBlock = 1024;
inline constexpr std::size_t kPrefetchAhead = 2048;
inline constexpr std::size_t kCacheLine = 64;

// Addresses are computed as integers: the lines asked for may lie past the
// end of the source, where no pointer may point.
template <class S>
void prefetch_ahead(const S* from, std::size_t count) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(from) + kPrefetchAhead;
    for (std::size_t b = 0; b < count * sizeof(S); b += kCacheLine) {
        __builtin_prefetch(reinterpret_cast<const void*>(at + b));
    }
}

inline constexpr std::size_t kCheckedBlock = 256;

}  // namespace loop_detail

// out[i] = op(in[i]) for the n elements.
template <class S, class T, class Op>
void map_run(const S* in, T* out, std::size_t n, Op op) {
    using namespace loop_detail;
    const std::size_t head = unaligned_head(out, n);
    for (std::size_t i = 0; i < head; ++i) out[i] = op(in[i]);
    constexpr std::size_t block = kPrefetchBlock / sizeof(S);
    for (std::size_t start = head; start < n; start += block) {
        const std::size_t end = n - start < block ? n : start + block;
        prefetch_ahead(in + start, block);
        for (std::size_t i = start; i < end; ++i) out[i] = op(in[i]);
    }
}

// Whether pred holds anywhere in the run, as one vectorised reduction.
template <class S, class Pred>
bool any_in_run(const S* in, std::size_t n, Pred pred) {
    using namespace loop_detail;
    LaneWord<S> any = 0;
    constexpr std::size_t block = kPrefetchBlock / sizeof(S);
    for (std::size_t start = 0; start < n; start += block) {
        const std::size_t end = n - start < block ? n : start + block;
        prefetch_ahead(in + start, block);
        for (std::size_t i = start; i < end; ++i) any |= static_cast<LaneWord<S>>(pred(in[i]));
    }
    return any != 0;
}

// map_run for conversions that can fail or need care: each block is first
// tested as a whole (a vectorised reduction of `suspect`, which must hold
// wherever `op` would be wrong or the element fails) and then converted
// straight with `op`; a suspect block goes to `fallback(in, out, m)`, which
// converts it element by element and returns the index of its first failing
// element, or m. Returns the index of the first failing element, or n. The
// first block ends at out's first aligned element, so that every later block
// stores aligned vectors (see unaligned_head).
template <class S, class T, class Suspect, class Op, class Fallback>
std::size_t map_run_blocks(const S* in, T* out, std::size_t n, Suspect suspect, Op op, Fallback fallback) {
    using namespace loop_detail;
    const std::size_t head = unaligned_head(out, n);
    for (std::size_t start = 0, m = 0; start < n; start += m) {
        const std::size_t block = start == 0 && head != 0 ? head : kCheckedBlock;
        m = n - start < block ? n - start : block;
        prefetch_ahead(in + start, m);
        LaneWord<S> any = 0;
        for (std::size_t i = start; i < start + m; ++i) any |= static_cast<LaneWord<S>>(suspect(in[i]));
        if (!any) {
            for (std::size_t i = start; i < start + m; ++i) out[i] = op(in[i]);
            continue;
        }
        const std::size_t done = fallback(in + start, out + start, m);
        if (done < m) return start + done;
    }
    return n;
}

// map_run_blocks whose fallback stores `op` up to the first element that `fails`.
template <class S, class T, class Suspect, class Fails, class Op>
std::size_t map_run_until(const S* in, T* out, std::size_t n, Suspect suspect, Fails fails, Op op) {
    return map_run_blocks(in, out, n, suspect, op, [fails, op](const S* block, T* dst, std::size_t m) {
        for (std::size_t i = 0; i < m; ++i) {
            if (fails(block[i])) return i;
            dst[i] = op(block[i]);
        }
        return m;
    });
}

template <class S, class T, class Fails, class Op>
std::size_t map_run_until(const S* in, T* out, std::size_t n, Fails fails, Op op) {
    return map_run_until(in, out, n, fails, fails, op);
}

}  // namespace QUELLON_TARGET
}  // namespace quellon
