#pragma once

// What both modules do alike once the arguments are bound: the pair of
// element types, the call's map read for that pair, and the settings of the
// pair's conversion. Include only after numpy_api.h.

#include <cstddef>

#include "element_table.h"
#include "map_entries.h"
#include "quellon/cast_config.h"
#include "quellon/convert.h"
#include "quellon/may_fail.h"
#include "quellon/modes.h"

namespace quellon::py {

struct CallModes {
    RoundingMode rounding_mode;
    OptionalOutOfRange out_of_range_mode;
    PyObject* map_entries;  // borrowed; null when absent
    bool exact = false;     // rounding_mode "exact" (the package's alone)
};

// One call's conversion from `source` to `target` elements. The settings
// point at the call's own map, so the object stays where it was made.
class PairCall {
public:
    PairCall(ElementIndex source, ElementIndex target, const CallModes& modes)
        : source_(source),
          target_(target),
          map_(element_info(target).itemsize),
          settings_{modes.rounding_mode, modes.out_of_range_mode, &map_, false},
          convert_(pair_conversion(source, target)) {
        settings_.exact = modes.exact;
    }
    PairCall(const PairCall&) = delete;
    PairCall& operator=(const PairCall&) = delete;

    ElementIndex source() const { return source_; }
    ElementIndex target() const { return target_; }
    PreparedMap& map() { return map_; }
    const CastSettings& settings() const { return settings_; }
    ErasedConvert conversion() const { return convert_; }

    // A failed run then leaves its elements from the first failing one on
    // as they were.
    void keep_after_failure() { settings_.keep_after_failure = true; }

    bool may_fail() const { return pair_may_fail(source_, target_, settings_); }

    CastResult convert(const void* src, void* dst, std::size_t n) const { return convert_(src, dst, n, settings_); }

private:
    ElementIndex source_;
    ElementIndex target_;
    PreparedMap map_;
    CastSettings settings_;
    ErasedConvert convert_;
};

// A module's check of an array against an element type; false with a
// Python exception set.
using ElementCheck = bool (*)(PyArrayObject* array, ElementIndex element);

// Checks the input, then reads the call's map. Reading a map may run the
// caller's Python code, which may have changed the input: it is looked at
// afresh before its buffer is touched.
inline bool prepare_call(PyArrayObject* arr, const CallModes& modes, ElementCheck check_input, PairCall& call) {
    if (!check_input(arr, call.source())) return false;
    if (!read_map_entries(modes.map_entries, call.source(), call.target(), call.map())) return false;
    return !modes.map_entries || check_input(arr, call.source());
}

}  // namespace quellon::py
