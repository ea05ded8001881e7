#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "float/float_bits.h"
#include "loops/source_substitution.h"
#include "loops/vector_loops.h"
#include "quellon/cast_error.h"
#include "quellon/element_types.h"
#include "quellon/scalar_map.h"

namespace quellon {

// Maps that the conversion without the map cannot get wrong unnoticed: each
// key either fails without the map (NaN to an integer type, an out-of-range
// key with no out-of-range mode) or is NaN for a float target, the one
// source value that converts to NaN. Such a map, {nan: 0} above all, lets a
// stretch convert without the map first, at the speed of the plain cast,
// and without reading the source twice. A stretch that converts held no key
// but NaN, whose outputs are then found (in the first-level cache) and
// replaced; a stretch that fails goes through the map from its start.
template <class S, class T>
class UnmappedFirst {
public:
    // `convert(v, out)` is the element rule without the map, which returns
    // its error.
    template <class Convert>
    static std::optional<UnmappedFirst> of(const ScalarMap<S, T>& map, Convert convert) {
        UnmappedFirst first;
        for (const auto& [source, target] : map.entries()) {
            T converted{};
            if (convert(source, converted)) continue;
            if constexpr (FloatElement<T>) {
                if (ScanValue<S>::is_nan(source)) {
                    // Only the first NaN entry can ever match.
                    if (!first.nan_target_) first.nan_target_ = target;
                    continue;
                }
            }
            return std::nullopt;
        }
        return first;
    }

    // Applies the NaN entry to a stretch that converted without the map.
    void finish(T* out, std::size_t m) const {
        if constexpr (FloatElement<T>) {
            if (!nan_target_) return;
            // NaN is what lies above infinity once the sign is dropped.
            const auto magnitude = [](T x) { return float_to_bits(x) & ~FloatFormat<T>::sign_mask; };
            if (largest_in_run(out, m, magnitude) <= FloatFormat<T>::infinity) return;
            replace_in_run(out, m, [](T x) { return ScanValue<T>::is_nan(x); }, *nan_target_);
        }
    }

private:
    std::optional<T> nan_target_;
};

// A stretch is this many bytes of source or output, whichever is wider: a
// kernel's set-up is spread over 4 Ki float32 elements, and the outputs are
// still in the first-level cache when finish() looks at them.
inline constexpr std::size_t kUnmappedStretchBytes = 16 * 1024;
// After a stretch that failed, the next ones go straight through the map,
// twice as many after each failure in a row, up to this many: data dense in
// keys then pays for a failed first try only now and then.
inline constexpr std::size_t kMostMappedStretches = 32;

// The plain conversion writes nothing from its failing element on, and the
// map path converts the stretch again from its source: that source must not
// be what the plain conversion wrote.
template <class S, class T>
bool disjoint(const S* src, const T* dst, std::size_t n) {
    const auto s = reinterpret_cast<std::uintptr_t>(src);
    const auto d = reinterpret_cast<std::uintptr_t>(dst);
    return s + n * sizeof(S) <= d || d + n * sizeof(T) <= s;
}

// `plain(in, out, m)` converts without the map and, on failure, leaves
// nothing written from the element the element loop fails at; `mapped(in,
// out, m)` converts with it.
template <class S, class T, class Plain, class Mapped>
CastResult convert_unmapped_first(const S* src, T* dst, std::size_t n, const UnmappedFirst<S, T>& first,
                                  Plain plain, Mapped mapped) {
    constexpr std::size_t stretch = kUnmappedStretchBytes / std::max(sizeof(S), sizeof(T));
    std::size_t mapped_left = 0;
    std::size_t after_failure = 1;
    for (std::size_t start = 0; start < n; start += stretch) {
        const std::size_t m = std::min(stretch, n - start);
        if (mapped_left > 0) {
            --mapped_left;
        } else if (plain(src + start, dst + start, m)) {
            first.finish(dst + start, m);
            after_failure = 1;
            continue;
        } else {
            mapped_left = after_failure;
            after_failure = std::min(2 * after_failure, kMostMappedStretches);
        }
        if (CastResult done = mapped(src + start, dst + start, m); !done) return done;
    }
    return Ok{};
}

}  // namespace quellon
