#pragma once

// The eleven element types as data: from NumPy type numbers to element
// types, and per element type the few facts and functions the binding
// needs, so that no code is compiled once per pair of types. The package's
// low-precision formats follow them in the per-type table (their NumPy
// types come from ml_dtypes: low_precision_types.h). Dtype keys
// serve only to read a text (target_dtype, a subclass's dtype name) and to
// write messages. Include only after numpy_api.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "extract.h"
#include "float16/float16_impls.h"
#include "numpy_api.h"
#include "quellon/low_precision.h"
#include "quellon/scalar_map.h"

namespace quellon::py {

// An element type, by its place in QUELLON_ELEMENT_TYPES.
using ElementIndex = std::size_t;

// Room for one element of any of the types.
struct ElementBytes {
    alignas(8) unsigned char bytes[8];
};

struct ElementInfo {
    int typenum;  // -1 for a low-precision format
    std::size_t itemsize;
    std::size_t alignment;
    std::string_view key;
    // One Python object as an element, written to `to`; false with a Python
    // exception possibly set, for the caller to replace.
    bool (*extract)(PyObject* obj, void* to);
    // Adds the entry (source of this type, target bytes of the map's target
    // type) to a map.
    void (*add_map_entry)(PreparedMap& map, const void* source, const void* target);
    // The element at `at`, stored in the other byte order when `swapped`, as
    // an exact Python number.
    PyObject* (*to_python)(const char* at, bool swapped);
};

namespace detail {

template <class E>
bool extract_element(PyObject* obj, void* to) {
    const std::optional<E> value = extract_from_py<E>(obj);
    if (!value) return false;
    std::memcpy(to, &*value, sizeof(E));
    return true;
}

template <class E>
void add_map_entry(PreparedMap& map, const void* source, const void* target) {
    E value;
    std::memcpy(static_cast<void*>(&value), source, sizeof(E));
    map.add(value, target);
}

template <class E>
PyObject* element_to_python(const char* at, bool swapped) {
    unsigned char bytes[sizeof(E)];
    std::memcpy(bytes, at, sizeof(E));
    if (swapped) {
        for (std::size_t i = 0; i < sizeof(E) / 2; ++i) std::swap(bytes[i], bytes[sizeof(E) - 1 - i]);
    }
    E value;
    std::memcpy(static_cast<void*>(&value), bytes, sizeof(E));
    if constexpr (std::is_same_v<E, Float16>) {
        return PyFloat_FromDouble(float16_to_float64(value));
    } else if constexpr (std::is_floating_point_v<E>) {
        return PyFloat_FromDouble(static_cast<double>(value));
    } else if constexpr (std::is_signed_v<E>) {
        return PyLong_FromLongLong(static_cast<long long>(value));
    } else {
        return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
    }
}

template <class E>
constexpr ElementInfo info_of() {
    static_assert(sizeof(E) <= sizeof(ElementBytes) && alignof(E) <= alignof(ElementBytes));
    return {NumpyType<E>::typenum, sizeof(E), alignof(E), dtype_key<E>, &extract_element<E>, &add_map_entry<E>,
            &element_to_python<E>};
}

// A format's pattern, of its size.
template <std::size_t Index>
using PatternOf = std::conditional_t<low_precision_format(Index).size() == 2, std::uint16_t, std::uint8_t>;

// A Python number rounded once to the format; one it cannot hold (beyond
// its finite values, or an infinity it lacks) is refused.
template <std::size_t Index>
bool extract_low_precision(PyObject* obj, void* to) {
    const std::optional<double> value = extract_from_py<double>(obj);
    if (!value) return false;
    const std::optional<std::uint32_t> bits = low_precision_from_double(Index, *value);
    if (!bits) return false;
    const auto pattern = static_cast<PatternOf<Index>>(*bits);
    std::memcpy(to, &pattern, sizeof pattern);
    return true;
}

// A format's source converts as its float32 widening, and so is keyed.
template <std::size_t Index>
void add_low_precision_map_entry(PreparedMap& map, const void* source, const void* target) {
    PatternOf<Index> pattern;
    std::memcpy(&pattern, source, sizeof pattern);
    map.add(static_cast<float>(low_precision_to_double(Index, pattern)), target);
}

template <std::size_t Index>
PyObject* low_precision_to_python(const char* at, bool swapped) {
    PatternOf<Index> pattern;
    std::memcpy(&pattern, at, sizeof pattern);
    if (swapped) pattern = static_cast<PatternOf<Index>>(pattern << 8 | pattern >> 8);
    return PyFloat_FromDouble(low_precision_to_double(Index, pattern));
}

template <std::size_t Index>
constexpr ElementInfo low_precision_info() {
    constexpr std::size_t size = low_precision_format(Index).size();
    return {-1, size, size, low_precision_format(Index).key, &extract_low_precision<Index>,
            &add_low_precision_map_entry<Index>, &low_precision_to_python<Index>};
}

inline constexpr auto kElementInfo = []<class... Ts, std::size_t... F>(TypeList<Ts...>, std::index_sequence<F...>) {
    return std::array<ElementInfo, kPackageTypeCount>{info_of<Ts>()..., low_precision_info<kElementTypeCount + F>()...};
}(ElementTypes{}, std::make_index_sequence<kLowPrecisionFormats.size()>{});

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

inline const ElementInfo& element_info(ElementIndex element) { return detail::kElementInfo[element]; }

inline std::string_view element_key(ElementIndex element) { return package_dtype_key(element); }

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

inline void raise_unsupported_target(std::string_view text) {
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!message) return;
    PyErr_Format(PyExc_TypeError, "Unsupported target dtype: %U", message);
    Py_DECREF(message);
}

}  // namespace quellon::py
