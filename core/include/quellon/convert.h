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
// destination runs of n elements and the pair's CastConfig.
using ErasedConvert = CastResult (*)(const void* src, void* dst, std::size_t n, const void* config);
using ConvertRow = std::array<ErasedConvert, kElementTypeCount>;

// The conversions from one source type to every target, indexed by target.
// Each row is compiled in a unit of its own, once for every user of the core,
// so that the 121 pairs' loops build in parallel and are not compiled again
// into every module that converts.
#define QUELLON_CONVERT_ROW_DECLARATION(type, name) const ConvertRow& convert_row(TypeTag<type>);
QUELLON_ELEMENT_TYPES(QUELLON_CONVERT_ROW_DECLARATION)
#undef QUELLON_CONVERT_ROW_DECLARATION

// Converts the first min(src.size(), dst.size()) elements of src into dst
// under config. On failure the elements of dst the family had not reached
// keep their contents.
template <class S, class T>
CastResult convert_slice(std::span<const S> src, std::span<T> dst, const CastConfig<S, T>& config) {
    const std::size_t n = std::min(src.size(), dst.size());
    return convert_row(TypeTag<S>{})[element_index<T>](src.data(), dst.data(), n, &config);
}

}  // namespace quellon
