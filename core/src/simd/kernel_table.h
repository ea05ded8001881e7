#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include "quellon/cast_error.h"
#include "quellon/modes.h"
#include "simd/targets.h"

// The one list of vector kernels: which pair each converts, on which tier,
// for which settings, with which block, through which entry. Dispatch, the
// probe module, the tier tests and the fuzzer all read it. A tier without
// kernels of its own runs another tier's (simd/targets.h, kernels_of).

namespace quellon {

// What a kernel is asked to do: the rounding mode and the out-of-range mode
// of the call (a float64-to-float32 kernel reads only whether it must test).
struct KernelCall {
    RoundingMode mode;
    OptionalOutOfRange range;
    bool keep_after_failure = false;  // refuses kernels that store a whole run first
};

template <class S, class T>
using KernelEntry = CastResult (*)(std::span<const S>, std::span<T>, KernelCall);

using SettingMask = std::uint8_t;

constexpr SettingMask mode_bit(RoundingMode mode) { return static_cast<SettingMask>(1u << static_cast<int>(mode)); }
constexpr SettingMask range_bit(OptionalOutOfRange range) {
    return static_cast<SettingMask>(!range ? 1u : (*range == OutOfRangeMode::Clamp ? 2u : 4u));
}

// The vector round instruction has no ties-away control: no kernel takes
// NearestAway, which the element loops convert instead.
inline constexpr SettingMask kVectorModes = mode_bit(RoundingMode::NearestEven) | mode_bit(RoundingMode::TowardsZero) |
                                            mode_bit(RoundingMode::TowardsPositive) |
                                            mode_bit(RoundingMode::TowardsNegative);
inline constexpr SettingMask kEveryMode = kVectorModes | mode_bit(RoundingMode::NearestAway);
inline constexpr SettingMask kNearestEvenOnly = mode_bit(RoundingMode::NearestEven);
inline constexpr SettingMask kStrict = range_bit(std::nullopt);
inline constexpr SettingMask kClamp = range_bit(OutOfRangeMode::Clamp);
inline constexpr SettingMask kEveryRange = kStrict | kClamp | range_bit(OutOfRangeMode::Wrap);

// A kernel stores whole blocks: after a failure the block holding it may
// stay unwritten. 1 means element by element, as the element loops store;
// kWholeRun means every element, the failing one included, is written first.
inline constexpr std::size_t kWholeRun = std::numeric_limits<std::size_t>::max();

template <class S, class T>
struct KernelRow {
    using Source = S;
    using Target = T;
    std::string_view name;
    KernelTier tier;
    SettingMask modes;
    SettingMask ranges;
    std::size_t block;
    KernelEntry<S, T> entry;

    constexpr bool serves(RoundingMode mode, OptionalOutOfRange range) const {
        return (modes & mode_bit(mode)) != 0 && (ranges & range_bit(range)) != 0;
    }
    constexpr bool serves(const KernelCall& call) const {
        return serves(call.mode, call.range) && !(call.keep_after_failure && block == kWholeRun);
    }
};

// The AVX2 and AVX tiers exist on x86-64 alone; elsewhere the table holds
// the generic rows only.
#if defined(__x86_64__)
#define QUELLON_X86_ROW(row) row
#else
#define QUELLON_X86_ROW(row)
#endif

// kernel, tier, source, target, rounding modes, out-of-range settings, block
#define QUELLON_KERNEL_ROWS(X)                                                                                 \
    QUELLON_X86_ROW(X(f32_to_u8_clamp, avx2, float, std::uint8_t, kVectorModes, kClamp, 16))                   \
    QUELLON_X86_ROW(X(f32_to_u8_clamp, avx, float, std::uint8_t, kVectorModes, kClamp, 8))                     \
    X(f32_to_u8_clamp, generic, float, std::uint8_t, kVectorModes, kClamp, 1)                                  \
    QUELLON_X86_ROW(X(f64_to_u8_clamp, avx2, double, std::uint8_t, kVectorModes, kClamp, 16))                  \
    QUELLON_X86_ROW(X(f64_to_u8_clamp, avx, double, std::uint8_t, kVectorModes, kClamp, 4))                    \
    X(f64_to_u8_clamp, generic, double, std::uint8_t, kVectorModes, kClamp, 1)                                 \
    QUELLON_X86_ROW(X(f64_to_i32_clamp, avx2, double, std::int32_t, kVectorModes, kClamp, 4))                  \
    QUELLON_X86_ROW(X(f64_to_i32_clamp, avx, double, std::int32_t, kVectorModes, kClamp, 4))                   \
    X(f64_to_i32_clamp, generic, double, std::int32_t, kVectorModes, kClamp, 1)                                \
    QUELLON_X86_ROW(X(f64_to_i32_check, avx2, double, std::int32_t, kVectorModes, kStrict, 4))                 \
    QUELLON_X86_ROW(X(f64_to_i32_check, avx, double, std::int32_t, kVectorModes, kStrict, 4))                  \
    QUELLON_X86_ROW(X(f64_to_f32_nearest, avx2, double, float, kNearestEvenOnly, kEveryRange, kWholeRun))      \
    QUELLON_X86_ROW(X(f64_to_f32_nearest, avx, double, float, kNearestEvenOnly, kEveryRange, kWholeRun))       \
    QUELLON_X86_ROW(X(i32_to_u8_clamp, avx2, std::int32_t, std::uint8_t, kEveryMode, kClamp, 32))              \
    QUELLON_X86_ROW(X(f32_to_i16_clamp, avx2, float, std::int16_t, kVectorModes, kClamp, 1))                   \
    QUELLON_X86_ROW(X(f32_to_u16_clamp, avx2, float, std::uint16_t, kVectorModes, kClamp, 1))

// The kernels of a tier live in simd::<its name>.
#define QUELLON_KERNEL_NAMESPACE(name, Tier, feature, Kernels, binary16, rows) \
    namespace simd::name {                                                     \
    inline constexpr KernelTier kTier = KernelTier::Tier;                      \
    }
QUELLON_TARGETS(QUELLON_KERNEL_NAMESPACE)
#undef QUELLON_KERNEL_NAMESPACE

// Each tier file defines the entries of its rows, declared here.
#define QUELLON_DECLARE_KERNEL(kernel, tier, S, T, modes, ranges, block) \
    namespace simd::tier {                                             \
    CastResult kernel(std::span<const S> src, std::span<T> dst, KernelCall call); \
    }
QUELLON_KERNEL_ROWS(QUELLON_DECLARE_KERNEL)
#undef QUELLON_DECLARE_KERNEL

#define QUELLON_KERNEL_ROW(kernel, tier, S, T, modes, ranges, block) \
    KernelRow<S, T>{#kernel, simd::tier::kTier, modes, ranges, block, simd::tier::kernel},
inline constexpr auto kKernelTable = std::tuple{QUELLON_KERNEL_ROWS(QUELLON_KERNEL_ROW)};
#undef QUELLON_KERNEL_ROW

// Calls fn(row) for every row of the table, in its order.
template <class Fn>
constexpr void for_each_kernel(Fn&& fn) {
    std::apply([&](const auto&... row) { (fn(row), ...); }, kKernelTable);
}

}  // namespace quellon
