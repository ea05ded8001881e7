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
#include "loops/vector_loops.h"
#include "quellon/scalar_map.h"
#include "simd/tier_dispatch.h"

namespace quellon {

// A scalar map costs a vectorised scan per block: one compare per entry and
// element, the entries taken up to eight at a time; a block no entry covers
// converts as if there were no map.
inline constexpr std::size_t kMapBlock = 1024;
inline constexpr std::size_t kMapKeyGroup = 8;

// What the scan compares: integers and floats as themselves (IEEE equality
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

// The map's source values, prepared for the scan.
template <class S>
class MapScan {
public:
    using Value = typename ScanValue<S>::type;

    template <class T>
    explicit MapScan(const ScalarMap<S, T>& map) {
        for (const auto& entry : map.entries()) {
            if (is_nan_entry(entry.first)) {
                nan_ = true;
            } else if (std::find(values_.begin(), values_.end(), ScanValue<S>::of(entry.first)) == values_.end()) {
                values_.push_back(ScanValue<S>::of(entry.first));
            }
        }
    }

    // Whether some entry covers an element of the block: one reduction per
    // group of entries, and no stores.
    bool any(const S* in, std::size_t m) const {
        bool hit = nan_ && any_in_run(in, m, [](S x) { return ScanValue<S>::is_nan(x); });
        for_each_group([&](auto pred) { hit = hit || any_in_run_of_compares(in, m, pred); });
        return hit;
    }

    // flags[i] = whether some entry covers in[i].
    void mark(const S* in, std::uint8_t* flags, std::size_t m) const {
        bool first = true;
        std::uint8_t more[kMapBlock];
        const auto add = [&](auto pred) {
            if (first) {
                mark_in_run(in, flags, m, pred);
                first = false;
            } else if (mark_in_run(in, more, m, pred)) {
                or_into(flags, more, m);
            }
        };
        if (nan_) add([](S x) { return ScanValue<S>::is_nan(x); });
        for_each_group(add);
    }

private:
    static void or_into(std::uint8_t* __restrict flags, const std::uint8_t* __restrict more, std::size_t m) {
        for (std::size_t i = 0; i < m; ++i) flags[i] |= more[i];
    }

    template <class Fn>
    void for_each_group(Fn fn) const {
        for (std::size_t g = 0; g < values_.size(); g += kMapKeyGroup) {
            const std::size_t size = std::min(kMapKeyGroup, values_.size() - g);
            const Value* group = values_.data() + g;
            // Fixed group sizes let the compiler unroll the compares; a group
            // is padded by repeating its first value.
            if (size == 1) {
                fn(matcher<1>(group, size));
            } else if (size == 2) {
                fn(matcher<2>(group, size));
            } else if (size <= 4) {
                fn(matcher<4>(group, size));
            } else {
                fn(matcher<8>(group, size));
            }
        }
    }

    static bool is_nan_entry(S x) { return ScanValue<S>::is_nan(x); }

    template <std::size_t K>
    static auto matcher(const Value* group, std::size_t size) {
        std::array<Value, K> keys;
        for (std::size_t k = 0; k < K; ++k) keys[k] = group[k < size ? k : 0];
        return [keys](S x) {
            const Value v = ScanValue<S>::of(x);
            unsigned hit = 0;
            for (std::size_t k = 0; k < K; ++k) hit |= static_cast<unsigned>(v == keys[k]);
            return hit != 0;
        };
    }

    bool nan_ = false;
    std::vector<Value> values_;
};

// A stretch no map entry covers, through the kernel where one serves the
// call: the kernel converts into a buffer that is stored only when the whole
// stretch converted, so that a failure leaves what the element loop leaves
// (`run` converts the stretch again, stopping at the failing element).
template <class S, class T, class Run>
CastResult run_uncovered(const S* in, T* out, std::size_t m, KernelCall call, Run& run) {
    T converted[kMapBlock];
    if (std::optional<CastResult> done = try_kernel(std::span(in, m), std::span(converted, m), call)) {
        if (*done) {
            std::memcpy(out, converted, m * sizeof(T));
            return Ok{};
        }
    }
    return run(in, out, m);
}

// A conversion with a non-empty map. `run(in, out, m)` converts a stretch no
// entry covers and must leave what the element loop leaves on failure;
// `convert(v, out)` is the element rule the element loop applies.
//
// A block some entry covers converts as one stretch with its covered
// elements replaced by zero (which converts in every pair), and the covered
// elements are then stored from the map. Should the stretch fail, the block
// goes through the element loop instead, from a copy of its source (the
// destination may be the source itself), and fails where that loop fails.
template <class S, class T, class Run, class Convert>
CastResult convert_mapped(std::span<const S> src, std::span<T> dst, const ScalarMap<S, T>& map, KernelCall call,
                          Run run, Convert convert) {
    const std::size_t n = run_length(src, dst);
    const MapScan<S> scan(map);
    std::uint8_t covered[kMapBlock];
    S original[kMapBlock];
    S substituted[kMapBlock];
    for (std::size_t start = 0; start < n; start += kMapBlock) {
        const std::size_t m = std::min(kMapBlock, n - start);
        const S* in = src.data() + start;
        T* out = dst.data() + start;
        if (!scan.any(in, m)) {
            if (CastResult done = run_uncovered(in, out, m, call, run); !done) return done;
            continue;
        }
        scan.mark(in, covered, m);
        std::memcpy(original, in, m * sizeof(S));
        for (std::size_t i = 0; i < m; ++i) substituted[i] = covered[i] ? S{} : original[i];
        if (!run_uncovered(substituted, out, m, call, run)) {
            CastResult done = convert_elements(std::span<const S>(original, m), std::span(out, m), map, convert);
            if (!done) return done;
            continue;
        }
        for (const std::uint8_t* hit = covered; (hit = static_cast<const std::uint8_t*>(std::memchr(hit, 1, covered + m - hit)));
             ++hit) {
            const std::size_t j = static_cast<std::size_t>(hit - covered);
            out[j] = *map.find(original[j]);
        }
    }
    return Ok{};
}

}  // namespace quellon
