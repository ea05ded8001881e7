/*
 * Builds the extension module _quellon, which exposes cast_array and cast_array_into as fast-call
 * functions. Each function binds its positional and keyword arguments into a fixed array of slots
 * through a Signature. It then checks and converts the slots in order: arrays, target text, then
 * call modes. Only after that does it read the element type of each side and hand everything to
 * the cast drivers. The init function creates the module and adds each method-table entry, which
 * also records the entry's name in __all__.
 */
#define PY_SSIZE_T_CLEAN
#include "numpy_api.h"

#include <array>
#include <optional>
#include <string_view>

#include "arg_binding.h"
#include "arguments.h"
#include "drivers.h"
#include "element_table.h"
#include "errors.h"
#include "module_functions.h"
#include "py_ref.h"
#include "quellon/modes.h"

namespace quellon::py {
namespace {

// The slot order here fixes the indices read through slot[] below. The docstring's signature line
// shows arr as the only positional parameter, with target_dtype and rounding_mode as the
// keyword-only parameters that have no default.
constexpr Signature<5> kCastArraySignature{
    "cast_array()",
    {"arr", "target_dtype", "rounding_mode", "out_of_range_mode", "scalar_map_entries"},
    1,
    2,
};

// Here arr and out are both positional, and rounding_mode is the only keyword-only parameter
// without a default, as the docstring's signature shows.
constexpr Signature<5> kCastArrayIntoSignature{
    "cast_array_into()",
    {"arr", "out", "rounding_mode", "out_of_range_mode", "scalar_map_entries"},
    2,
    1,
};

// A null return always comes with a Python exception set. An unknown target key is reported only
// after the input's dtype has been accepted, so a bad input dtype wins over a bad target.
PyObject* cast_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Value-initialised so that any optional argument the caller left out stays null.
    std::array<PyObject*, 5> slot{};
    if (!bind_arguments(kCastArraySignature, args, nargs, kwnames, slot)) return nullptr;
    PyArrayObject* arr = array_argument(slot[0], "arr");
    if (!arr) return nullptr;
    std::optional<Text> target = str_argument(slot[1], "target_dtype");
    if (!target) return nullptr;
    std::optional<CallModes> modes = modes_arguments(slot[2], slot[3], slot[4]);
    if (!modes) return nullptr;

    const std::optional<ElementIndex> source = array_element(slot[0]);
    if (!source) return nullptr;
    const std::optional<ElementIndex> target_element = element_index_of_key(target->bytes);
    if (!target_element) {
        raise_unsupported_target(target->bytes);
        return nullptr;
    }
    // The target arrives as a bare element index, so no descriptor is built here; cast_alloc
    // allocates the result.
    return cast_alloc(arr, *source, *target_element, *modes);
}

PyObject* cast_array_into(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, 5> slot{};
    if (!bind_arguments(kCastArrayIntoSignature, args, nargs, kwnames, slot)) return nullptr;
    PyArrayObject* arr = array_argument(slot[0], "arr");
    if (!arr) return nullptr;
    PyArrayObject* out = array_argument(slot[1], "out");
    if (!out) return nullptr;
    std::optional<CallModes> modes = modes_arguments(slot[2], slot[3], slot[4]);
    if (!modes) return nullptr;

    const std::optional<ElementIndex> source = array_element(slot[0]);
    if (!source) return nullptr;
    const std::optional<ElementIndex> target = array_element(slot[1]);
    if (!target) return nullptr;
    // The shape check comes after both element types are read, so a dtype problem is reported
    // before a shape mismatch.
    if (!same_shape(arr, out)) {
        raise_shape_mismatch(arr, out);
        return nullptr;
    }
    return cast_into(arr, out, *source, *target, *modes);
}

// The first line, followed by the "--" line and a blank line, is the form CPython turns into the
// function's __text_signature__ instead of showing it as docstring text.
constexpr const char kCastArrayDoc[] =
    "cast_array(arr, *, target_dtype, rounding_mode, out_of_range_mode=None, scalar_map_entries=None)\n"
    "--\n"
    "\n"
    "Cast a numpy array to a new dtype, allocating a new output array.\n"
    "\n"
    "# Arguments\n"
    "\n"
    "* `arr` - Input numpy array\n"
    "* `target_dtype` - Target dtype string (e.g. \"uint8\", \"float32\")\n"
    "* `rounding_mode` - Rounding mode string (e.g. \"nearest-even\")\n"
    "* `out_of_range_mode` - Optional out-of-range handling (\"clamp\" or \"wrap\")\n"
    "* `scalar_map_entries` - Optional list of [source, target] pairs\n"
    "\n"
    "# Returns\n"
    "\n"
    "A new numpy array with the target dtype.\n"
    "\n"
    "# Errors\n"
    "\n"
    "Returns `ValueError` for invalid rounding/out-of-range modes or\n"
    "conversion errors. Returns `TypeError` for unsupported dtypes.";

constexpr const char kCastArrayIntoDoc[] =
    "cast_array_into(arr, out, *, rounding_mode, out_of_range_mode=None, scalar_map_entries=None)\n"
    "--\n"
    "\n"
    "Cast a numpy array into a pre-allocated output array.\n"
    "\n"
    "# Arguments\n"
    "\n"
    "* `arr` - Input numpy array\n"
    "* `out` - Pre-allocated output numpy array (must match input shape)\n"
    "* `rounding_mode` - Rounding mode string (e.g. \"nearest-even\")\n"
    "* `out_of_range_mode` - Optional out-of-range handling (\"clamp\" or \"wrap\")\n"
    "* `scalar_map_entries` - Optional list of [source, target] pairs\n"
    "\n"
    "# Returns\n"
    "\n"
    "None on success.\n"
    "\n"
    "# Errors\n"
    "\n"
    "Returns `ValueError` for shape mismatch, invalid modes, or conversion\n"
    "errors. Returns `TypeError` for unsupported dtypes.";

// The fast-call functions do not have PyCFunction's type, so they are cast through void(*)(); the
// flags tell Python the real calling convention. The all-null entry ends the loop in the init
// function.
PyMethodDef kMethods[] = {
    {"cast_array", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cast_array)),
     METH_FASTCALL | METH_KEYWORDS, kCastArrayDoc},
    {"cast_array_into", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cast_array_into)),
     METH_FASTCALL | METH_KEYWORDS, kCastArrayIntoDoc},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 keeps no per-module state, and the module has no docstring.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_quellon", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace quellon::py

PyMODINIT_FUNC PyInit__quellon() {
    using namespace quellon::py;
    // PyRef owns the new module, so each early return drops it, and release() hands the reference
    // to Python.
    PyRef module = PyRef::steal(PyModule_Create(&kModule));
    if (!module) return nullptr;
    for (PyMethodDef* def = kMethods; def->ml_name; ++def) {
        if (!add_exported_function(module.get(), def)) return nullptr;
    }
    return module.release();
}
