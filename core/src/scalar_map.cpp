/*
 * Finds a key in place_ and hands the mapped value to key_target; returns null when absent.
 */
#include "quellon/scalar_map.h"

namespace quellon {

const unsigned char* PreparedMap::find_key(std::uint64_t key) const {
    const auto at = place_.find(key);
    return at == place_.end() ? nullptr : key_target(at->second);
}

}  // namespace quellon
