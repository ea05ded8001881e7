#pragma once

#include <optional>
#include <span>
#include <type_traits>

#include "simd/cpu_features.h"
#include "simd/kernel_table.h"

namespace quellon {

constexpr KernelTier select_kernel_tier(const CpuFeatures& f) {
    return f.avx2_tier ? KernelTier::Avx2 : f.avx ? KernelTier::Avx : KernelTier::Generic;
}

// The tier chosen from the processor on the first call and kept for the
// life of the process, unless a test forced a lower one.
KernelTier active_kernel_tier();

// Test-only: run the kernels of `tier` (or, with nullopt, the processor's
// own again). A tier the processor lacks is refused: returns false.
bool force_kernel_tier(std::optional<KernelTier> tier);

// Whether this processor can run a tier's code.
bool kernel_tier_available(KernelTier tier);

// Offers a whole run to the kernel of the active tier that converts (S, T)
// under the call's settings. nullopt: no such kernel, nothing written; the
// caller converts the run itself.
template <class S, class T>
std::optional<CastResult> try_kernel(std::span<const S> src, std::span<T> dst, KernelCall call) {
    std::optional<CastResult> outcome;
    const auto offer = [&](const auto& row) {
        using Row = std::remove_cvref_t<decltype(row)>;
        if constexpr (std::is_same_v<typename Row::Source, S> && std::is_same_v<typename Row::Target, T>) {
            if (!outcome && row.serves(call) && row.tier == active_kernel_tier()) {
                outcome = row.entry(src, dst, call);
            }
        }
    };
    for_each_kernel(offer);
    return outcome;
}

}  // namespace quellon
