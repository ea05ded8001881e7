#pragma once

// What a row of the kernel table leaves after a call, and which row the
// family hands a run to.

#include "fuzz_references.h"

namespace quellon_fuzz {

// What a kernel row leaves, derived from per-element references of the
// family's rule for the same call: `refs` under the call's range rule, and
// for a whole-run kernel `unchecked`, the references with overflow stored.
template <class S, class T, class Row>
Expected<T> expect_kernel(const Row& row, std::span<const S> src, const std::vector<ElementRef<T>>& refs,
                          const std::vector<ElementRef<T>>& unchecked) {
    const std::size_t n = src.size();
    Expected<T> exp;
    exp.values.resize(n);
    std::size_t fail_at = n;
    for (std::size_t j = 0; j < n; ++j) {
        if (!refs[j].ok) {
            fail_at = j;
            break;
        }
        exp.values[j] = refs[j].value;
    }
    if (row.block == kWholeRun) {
        for (std::size_t j = 0; j < n; ++j) exp.values[j] = unchecked[j].value;
        exp.stored = n;
        if (fail_at < n) exp.result = refs[fail_at].error.at(fail_at);
        return exp;
    }
    if (fail_at == n) {
        exp.stored = n;
        return exp;
    }
    const std::size_t block = row.block;
    const std::size_t vector_end = n - n % block;
    const std::size_t start = fail_at < vector_end ? fail_at - fail_at % block : fail_at;
    const std::size_t end = fail_at < vector_end ? start + block : fail_at + 1;
    exp.stored = start;
    exp.result = refs[fail_at].error.at(fail_at);
    if constexpr (std::is_same_v<S, double> && std::is_same_v<T, std::int32_t>) {
        if (row.name == "f64_to_i32_check") {
            // The block's NaN test comes before its range test, and a range
            // error reports the value before rounding.
            std::optional<CastError> e;
            for (std::size_t j = start; j < end && !e; ++j) {
                if (src[j] != src[j]) e = CastError::not_castable(src[j]).at(j);
            }
            if (!e) e = CastError::out_of_range(src[fail_at], -2147483648.0, 2147483647.0).at(fail_at);
            exp.result = *e;
        }
    } else {
        (void)end;
    }
    return exp;
}

constexpr OptionalOutOfRange kRangeSettings[] = {OptionalOutOfRange{}, OptionalOutOfRange{OutOfRangeMode::Clamp},
                                                  OptionalOutOfRange{OutOfRangeMode::Wrap}};

// Every row of the pair on every tier this processor runs, for each
// out-of-range setting it serves, against the model; and the dispatch, which
// declines what no row of the active tier serves without touching anything.
template <class S, class T>
void check_kernels(std::span<const S> run, RoundingMode mode) {
    const std::size_t n = run.size();
    char what[112];
    for_each_kernel([&](const auto& row) {
        using Row = std::remove_cvref_t<decltype(row)>;
        if constexpr (std::is_same_v<typename Row::Source, S> && std::is_same_v<typename Row::Target, T>) {
            if (!kernel_tier_available(row.tier)) return;
            for (OptionalOutOfRange range : kRangeSettings) {
                if (!row.serves(mode, range)) continue;
                std::snprintf(what, sizeof what, "%.*s tier %.*s, mode %d, range %d, n %zu",
                              static_cast<int>(row.name.size()), row.name.data(),
                              static_cast<int>(tier_name(row.tier).size()), tier_name(row.tier).data(),
                              static_cast<int>(mode), range ? static_cast<int>(*range) : -1, n);
                const std::vector<ElementRef<T>> refs = element_refs<S, T>(run, mode, range);
                const std::vector<ElementRef<T>> stored = element_refs<S, T>(run, mode, OutOfRangeMode::Clamp);
                // Two spare elements past the run must stay untouched.
                Observed<T> obs = observe<T>(n + 2, [&](std::span<T> out) { return row.entry(run, out, {mode, range}); });
                compare(obs, expect_kernel<S, T>(row, run, refs, stored), what);
            }
        }
    });
    for (OptionalOutOfRange range : kRangeSettings) {
        bool served = false;
        for_each_kernel([&](const auto& row) {
            using Row = std::remove_cvref_t<decltype(row)>;
            if constexpr (std::is_same_v<typename Row::Source, S> && std::is_same_v<typename Row::Target, T>) {
                served |= row.tier == kernels_of(active_kernel_tier()) && row.serves(mode, range);
            }
        });
        if (served) continue;
        std::optional<CastResult> outcome;
        Observed<T> obs = observe<T>(n, [&](std::span<T> out) {
            outcome = try_kernel(run, out, KernelCall{mode, range});
            return CastResult(Ok{});
        });
        if (outcome) fail("a run no row serves was not declined");
        for (std::size_t j = 0; j < n; ++j) {
            if (obs.written[j]) fail("declined run wrote element %zu", j);
        }
    }
}

// The row of the active tier the family offers its run to, if any.
template <class S, class T>
std::optional<std::size_t> family_kernel_block(RoundingMode mode, OptionalOutOfRange range, std::string_view* name) {
    std::optional<std::size_t> block;
    for_each_kernel([&](const auto& row) {
        using Row = std::remove_cvref_t<decltype(row)>;
        if constexpr (std::is_same_v<typename Row::Source, S> && std::is_same_v<typename Row::Target, T>) {
            if (!block && row.tier == kernels_of(active_kernel_tier()) && row.serves(mode, range)) {
                block = row.block;
                *name = row.name;
            }
        }
    });
    return block;
}

}  // namespace quellon_fuzz
