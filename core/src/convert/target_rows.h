#pragma once

#include "quellon/convert.h"
#include "simd/target_list.h"

// The conversion rows of each target that has rows of its own
// (convert/convert_row.inc); the public convert_row picks those of the
// active tier (convert/pair_table.cpp).

namespace quellon::rows {

#define QUELLON_TARGET_ROW_DECLARATION(type, name) const ConvertRow& convert_row(TypeTag<type>);
#define QUELLON_TARGET_ROWS_DECLARATION(target) \
    namespace target {                          \
    QUELLON_ELEMENT_TYPES(QUELLON_TARGET_ROW_DECLARATION)  \
    }
QUELLON_ROW_TARGETS(QUELLON_TARGET_ROWS_DECLARATION)
#undef QUELLON_TARGET_ROWS_DECLARATION
#undef QUELLON_TARGET_ROW_DECLARATION

}  // namespace quellon::rows
