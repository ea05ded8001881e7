#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "simd/cpu_features.h"
#include "simd/tier_dispatch.h"

namespace quellon {

// Whole-run loops that the compiler vectorises. On x86-64 each is built three
// times, for AVX-512 (F, BW, CD, DQ, VL), for AVX2 and for the x86-64
// baseline, and the copy is chosen by the active kernel tier (see chosen()).
// The copies compute the same values; only the instructions differ (AVX-512
// converts int64 and narrows with saturation in one instruction each, on
// 256-bit vectors). FMA is left out of every copy, so no copy may fuse a
// multiply and an add that the others round twice. The copies are plain
// functions with a target attribute, a form that gcc and clang both accept
// on templates. Other processors get one copy for their own vectors.
#if defined(__x86_64__)
#define QUELLON_COPY_AVX512 __attribute__((target("avx512f,avx512bw,avx512cd,avx512dq,avx512vl,avx2,bmi,bmi2")))
#define QUELLON_COPY_AVX2 __attribute__((target("avx2")))
// Loops that run from the first-level cache and are bound by compares, not
// by memory, take 512-bit vectors: twice the lanes per compare. clang takes
// no vector width in a target attribute and keeps to 256 bits there.
#if defined(__clang__)
#define QUELLON_COPY_AVX512_WIDE QUELLON_COPY_AVX512
#else
#define QUELLON_COPY_AVX512_WIDE \
    __attribute__((target("avx512f,avx512bw,avx512cd,avx512dq,avx512vl,avx2,bmi,bmi2,prefer-vector-width=512")))
#endif
#endif
// The body of a loop is inlined into each copy, where it is vectorised for
// that copy's instructions.
#define QUELLON_LOOP_BODY __attribute__((always_inline))

namespace straight_copies {

#if defined(__x86_64__)
enum class Copy { Avx512, Avx2, Baseline };

// The copy follows the active kernel tier, so that the processor is asked
// once (simd/cpu_features) and a test that forces a lower tier runs the
// lower copy too: the AVX2 tier takes the AVX-512 copy where the processor
// has it, the AVX and generic tiers the baseline.
inline Copy chosen() {
    if (active_kernel_tier() != KernelTier::Avx2) return Copy::Baseline;
    return cpu_features().avx512_loops ? Copy::Avx512 : Copy::Avx2;
}

template <class Body>
QUELLON_COPY_AVX512 auto in_avx512(const Body& body) {
    return body();
}

template <class Body>
QUELLON_COPY_AVX512_WIDE auto in_avx512_wide(const Body& body) {
    return body();
}

template <class Body>
QUELLON_COPY_AVX2 auto in_avx2(const Body& body) {
    return body();
}
#endif

template <class Body>
auto in_best_copy(const Body& body) {
#if defined(__x86_64__)
    switch (chosen()) {
        case Copy::Avx512: return in_avx512(body);
        case Copy::Avx2: return in_avx2(body);
        case Copy::Baseline: break;
    }
#endif
    return body();
}

template <class Body>
auto in_widest_copy(const Body& body) {
#if defined(__x86_64__)
    switch (chosen()) {
        case Copy::Avx512: return in_avx512_wide(body);
        case Copy::Avx2: return in_avx2(body);
        case Copy::Baseline: break;
    }
#endif
    return body();
}

template <class Body>
auto in_compare_copy(const Body& body) {
#if defined(__x86_64__)
    if (chosen() != Copy::Baseline) return in_avx2(body);
#endif
    return body();
}

}  // namespace straight_copies

// The loops proper take everything by value and are inlined into each copy:
// a store of an 8-bit element may alias anything reached through a
// reference, so a loop reading its length, pointers or operations through
// the lambda's captures would reload them after every store and stay scalar.
namespace loop_bodies {

// NumPy's arrays are only 16-byte aligned, and on Intel cores a 32-byte
// store that straddles two cache lines costs about twice one that does not
// (int64 -> int32 and int16 -> float32 in the second-level cache ran 15 to
// 20% slower for it). The elements before out's first 32-byte boundary
// therefore go one by one, and the vectorised loop starts there.
inline constexpr std::size_t kStoreAlignment = 32;

template <class T>
inline std::size_t unaligned_head(const T* out, std::size_t n) {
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
QUELLON_LOOP_BODY inline void prefetch_address_range(std::uintptr_t at, std::size_t bytes) {
    for (std::size_t b = 0; b < bytes; b += kCacheLine) __builtin_prefetch(reinterpret_cast<const void*>(at + b));
}

QUELLON_LOOP_BODY inline void prefetch_bytes(const void* from, std::size_t bytes) {
    prefetch_address_range(reinterpret_cast<std::uintptr_t>(from), bytes);
}

template <class S>
QUELLON_LOOP_BODY inline void prefetch_ahead(const S* from, std::size_t count) {
    prefetch_address_range(reinterpret_cast<std::uintptr_t>(from) + kPrefetchAhead, count * sizeof(S));
}

template <class S, class T, class Op>
QUELLON_LOOP_BODY inline void map(const S* in, T* out, std::size_t n, Op op) {
    const std::size_t head = unaligned_head(out, n);
    for (std::size_t i = 0; i < head; ++i) out[i] = op(in[i]);
    constexpr std::size_t block = kPrefetchBlock / sizeof(S);
    for (std::size_t start = head; start < n; start += block) {
        const std::size_t end = n - start < block ? n : start + block;
        prefetch_ahead(in + start, block);
        for (std::size_t i = start; i < end; ++i) out[i] = op(in[i]);
    }
}

// An unsigned integer as wide as S: a reduction in lanes of the elements'
// own width needs no widening (a bool one keeps the loop scalar).
template <class S>
using LaneWord =
    std::conditional_t<sizeof(S) == 1, std::uint8_t,
                       std::conditional_t<sizeof(S) == 2, std::uint16_t,
                                          std::conditional_t<sizeof(S) == 4, std::uint32_t, std::uint64_t>>>;

template <class S, class Pred>
QUELLON_LOOP_BODY inline bool any(const S* in, std::size_t n, Pred pred) {
    LaneWord<S> any = 0;
    constexpr std::size_t block = kPrefetchBlock / sizeof(S);
    for (std::size_t start = 0; start < n; start += block) {
        const std::size_t end = n - start < block ? n : start + block;
        prefetch_ahead(in + start, block);
        for (std::size_t i = start; i < end; ++i) any |= static_cast<LaneWord<S>>(pred(in[i]));
    }
    return any != 0;
}

// The smallest word(in[i]), for none the largest LaneWord<S>: a test that
// reduces to "some word is at most a bound" costs one min per vector where
// the compare to a mask and its spread into a lane cost three.
template <class S, class Word>
QUELLON_LOOP_BODY inline LaneWord<S> smallest(const S* in, std::size_t n, Word word) {
    LaneWord<S> least = static_cast<LaneWord<S>>(-1);
    for (std::size_t i = 0; i < n; ++i) {
        const LaneWord<S> w = word(in[i]);
        least = w < least ? w : least;
    }
    return least;
}

// The largest word(in[i]), word giving a LaneWord<S>: no compare, so the
// AVX-512 copy keeps it in vectors, one max per vector.
template <class S, class Word>
QUELLON_LOOP_BODY inline LaneWord<S> largest(const S* in, std::size_t n, Word word) {
    LaneWord<S> most = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const LaneWord<S> w = word(in[i]);
        most = w > most ? w : most;
    }
    return most;
}

// out[i] = op(in[i], out[i]).
template <class S, class T, class Op>
QUELLON_LOOP_BODY inline void update(const S* in, T* out, std::size_t n, Op op) {
    const std::size_t head = unaligned_head(out, n);
    for (std::size_t i = 0; i < head; ++i) out[i] = op(in[i], out[i]);
    for (std::size_t i = head; i < n; ++i) out[i] = op(in[i], out[i]);
}

// out[i] = value wherever pred(out[i]).
template <class T, class Pred>
QUELLON_LOOP_BODY inline void replace(T* out, std::size_t n, Pred pred, T value) {
    for (std::size_t i = 0; i < n; ++i) out[i] = pred(out[i]) ? value : out[i];
}

inline constexpr std::size_t kCheckedBlock = 256;

// The first block ends at out's first aligned element, so that every later
// block stores aligned vectors (see unaligned_head).
template <class S, class T, class Suspect, class Op, class Fallback>
QUELLON_LOOP_BODY inline std::size_t map_blocks(const S* in, T* out, std::size_t n, Suspect suspect, Op op,
                                                Fallback fallback) {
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

}  // namespace loop_bodies

template <class S, class T, class Op>
void map_run(const S* in, T* out, std::size_t n, Op op) {
    straight_copies::in_best_copy([&]() QUELLON_LOOP_BODY { loop_bodies::map(in, out, n, op); });
}

// map_run for loops bound by compares on a run in the first-level cache.
template <class S, class T, class Op>
void map_cached_run(const S* in, T* out, std::size_t n, Op op) {
    straight_copies::in_widest_copy([&]() QUELLON_LOOP_BODY { loop_bodies::map(in, out, n, op); });
}

// Whether pred holds anywhere in the run, as one vectorised reduction.
template <class S, class Pred>
bool any_in_run(const S* in, std::size_t n, Pred pred) {
    return straight_copies::in_best_copy([&]() QUELLON_LOOP_BODY { return loop_bodies::any(in, n, pred); });
}

// The smallest word(in[i]) over a run; a few integer operations per vector,
// which the 512-bit copy does for twice the lanes. No prefetch: the blocks
// tested mostly lie in the first-level cache, where a prefetch per line and a
// reduction per KiB made the loop half as slow again.
template <class S, class Word>
loop_bodies::LaneWord<S> smallest_in_run(const S* in, std::size_t n, Word word) {
    return straight_copies::in_widest_copy([&]() QUELLON_LOOP_BODY { return loop_bodies::smallest(in, n, word); });
}

// The largest word(in[i]) over a run in the first-level cache, 0 for none.
template <class S, class Word>
loop_bodies::LaneWord<S> largest_in_run(const S* in, std::size_t n, Word word) {
    return straight_copies::in_widest_copy([&]() QUELLON_LOOP_BODY { return loop_bodies::largest(in, n, word); });
}

// any_in_run for predicates made of several compares: the AVX-512 copy would
// move each compare's mask through a general register, so the AVX2 copy
// serves there too.
template <class S, class Pred>
bool any_in_run_of_compares(const S* in, std::size_t n, Pred pred) {
    return straight_copies::in_compare_copy([&]() QUELLON_LOOP_BODY { return loop_bodies::any(in, n, pred); });
}

// Replaces each element of out by op(its source element, itself); op is made
// of compares and selects, which the AVX2 copy serves (see any_in_run_of_compares).
template <class S, class T, class Op>
void update_run(const S* in, T* out, std::size_t n, Op op) {
    straight_copies::in_compare_copy([&]() QUELLON_LOOP_BODY { loop_bodies::update(in, out, n, op); });
}

// Replaces every element of out for which pred holds by value.
template <class T, class Pred>
void replace_in_run(T* out, std::size_t n, Pred pred, T value) {
    straight_copies::in_compare_copy([&]() QUELLON_LOOP_BODY { loop_bodies::replace(out, n, pred, value); });
}

// map_run for conversions that can fail or need care: each block is first
// tested as a whole (a vectorised reduction of `suspect`, which must hold
// wherever `op` would be wrong or the element fails) and then converted
// straight with `op`; a suspect block goes to `fallback(in, out, m)`, which
// converts it element by element and returns the index of its first failing
// element, or m. Returns the index of the first failing element, or n.
template <class S, class T, class Suspect, class Op, class Fallback>
std::size_t map_run_blocks(const S* in, T* out, std::size_t n, Suspect suspect, Op op, Fallback fallback) {
    return straight_copies::in_best_copy(
        [&]() QUELLON_LOOP_BODY { return loop_bodies::map_blocks(in, out, n, suspect, op, fallback); });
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

}  // namespace quellon
