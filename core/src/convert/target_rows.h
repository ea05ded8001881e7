#pragma once

#include "quellon/convert.h"
#include "simd/target_list.h"

// The conversion rows of each target that has rows of its own
// (convert/convert_row.inc), with each source type's map path, and the
// pairs with a low-precision side (low_precision/low_precision_row.inc); the
// public convert_row and pair_conversion pick those of the active tier
// (convert/pair_table.cpp).

namespace quellon::rows {

// A source type's map path over `run`, the pair's conversion without a map.
using MappedConvert = CastResult (*)(const void* src, void* dst, std::size_t n, const CastSettings& settings,
                                     ErasedConvert run);

#define QUELLON_TARGET_ROW_DECLARATION(type, name) \
    const ConvertRow& convert_row(TypeTag<type>);  \
    MappedConvert mapped_run(TypeTag<type>);
#define QUELLON_TARGET_ROWS_DECLARATION(target)                                   \
    namespace target {                                                            \
    QUELLON_ELEMENT_TYPES(QUELLON_TARGET_ROW_DECLARATION)                         \
    ErasedConvert low_precision_conversion(std::size_t source, std::size_t target); \
    }
QUELLON_ROW_TARGETS(QUELLON_TARGET_ROWS_DECLARATION)
#undef QUELLON_TARGET_ROWS_DECLARATION
#undef QUELLON_TARGET_ROW_DECLARATION

}  // namespace quellon::rows
