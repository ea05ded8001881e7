#pragma once

// The NumPy types of the low-precision formats, which ml_dtypes defines.
// They are known by their scalar type objects: their type numbers are
// handed out at import and differ between processes. ml_dtypes is imported
// only when a call names a format by its key; an array or dtype of one
// means it already is. Include only after numpy_api.h.

#include <array>
#include <optional>
#include <string_view>

#include "element_table.h"
#include "py_ref.h"

namespace quellon::py {

namespace detail {

// The formats' scalar types, in the order of kLowPrecisionFormats, once
// ml_dtypes has been seen; held for the life of the process, like the
// module that defines them.
inline std::array<PyObject*, kLowPrecisionFormats.size()> g_low_precision_types{};

inline bool low_precision_types_known() { return g_low_precision_types[0] != nullptr; }

// Reads the types from the module; false with a Python exception set.
inline bool read_low_precision_types(PyObject* module) {
    std::array<PyObject*, kLowPrecisionFormats.size()> types{};
    for (std::size_t i = 0; i < types.size(); ++i) {
        const std::string name(kLowPrecisionFormats[i].key);
        PyObject* type = PyObject_GetAttrString(module, name.c_str());
        if (!type || !PyType_Check(type)) {
            Py_XDECREF(type);
            for (PyObject* t : types) Py_XDECREF(t);
            if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "ml_dtypes.%s is not a type", name.c_str());
            return false;
        }
        types[i] = type;
    }
    g_low_precision_types = types;
    return true;
}

}  // namespace detail

// The format whose NumPy type `descr` is, if ml_dtypes has been imported.
inline std::optional<ElementIndex> low_precision_element(PyArray_Descr* descr) {
    if (!detail::low_precision_types_known()) {
        static PyObject* const name = PyUnicode_InternFromString("ml_dtypes");
        if (!name) return std::nullopt;
        PyRef module = PyRef::steal(PyImport_GetModule(name));
        if (!module || !detail::read_low_precision_types(module.get())) {
            PyErr_Clear();
            return std::nullopt;
        }
    }
    const auto* type = reinterpret_cast<PyObject*>(descr->typeobj);
    for (std::size_t i = 0; i < detail::g_low_precision_types.size(); ++i) {
        if (detail::g_low_precision_types[i] == type) return kElementTypeCount + i;
    }
    return std::nullopt;
}

// Imports ml_dtypes for a format named by `key`; false with an exception
// that says how to install it.
inline bool require_low_precision_types(std::string_view key) {
    if (detail::low_precision_types_known()) return true;
    PyRef module = PyRef::steal(PyImport_ImportModule("ml_dtypes"));
    if (!module) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
        PyObject* cause = PyErr_GetRaisedException();
        PyErr_Format(PyExc_ModuleNotFoundError,
                     "The dtype '%.*s' needs the ml_dtypes package: install quellon[ml] (pip install 'quellon[ml]')",
                     static_cast<int>(key.size()), key.data());
        PyObject* raised = PyErr_GetRaisedException();
        PyException_SetCause(raised, cause);
        PyErr_SetRaisedException(raised);
        return false;
    }
    return detail::read_low_precision_types(module.get());
}

// The native descriptor of an element type or format (a new reference), or
// null with an exception set.
inline PyArray_Descr* element_descr(ElementIndex element) {
    if (!is_low_precision(element)) return PyArray_DescrFromType(element_info(element).typenum);
    if (!require_low_precision_types(element_key(element))) return nullptr;
    return PyArray_DescrFromTypeObject(detail::g_low_precision_types[element - kElementTypeCount]);
}

}  // namespace quellon::py
