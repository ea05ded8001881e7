#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quellon/element_types.h"

namespace quellon {

// The map rule. An element is covered by the first entry whose source value
// matches it: integers by exact equality; floats by IEEE equality (0.0
// matches -0.0), except that a NaN element is matched by any NaN entry.
// Covered elements take the entry's target, before and instead of every
// other rule, and so never fail.
template <class S>
bool map_source_matches(S entry, S element) {
    if constexpr (std::is_same_v<S, Float16>) {
        return element.is_nan() ? entry.is_nan() : ieee_equal(entry, element);
    } else if constexpr (std::is_floating_point_v<S>) {
        return std::isnan(element) ? std::isnan(entry) : entry == element;
    } else {
        return entry == element;
    }
}

// Ordered (source, target) entries as the caller gave them.
template <class S, class T>
class ScalarMap {
public:
    using Entry = std::pair<S, T>;

    ScalarMap() = default;
    ScalarMap(std::initializer_list<Entry> entries) : entries_(entries) {}

    void add(S source, T target) { entries_.emplace_back(source, target); }
    bool empty() const { return entries_.empty(); }
    const std::vector<Entry>& entries() const { return entries_; }

    // The rule itself, one entry after another: the reference that the
    // prepared form below must agree with.
    const T* find(S element) const {
        for (const Entry& entry : entries_) {
            if (map_source_matches(entry.first, element)) return &entry.second;
        }
        return nullptr;
    }

private:
    std::vector<Entry> entries_;
};

// A source value as the prepared map compares it: the bits of its type, with
// -0.0 folded onto 0.0, so that equal keys are equal words. NaN has none.
template <class S>
std::uint64_t map_key_bits(S x) {
    if constexpr (std::is_same_v<S, Float16>) {
        return x.is_zero() ? 0u : x.bits;
    } else if constexpr (std::is_floating_point_v<S>) {
        using Bits = std::conditional_t<sizeof(S) == 4, std::uint32_t, std::uint64_t>;
        return x == S(0) ? 0u : std::bit_cast<Bits>(x);
    } else {
        return static_cast<std::make_unsigned_t<S>>(x);
    }
}

template <class S>
bool map_key_is_nan(S x) {
    if constexpr (std::is_same_v<S, Float16>) {
        return x.is_nan();
    } else if constexpr (std::is_floating_point_v<S>) {
        return std::isnan(x);
    } else {
        return false;
    }
}

// The map as a conversion applies it, read once per call: one key per
// distinct source value with the target of its first entry (later entries
// for that value can never match), NaN as a key of its own. Keys are held
// as bit words and targets as the target type's bytes, so that the code
// applying a map is compiled once per source type, not once per pair.
class PreparedMap {
public:
    explicit PreparedMap(std::size_t target_size = 1) : target_size_(target_size) {}

    template <class S, class T>
    static PreparedMap of(const ScalarMap<S, T>& map) {
        PreparedMap prepared(sizeof(T));
        for (const auto& [source, target] : map.entries()) prepared.add(source, &target);
        return prepared;
    }

    // Adds an entry unless an earlier one already covers its source value.
    template <class S>
    void add(S source, const void* target) {
        const auto* bytes = static_cast<const unsigned char*>(target);
        if (map_key_is_nan(source)) {
            if (!nan_) nan_target_.assign(bytes, bytes + target_size_);
            nan_ = true;
            return;
        }
        const std::uint64_t key = map_key_bits(source);
        if (!place_.try_emplace(key, keys_.size()).second) return;
        keys_.push_back(key);
        targets_.insert(targets_.end(), bytes, bytes + target_size_);
    }

    bool empty() const { return keys_.empty() && !nan_; }
    std::size_t target_size() const { return target_size_; }
    // The distinct non-NaN keys, in the order of their first entries.
    const std::vector<std::uint64_t>& keys() const { return keys_; }
    bool has_nan() const { return nan_; }

    // The target bytes of keys()[i].
    const unsigned char* key_target(std::size_t i) const { return targets_.data() + i * target_size_; }

    // The target bytes of the entry covering `element`, or null.
    template <class S>
    const unsigned char* find(S element) const {
        return map_key_is_nan(element) ? nan_target() : find_key(map_key_bits(element));
    }

    // The target bytes of the entry whose key is `key`, or null. Out of line:
    // the conversion rows of every processor target call it, and a copy
    // compiled with one target's instructions must not serve another.
    const unsigned char* find_key(std::uint64_t key) const;
    // The target bytes of NaN's entry, or null.
    const unsigned char* nan_target() const { return nan_ ? nan_target_.data() : nullptr; }

private:
    std::size_t target_size_;
    std::vector<std::uint64_t> keys_;
    std::vector<unsigned char> targets_;  // keys_[i]'s at i * target_size_
    std::unordered_map<std::uint64_t, std::size_t> place_;  // key -> place in keys_
    bool nan_ = false;
    std::vector<unsigned char> nan_target_;
};

}  // namespace quellon
