#include "quellon/convert.h"
#include "quellon/may_fail.h"

namespace quellon {

ErasedConvert pair_conversion(std::size_t source, std::size_t target) {
    ErasedConvert found = nullptr;
    with_element_type(source, [&](auto s) { found = convert_row(s)[target]; });
    return found;
}

bool pair_may_fail(std::size_t source, std::size_t target, const CastSettings& settings) {
    const bool nan_mapped = settings.map && settings.map->has_nan();
    bool answer = true;
    with_element_type(source, [&](auto s) {
        with_element_type(target, [&](auto t) {
            using S = typename decltype(s)::type;
            using T = typename decltype(t)::type;
            answer = may_fail<S, T>(settings.rounding_mode, settings.out_of_range_mode, nan_mapped);
        });
    });
    return answer;
}

}  // namespace quellon
