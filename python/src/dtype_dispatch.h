#pragma once

// From NumPy type numbers to element types, and from a pair of element types
// to the typed driver of the pair. Dtype keys serve only to read a text
// (target_dtype, a subclass's dtype name) and to write messages. Include only
// after numpy_api.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "drivers.h"

namespace quellon::py {

// An element type, by its place in QUELLON_ELEMENT_TYPES.
using ElementIndex = std::size_t;

namespace detail {

// NumPy names its integer type numbers after C types: the element type is
// the one of the same width and signedness.
template <class C>
constexpr std::uint8_t integer_element() {
    auto found = static_cast<std::uint8_t>(kElementTypeCount);
    [&]<class... Ts>(TypeList<Ts...>) {
        ((std::is_integral_v<Ts> && std::is_signed_v<Ts> == std::is_signed_v<C> && sizeof(Ts) == sizeof(C)
              ? (void)(found = static_cast<std::uint8_t>(element_index<Ts>))
              : (void)0),
         ...);
    }(ElementTypes{});
    return found;
}

inline constexpr int kTypenumCount = NPY_HALF + 1;

// Indexed by type number; kElementTypeCount where no element type fits. Plain
// bytes: a table of optionals is copied through the stack on every lookup.
constexpr std::array<std::uint8_t, kTypenumCount> element_of_typenum_table() {
    std::array<std::uint8_t, kTypenumCount> table{};
    table.fill(static_cast<std::uint8_t>(kElementTypeCount));
    table[NPY_BYTE] = integer_element<signed char>();
    table[NPY_UBYTE] = integer_element<unsigned char>();
    table[NPY_SHORT] = integer_element<short>();
    table[NPY_USHORT] = integer_element<unsigned short>();
    table[NPY_INT] = integer_element<int>();
    table[NPY_UINT] = integer_element<unsigned int>();
    table[NPY_LONG] = integer_element<long>();
    table[NPY_ULONG] = integer_element<unsigned long>();
    table[NPY_LONGLONG] = integer_element<long long>();
    table[NPY_ULONGLONG] = integer_element<unsigned long long>();
    table[NPY_HALF] = static_cast<std::uint8_t>(element_index<Float16>);
    table[NPY_FLOAT] = static_cast<std::uint8_t>(element_index<float>);
    table[NPY_DOUBLE] = static_cast<std::uint8_t>(element_index<double>);
    return table;
}

inline constexpr auto kElementOfTypenum = element_of_typenum_table();

}  // namespace detail

// The element type of a built-in type number; nullopt for every other
// type (bool, complex, long double, strings, user types...).
inline std::optional<ElementIndex> element_of_typenum(int typenum) {
    if (typenum < 0 || typenum >= detail::kTypenumCount) return std::nullopt;
    const std::uint8_t element = detail::kElementOfTypenum[static_cast<std::size_t>(typenum)];
    if (element == kElementTypeCount) return std::nullopt;
    return element;
}

// The element type a descriptor holds, when NumPy names it by its dtype key:
// a built-in numeric type number whose scalar type is the built-in one (a
// descriptor of another scalar type is named after that type). Byte order
// is not part of the name.
inline std::optional<ElementIndex> builtin_element(PyArray_Descr* descr) {
    const std::optional<ElementIndex> element = element_of_typenum(descr->type_num);
    if (!element) return std::nullopt;
    PyArray_Descr* builtin = PyArray_DescrFromType(descr->type_num);
    if (!builtin) {
        PyErr_Clear();
        return std::nullopt;
    }
    const bool same_scalar = builtin->typeobj == descr->typeobj;
    Py_DECREF(builtin);
    return same_scalar ? element : std::nullopt;
}

inline std::string_view element_key(ElementIndex element) { return kDtypeKeys[element]; }

// Every instantiation of a typed driver, indexed by source then target:
// `pick(TypeTag<S>, TypeTag<T>)` gives the driver of the pair.
template <class Pick>
constexpr auto make_pair_table(Pick pick) {
    using Driver = decltype(pick(TypeTag<std::int8_t>{}, TypeTag<std::int8_t>{}));
    std::array<Driver, kElementTypeCount * kElementTypeCount> table{};
    [&]<class... Ts>(TypeList<Ts...>) {
        const auto row = [&](auto source) {
            ((table[element_index<typename decltype(source)::type> * kElementTypeCount + element_index<Ts>] =
                  pick(source, TypeTag<Ts>{})),
             ...);
        };
        (row(TypeTag<Ts>{}), ...);
    }(ElementTypes{});
    return table;
}

template <class Table>
auto pair_driver(const Table& table, ElementIndex source, ElementIndex target) {
    return table[source * kElementTypeCount + target];
}

inline void raise_unsupported_target(std::string_view text) {
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!message) return;
    PyErr_Format(PyExc_TypeError, "Unsupported target dtype: %U", message);
    Py_DECREF(message);
}

inline PyObject* dispatch_alloc(PyArrayObject* arr, ElementIndex source, ElementIndex target, const CallModes& modes) {
    static constexpr auto kDrivers = make_pair_table([](auto s, auto t) {
        return &cast_alloc<typename decltype(s)::type, typename decltype(t)::type>;
    });
    return pair_driver(kDrivers, source, target)(arr, modes);
}

inline PyObject* dispatch_into(PyArrayObject* arr, PyArrayObject* out, ElementIndex source, ElementIndex target,
                               const CallModes& modes) {
    static constexpr auto kDrivers = make_pair_table([](auto s, auto t) {
        return &cast_into<typename decltype(s)::type, typename decltype(t)::type>;
    });
    return pair_driver(kDrivers, source, target)(arr, out, modes);
}

}  // namespace quellon::py
