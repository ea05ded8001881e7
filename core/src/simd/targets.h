#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "simd/cpu_features.h"
#include "simd/target_list.h"

// The tiers of the dispatch, one per target of the list in
// core/cmake/sources.cmake, which the build writes out as simd/target_list.h.
// A tier decides everything that differs between processors: the conversion
// rows of its row target, the kernels of its kernel tier and the binary16
// route.

namespace quellon {

enum class KernelTier {
#define QUELLON_TIER_ENUMERATOR(name, Tier, feature, Kernels, binary16, rows) Tier,
    QUELLON_TARGETS(QUELLON_TIER_ENUMERATOR)
#undef QUELLON_TIER_ENUMERATOR
};

// Every tier built for this processor, best first.
inline constexpr KernelTier kKernelTiers[] = {
#define QUELLON_TIER_VALUE(name, Tier, feature, Kernels, binary16, rows) KernelTier::Tier,
    QUELLON_TARGETS(QUELLON_TIER_VALUE)
#undef QUELLON_TIER_VALUE
};

struct TierTraits {
    std::string_view name;
    bool CpuFeatures::*feature;  // the processor runs the tier where it holds; nullptr: everywhere
    KernelTier kernels;          // the tier whose kernels it runs
    bool f16c;                   // takes the F16C route where the processor has F16C
};

inline constexpr TierTraits kTierTraits[] = {
#define QUELLON_TIER_TRAITS(name, Tier, feature, Kernels, binary16, rows) \
    {#name, feature, KernelTier::Kernels, std::string_view(#binary16) == "f16c"},
    QUELLON_TARGETS(QUELLON_TIER_TRAITS)
#undef QUELLON_TIER_TRAITS
};

constexpr const TierTraits& tier_traits(KernelTier tier) { return kTierTraits[static_cast<std::size_t>(tier)]; }

constexpr std::string_view tier_name(KernelTier tier) { return tier_traits(tier).name; }

// The tier whose rows of the kernel table run on `tier`.
constexpr KernelTier kernels_of(KernelTier tier) { return tier_traits(tier).kernels; }

constexpr bool tier_runs_on(KernelTier tier, const CpuFeatures& f) {
    const bool CpuFeatures::*feature = tier_traits(tier).feature;
    return feature == nullptr || f.*feature;
}

// The best tier the processor runs; the list ends with one every processor runs.
constexpr KernelTier select_kernel_tier(const CpuFeatures& f) {
    for (KernelTier tier : kKernelTiers) {
        if (tier_runs_on(tier, f)) return tier;
    }
    return KernelTier::Generic;
}

static_assert(tier_traits(kKernelTiers[std::size(kKernelTiers) - 1]).feature == nullptr,
              "the last tier must run on every processor");

}  // namespace quellon
