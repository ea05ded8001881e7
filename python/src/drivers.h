#pragma once

// The strict module's drivers: from two NumPy arrays of native, contiguous
// elements to one run of the pair's conversion, under the interpreter lock.
// Include only after numpy_api.h.

#include <cstring>

#include "array_buffers.h"
#include "errors.h"
#include "pair_call.h"
#include "shape_text.h"

namespace quellon::py {

// The input checks, in order: element type, then layout.
inline bool check_input(PyArrayObject* arr, ElementIndex source) {
    if (!has_native_type(arr, element_info(source).typenum)) {
        raise_type_mismatch(reinterpret_cast<PyObject*>(arr), kTypedArrayKind);
        return false;
    }
    if (!is_contiguous(arr)) {
        PyErr_SetString(PyExc_ValueError, "Input array must be contiguous");
        return false;
    }
    return true;
}

inline PyObject* cast_alloc(PyArrayObject* arr, ElementIndex source, ElementIndex target, const CallModes& modes) {
    PairCall call(source, target, modes);
    if (!prepare_call(arr, modes, check_input, call)) return nullptr;
    // A Fortran-ordered input gets a Fortran-ordered result, so elements
    // pair up by memory position without landing transposed.
    const bool fortran = is_fortran_only(arr);
    PyArray_Descr* descr = PyArray_DescrFromType(element_info(target).typenum);
    if (!descr) return nullptr;
    // Every element is written on success and the array is dropped on failure,
    // so zero-filling it first would only cost time.
    PyRef out = PyRef::steal(PyArray_Empty(PyArray_NDIM(arr), PyArray_DIMS(arr), descr, fortran ? 1 : 0));
    if (!out) return nullptr;
    if (fortran ? !PyArray_IS_F_CONTIGUOUS(as_array(out)) : !is_c_contiguous(as_array(out))) {
        PyErr_SetString(PyExc_ValueError, "Failed to get mutable slice from output array");
        return nullptr;
    }
    PyArrayObject* staged_source = arr;
    PyRef staged;
    if (!is_aligned_for(arr, element_info(source).alignment)) {
        staged = contiguous_copy(arr, NPY_KEEPORDER);
        if (!staged) return nullptr;
        staged_source = as_array(staged);
    }
    const std::size_t n = std::min(element_count(staged_source), element_count(as_array(out)));
    const CastResult result = call.convert(PyArray_DATA(staged_source), PyArray_DATA(as_array(out)), n);
    if (!result.ok()) {
        raise_cast_error(result.error());
        return nullptr;
    }
    return out.release();
}

inline bool run_into(PyArrayObject* arr, PyArrayObject* out, const PairCall& call) {
    // Read the input from a private copy when it cannot be read in place:
    // misaligned, in Fortran order against a C-ordered output, or sharing
    // memory with the output other than as the very same elements.
    const bool in_place = PyArray_DATA(arr) == PyArray_DATA(out) && PyArray_ITEMSIZE(arr) == PyArray_ITEMSIZE(out);
    PyArrayObject* source = arr;
    PyRef staged_in;
    if (!is_aligned_for(arr, element_info(call.source()).alignment) || is_fortran_only(arr) ||
        (shares_memory(arr, out) && !in_place)) {
        staged_in = contiguous_copy(arr, NPY_CORDER);
        if (!staged_in) return false;
        source = as_array(staged_in);
    }
    // A misaligned output is converted in an aligned copy of itself, which is
    // then written back whole, so untouched elements keep their contents.
    PyArrayObject* target = out;
    PyRef staged_out;
    if (!is_aligned_for(out, element_info(call.target()).alignment)) {
        staged_out = contiguous_copy(out, NPY_CORDER);
        if (!staged_out) return false;
        target = as_array(staged_out);
    }
    const std::size_t n = std::min(element_count(source), element_count(target));
    const CastResult result = call.convert(PyArray_DATA(source), PyArray_DATA(target), n);
    if (target != out) std::memcpy(PyArray_DATA(out), PyArray_DATA(target), byte_count(out));
    if (!result.ok()) {
        raise_cast_error(result.error());
        return false;
    }
    return true;
}

inline PyObject* cast_into(PyArrayObject* arr, PyArrayObject* out, ElementIndex source, ElementIndex target,
                           const CallModes& modes) {
    PairCall call(source, target, modes);
    if (!prepare_call(arr, modes, check_input, call)) return nullptr;
    if (!same_shape(arr, out)) {
        raise_shape_mismatch(arr, out);
        return nullptr;
    }
    if (!has_native_type(out, element_info(target).typenum)) {
        raise_type_mismatch(reinterpret_cast<PyObject*>(out), kTypedArrayKind);
        return nullptr;
    }
    if (!is_c_contiguous(out) || !PyArray_ISWRITEABLE(out)) {
        PyErr_SetString(PyExc_ValueError, "Output array must be contiguous and writeable");
        return nullptr;
    }
    if (!run_into(arr, out, call)) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace quellon::py
