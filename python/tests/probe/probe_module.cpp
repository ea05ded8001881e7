// _quellon_probe: a test-only module that reports which kernel tier and which
// binary16 route the conversion core chose in this process, and the kernel
// table. It links the same core library as _quellon and is never installed
// into the wheel.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "float16/float16_impls.h"
#include "simd/tier_dispatch.h"

namespace {

PyObject* probe_cpu_features(PyObject*, PyObject*) {
    const quellon::CpuFeatures& f = quellon::cpu_features();
    return Py_BuildValue("{s:O,s:O,s:O,s:O}", "avx", f.avx ? Py_True : Py_False, "avx2_tier",
                         f.avx2_tier ? Py_True : Py_False, "avx512_tier", f.avx512_tier ? Py_True : Py_False, "f16c",
                         f.f16c ? Py_True : Py_False);
}

PyObject* tier_text(quellon::KernelTier tier) {
    const std::string_view name = quellon::tier_name(tier);
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyObject* probe_kernel_tier(PyObject*, PyObject*) { return tier_text(quellon::active_kernel_tier()); }

PyObject* probe_float16_route(PyObject*, PyObject*) {
    return PyUnicode_FromString(quellon::float16_route::f16c_available() ? "f16c" : "soft");
}

// The kernel table as (kernel, tier, block) tuples; a block of 0 stands for
// a kernel that writes the whole run before it reports.
PyObject* probe_kernel_rows(PyObject*, PyObject*) {
    PyObject* rows = PyList_New(0);
    if (rows == nullptr) return nullptr;
    bool ok = true;
    quellon::for_each_kernel([&](const auto& row) {
        if (!ok) return;
        const std::size_t block = row.block == quellon::kWholeRun ? 0 : row.block;
        PyObject* item = Py_BuildValue("(s#Nn)", row.name.data(), static_cast<Py_ssize_t>(row.name.size()),
                                       tier_text(row.tier), static_cast<Py_ssize_t>(block));
        ok = item != nullptr && PyList_Append(rows, item) == 0;
        Py_XDECREF(item);
    });
    if (!ok) {
        Py_DECREF(rows);
        return nullptr;
    }
    return rows;
}

// A clean run of whole blocks plus a remainder, offered through the dispatch
// to each kernel of the table under a call its rows serve: kernel name to
// whether the active tier took it. A clean run cannot fail, so an error here
// is a fault of the kernel.
PyObject* probe_kernels_handled(PyObject*, PyObject*) {
    constexpr std::size_t n = 21;
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    bool ok = true;
    quellon::for_each_kernel([&](const auto& row) {
        using Row = std::remove_cvref_t<decltype(row)>;
        using S = typename Row::Source;
        using T = typename Row::Target;
        if (!ok) return;
        std::array<S, n> src{};
        for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<S>(i);
        std::array<T, n> dst{};
        const quellon::OptionalOutOfRange range =
            row.serves(quellon::RoundingMode::NearestEven, quellon::OutOfRangeMode::Clamp)
                ? quellon::OptionalOutOfRange{quellon::OutOfRangeMode::Clamp}
                : quellon::OptionalOutOfRange{};
        const std::optional<quellon::CastResult> outcome = quellon::try_kernel(
            std::span<const S>(src), std::span<T>(dst), quellon::KernelCall{quellon::RoundingMode::NearestEven, range});
        if (outcome && !outcome->ok()) {
            PyErr_Format(PyExc_RuntimeError, "%s failed on a clean run: %s", row.name.data(),
                         outcome->error().message().c_str());
            ok = false;
            return;
        }
        PyObject* key = PyUnicode_FromStringAndSize(row.name.data(), static_cast<Py_ssize_t>(row.name.size()));
        ok = key != nullptr && PyDict_SetItem(dict, key, outcome ? Py_True : Py_False) == 0;
        Py_XDECREF(key);
    });
    if (!ok) {
        Py_DECREF(dict);
        return nullptr;
    }
    return dict;
}

PyMethodDef probe_methods[] = {
    {"cpu_features", probe_cpu_features, METH_NOARGS, "The processor features the core decoded."},
    {"kernel_tier", probe_kernel_tier, METH_NOARGS, "The kernel tier: 'avx512', 'avx2', 'avx' or 'generic'."},
    {"float16_route", probe_float16_route, METH_NOARGS, "The binary16 route: 'f16c' or 'soft'."},
    {"kernel_rows", probe_kernel_rows, METH_NOARGS, "The kernel table: (kernel, tier, block) per row."},
    {"kernels_handled", probe_kernels_handled, METH_NOARGS,
     "Kernel name to whether the active tier took a clean run."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT, "_quellon_probe", "", -1, probe_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__quellon_probe() { return PyModule_Create(&probe_module); }
