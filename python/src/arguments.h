#pragma once

// Argument conversion and the dtype key of an array, shared by both
// extension modules. Include only after numpy_api.h, from a module's one unit.

#include <optional>
#include <string>
#include <string_view>

#include "element_table.h"
#include "errors.h"
#include "pair_call.h"
#include "py_ref.h"
#include "quellon/modes.h"

namespace quellon::py {
namespace {

PyArrayObject* array_argument(PyObject* obj, const char* name) {
    if (!ensure_numpy()) return nullptr;
    if (!PyArray_Check(obj)) {
        raise_type_mismatch(obj, kAnyArrayKind, name);
        return nullptr;
    }
    return reinterpret_cast<PyArrayObject*>(obj);
}

// The UTF-8 bytes of a str argument. A lone surrogate has no UTF-8 form; it
// is carried as its surrogatepass bytes, which match no key and come back
// unchanged in a message, and are owned by `holder`.
struct Text {
    PyRef holder;
    std::string_view bytes;
};

std::optional<Text> str_argument(PyObject* obj, const char* name) {
    if (!PyUnicode_Check(obj)) {
        raise_type_mismatch(obj, kStrKind, name);
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size)) {
        return Text{PyRef(), std::string_view(utf8, static_cast<std::size_t>(size))};
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return std::nullopt;
    PyErr_Clear();
    PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(obj, "utf-8", "surrogatepass"));
    if (!bytes) return std::nullopt;
    const std::string_view view(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    return Text{std::move(bytes), view};
}

// A mode argument: a str whose text names a mode; a text that names none is
// a ValueError, which is no argument-conversion error and has no prefix.
template <class Mode>
std::optional<Mode> mode_argument(PyObject* obj, const char* name,
                                  Result<Mode, std::string> (*parse)(std::string_view)) {
    std::optional<Text> text = str_argument(obj, name);
    if (!text) return std::nullopt;
    Result<Mode, std::string> parsed = parse(text->bytes);
    if (!parsed) {
        raise_text(PyExc_ValueError, parsed.error());
        return std::nullopt;
    }
    return parsed.value();
}

// Which rounding texts a module takes: the strict module the five modes,
// the package "exact" as well.
enum class RoundingTexts { Modes, ModesAndExact };

// rounding_mode, out_of_range_mode and scalar_map_entries, in that order.
std::optional<CallModes> modes_arguments(PyObject* rounding, PyObject* out_of_range, PyObject* map_entries,
                                         RoundingTexts texts = RoundingTexts::Modes) {
    std::optional<RoundingChoice> choice;
    if (texts == RoundingTexts::ModesAndExact) {
        choice = mode_argument(rounding, "rounding_mode", parse_rounding_choice);
    } else if (std::optional<RoundingMode> mode = mode_argument(rounding, "rounding_mode", parse_rounding_mode)) {
        choice = RoundingChoice{*mode, false};
    }
    if (!choice) return std::nullopt;
    OptionalOutOfRange out_of_range_mode;
    if (out_of_range && out_of_range != Py_None) {
        out_of_range_mode = mode_argument(out_of_range, "out_of_range_mode", parse_out_of_range_mode);
        if (!out_of_range_mode) return std::nullopt;
    }
    return CallModes{choice->mode, out_of_range_mode, map_entries == Py_None ? nullptr : map_entries, choice->exact};
}

// The element type named by an array's dtype attribute, read in full.
[[gnu::noinline]] std::optional<ElementIndex> array_element_by_name(PyObject* array) {
    PyRef dtype = PyRef::steal(PyObject_GetAttrString(array, "dtype"));
    if (!dtype) return std::nullopt;
    PyRef name = PyRef::steal(PyObject_GetAttrString(dtype.get(), "name"));
    if (!name) return std::nullopt;
    PyRef text = PyRef::steal(PyObject_Str(name.get()));
    if (!text) return std::nullopt;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (!utf8) return std::nullopt;
    const std::optional<ElementIndex> element =
        element_index_of_key(std::string_view(utf8, static_cast<std::size_t>(size)));
    if (!element) PyErr_Format(PyExc_TypeError, "Unsupported numpy dtype: %U", text.get());
    return element;
}

// The element type of an array, as its dtype's name gives it; byte order is
// not part of the name, so a byte-swapped array gets a type here and is
// refused later. A plain ndarray's descriptor is read directly: the `name`
// property is computed in Python and costs more than a whole small cast. A
// subclass may override the dtype attribute, so it is asked in full.
inline std::optional<ElementIndex> array_element(PyObject* array) {
    if (PyArray_CheckExact(array)) {
        if (auto element = builtin_element(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(array)))) return element;
    }
    return array_element_by_name(array);
}

}  // namespace
}  // namespace quellon::py
