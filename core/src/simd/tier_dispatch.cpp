/*
 * Chooses the active kernel tier: the processor's best tier, detected once, unless a forced tier
 * overrides it. Forcing checks the processor first, and nullopt returns to detection.
 */
#include "simd/tier_dispatch.h"

#include <atomic>

namespace quellon {

namespace {

// -1 matches no tier, since the enumerators count up from 0.
constexpr int kNotForced = -1;
std::atomic<int> forced_tier{kNotForced};

KernelTier detected_tier() {
    static const KernelTier tier = select_kernel_tier(cpu_features());
    return tier;
}

}  // namespace

bool kernel_tier_available(KernelTier tier) { return tier_runs_on(tier, cpu_features()); }

KernelTier active_kernel_tier() {
    const int forced = forced_tier.load(std::memory_order_relaxed);
    return forced == kNotForced ? detected_tier() : static_cast<KernelTier>(forced);
}

bool force_kernel_tier(std::optional<KernelTier> tier) {
    if (tier && !kernel_tier_available(*tier)) return false;
    forced_tier.store(tier ? static_cast<int>(*tier) : kNotForced, std::memory_order_relaxed);
    return true;
}

}  // namespace quellon
