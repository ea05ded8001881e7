#pragma once

// Reading scalar_map_entries into a prepared map. Include only after
// numpy_api.h.

#include <Python.h>

#include <optional>
#include <utility>
#include <vector>

#include "element_table.h"
#include "errors.h"
#include "py_ref.h"
#include "quellon/scalar_map.h"

namespace quellon::py {

// "scalar_map {source|target} value {repr}: expected a value convertible to
// {source|target} dtype {key}", replacing whatever the conversion raised.
inline void raise_map_value_error(const char* side, PyObject* value, std::string_view key) {
    if (!pending_error_is_replaceable()) return;
    PyErr_Clear();
    PyRef text = PyRef::steal(PyObject_Repr(value));
    if (!text) {
        if (!pending_error_is_replaceable()) return;
        PyErr_Clear();
        text = PyRef::steal(PyObject_Str(value));
        if (!text) return;  // both raised: the exception from str() stands
    }
    PyErr_Format(PyExc_TypeError, "scalar_map %s value %U: expected a value convertible to %s dtype %.*s", side,
                 text.get(), side, static_cast<int>(key.size()), key.data());
}

// One entry: the source converted to the source type, then the target
// (fetched from `item` when null) to the target type.
inline bool append_entry(PreparedMap& map, const ElementInfo& source_type, const ElementInfo& target_type,
                         PyObject* source, PyObject* target_or_null, PyObject* item) {
    ElementBytes s;
    if (!source_type.extract(source, s.bytes)) {
        raise_map_value_error("source", source, source_type.key);
        return false;
    }
    // A sequence entry's second element is fetched only once the first converted.
    PyRef fetched;
    PyObject* target = target_or_null;
    if (!target) {
        PyRef one = PyRef::steal(PyLong_FromLong(1));
        if (!one) return false;
        fetched = PyRef::steal(PyObject_GetItem(item, one.get()));
        if (!fetched) return false;
        target = fetched.get();
    }
    ElementBytes t;
    if (!target_type.extract(target, t.bytes)) {
        raise_map_value_error("target", target, target_type.key);
        return false;
    }
    source_type.add_map_entry(map, s.bytes, t.bytes);
    return true;
}

// Reads a dict in its own insertion order (regardless of any iteration a
// subclass overrides), holding its own references while the caller's code
// runs; a dict whose keys change meanwhile fails the call.
inline bool read_dict(PyObject* dict, PreparedMap& map, const ElementInfo& source_type,
                      const ElementInfo& target_type) {
    std::vector<std::pair<PyRef, PyRef>> entries;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) entries.emplace_back(PyRef::borrow(key), PyRef::borrow(value));

    for (const auto& [k, v] : entries) {
        if (!append_entry(map, source_type, target_type, k.get(), v.get(), nullptr)) return false;
        if (PyDict_Size(dict) != static_cast<Py_ssize_t>(entries.size())) {
            PyErr_SetString(PyExc_RuntimeError, "scalar_map_entries changed size while it was read");
            return false;
        }
    }
    pos = 0;
    for (const auto& [k, v] : entries) {
        if (!PyDict_Next(dict, &pos, &key, &value) || key != k.get()) {
            PyErr_SetString(PyExc_RuntimeError, "scalar_map_entries changed its keys while it was read");
            return false;
        }
    }
    return true;
}

inline bool read_iterable(PyObject* entries, PreparedMap& map, const ElementInfo& source_type,
                          const ElementInfo& target_type) {
    PyRef iterator = PyRef::steal(PyObject_GetIter(entries));
    if (!iterator) {
        if (!pending_error_is_replaceable()) return false;
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "scalar_map_entries must be a dict or an iterable of (source, target) pairs");
        return false;
    }
    PyRef zero = PyRef::steal(PyLong_FromLong(0));
    if (!zero) return false;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        const Py_ssize_t length = PyObject_Size(item.get());
        if (length != 2) {
            if (length < 0) {
                if (!pending_error_is_replaceable()) return false;
                PyErr_Clear();
            }
            PyErr_SetString(PyExc_ValueError, "Each scalar_map entry must be a (source, target) pair");
            return false;
        }
        PyRef source = PyRef::steal(PyObject_GetItem(item.get(), zero.get()));
        if (!source) return false;
        if (!append_entry(map, source_type, target_type, source.get(), nullptr, item.get())) return false;
    }
    return !PyErr_Occurred();
}

// Reads the scalar_map_entries object (null when absent or None) into `map`,
// whose targets are of the target type; false with a Python exception set.
inline bool read_map_entries(PyObject* entries, ElementIndex source, ElementIndex target, PreparedMap& map) {
    if (!entries) return true;
    const ElementInfo& source_type = element_info(source);
    const ElementInfo& target_type = element_info(target);
    return PyDict_Check(entries) ? read_dict(entries, map, source_type, target_type)
                                 : read_iterable(entries, map, source_type, target_type);
}

}  // namespace quellon::py
