#pragma once

// Walking arrays of any layout together, element by element in one shared
// order, and moving stretches of them to and from small contiguous buffers
// of native elements. Include only after numpy_api.h.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "numpy_api.h"
#include "quellon/element_types.h"

namespace quellon::py {

// One array as the walk sees it: its strides follow the walk's dimensions.
// The arrays below are left uninitialised: NPY_MAXDIMS is 64 in NumPy 2, and
// zeroing them cost more than a whole small call.
struct Operand {
    char* data = nullptr;
    std::array<npy_intp, NPY_MAXDIMS> strides;
    int itemsize = 0;
    bool swapped = false;  // elements are stored in the other byte order
};

enum class WalkOrder {
    Logical,  // the arrays' C order, in which errors are reported
    Memory,   // the first array's memory order, which reads it fastest
};

// Up to three arrays of one shape (input, output, mask) walked together.
struct Walk {
    static constexpr int kMaxOperands = 3;
    int ndim = 0;
    std::array<npy_intp, NPY_MAXDIMS> shape;
    std::size_t size = 0;
    int count = 0;
    std::array<Operand, kMaxOperands> ops;
    bool logical = true;  // walk order equals the C order of the arrays

    // One stretch ready for a plain pointer: unit stride, native order,
    // aligned for its element size.
    bool direct(int op) const {
        const Operand& o = ops[op];
        return ndim == 1 && !o.swapped && (shape[0] <= 1 || o.strides[0] == o.itemsize) &&
               reinterpret_cast<std::uintptr_t>(o.data) % static_cast<std::uintptr_t>(o.itemsize) == 0;
    }
};

inline Operand operand_of(PyArrayObject* a) {
    Operand o;
    o.data = static_cast<char*>(PyArray_DATA(a));
    o.itemsize = static_cast<int>(PyArray_ITEMSIZE(a));
    o.swapped = !PyArray_ISNOTSWAPPED(a);
    std::copy_n(PyArray_STRIDES(a), PyArray_NDIM(a), o.strides.begin());
    return o;
}

// The walk over arrays of one shape: dimensions of length 1 dropped, in
// memory order sorted by the first array's stride lengths when asked, and
// neighbouring dimensions merged wherever every array steps through them as
// one.
inline Walk make_walk(PyArrayObject* const* arrays, int count, WalkOrder order) {
    Walk w;
    w.count = count;
    w.size = static_cast<std::size_t>(PyArray_SIZE(arrays[0]));
    // The common case: all C-ordered, walked as one run.
    if (std::all_of(arrays, arrays + count, [](PyArrayObject* a) { return PyArray_IS_C_CONTIGUOUS(a); })) {
        w.ndim = 1;
        w.shape[0] = static_cast<npy_intp>(w.size);
        for (int k = 0; k < count; ++k) {
            w.ops[k].data = static_cast<char*>(PyArray_DATA(arrays[k]));
            w.ops[k].itemsize = static_cast<int>(PyArray_ITEMSIZE(arrays[k]));
            w.ops[k].swapped = !PyArray_ISNOTSWAPPED(arrays[k]);
            w.ops[k].strides[0] = w.ops[k].itemsize;
        }
        return w;
    }
    const int ndim = PyArray_NDIM(arrays[0]);
    const npy_intp* dims = PyArray_DIMS(arrays[0]);
    std::array<Operand, Walk::kMaxOperands> full;
    for (int k = 0; k < count; ++k) full[k] = operand_of(arrays[k]);

    std::array<int, NPY_MAXDIMS> axes;
    int kept = 0;
    for (int d = 0; d < ndim; ++d) {
        if (dims[d] != 1) axes[kept++] = d;
    }
    if (order == WalkOrder::Memory) {
        std::stable_sort(axes.begin(), axes.begin() + kept, [&](int a, int b) {
            return std::abs(full[0].strides[a]) > std::abs(full[0].strides[b]);
        });
        w.logical = std::is_sorted(axes.begin(), axes.begin() + kept);
    }
    for (int k = 0; k < count; ++k) {
        w.ops[k].data = full[k].data;
        w.ops[k].itemsize = full[k].itemsize;
        w.ops[k].swapped = full[k].swapped;
    }
    for (int i = 0; i < kept; ++i) {
        const int d = axes[i];
        const bool merge = w.ndim > 0 && [&] {
            for (int k = 0; k < count; ++k) {
                if (w.ops[k].strides[w.ndim - 1] != full[k].strides[d] * dims[d]) return false;
            }
            return true;
        }();
        if (merge) {
            w.shape[w.ndim - 1] *= dims[d];
            for (int k = 0; k < count; ++k) w.ops[k].strides[w.ndim - 1] = full[k].strides[d];
        } else {
            w.shape[w.ndim] = dims[d];
            for (int k = 0; k < count; ++k) w.ops[k].strides[w.ndim] = full[k].strides[d];
            ++w.ndim;
        }
    }
    if (w.ndim == 0) {  // a single element
        w.ndim = 1;
        w.shape[0] = 1;
        for (int k = 0; k < count; ++k) w.ops[k].strides[0] = w.ops[k].itemsize;
    }
    return w;
}

// Calls f(pointers, length) for each stretch of walk positions
// [begin, begin + count) that lies along the innermost dimension.
template <class F>
void for_each_stretch(const Walk& w, std::size_t begin, std::size_t count, F&& f) {
    std::array<npy_intp, NPY_MAXDIMS> index{};
    std::size_t rest = begin;
    for (int d = w.ndim - 1; d >= 0; --d) {
        const auto n = static_cast<std::size_t>(w.shape[d]);
        index[d] = static_cast<npy_intp>(rest % n);
        rest /= n;
    }
    const int inner = w.ndim - 1;
    while (count > 0) {
        std::array<char*, Walk::kMaxOperands> at{};
        for (int k = 0; k < w.count; ++k) {
            char* p = w.ops[k].data;
            for (int d = 0; d < w.ndim; ++d) p += index[d] * w.ops[k].strides[d];
            at[k] = p;
        }
        const auto length = std::min<std::size_t>(count, static_cast<std::size_t>(w.shape[inner] - index[inner]));
        f(at, length);
        count -= length;
        index[inner] += static_cast<npy_intp>(length);
        for (int d = inner; d > 0 && index[d] == w.shape[d]; --d) {
            index[d] = 0;
            ++index[d - 1];
        }
    }
}

// A plain copy of a chunk-sized block. glibc's memcpy chooses "rep movsb"
// at these sizes, which measured several times slower than this loop on the
// AMD processors here when source and destination alignments differ.
inline void copy_block(void* to, const void* from, std::size_t bytes) {
    auto* d = static_cast<unsigned char*>(to);
    const auto* s = static_cast<const unsigned char*>(from);
    std::size_t i = 0;
#if defined(__x86_64__)
    for (; i + 16 <= bytes; i += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
#endif
    std::memcpy(d + i, s + i, bytes - i);
}

template <class U>
U byte_swapped(U v) {
    if constexpr (sizeof(U) == 1) {
        return v;
    } else if constexpr (sizeof(U) == 2) {
        return __builtin_bswap16(v);
    } else if constexpr (sizeof(U) == 4) {
        return __builtin_bswap32(v);
    } else {
        return __builtin_bswap64(v);
    }
}

// Copies `length` elements of U's size from a stretch (any stride,
// alignment and byte order) into native contiguous elements, or back.
template <class U>
void copy_from_stretch(const char* from, npy_intp stride, bool swapped, std::size_t length, void* to) {
    if (!swapped && stride == static_cast<npy_intp>(sizeof(U))) {
        copy_block(to, from, length * sizeof(U));
        return;
    }
    auto* bytes = static_cast<unsigned char*>(to);
    for (std::size_t i = 0; i < length; ++i, from += stride) {
        U v;
        std::memcpy(&v, from, sizeof v);
        if (swapped) v = byte_swapped(v);
        std::memcpy(bytes + i * sizeof v, &v, sizeof v);
    }
}

template <class U>
void copy_to_stretch(const void* from, std::size_t length, char* to, npy_intp stride, bool swapped) {
    if (!swapped && stride == static_cast<npy_intp>(sizeof(U))) {
        copy_block(to, from, length * sizeof(U));
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(from);
    for (std::size_t i = 0; i < length; ++i, to += stride) {
        U v;
        std::memcpy(&v, bytes + i * sizeof v, sizeof v);
        if (swapped) v = byte_swapped(v);
        std::memcpy(to, &v, sizeof v);
    }
}

// Calls f(TypeTag<U>{}) with U the unsigned type of `itemsize` bytes.
template <class F>
void with_unsigned_of_size(int itemsize, F&& f) {
    switch (itemsize) {
        case 1: return f(TypeTag<std::uint8_t>{});
        case 2: return f(TypeTag<std::uint16_t>{});
        case 4: return f(TypeTag<std::uint32_t>{});
        default: return f(TypeTag<std::uint64_t>{});
    }
}

// Walk positions [begin, begin + count) of operand `op` into `to`, as
// native elements of the operand's size.
inline void gather(const Walk& w, int op, std::size_t begin, std::size_t count, void* to) {
    const Operand& o = w.ops[op];
    const npy_intp stride = o.strides[w.ndim - 1];
    with_unsigned_of_size(o.itemsize, [&]<class U>(TypeTag<U>) {
        auto* next = static_cast<unsigned char*>(to);
        for_each_stretch(w, begin, count, [&](const auto& at, std::size_t length) {
            copy_from_stretch<U>(at[op], stride, o.swapped, length, next);
            next += length * sizeof(U);
        });
    });
}

inline void scatter(const Walk& w, int op, std::size_t begin, std::size_t count, const void* from) {
    const Operand& o = w.ops[op];
    const npy_intp stride = o.strides[w.ndim - 1];
    with_unsigned_of_size(o.itemsize, [&]<class U>(TypeTag<U>) {
        const auto* next = static_cast<const unsigned char*>(from);
        for_each_stretch(w, begin, count, [&](const auto& at, std::size_t length) {
            copy_to_stretch<U>(next, length, at[op], stride, o.swapped);
            next += length * sizeof(U);
        });
    });
}

// Zeroes the elements of `values` (of `itemsize` bytes each) whose mask byte
// (operand `op`) is set.
inline void zero_masked(const Walk& w, int op, std::size_t begin, std::size_t count, void* values, int itemsize) {
    const npy_intp stride = w.ops[op].strides[w.ndim - 1];
    with_unsigned_of_size(itemsize, [&]<class U>(TypeTag<U>) {
        auto* next = static_cast<unsigned char*>(values);
        for_each_stretch(w, begin, count, [&](const auto& at, std::size_t length) {
            const char* m = at[op];
            for (std::size_t i = 0; i < length; ++i, m += stride) {
                constexpr U zero = 0;
                if (*m) std::memcpy(next + i * sizeof(U), &zero, sizeof(U));
            }
            next += length * sizeof(U);
        });
    });
}

// The logical (C-order) multi-index of element `flat` of an array of this shape.
inline void unravel(std::size_t flat, int ndim, const npy_intp* dims, npy_intp* index) {
    for (int d = ndim - 1; d >= 0; --d) {
        const auto n = static_cast<std::size_t>(dims[d]);
        index[d] = static_cast<npy_intp>(flat % n);
        flat /= n;
    }
}

}  // namespace quellon::py
