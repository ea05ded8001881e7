#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "quellon/float16.h"

namespace quellon {

// The one list of the eleven element types with their dtype keys, in the
// order of the keys' table. Everything per type (traits, the type list,
// dispatch in the binding and the fuzzer) is generated from it.
#define QUELLON_ELEMENT_TYPES(X) \
    X(std::int8_t, "int8")       \
    X(std::int16_t, "int16")     \
    X(std::int32_t, "int32")     \
    X(std::int64_t, "int64")     \
    X(std::uint8_t, "uint8")     \
    X(std::uint16_t, "uint16")   \
    X(std::uint32_t, "uint32")   \
    X(std::uint64_t, "uint64")   \
    X(Float16, "float16")        \
    X(float, "float32")          \
    X(double, "float64")

template <class T>
struct ElementTraits;

#define QUELLON_ELEMENT_TRAITS(type, name)            \
    template <>                                       \
    struct ElementTraits<type> {                      \
        static constexpr std::string_view key = name; \
    };
QUELLON_ELEMENT_TYPES(QUELLON_ELEMENT_TRAITS)
#undef QUELLON_ELEMENT_TRAITS

template <class T>
inline constexpr std::string_view dtype_key = ElementTraits<T>::key;

template <class T>
concept IntegerElement = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <class T>
concept FloatElement = std::is_same_v<T, Float16> || std::is_same_v<T, float> || std::is_same_v<T, double>;

template <class... Ts>
struct TypeList {};

template <class T>
struct TypeTag {
    using type = T;
};

namespace detail {
struct ListStart {};
template <class... Ts>
TypeList<Ts...> element_type_list(ListStart, TypeTag<Ts>...);
}  // namespace detail

#define QUELLON_ELEMENT_TAG(type, name) , TypeTag<type>{}
using ElementTypes = decltype(detail::element_type_list(detail::ListStart{} QUELLON_ELEMENT_TYPES(QUELLON_ELEMENT_TAG)));
#undef QUELLON_ELEMENT_TAG

#define QUELLON_ELEMENT_ONE(type, name) +1
inline constexpr std::size_t kElementTypeCount = 0 QUELLON_ELEMENT_TYPES(QUELLON_ELEMENT_ONE);
#undef QUELLON_ELEMENT_ONE

#define QUELLON_ELEMENT_KEY(type, name) name,
inline constexpr std::array<std::string_view, kElementTypeCount> kDtypeKeys{QUELLON_ELEMENT_TYPES(QUELLON_ELEMENT_KEY)};
#undef QUELLON_ELEMENT_KEY

// An element type's place in the list, which indexes tables built from it.
template <class T>
inline constexpr std::size_t element_index = [] {
    for (std::size_t i = 0; i < kDtypeKeys.size(); ++i) {
        if (kDtypeKeys[i] == dtype_key<T>) return i;
    }
    return kDtypeKeys.size();
}();

// The element type whose dtype key is `key`, exactly.
constexpr std::optional<std::size_t> element_index_of_key(std::string_view key) {
    for (std::size_t i = 0; i < kDtypeKeys.size(); ++i) {
        if (kDtypeKeys[i] == key) return i;
    }
    return std::nullopt;
}

// Calls fn(TypeTag<T>{}) for the element type at `index` in the list; false
// when there is none.
template <class Fn>
bool with_element_type(std::size_t index, Fn&& fn) {
    std::size_t i = 0;
    return [&]<class... Ts>(TypeList<Ts...>) {
        return ((i++ == index ? (fn(TypeTag<Ts>{}), true) : false) || ...);
    }(ElementTypes{});
}

}  // namespace quellon
