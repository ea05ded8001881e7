#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

#include "quellon/cast_config.h"
#include "quellon/cast_error.h"
#include "quellon/element_types.h"

namespace quellon {

// One pair's conversion with its element types erased: the source and
// destination runs of n elements and the call's settings. A failure carries
// the index of its element.
using ErasedConvert = CastResult (*)(const void* src, void* dst, std::size_t n, const CastSettings& settings);
using ConvertRow = std::array<ErasedConvert, kElementTypeCount>;

// The conversions from one source type to every target, indexed by target,
// as the active processor tier runs them. Each row is compiled once per
// processor target, in units of its own, so that the pairs' loops build in
// parallel and are not compiled again into every module that converts.
#define QUELLON_CONVERT_ROW_DECLARATION(type, name) const ConvertRow& convert_row(TypeTag<type>);
QUELLON_ELEMENT_TYPES(QUELLON_CONVERT_ROW_DECLARATION)
#undef QUELLON_CONVERT_ROW_DECLARATION

// The conversion of the pair at (source, target) in the type list, or with
// an index from kElementTypeCount on, a low-precision format's
// (quellon/low_precision.h); on the active tier.
ErasedConvert pair_conversion(std::size_t source, std::size_t target);

// Converts the first min(src.size(), dst.size()) elements of src into dst
// under config. On failure the elements of dst the family had not reached
// keep their contents.
template <class S, class T>
CastResult convert_slice(std::span<const S> src, std::span<T> dst, const CastConfig<S, T>& config) {
    const std::size_t n = std::min(src.size(), dst.size());
    const PreparedMap map = PreparedMap::of(config.scalar_map);
    CastSettings settings{config.rounding_mode, config.out_of_range_mode, &map, config.keep_after_failure};
    settings.exact = config.exact;
    return convert_row(TypeTag<S>{})[element_index<T>](src.data(), dst.data(), n, settings);
}

}  // namespace quellon
