// quellon._native: the module behind the package quellon. It binds its
// arguments and reads scalar maps with the same code as _quellon, and
// differs where the package promises more: any layout and byte order,
// dtype objects as targets, located errors, masked arrays, threads.
#define PY_SSIZE_T_CLEAN
#include "numpy_api.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "arg_binding.h"
#include "arguments.h"
#include "element_table.h"
#include "errors.h"
#include "low_precision_types.h"
#include "module_functions.h"
#include "package_drivers.h"
#include "py_ref.h"
#include "worker_pool.h"

namespace quellon::py {
namespace {

// The same slots as the strict module, plus threads in slot 5, which the docstring shows as
// keyword-only with a None default.
constexpr Signature<6> kCastArraySignature{
    "cast_array()",
    {"arr", "target_dtype", "rounding_mode", "out_of_range_mode", "scalar_map_entries", "threads"},
    1,
    2,
};

constexpr Signature<6> kCastArrayIntoSignature{
    "cast_array_into()",
    {"arr", "out", "rounding_mode", "out_of_range_mode", "scalar_map_entries", "threads"},
    2,
    1,
};

// More threads than this are never started, whatever the caller asks.
constexpr long kMaxThreads = 256;

// Created only while null in PyInit__native, so a second initialisation in the same process reuses
// one class. The drivers receive it in RunOptions as the type to raise for an element that fails.
PyObject* g_cast_error = nullptr;  // quellon.CastError, made once at import

// An array argument; a NumPy scalar is taken as a zero-dimensional array,
// held by `holder`.
PyArrayObject* any_array_argument(PyObject* obj, const char* name, PyRef& holder) {
    if (!ensure_numpy()) return nullptr;
    if (PyArray_Check(obj)) return reinterpret_cast<PyArrayObject*>(obj);
    // A NumPy scalar becomes a new zero-dimensional array. holder keeps that array alive for the
    // call, and its being set later makes cast_array return a scalar again.
    if (PyArray_IsScalar(obj, Generic)) {
        holder = PyRef::steal(PyArray_FromScalar(obj, nullptr));
        return holder ? as_array(holder) : nullptr;
    }
    raise_type_mismatch(obj, kAnyArrayKind, name);
    return nullptr;
}

// What target_dtype names: one of the eleven element types or a
// low-precision format, or else the text of the "Unsupported target dtype"
// error, which is raised where the strict module raises it, after the
// input's dtype has been read.
struct Target {
    // Set when the argument names a supported type; when it is set, unsupported stays empty.
    std::optional<ElementIndex> element;
    // The text shown in the deferred error, such as ">f4" for a swapped float32.
    std::string unsupported;
};

// A dtype key, or anything np.dtype() turns into one of the eleven native
// types. A str is shown as written, other objects as the dtype or the
// object they are.
std::optional<Target> target_argument(PyObject* obj) {
    // Rejected before PyArray_DescrConverter, which would turn None into NumPy's default float64
    // dtype.
    if (obj == Py_None) {
        raise_type_mismatch(obj, kStrKind, "target_dtype");
        return std::nullopt;
    }
    std::optional<Text> text;
    // A str is tried as an exact key first. A low-precision key imports ml_dtypes here, failing
    // with an install hint if it is absent. Any other str falls through to numpy's own parsing, so
    // "f4" can still name float32.
    if (PyUnicode_Check(obj)) {
        text = str_argument(obj, "target_dtype");
        if (!text) return std::nullopt;
        if (auto element = element_index_of_key(text->bytes)) return Target{element, {}};
        if (auto format = low_precision_index_of_key(text->bytes)) {
            if (!require_low_precision_types(text->bytes)) return std::nullopt;
            return Target{format, {}};
        }
    }
    PyArray_Descr* descr = nullptr;
    PyRef shown;
    // The converter returns a new descriptor reference, which owner takes so that every path below
    // releases it.
    if (PyArray_DescrConverter(obj, &descr)) {
        PyRef owner = PyRef::steal(reinterpret_cast<PyObject*>(descr));
        // Only a native byte order names a target. A swapped descriptor such as ">f4" falls
        // through and becomes unsupported, even though float32 itself is known.
        if (PyArray_ISNBO(descr->byteorder)) {
            if (auto element = builtin_element(descr)) return Target{element, {}};
            if (auto format = low_precision_element(descr)) return Target{format, {}};
        }
        // For a str, the error quotes what the caller wrote, not numpy's spelling of the dtype.
        if (text) return Target{std::nullopt, std::string(text->bytes)};
        shown = PyRef::steal(PyObject_Str(owner.get()));
    } else {
        // A failed conversion is not reported as numpy raised it; it becomes the
        // unsupported-target error, shown through the object's str().
        PyErr_Clear();
        if (text) return Target{std::nullopt, std::string(text->bytes)};
        shown = PyRef::steal(PyObject_Str(obj));
    }
    if (!shown) return std::nullopt;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(shown.get(), &size);
    if (!utf8) return std::nullopt;
    const std::string_view view(utf8, static_cast<std::size_t>(size));
    // An object that merely prints as a key names no type.
    if (element_index_of_key(view) || low_precision_index_of_key(view)) {
        // Raised now rather than deferred: the object printed as a valid key but was not accepted
        // as that type.
        raise_unsupported_target(view);
        return std::nullopt;
    }
    return Target{std::nullopt, std::string(view)};
}

// The element type or format of an array's elements.
std::optional<ElementIndex> package_array_element(PyObject* array) {
    // Checked first because a low-precision format's type number is handed out at import, so only
    // its scalar type object identifies it. Every other array falls through to array_element.
    if (PyArray_Check(array)) {
        if (auto format = low_precision_element(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(array)))) return format;
    }
    return array_element(array);
}

// threads: None (chosen by the run's size) or a positive integer.
std::optional<unsigned> threads_argument(PyObject* obj) {
    // 0 stands for "choose by the run's size"; every explicit count is at least 1.
    if (!obj || obj == Py_None) return 0u;
    // A bool is no count, though Python (and NumPy 1.x for its own bool) lets it act as one.
    if (PyBool_Check(obj) || PyArray_IsScalar(obj, Bool)) {
        raise_type_mismatch(obj, "int", "threads");
        return std::nullopt;
    }
    // Any object with __index__, such as a NumPy int64, is accepted. Only a TypeError becomes the
    // uniform "cannot be converted to 'int'" message; other exceptions from __index__ propagate
    // unchanged.
    PyRef number = PyRef::steal(PyNumber_Index(obj));
    if (!number) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return std::nullopt;
        PyErr_Clear();
        raise_type_mismatch(obj, "int", "threads");
        return std::nullopt;
    }
    // Traced: threads=8 gives 8, threads=1000 gives 256, and 10**30 overflows upward and also
    // gives 256. threads=0 or -10**30 raises ValueError.
    int overflow = 0;
    const long n = PyLong_AsLongAndOverflow(number.get(), &overflow);
    if (n == -1 && PyErr_Occurred()) return std::nullopt;
    if (overflow < 0 || (overflow == 0 && n < 1)) {
        PyErr_Format(PyExc_ValueError, "threads must be None or at least 1, not %S", number.get());
        return std::nullopt;
    }
    return static_cast<unsigned>(overflow > 0 ? kMaxThreads : std::min(n, kMaxThreads));
}

// numpy.ma.MaskedArray when numpy.ma has been imported; an array cannot be
// masked before that.
bool is_masked(PyObject* obj) {
    // An exact ndarray is never masked, so the lookup is skipped. PyImport_GetModule only consults
    // sys.modules and never triggers an import.
    if (PyArray_CheckExact(obj)) return false;
    static PyObject* const name = PyUnicode_InternFromString("numpy.ma");
    if (!name) return false;
    PyRef ma = PyRef::steal(PyImport_GetModule(name));
    if (!ma) {
        PyErr_Clear();
        return false;
    }
    PyRef type = PyRef::steal(PyObject_GetAttrString(ma.get(), "MaskedArray"));
    if (!type) {
        PyErr_Clear();
        return false;
    }
    // PyType_Check guards the cast, in case numpy.ma.MaskedArray has been rebound to something
    // that is not a type.
    return PyType_Check(type.get()) && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type.get()));
}

// The result as a masked array with a copy of the input's mask.
PyObject* masked_result(PyObject* result, PyObject* mask) {
    // is_masked found numpy.ma in sys.modules before this runs, so the import only fetches it.
    PyRef ma = PyRef::steal(PyImport_ImportModule("numpy.ma"));
    if (!ma) return nullptr;
    PyRef type = PyRef::steal(PyObject_GetAttrString(ma.get(), "MaskedArray"));
    if (!type) return nullptr;
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!kwargs) return nullptr;
    // When the input has no mask array (nomask), no mask keyword is passed and MaskedArray uses
    // its default. A real mask is copied so the result never shares it with the input.
    if (PyArray_Check(mask)) {
        PyRef copy = PyRef::steal(PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(mask), NPY_KEEPORDER));
        if (!copy || PyDict_SetItemString(kwargs.get(), "mask", copy.get()) < 0) return nullptr;
    }
    PyRef args = PyRef::steal(PyTuple_Pack(1, result));
    if (!args) return nullptr;
    return PyObject_Call(type.get(), args.get(), kwargs.get());
}

// All argument errors come in slot order before any dtype work. An unsupported target waits until
// the input's element type has been read, matching the strict module's order.
PyObject* cast_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, 6> slot{};
    if (!bind_arguments(kCastArraySignature, args, nargs, kwnames, slot)) return nullptr;
    PyRef scalar_input;
    PyArrayObject* arr = any_array_argument(slot[0], "arr", scalar_input);
    if (!arr) return nullptr;
    const std::optional<Target> target = target_argument(slot[1]);
    if (!target) return nullptr;
    std::optional<CallModes> modes = modes_arguments(slot[2], slot[3], slot[4], RoundingTexts::ModesAndExact);
    if (!modes) return nullptr;
    std::optional<unsigned> threads = threads_argument(slot[5]);
    if (!threads) return nullptr;

    // The mask stays null unless a masked input carries a real mask array. The elements the mask
    // covers are the ones the docstring says are not converted.
    RunOptions options{*threads, nullptr, g_cast_error};
    PyRef data;
    PyRef mask;
    const bool masked = is_masked(slot[0]);
    if (masked) {
        // Viewing the same data as a plain ndarray lets the drivers see only the base class; the
        // mask is read separately from _mask.
        data = PyRef::steal(PyArray_View(arr, nullptr, &PyArray_Type));
        if (!data) return nullptr;
        arr = as_array(data);
        mask = PyRef::steal(PyObject_GetAttrString(slot[0], "_mask"));
        if (!mask) return nullptr;
        // No mask at all is the scalar nomask; a mask is a bool array of the data's shape.
        if (PyArray_Check(mask.get())) {
            // The mask must be a bool array of the data's shape, because the drivers index it
            // alongside the data.
            if (PyArray_TYPE(as_array(mask)) != NPY_BOOL || !same_shape(as_array(mask), arr)) {
                PyErr_SetString(PyExc_ValueError, "The masked array's mask does not match its data");
                return nullptr;
            }
            options.mask = as_array(mask);
        }
    }
    const std::optional<ElementIndex> source = package_array_element(reinterpret_cast<PyObject*>(arr));
    if (!source) return nullptr;
    // Raised only here, after the source element type is known, for the target that
    // target_argument deferred.
    if (!target->element) {
        raise_unsupported_target(target->unsupported);
        return nullptr;
    }
    PyRef result = PyRef::steal(package_cast_alloc(arr, *source, *target->element, *modes, options));
    if (!result) return nullptr;
    if (masked) return masked_result(result.get(), mask.get());
    // PyArray_Return takes over the released reference and turns the zero-dimensional result back
    // into a NumPy scalar for a scalar input.
    if (scalar_input) return PyArray_Return(reinterpret_cast<PyArrayObject*>(result.release()));
    return result.release();
}

// arr may be a NumPy scalar, but out must be a real array. A masked array on either side is
// rejected, since out cannot carry a mask.
PyObject* cast_array_into(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, 6> slot{};
    if (!bind_arguments(kCastArrayIntoSignature, args, nargs, kwnames, slot)) return nullptr;
    PyRef scalar_input;
    PyArrayObject* arr = any_array_argument(slot[0], "arr", scalar_input);
    if (!arr) return nullptr;
    PyArrayObject* out = array_argument(slot[1], "out");
    if (!out) return nullptr;
    std::optional<CallModes> modes = modes_arguments(slot[2], slot[3], slot[4], RoundingTexts::ModesAndExact);
    if (!modes) return nullptr;
    std::optional<unsigned> threads = threads_argument(slot[5]);
    if (!threads) return nullptr;
    // Checked only after every argument has been parsed, so plain argument errors are reported
    // first.
    for (const auto& [obj, name] : {std::pair{slot[0], "arr"}, std::pair{slot[1], "out"}}) {
        if (is_masked(obj)) {
            PyErr_Format(PyExc_TypeError,
                         "cast_array_into() does not take a masked array as '%s': a plain array cannot keep the "
                         "mask; use cast_array, which returns a masked array",
                         name);
            return nullptr;
        }
    }

    const std::optional<ElementIndex> source = package_array_element(reinterpret_cast<PyObject*>(arr));
    if (!source) return nullptr;
    const std::optional<ElementIndex> target = package_array_element(slot[1]);
    if (!target) return nullptr;
    if (!same_shape(arr, out)) {
        raise_shape_mismatch(arr, out);
        return nullptr;
    }
    // The mask is always null here, because masked inputs were refused above.
    const RunOptions options{*threads, nullptr, g_cast_error};
    return package_cast_into(arr, out, *source, *target, *modes, options);
}

// A diagnostic hook that reports how many threads the worker pool has started.
PyObject* started_workers(PyObject*, PyObject*) {
    return PyLong_FromSize_t(started_worker_count());
}

constexpr const char kCastArrayDoc[] =
    "cast_array(arr, *, target_dtype, rounding_mode, out_of_range_mode=None, scalar_map_entries=None, "
    "threads=None)\n"
    "--\n"
    "\n"
    "Cast an array (any layout or byte order, or a NumPy scalar) to a new array of target_dtype.\n"
    "\n"
    "target_dtype is a dtype key or anything numpy.dtype() turns into one of the eleven native\n"
    "types. The result has the input's memory order, as astype gives; a masked array gives a\n"
    "masked array with the same mask, whose masked elements are not converted. threads: None\n"
    "uses several threads for large arrays (QUELLON_NUM_THREADS, else every processor), or a\n"
    "number of threads; the result is the same either way.\n"
    "\n"
    "rounding_mode is one of the five modes, or \"exact\": every element the target holds exactly\n"
    "converts, and any other fails instead of rounding.\n"
    "\n"
    "Raises quellon.CastError (a ValueError) at the first element, in C order, that cannot be\n"
    "converted, with its index, value and reason.";

constexpr const char kCastArrayIntoDoc[] =
    "cast_array_into(arr, out, *, rounding_mode, out_of_range_mode=None, scalar_map_entries=None, "
    "threads=None)\n"
    "--\n"
    "\n"
    "Cast an array into out, an array of the same shape, any layout or byte order.\n"
    "\n"
    "Elements pair up by index. On a quellon.CastError, out holds the converted elements before\n"
    "the failing one in C order and the rest as they were, whatever the number of threads.";

PyMethodDef kMethods[] = {
    {"cast_array", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cast_array)),
     METH_FASTCALL | METH_KEYWORDS, kCastArrayDoc},
    {"cast_array_into", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cast_array_into)),
     METH_FASTCALL | METH_KEYWORDS, kCastArrayIntoDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Installed through m_methods when the module is created, so unlike kMethods these entries are not
// added to __all__.
PyMethodDef kPrivateMethods[] = {
    {"_started_workers", started_workers, METH_NOARGS, "Worker threads started so far in this process."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "quellon._native", "", -1, kPrivateMethods,
                       nullptr, nullptr, nullptr, nullptr};

constexpr const char kCastErrorDoc[] =
    "A value that cannot be converted under the call's rules.\n"
    "\n"
    "index: the element's index in the input; source_value: the element, as an exact int or\n"
    "float; target_dtype: the target dtype key; reason: \"inexact\" (rounding_mode=\"exact\" and the\n"
    "target does not hold the value), \"out-of-range\" or \"not-castable\" (NaN into an integer type).";

}  // namespace
}  // namespace quellon::py

// The exported functions are added first, then CastError is created if needed and attached. Any
// failure returns null, and PyRef drops the half-built module.
PyMODINIT_FUNC PyInit__native() {
    using namespace quellon::py;
    PyRef module = PyRef::steal(PyModule_Create(&kModule));
    if (!module) return nullptr;
    for (PyMethodDef* def = kMethods; def->ml_name; ++def) {
        if (!add_exported_function(module.get(), def)) return nullptr;
    }
    if (!g_cast_error) {
        g_cast_error = PyErr_NewExceptionWithDoc("quellon.CastError", kCastErrorDoc, PyExc_ValueError, nullptr);
        if (!g_cast_error) return nullptr;
    }
    if (PyModule_AddObjectRef(module.get(), "CastError", g_cast_error) < 0) return nullptr;
    return module.release();
}
