#pragma once

#include <optional>
#include <span>
#include <type_traits>

#include "simd/cpu_features.h"
#include "simd/kernel_table.h"
#include "simd/targets.h"
#include "target_namespace.h"

namespace quellon {

// The tier chosen from the processor on the first call and kept for the
// life of the process, unless a test forced another.
KernelTier active_kernel_tier();

// Test-only: run everything as on `tier` (or, with nullopt, the processor's
// own again). A tier the processor lacks is refused: returns false.
bool force_kernel_tier(std::optional<KernelTier> tier);

// Whether this processor can run a tier's code.
bool kernel_tier_available(KernelTier tier);

inline namespace QUELLON_TARGET {

// Offers a whole run to the kernel that the active tier runs for (S, T)
// under the call's settings. nullopt: no such kernel, nothing written; the
// caller converts the run itself.
template <class S, class T>
std::optional<CastResult> try_kernel(std::span<const S> src, std::span<T> dst, KernelCall call) {
    std::optional<CastResult> outcome;
    const auto offer = [&](const auto& row) {
        using Row = std::remove_cvref_t<decltype(row)>;
        if constexpr (std::is_same_v<typename Row::Source, S> && std::is_same_v<typename Row::Target, T>) {
            if (!outcome && row.serves(call) && row.tier == kernels_of(active_kernel_tier())) {
                outcome = row.entry(src, dst, call);
            }
        }
    };
    for_each_kernel(offer);
    return outcome;
}

}  // namespace QUELLON_TARGET

}  // namespace quellon
