#pragma once

// The package's CastError: the core's message, plus where the failing
// element is and what it held. Include only after numpy_api.h.

#include <array>
#include <string>
#include <string_view>

#include "array_walk.h"
#include "element_table.h"
#include "errors.h"
#include "py_ref.h"
#include "quellon/cast_error.h"

namespace quellon::py {

// What kind of failure an error is, as the attribute `reason` names it.
inline const char* error_reason(CastError::Kind kind) {
    switch (kind) {
        case CastError::Kind::NotCastable: return "not-castable";
        case CastError::Kind::OutOfRange: return "out-of-range";
        case CastError::Kind::Inexact: return "inexact";
    }
    return "out-of-range";
}

// Raises `type` (a ValueError subclass) for the element at logical (C-order)
// position `flat` of `arr`, with attributes index, source_value,
// target_dtype and reason and a note that repeats the first three for the
// reader of a traceback.
inline void raise_located_cast_error(PyObject* type, const CastError& error, PyArrayObject* arr, std::size_t flat,
                                     ElementIndex source, std::string_view target_key) {
    std::array<npy_intp, NPY_MAXDIMS> index{};
    const int ndim = PyArray_NDIM(arr);
    unravel(flat, ndim, PyArray_DIMS(arr), index.data());
    const char* at = static_cast<const char*>(PyArray_DATA(arr));
    PyRef position = PyRef::steal(PyTuple_New(ndim));
    if (!position) return;
    for (int d = 0; d < ndim; ++d) {
        at += index[d] * PyArray_STRIDE(arr, d);
        PyObject* i = PyLong_FromSsize_t(index[d]);
        if (!i) return;
        PyTuple_SET_ITEM(position.get(), d, i);
    }
    PyRef value = PyRef::steal(element_info(source).to_python(at, !PyArray_ISNOTSWAPPED(arr)));
    if (!value) return;
    const std::string text = error.message();
    PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    if (!message) return;
    PyRef target = PyRef::steal(
        PyUnicode_FromStringAndSize(target_key.data(), static_cast<Py_ssize_t>(target_key.size())));
    if (!target) return;
    PyRef reason = PyRef::steal(PyUnicode_FromString(error_reason(error.kind)));
    if (!reason) return;
    PyRef exception = PyRef::steal(PyObject_CallOneArg(type, message.get()));
    if (!exception) return;
    if (PyObject_SetAttrString(exception.get(), "index", position.get()) < 0 ||
        PyObject_SetAttrString(exception.get(), "source_value", value.get()) < 0 ||
        PyObject_SetAttrString(exception.get(), "target_dtype", target.get()) < 0 ||
        PyObject_SetAttrString(exception.get(), "reason", reason.get()) < 0) {
        return;
    }
    const std::string_view source_key = element_key(source);
    PyRef note = PyRef::steal(PyUnicode_FromFormat("at index %R: source value %R (%.*s)", position.get(), value.get(),
                                                   static_cast<int>(source_key.size()), source_key.data()));
    if (!note) return;
    PyRef added = PyRef::steal(PyObject_CallMethod(exception.get(), "add_note", "O", note.get()));
    if (!added) return;
    PyErr_SetRaisedException(exception.release());
}

}  // namespace quellon::py
