#pragma once

// The drivers of the package's module: arrays of any layout and byte order,
// converted through small buffers without the interpreter lock, on several
// threads for large runs, with errors that say where. Include only after
// numpy_api.h.

#include <algorithm>
#include <array>
#include <optional>

#include "array_buffers.h"
#include "array_walk.h"
#include "chunked_cast.h"
#include "errors.h"
#include "located_error.h"
#include "low_precision_types.h"
#include "pair_call.h"
#include "shape_text.h"
#include "worker_pool.h"

namespace quellon::py {

// Below this many elements a call keeps the interpreter lock: releasing and
// taking it back costs about as much as converting them.
inline constexpr std::size_t kReleaseLockFrom = 1 << 14;
// Below this many elements a call left to choose runs on its own thread:
// waking the workers would cost more than they save. Threads that must
// write a caller's array in order (a conversion that may fail) convert
// aside and hand each chunk on, which pays only on larger runs.
inline constexpr std::size_t kParallelFrom = 1 << 19;
inline constexpr std::size_t kOrderedParallelFrom = 1 << 20;

struct RunOptions {
    unsigned threads = 0;              // 0: chosen by the size of the run
    PyArrayObject* mask = nullptr;     // borrowed; elements set there are not converted
    PyObject* cast_error_type = nullptr;
};

// Whether `a` holds elements of the element type: nullopt if not, else
// whether they are stored byte-swapped.
inline std::optional<bool> stored_swapped(PyArrayObject* a, ElementIndex element) {
    PyRef native = PyRef::steal(reinterpret_cast<PyObject*>(element_descr(element)));
    if (!native) return std::nullopt;
    if (PyArray_EquivTypes(PyArray_DESCR(a), reinterpret_cast<PyArray_Descr*>(native.get()))) return false;
    PyRef swapped = PyRef::steal(reinterpret_cast<PyObject*>(
        PyArray_DescrNewByteorder(reinterpret_cast<PyArray_Descr*>(native.get()), NPY_SWAP)));
    if (!swapped) return std::nullopt;
    if (PyArray_EquivTypes(PyArray_DESCR(a), reinterpret_cast<PyArray_Descr*>(swapped.get()))) return true;
    return std::nullopt;
}

inline bool check_element_type(PyArrayObject* a, ElementIndex element) {
    if (stored_swapped(a, element)) return true;
    if (!PyErr_Occurred()) raise_type_mismatch(reinterpret_cast<PyObject*>(a), kTypedArrayKind);
    return false;
}

// The byte range an array's elements occupy.
inline std::pair<const char*, const char*> extent(PyArrayObject* a) {
    const char* lo = static_cast<const char*>(PyArray_DATA(a));
    const char* hi = lo;
    for (int d = 0; d < PyArray_NDIM(a); ++d) {
        const npy_intp span = (PyArray_DIM(a, d) - 1) * PyArray_STRIDE(a, d);
        (span < 0 ? lo : hi) += span;
    }
    return {lo, hi + PyArray_ITEMSIZE(a)};
}

// Output elements may be written before the input elements at the same
// memory are read, unless both are the very same elements.
inline bool overlaps_unsafely(PyArrayObject* arr, PyArrayObject* out) {
    if (PyArray_SIZE(arr) == 0) return false;
    const auto [alo, ahi] = extent(arr);
    const auto [olo, ohi] = extent(out);
    if (alo >= ohi || olo >= ahi) return false;
    return !(PyArray_DATA(arr) == PyArray_DATA(out) && PyArray_ITEMSIZE(arr) == PyArray_ITEMSIZE(out) &&
             std::equal(PyArray_STRIDES(arr), PyArray_STRIDES(arr) + PyArray_NDIM(arr), PyArray_STRIDES(out)));
}

// Lets other Python threads run for the life of the scope.
class AllowThreads {
public:
    AllowThreads() : state_(PyEval_SaveThread()) {}
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;
    ~AllowThreads() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

inline unsigned thread_count(const RunOptions& options, std::size_t size, bool ordered) {
    if (options.threads != 0) return options.threads;
    return size >= (ordered ? kOrderedParallelFrom : kParallelFrom) ? default_thread_count() : 1;
}

// Converts arr into out (both checked) and raises the located CastError of
// the first failing element in arr's logical order.
inline bool run_package_cast(PyArrayObject* arr, PyArrayObject* out, const PairCall& call, const RunOptions& options,
                             bool new_output) {
    PyRef staged;
    if (!new_output && overlaps_unsafely(arr, out)) {
        staged = contiguous_copy(arr, NPY_KEEPORDER);
        if (!staged) return false;
        arr = as_array(staged);
    }
    if (options.mask && !same_shape(arr, options.mask)) {
        PyErr_SetString(PyExc_ValueError, "The mask changed shape during the call");
        return false;
    }
    std::array<PyArrayObject*, 3> arrays{arr, out, options.mask};
    const int count = options.mask ? 3 : 2;
    const Walk walk = make_walk(arrays.data(), count, new_output ? WalkOrder::Memory : WalkOrder::Logical);
    if (walk.size == 0) return true;
    // Only a conversion that may fail needs the caller's array written in
    // order: the others may write it as they go, on any number of threads.
    const ChunkPlan plan{options.mask != nullptr, false, !new_output && call.may_fail()};
    const unsigned threads = thread_count(options, walk.size, plan.ordered_out);

    std::optional<Failure> failure;
    bool out_of_memory = false;
    {
        std::optional<AllowThreads> unlocked;
        if (walk.size >= kReleaseLockFrom) unlocked.emplace();
        ChunkedCast cast(walk, call.conversion(), call.settings(), plan);
        failure = cast.run(threads);
        out_of_memory = cast.out_of_memory();
        // A walk in memory order found a failure, but perhaps not the first
        // in logical order: look for that one, without an output.
        if (failure && !walk.logical && !out_of_memory) {
            const Walk logical = make_walk(arrays.data(), count, WalkOrder::Logical);
            ChunkedCast search(logical, call.conversion(), call.settings(), ChunkPlan{plan.has_mask, true, false});
            failure = search.run(threads);
            out_of_memory = search.out_of_memory();
        }
    }
    if (out_of_memory) {
        PyErr_NoMemory();
        return false;
    }
    if (!failure) return true;
    raise_located_cast_error(options.cast_error_type, failure->error, arr, failure->position, call.source(),
                             element_key(call.target()));
    return false;
}

inline PyObject* package_cast_alloc(PyArrayObject* arr, ElementIndex source, ElementIndex target,
                                    const CallModes& modes, const RunOptions& options) {
    PairCall call(source, target, modes);
    if (!prepare_call(arr, modes, check_element_type, call)) return nullptr;
    PyArray_Descr* descr = element_descr(target);
    if (!descr) return nullptr;
    // The layout NumPy's astype gives: the input's memory order.
    PyRef out = PyRef::steal(PyArray_NewLikeArray(arr, NPY_KEEPORDER, descr, 0));
    if (!out) return nullptr;
    if (!run_package_cast(arr, as_array(out), call, options, true)) return nullptr;
    return out.release();
}

inline PyObject* package_cast_into(PyArrayObject* arr, PyArrayObject* out, ElementIndex source, ElementIndex target,
                                   const CallModes& modes, const RunOptions& options) {
    PairCall call(source, target, modes);
    if (!prepare_call(arr, modes, check_element_type, call)) return nullptr;
    if (!same_shape(arr, out)) {
        raise_shape_mismatch(arr, out);
        return nullptr;
    }
    if (!check_element_type(out, target)) return nullptr;
    if (!PyArray_ISWRITEABLE(out)) {
        PyErr_SetString(PyExc_ValueError, "Output array must be writeable");
        return nullptr;
    }
    // A failure leaves the caller's array from the failing element on as it was.
    call.keep_after_failure();
    if (!run_package_cast(arr, out, call, options, false)) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace quellon::py
