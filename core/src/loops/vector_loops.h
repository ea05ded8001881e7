#pragma once

#include <cstddef>

namespace quellon {

// Whole-run loops that the compiler vectorises. On x86-64 each is built three
// times, for AVX-512 (F, BW, CD, DQ, VL), for AVX2 and for the x86-64
// baseline, and the copy the processor supports is chosen on the first call.
// The copies compute the same values; only the instructions differ (AVX-512
// converts int64 and narrows with saturation in one instruction each, on
// 256-bit vectors). FMA is left out of every copy, so no copy may fuse a
// multiply and an add that the others round twice. The copies are plain
// functions with a target attribute, a form that gcc and clang both accept
// on templates. Other processors get one copy for their own vectors.
#if defined(__x86_64__)
#define QUELLON_COPY_AVX512 __attribute__((target("avx512f,avx512bw,avx512cd,avx512dq,avx512vl,avx2,bmi,bmi2")))
#define QUELLON_COPY_AVX2 __attribute__((target("avx2")))
#endif
// The body of a loop is inlined into each copy, where it is vectorised for
// that copy's instructions.
#define QUELLON_LOOP_BODY __attribute__((always_inline))

namespace straight_copies {

#if defined(__x86_64__)
enum class Copy { Avx512, Avx2, Baseline };

// The processor's answer, which the runtime library reads once (and checks
// against the operating system's register state); cached.
inline Copy chosen() {
    static const Copy copy = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") &&
            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
            __builtin_cpu_supports("bmi2")) {
            return Copy::Avx512;
        }
        return __builtin_cpu_supports("avx2") ? Copy::Avx2 : Copy::Baseline;
    }();
    return copy;
}

template <class Body>
QUELLON_COPY_AVX512 auto in_avx512(const Body& body) {
    return body();
}

template <class Body>
QUELLON_COPY_AVX2 auto in_avx2(const Body& body) {
    return body();
}
#endif

template <class Body>
auto in_best_copy(const Body& body) {
#if defined(__x86_64__)
    switch (chosen()) {
        case Copy::Avx512: return in_avx512(body);
        case Copy::Avx2: return in_avx2(body);
        case Copy::Baseline: break;
    }
#endif
    return body();
}

}  // namespace straight_copies

template <class S, class T, class Op>
void map_run(const S* in, T* out, std::size_t n, Op op) {
    straight_copies::in_best_copy([&]() QUELLON_LOOP_BODY {
        for (std::size_t i = 0; i < n; ++i) out[i] = op(in[i]);
    });
}

// Whether pred holds anywhere in the run, as one vectorised reduction.
template <class S, class Pred>
bool any_in_run(const S* in, std::size_t n, Pred pred) {
    return straight_copies::in_best_copy([&]() QUELLON_LOOP_BODY {
        unsigned any = 0;  // an integer reduction: a bool one keeps the loop scalar
        for (std::size_t i = 0; i < n; ++i) any |= static_cast<unsigned>(pred(in[i]));
        return any != 0;
    });
}

inline constexpr std::size_t kCheckedBlock = 256;

// map_run for conversions that can fail: each block is first tested as a
// whole (a vectorised reduction of `suspect`, which must hold wherever `fails`
// does and may be cheaper) and then converted straight; a suspect block is
// converted element by element up to its first failing element.
// Returns the index of the first failing element, or n.
template <class S, class T, class Suspect, class Fails, class Op>
std::size_t map_run_until(const S* in, T* out, std::size_t n, Suspect suspect, Fails fails, Op op) {
    return straight_copies::in_best_copy([&]() QUELLON_LOOP_BODY -> std::size_t {
        for (std::size_t start = 0; start < n; start += kCheckedBlock) {
            const std::size_t end = n - start < kCheckedBlock ? n : start + kCheckedBlock;
            unsigned any = 0;
            for (std::size_t i = start; i < end; ++i) any |= static_cast<unsigned>(suspect(in[i]));
            if (!any) {
                for (std::size_t i = start; i < end; ++i) out[i] = op(in[i]);
                continue;
            }
            for (std::size_t i = start; i < end; ++i) {
                if (fails(in[i])) return i;
                out[i] = op(in[i]);
            }
        }
        return n;
    });
}

template <class S, class T, class Fails, class Op>
std::size_t map_run_until(const S* in, T* out, std::size_t n, Fails fails, Op op) {
    return map_run_until(in, out, n, fails, fails, op);
}

}  // namespace quellon
