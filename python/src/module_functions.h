#pragma once

#include <Python.h>

#include "py_ref.h"

namespace quellon::py {

// Adds one function to a module and appends its name to the module's
// __all__, creating the list when missing.
inline bool add_exported_function(PyObject* module, PyMethodDef* def) {
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    PyRef function = PyRef::steal(PyCFunction_NewEx(def, nullptr, module_name.get()));
    if (!function) return false;
    if (PyModule_AddObjectRef(module, def->ml_name, function.get()) < 0) return false;

    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyRef::steal(PyList_New(0));
        if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
    }
    PyRef name = PyRef::steal(PyUnicode_FromString(def->ml_name));
    return name && PyList_Append(all.get(), name.get()) == 0;
}

}  // namespace quellon::py
