/*
 * Resolves conversions and their may-fail answers for the processor tier that is active. Each
 * element type's convert_row forwards to the row compiled for that tier. pair_conversion sends
 * pairs with a low-precision side to that tier's own table. pair_may_fail answers low-precision
 * pairs from what their values hold, and turns ordinary pairs' indices back into types for
 * may_fail.
 */
#include "convert/target_rows.h"
#include "quellon/convert.h"
#include "quellon/low_precision.h"
#include "quellon/may_fail.h"
#include "simd/tier_dispatch.h"

namespace quellon {

namespace {

// The row of S that the active tier runs: its row target's.
template <class S>
const ConvertRow& active_row(TypeTag<S> source) {
    switch (active_kernel_tier()) {
#define QUELLON_TIER_ROW(name, Tier, feature, Kernels, binary16, row_target) \
    case KernelTier::Tier: return rows::row_target::convert_row(source);
        QUELLON_TARGETS(QUELLON_TIER_ROW)
#undef QUELLON_TIER_ROW
    }
    // Reached only when the tier matches no case of the switch; the generic row serves then.
    return rows::generic::convert_row(source);
}

constexpr std::size_t kFloat32 = element_index<float>;

}  // namespace

#define QUELLON_CONVERT_ROW_DEFINITION(type, name) \
    const ConvertRow& convert_row(TypeTag<type> source) { return active_row(source); }
QUELLON_ELEMENT_TYPES(QUELLON_CONVERT_ROW_DEFINITION)
#undef QUELLON_CONVERT_ROW_DEFINITION

ErasedConvert pair_conversion(std::size_t source, std::size_t target) {
    if (is_low_precision(source) || is_low_precision(target)) {
        switch (active_kernel_tier()) {
#define QUELLON_TIER_LOW_PRECISION(name, Tier, feature, Kernels, binary16, row_target) \
    case KernelTier::Tier: return rows::row_target::low_precision_conversion(source, target);
            QUELLON_TARGETS(QUELLON_TIER_LOW_PRECISION)
#undef QUELLON_TIER_LOW_PRECISION
        }
        return rows::generic::low_precision_conversion(source, target);
    }
    ErasedConvert found = nullptr;
    // with_element_type calls the lambda only for an index in the type list, so a source index
    // beyond it leaves null.
    with_element_type(source, [&](auto s) { found = convert_row(s)[target]; });
    return found;
}

bool pair_may_fail(std::size_t source, std::size_t target, const CastSettings& settings) {
    if (is_low_precision(source) || is_low_precision(target)) {
        if (low_precision_holds_every_value(source, target)) return false;
        // Out of a format, as float32 from its exact widening.
        if (is_low_precision(source) && !is_low_precision(target)) return pair_may_fail(kFloat32, target, settings);
        // Into a format, only exact or a mode other than clamp is treated as able to fail.
        return settings.exact || settings.out_of_range_mode != OutOfRangeMode::Clamp;
    }
    const bool nan_mapped = settings.map && settings.map->has_nan();
    // Starts true so that indices outside the type list err towards failing, keeping false a
    // promise.
    bool answer = true;
    with_element_type(source, [&](auto s) {
        with_element_type(target, [&](auto t) {
            using S = typename decltype(s)::type;
            using T = typename decltype(t)::type;
            answer = may_fail<S, T>(settings.rounding_mode, settings.out_of_range_mode, nan_mapped, settings.exact);
        });
    });
    return answer;
}

}  // namespace quellon
