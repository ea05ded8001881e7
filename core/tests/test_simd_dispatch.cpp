/*
 * Checks how kernel tiers are chosen and run. On x86-64, hand-built processor and OS answers, made
 * from kFull with bits cleared, go through decode_cpu_features; the test checks the tier picked
 * and which tiers tier_runs_on allows. Dispatch tests force each available tier through ForcedTier
 * and offer conversions via try_kernel, with the generic kernels as the reference. An empty
 * optional means a declined call that leaves the destination untouched, while a present result
 * carries the kernel's outcome. The last tests check that each tier hands out its row target's
 * rows and that a tier the processor lacks cannot be forced.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "convert/target_rows.h"
#include "quellon/convert.h"
#include "simd/cpu_features.h"
#include "simd/tier_dispatch.h"
#include "simd_tier_harness.h"

namespace quellon {
namespace {

// The decoding of the processor's answers names the x86 tiers, which are
// built for x86-64 alone.
#if defined(__x86_64__)
// Leaf 1 ECX: SSE3, SSSE3, FMA, SSE4.1, SSE4.2, POPCNT, XSAVE, OSXSAVE, AVX, F16C.
constexpr std::uint32_t kSse3 = 1u << 0, kSsse3 = 1u << 9, kFma = 1u << 12, kSse41 = 1u << 19, kSse42 = 1u << 20,
                        kPopcnt = 1u << 23, kXsave = 1u << 26, kOsxsave = 1u << 27, kAvx = 1u << 28,
                        kF16c = 1u << 29;
// Leaf 7 EBX: BMI1, AVX2, BMI2, AVX-512 F, DQ, CD, BW, VL. Leaf 0x80000001 ECX: LZCNT.
constexpr std::uint32_t kBmi1 = 1u << 3, kAvx2 = 1u << 5, kBmi2 = 1u << 8, kAvx512f = 1u << 16, kAvx512dq = 1u << 17,
                        kAvx512cd = 1u << 28, kAvx512bw = 1u << 30, kAvx512vl = 1u << 31, kLzcnt = 1u << 5;
// XCR0: SSE and AVX state; with the opmask and both halves of the ZMM state.
constexpr std::uint64_t kAvxState = 0x7, kAvx512State = 0xE7;

// Every bit the decoder reads is set, including the full XCR0 state, so this processor picks the
// Avx512 tier with F16C.
constexpr CpuidWords kFull{kSse3 | kSsse3 | kFma | kSse41 | kSse42 | kPopcnt | kXsave | kOsxsave | kAvx | kF16c,
                           kBmi1 | kAvx2 | kBmi2 | kAvx512f | kAvx512dq | kAvx512cd | kAvx512bw | kAvx512vl, kLzcnt,
                           kAvx512State};

TEST(CpuFeatures, DecodesTierFromProcessorAndOsAnswers) {
    struct Case {
        const char* what;
        CpuidWords words;
        KernelTier tier;
        bool f16c;
    };
    // Clears the named bits in each CPUID word and replaces XCR0 outright. XCR0 defaults to the
    // full AVX-512 state, so only the named bits change.
    auto without = [](std::uint32_t leaf1, std::uint32_t leaf7, std::uint32_t ext, std::uint64_t xcr0 = kAvx512State) {
        CpuidWords w = kFull;
        w.leaf1_ecx &= ~leaf1;
        w.leaf7_ebx &= ~leaf7;
        w.ext1_ecx &= ~ext;
        w.xcr0 = xcr0;
        return w;
    };
    // Each case clears one requirement, so the expected tier shows which tiers need it. Clearing
    // BMI1 drops straight to Avx, so the Avx2 tier needs BMI1. Clearing F16C keeps Avx512, so no
    // tier needs F16C, though f16c then reads false.
    const Case cases[] = {
        {"everything", kFull, KernelTier::Avx512, true},
        {"no AVX-512 F", without(0, kAvx512f, 0), KernelTier::Avx2, true},
        {"no AVX-512 BW", without(0, kAvx512bw, 0), KernelTier::Avx2, true},
        {"no AVX-512 CD", without(0, kAvx512cd, 0), KernelTier::Avx2, true},
        {"no AVX-512 DQ", without(0, kAvx512dq, 0), KernelTier::Avx2, true},
        {"no AVX-512 VL", without(0, kAvx512vl, 0), KernelTier::Avx2, true},
        {"OS saves no ZMM state", without(0, 0, 0, kAvxState), KernelTier::Avx2, true},
        {"OS saves no upper ZMM registers", without(0, 0, 0, 0x67), KernelTier::Avx2, true},
        {"AVX-512 but no AVX2", without(0, kAvx2, 0), KernelTier::Avx, true},
        {"AVX-512 but no FMA", without(kFma, 0, 0), KernelTier::Avx, true},
        {"no BMI1", without(0, kBmi1, 0), KernelTier::Avx, true},
        {"no BMI2", without(0, kBmi2, 0), KernelTier::Avx, true},
        {"no LZCNT", without(0, 0, kLzcnt), KernelTier::Avx, true},
        {"no POPCNT", without(kPopcnt, 0, 0), KernelTier::Avx, true},
        {"no SSE4.2", without(kSse42, 0, 0), KernelTier::Avx, true},
        {"no SSSE3", without(kSsse3, 0, 0), KernelTier::Avx, true},
        {"no F16C", without(kF16c, 0, 0), KernelTier::Avx512, false},
        {"no AVX", without(kAvx, 0, 0), KernelTier::Generic, false},
        {"no OSXSAVE", without(kOsxsave, 0, 0), KernelTier::Generic, false},
        {"no XSAVE", without(kXsave, 0, 0), KernelTier::Generic, false},
        {"AVX state not enabled", without(0, 0, 0, 0x3), KernelTier::Generic, false},
        {"nothing", CpuidWords{}, KernelTier::Generic, false},
    };
    for (const Case& c : cases) {
        const CpuFeatures f = decode_cpu_features(c.words);
        EXPECT_EQ(select_kernel_tier(f), c.tier) << c.what;
        EXPECT_EQ(f.f16c, c.f16c) << c.what;
        // Every tier below the chosen one runs too, none above it.
        bool below = false;
        // below turns true at the chosen tier and stays true. So the chosen tier and every later
        // entry of kKernelTiers must run and every earlier one must not, which means kKernelTiers
        // lists the highest tier first.
        for (KernelTier tier : kKernelTiers) {
            below = below || tier == c.tier;
            EXPECT_EQ(tier_runs_on(tier, f), below) << c.what << ", tier " << tier_name(tier);
        }
    }
}
#endif

TEST(CpuFeatures, AnswerIsCached) {
    // Both calls must return the same object, so the features are decoded once and later calls
    // read the stored answer.
    const CpuFeatures& a = cpu_features();
    const CpuFeatures& b = cpu_features();
    EXPECT_EQ(&a, &b);
    // Each tier implies the one below, and F16C is only counted with AVX.
    EXPECT_TRUE(!a.avx512_tier || a.avx2_tier);
    EXPECT_TRUE(!a.avx2_tier || a.avx);
    EXPECT_TRUE(!a.f16c || a.avx);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A source with a value at every rounding case, long enough for vector blocks.
std::vector<double> sample(std::size_t n) {
    std::vector<double> v(n);
    // Steps of 0.75 from -20.5 cycle the fraction through .5, .25, .0 and .75 (-20.5, -19.75,
    // -19.0, -18.25), giving ties, exact values and both sides of them. The largest value, 203.75
    // at i = 299, stays within uint8 after rounding.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i % 300) * 0.75 - 20.5;
    return v;
}

// The empty optional asks for no out-of-range handling, so a value the target cannot hold is an
// error rather than clamped or wrapped.
constexpr OptionalOutOfRange kStrictRange{};
constexpr OptionalOutOfRange kClampRange{OutOfRangeMode::Clamp};

template <class S, class T>
std::optional<CastResult> offer(const std::vector<S>& src, std::span<T> dst, RoundingMode mode,
                                OptionalOutOfRange range) {
    // try_kernel returns an empty optional when no kernel on the active tier serves this type
    // pair, mode and range.
    return try_kernel(std::span<const S>(src), dst, KernelCall{mode, range});
}

// A declined call counts as not succeeded, so the assertions that use this also demand that some
// kernel took the call.
bool succeeded(const std::optional<CastResult>& outcome) { return outcome && outcome->ok(); }

using simd_test::ForcedTier;

TEST(KernelDispatch, EveryTierTheProcessorHasRunsItsRowsAndDeclinesTheRest) {
    // 103 is prime, so no block width above one divides it and every kernel also runs its tail.
    const std::vector<double> src = sample(103);
    // The same values as float: every multiple of 0.75 in this range is exact in float, so both
    // sources share one set of expected results.
    const std::vector<float> src32(src.begin(), src.end());
    for (KernelTier tier : kKernelTiers) {
        // ok is false when the processor lacks the tier, and this must agree with
        // kernel_tier_available.
        ForcedTier forced(tier);
        if (!forced.ok) {
            EXPECT_FALSE(kernel_tier_available(tier));
            continue;
        }
        EXPECT_EQ(active_kernel_tier(), tier);
        // Nearest-away is left out because no kernel serves it; DeclinesNearestAwayWithoutWriting
        // checks that.
        for (RoundingMode mode : {RoundingMode::NearestEven, RoundingMode::TowardsZero, RoundingMode::TowardsPositive,
                                  RoundingMode::TowardsNegative}) {
            std::vector<std::uint8_t> got(src.size()), want(src.size());
            ASSERT_TRUE(succeeded(offer(src32, std::span(got), mode, kClampRange)));
            // The generic kernels are the reference that each forced tier must match exactly.
            ASSERT_TRUE(simd::generic::f32_to_u8_clamp(src32, want, {mode, kClampRange}).ok());
            EXPECT_EQ(got, want);

            ASSERT_TRUE(succeeded(offer(src, std::span(got), mode, kClampRange)));
            ASSERT_TRUE(simd::generic::f64_to_u8_clamp(src, want, {mode, kClampRange}).ok());
            EXPECT_EQ(got, want);

            std::vector<std::int32_t> got32(src.size()), want32(src.size());
            ASSERT_TRUE(succeeded(offer(src, std::span(got32), mode, kClampRange)));
            ASSERT_TRUE(simd::generic::f64_to_i32_clamp(src, want32, {mode, kClampRange}).ok());
            EXPECT_EQ(got32, want32);

            // The generic tier has no checking kernel: declined, untouched.
            std::vector<std::int32_t> checked(src.size(), -1);
            const std::optional<CastResult> c = offer(src, std::span(checked), mode, kStrictRange);
            EXPECT_EQ(c.has_value(), tier != KernelTier::Generic);
            // Every sample value fits int32, so a strict kernel that runs must equal the clamped
            // result. A declined call must leave the -1 fill alone.
            EXPECT_EQ(checked, c ? want32 : std::vector<std::int32_t>(src.size(), -1));

            // A wrap has no kernel on any tier.
            EXPECT_FALSE(offer(src, std::span(checked), mode, OutOfRangeMode::Wrap));
        }
    }
}

TEST(KernelDispatch, PassesTheTierErrorOnUnchanged) {
    std::vector<double> src = sample(40);
    // A negative NaN at index 21, so the reported value can be checked for keeping its sign, that
    // is, for being passed on unchanged.
    src[21] = -kNaN;
    std::vector<std::uint8_t> out(src.size());
    const std::optional<CastResult> r = offer(src, std::span(out), RoundingMode::NearestEven, kClampRange);
    ASSERT_TRUE(r && !r->ok());
    EXPECT_EQ(r->error().kind, CastError::Kind::NotCastable);
    EXPECT_TRUE(std::isnan(r->error().value));
    EXPECT_TRUE(std::signbit(r->error().value));

    if (active_kernel_tier() == KernelTier::Generic) GTEST_SKIP() << "no float64-to-float32 kernel";
    // -1e39 lies past the float range, so the strict run must report it at index 2 with plus and
    // minus float max as the bounds.
    const std::vector<double> wide = {1.0, 2.0, -1e39};
    std::vector<float> narrow(wide.size());
    const std::optional<CastResult> f = offer(wide, std::span(narrow), RoundingMode::NearestEven, kStrictRange);
    ASSERT_TRUE(f && !f->ok());
    EXPECT_EQ(f->error(), CastError::out_of_range(-1e39, -std::numeric_limits<float>::max(),
                                                  std::numeric_limits<float>::max())
                              .at(2));
    ASSERT_TRUE(succeeded(offer(wide, std::span(narrow), RoundingMode::NearestEven, kClampRange)));
    EXPECT_EQ(narrow, (std::vector<float>{1.0f, 2.0f, -INFINITY}));
}

// No kernel rounds ties away from zero: such a run is declined and the
// destination left as it was, even when a source element would fail.
TEST(KernelDispatch, DeclinesNearestAwayWithoutWriting) {
    const std::vector<double> src = {0.5, 1.5, 2.5, kNaN, 7.0};
    const std::vector<float> src32(src.begin(), src.end());
    // Every destination starts filled with 9, so any write by a declined call would show.
    std::vector<std::uint8_t> bytes(src.size(), 9);
    std::vector<std::int32_t> ints(src.size(), 9);
    std::vector<float> floats(src.size(), 9);
    const RoundingMode away = RoundingMode::NearestAway;
    EXPECT_FALSE(offer(src32, std::span(bytes), away, kClampRange));
    EXPECT_FALSE(offer(src, std::span(bytes), away, kClampRange));
    EXPECT_FALSE(offer(src, std::span(ints), away, kClampRange));
    EXPECT_FALSE(offer(src, std::span(ints), away, kStrictRange));
    EXPECT_FALSE(offer(src, std::span(floats), away, kStrictRange));
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(src.size(), 9));
    EXPECT_EQ(ints, std::vector<std::int32_t>(src.size(), 9));
    EXPECT_EQ(floats, std::vector<float>(src.size(), 9));
    // The table itself says so, for every row.
    for_each_kernel([](const auto& row) {
        if (row.name != "i32_to_u8_clamp") {
            EXPECT_FALSE(row.serves(away, kClampRange)) << row.name;
        }
    });
}

// A destination shorter than the source is written only as far as it goes.
TEST(KernelDispatch, ShorterDestinationIsNeverOverrun) {
    const std::vector<double> src = sample(50);
    const std::vector<float> src32(src.begin(), src.end());
    // Each offer sees only the first 21 elements of a 50-element buffer, so anything written at
    // index 21 or later would overrun the span.
    constexpr std::size_t kShort = 21;
    const RoundingMode even = RoundingMode::NearestEven;
    std::vector<std::uint8_t> bytes(src.size(), 0xEE);
    ASSERT_TRUE(offer(src32, std::span(bytes).first(kShort), even, kClampRange)->ok());
    ASSERT_TRUE(offer(src, std::span(bytes).first(kShort), even, kClampRange)->ok());
    std::vector<std::int32_t> ints(src.size(), -7);
    ASSERT_TRUE(offer(src, std::span(ints).first(kShort), even, kClampRange)->ok());
    const bool vector_tier = active_kernel_tier() != KernelTier::Generic;
    // The strict calls run only on vector tiers; on the generic tier they are declined and write
    // nothing.
    EXPECT_EQ(offer(src, std::span(ints).first(kShort), even, kStrictRange).has_value(), vector_tier);
    std::vector<float> floats(src.size(), -12345.0f);
    EXPECT_EQ(offer(src, std::span(floats).first(kShort), even, kStrictRange).has_value(), vector_tier);
    for (std::size_t i = 0; i < src.size(); ++i) {
        if (i < kShort) {
            // ints holds the clamp run's result on every tier, and a strict run writes the same
            // values. std::rint in the default rounding mode rounds half to even, matching
            // NearestEven; for example, -20.5 becomes -20.
            EXPECT_EQ(ints[i], static_cast<std::int32_t>(std::rint(src[i]))) << i;
            // The sentinel survives in the first 21 floats only when no strict kernel ran. No
            // sample value equals -12345, so a real write cannot look like the fill.
            EXPECT_EQ(floats[i] == -12345.0f, !vector_tier) << i;
        } else {
            EXPECT_EQ(bytes[i], 0xEE) << i;
            EXPECT_EQ(ints[i], -7) << i;
            EXPECT_EQ(floats[i], -12345.0f) << i;
        }
    }
}

// Every tier gives the same values, so only the rows' identity shows which
// compiled code a tier runs: those of its row target, for every source type.
TEST(TierDispatch, EachTierRunsTheRowsOfItsRowTarget) {
    struct TierRows {
        KernelTier tier;
        std::vector<const ConvertRow*> rows;
    };
    const auto every_source = [](auto row_of) {
        std::vector<const ConvertRow*> out;
        for (std::size_t s = 0; s < kElementTypeCount; ++s) {
            // with_element_type turns index s into a type tag, so the row pointers come out in
            // element-type order.
            with_element_type(s, [&](auto tag) { out.push_back(&row_of(tag)); });
        }
        return out;
    };
// QUELLON_TARGETS expands this once per build target. Each expansion pairs the target's tier with
// the rows its row target's convert_row returns for every source type.
#define QUELLON_TEST_TIER_ROWS(name, Tier, feature, Kernels, binary16, row_target) \
    {KernelTier::Tier, every_source([](auto tag) -> const ConvertRow& { return rows::row_target::convert_row(tag); })},
    const TierRows expected[] = {QUELLON_TARGETS(QUELLON_TEST_TIER_ROWS)};
#undef QUELLON_TEST_TIER_ROWS
    for (const TierRows& e : expected) {
        ForcedTier forced(e.tier);
        if (!forced.ok) continue;
        // Rows are compared by address, so the active tier must hand out exactly its target's row
        // objects.
        EXPECT_EQ(every_source([](auto tag) -> const ConvertRow& { return convert_row(tag); }), e.rows)
            << tier_name(e.tier);
        for (std::size_t s = 0; s < kElementTypeCount; ++s) {
            for (std::size_t t = 0; t < kElementTypeCount; ++t) {
                // pair_conversion(s, t) must be entry t of source s's row, so lookups by index go
                // through the same table.
                EXPECT_EQ(pair_conversion(s, t), (*e.rows[s])[t]) << tier_name(e.tier) << ", pair " << s << ", " << t;
            }
        }
    }
}

TEST(KernelDispatch, RefusesToForceATierTheProcessorLacks) {
    for (KernelTier tier : kKernelTiers) {
        EXPECT_EQ(force_kernel_tier(tier), kernel_tier_available(tier)) << tier_name(tier);
    }
    // Passing nullopt drops any tier the loop left forced. After that, the active tier is again
    // the one chosen from the processor's features.
    ASSERT_TRUE(force_kernel_tier(std::nullopt));
    EXPECT_EQ(active_kernel_tier(), select_kernel_tier(cpu_features()));
}

}  // namespace
}  // namespace quellon
