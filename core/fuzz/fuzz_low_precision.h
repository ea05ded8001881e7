#pragma once

// The pairs with a low-precision side (quellon/low_precision.h), called as
// the package calls them: type-erased through pair_conversion, elements as
// bytes (a format's as its bit patterns). No second implementation of the
// rounding stands behind these checks; they hold a call to what other calls
// of the same conversion give:
// - every tier writes what the generic tier writes and fails alike;
// - a run leaves its destination in the shape its result states: all of it
//   written when it succeeds, with keep_after_failure exactly the elements
//   before the failure, never anything past the run (without it, "exact"
//   may leave its stretch converted past the failure);
// - converted onto itself (same-size pairs) as out of place into a
//   destination holding the source (up to a failure, without
//   keep_after_failure);
// - a run split in two gives the one run's result, its error shifted;
// - where the target holds every value of the source (out of a format into
//   float32, for one), each value exactly, and out of a format into float32
//   or float64 and back again the same patterns.

#include "fuzz_common.h"
#include "quellon/low_precision.h"

namespace quellon_fuzz {

inline std::size_t package_size(std::size_t index) {
    if (is_low_precision(index)) return low_precision_format(index).size();
    std::size_t size = 0;
    with_element_type(index, [&](auto tag) { size = sizeof(typename decltype(tag)::type); });
    return size;
}

inline std::uint32_t pattern_mask(const LowPrecisionFormat& f) { return (f.sign_bit() << 1) - 1; }

// The value of a format's pattern, decoded from the format's fields alone.
inline double format_value(std::size_t index, std::uint32_t bits) {
    const LowPrecisionFormat& f = low_precision_format(index);
    bits &= pattern_mask(f);
    const bool negative = (bits & f.sign_bit()) != 0;
    const std::uint32_t magnitude = bits & (f.sign_bit() - 1);
    const auto field = static_cast<int>(magnitude >> f.mantissa_bits);
    const std::uint32_t mantissa = magnitude & ((std::uint32_t{1} << f.mantissa_bits) - 1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (f.unsigned_zero && bits == f.sign_bit()) return nan;
    if (f.nan_ones && magnitude == f.sign_bit() - 1) return nan;
    if (f.infinity && field == (1 << f.exponent_bits) - 1) {
        if (mantissa != 0) return nan;
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    const double v = field == 0 ? std::ldexp(mantissa, f.min_exponent() - f.mantissa_bits)
                                : std::ldexp((std::uint32_t{1} << f.mantissa_bits) | mantissa,
                                             field - f.bias - f.mantissa_bits);
    return negative ? -v : v;
}

// The value of the element at `at` of the type or format `index`; integers
// beyond float64's 53 bits only approximately (used for float targets and
// 8-bit integers only).
inline double element_value(std::size_t index, const unsigned char* at) {
    if (is_low_precision(index)) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, at, low_precision_format(index).size());
        return format_value(index, bits);
    }
    double v = 0;
    with_element_type(index, [&](auto tag) {
        using X = typename decltype(tag)::type;
        X x;
        std::memcpy(static_cast<void*>(&x), at, sizeof x);
        v = static_cast<double>(exact_value(x));
    });
    return v;
}

// A pattern of a format: raw bits, or an edge (zero, the subnormals' ends,
// the smallest normal, one, the largest finite value, the infinity's and
// NaN's places) nudged by a few units, either sign; bfloat16 also as the top
// half of a float32 read as the readers read one.
inline std::uint32_t read_pattern(Reader& r, std::size_t index) {
    const LowPrecisionFormat& f = low_precision_format(index);
    const std::uint8_t sel = r.byte();
    if (sel % 4 == 2) {
        const std::uint32_t mantissa = (std::uint32_t{1} << f.mantissa_bits) - 1;
        const std::uint32_t edges[] = {0,
                                       1,
                                       mantissa,
                                       mantissa + 1,
                                       static_cast<std::uint32_t>(f.bias) << f.mantissa_bits,
                                       f.max_finite(),
                                       f.exponent_ones(),
                                       f.nan_bits()};
        const std::uint8_t b = r.byte();
        const std::uint32_t edge = edges[(sel >> 2) % std::size(edges)];
        const auto nudge = static_cast<std::uint32_t>(static_cast<int>((b >> 1) % 5) - 2);
        return ((edge + nudge) | ((b & 1) != 0 ? f.sign_bit() : 0)) & pattern_mask(f);
    }
    if (sel % 4 == 3 && f.size() == 2) return bits_of(read_value<float>(r)) >> 16;
    return (f.size() == 2 ? r.raw<std::uint16_t>() : r.byte()) & pattern_mask(f);
}

// A value of S, often one the format at `index` rounds at an edge: one of
// its values, the midpoint above it or the next value (past the largest
// finite one, as if the format went on), nudged by a few units of S.
template <class S>
S read_near_format(Reader& r, std::size_t index) {
    const std::uint8_t sel = r.byte();
    if (sel % 4 != 0) return read_value<S>(r);
    const LowPrecisionFormat& f = low_precision_format(index);
    const std::uint32_t p = std::min(read_pattern(r, index) & (f.sign_bit() - 1), f.max_finite());
    const double v = format_value(index, p);
    const double step = p < f.max_finite() ? format_value(index, p + 1) - v : v - format_value(index, p - 1);
    double w = v + step * ((sel >> 2) % 3) / 2.0;
    if ((sel & 0x80) != 0) w = -w;
    const S x = value_from_double<S>(w);
    const int nudge = static_cast<int>((sel >> 4) % 7) - 3;
    return from_bits<S>(static_cast<BitsOf<S>>(bits_of(x) + static_cast<BitsOf<S>>(nudge)));
}

// One element of `index` into `to`; `other` is the pair's other side, whose
// edges a source of the type list is read near when it is a format.
inline void read_element(Reader& r, std::size_t index, std::size_t other, unsigned char* to) {
    if (is_low_precision(index)) {
        const std::uint32_t bits = read_pattern(r, index);
        std::memcpy(to, &bits, low_precision_format(index).size());
        return;
    }
    with_element_type(index, [&](auto tag) {
        using X = typename decltype(tag)::type;
        const X x = is_low_precision(other) ? read_near_format<X>(r, other) : read_value<X>(r);
        std::memcpy(to, &x, sizeof x);
    });
}

struct PackageMapEntry {
    std::vector<unsigned char> source;
    std::vector<unsigned char> target;
};

// One input of a pair with a low-precision side. The source buffer has
// exactly its length, so that the address sanitizer sees any read past it.
struct PackageInput {
    std::size_t source = 0;
    std::size_t target = 0;
    std::size_t source_size = 0;
    std::size_t target_size = 0;
    CastSettings settings;
    std::vector<PackageMapEntry> entries;
    PreparedMap map;
    std::unique_ptr<unsigned char[]> src;
    std::size_t src_len = 0;
    std::size_t dst_len = 0;
    std::size_t split = 0;

    // The first min(source, destination) elements convert.
    std::size_t n() const { return std::min(src_len, dst_len); }
    const unsigned char* element(std::size_t j) const { return src.get() + j * source_size; }
};

// The target bytes of the first entry covering the element at `at`, or
// null: a format's source matches as its float32 widening, as the package
// keys it.
inline const unsigned char* map_target(const PackageInput& in, const unsigned char* at) {
    for (const PackageMapEntry& entry : in.entries) {
        bool hit = false;
        if (is_low_precision(in.source)) {
            hit = map_source_matches(static_cast<float>(element_value(in.source, entry.source.data())),
                                     static_cast<float>(element_value(in.source, at)));
        } else {
            with_element_type(in.source, [&](auto tag) {
                using S = typename decltype(tag)::type;
                S key;
                S x;
                std::memcpy(static_cast<void*>(&key), entry.source.data(), sizeof key);
                std::memcpy(static_cast<void*>(&x), at, sizeof x);
                hit = map_source_matches(key, x);
            });
        }
        if (hit) return entry.target.data();
    }
    return nullptr;
}

// The conversion of the active tier.
inline CastResult convert_erased(const PackageInput& in, const void* src, void* dst, std::size_t n,
                                 const CastSettings& settings) {
    return pair_conversion(in.source, in.target)(src, dst, n, settings);
}

// Whether every value of `source` is one of `target`, by the formats' and
// types' ranges and precisions.
inline bool holds_every_value(std::size_t source, std::size_t target) {
    constexpr std::size_t kBFloat16 = kElementTypeCount;
    if (source == target) return true;
    if (is_low_precision(source)) {
        if (target == element_index<float> || target == element_index<double>) return true;
        return low_precision_format(source).size() == 1 &&
               (target == element_index<Float16> || target == kBFloat16);
    }
    return target == kBFloat16 && (source == element_index<std::int8_t> || source == element_index<std::uint8_t>);
}

// The shape a result states: a success wrote the whole run, a failure with
// keep_after_failure exactly the elements before it, and nothing lies
// written past the run.
template <class TW>
void check_shape(const Observed<TW>& obs, std::size_t n, bool keep, const char* what) {
    std::size_t written_to = n;
    std::size_t untouched_from = n;
    if (!obs.result.ok()) {
        const CastError& e = obs.result.error();
        if (e.index >= n || e.written > e.index) fail("%s: error at %zu, written %zu, of %zu", what, e.index, e.written, n);
        written_to = keep ? e.written : 0;
        untouched_from = keep ? e.written : n;
    }
    for (std::size_t j = 0; j < obs.written.size(); ++j) {
        if (j < written_to && !obs.written[j]) fail("%s: element %zu of %zu not written (%s)", what, j, written_to, describe(obs.result).c_str());
        if (j >= untouched_from && obs.written[j]) fail("%s: element %zu written, only %zu may be (%s)", what, j, untouched_from, describe(obs.result).c_str());
    }
}

// Two outcomes of one conversion alike: the result, and with `whole` the
// destination element for element; without, where both wrote (a vector
// kernel may leave a failing block unwritten, by blocks of its own).
template <class TW>
void expect_same(const Observed<TW>& got, const Observed<TW>& want, bool whole, const char* what) {
    const bool same_result = got.result.ok() == want.result.ok() &&
                             (got.result.ok() || (same_error_at(got.result.error(), want.result.error()) &&
                                                  (!whole || got.result.error().written == want.result.error().written)));
    if (!same_result) fail("%s: %s, expected %s", what, describe(got.result).c_str(), describe(want.result).c_str());
    if (!got.result.ok()) check_message(got.result.error());
    for (std::size_t j = 0; j < got.written.size(); ++j) {
        if (whole && got.written[j] != want.written[j]) {
            fail("%s: element %zu %s", what, j, got.written[j] ? "written, expected untouched" : "untouched, expected written");
        }
        if (got.written[j] && want.written[j] && got.values[j] != want.values[j]) {
            fail("%s: element %zu is %llx, expected %llx", what, j, show(got.values[j]), show(want.values[j]));
        }
    }
}

template <class TW>
void check_package(const PackageInput& in, std::optional<KernelTier> input_tier) {
    const CastSettings& settings = in.settings;
    const std::size_t n = in.n();
    const bool keep = settings.keep_after_failure;
    const auto run = [&](const CastSettings& s) {
        return observe<TW>(in.dst_len, [&](std::span<TW> out) { return convert_erased(in, in.src.get(), out.data(), n, s); });
    };

    const Observed<TW> whole = run(settings);
    check_shape(whole, n, keep, "as called");
    // Outcomes agree in every element where a failure leaves nothing to a
    // kernel's blocks or to "exact"'s stretches.
    const bool element_exact = whole.result.ok() || keep || (!settings.kernels && !settings.exact);

    // Every tier as the generic one.
    Observed<TW> generic;
    force_kernel_tier(KernelTier::Generic);
    generic = run(settings);
    for (KernelTier tier : kKernelTiers) {
        if (tier == KernelTier::Generic || !force_kernel_tier(tier)) continue;
        const Observed<TW> got = run(settings);
        const bool whole_tier = generic.result.ok() || keep || (!settings.kernels && !settings.exact);
        expect_same(got, generic, whole_tier, tier_name(tier).data());
    }
    force_kernel_tier(input_tier);

    // Onto itself, as out of place into a destination holding the source.
    if (in.source_size == in.target_size) {
        std::unique_ptr<unsigned char[]> self(new unsigned char[n * in.source_size]);
        std::unique_ptr<unsigned char[]> apart(new unsigned char[n * in.source_size]);
        if (n != 0) {
            std::memcpy(self.get(), in.src.get(), n * in.source_size);
            std::memcpy(apart.get(), in.src.get(), n * in.source_size);
        }
        const CastResult r_self = convert_erased(in, self.get(), self.get(), n, settings);
        const CastResult r_apart = convert_erased(in, in.src.get(), apart.get(), n, settings);
        const bool same = r_self.ok() == r_apart.ok() &&
                          (r_self.ok() || (same_error_at(r_self.error(), r_apart.error()) &&
                                           r_self.error().written == r_apart.error().written));
        if (!same) fail("in place: %s, out of place %s", describe(r_self).c_str(), describe(r_apart).c_str());
        const std::size_t compared = r_self.ok() || keep ? n : r_self.error().index;
        for (std::size_t j = 0; j < compared * in.source_size; ++j) {
            if (self[j] != apart[j]) fail("in place: byte %zu is %02x, out of place %02x", j, self[j], apart[j]);
        }
    }

    // Split in two: at the input's point, and around a failure.
    std::size_t points[3] = {in.split % (n + 1), n, n};
    if (!whole.result.ok()) {
        points[1] = whole.result.error().index;
        points[2] = points[1] + 1;
    }
    for (std::size_t k : points) {
        const Observed<TW> parts = observe<TW>(in.dst_len, [&](std::span<TW> out) {
            const CastResult first = convert_erased(in, in.src.get(), out.data(), k, settings);
            if (!first) return first;
            return shifted(convert_erased(in, in.element(k), out.data() + k, n - k, settings), k);
        });
        char what[48];
        std::snprintf(what, sizeof what, "split at %zu", k);
        expect_same(parts, whole, element_exact, what);
    }

    // A target that holds every value: each exactly, a mapped element its
    // entry's target.
    if (holds_every_value(in.source, in.target)) {
        if (!whole.result.ok()) fail("a target holding every value failed: %s", describe(whole.result).c_str());
        for (std::size_t j = 0; j < n; ++j) {
            const auto* got = reinterpret_cast<const unsigned char*>(&whole.values[j]);
            if (const unsigned char* mapped = map_target(in, in.element(j))) {
                if (std::memcmp(got, mapped, in.target_size) != 0) fail("mapped element %zu: %llx", j, show(whole.values[j]));
                continue;
            }
            const double x = element_value(in.source, in.element(j));
            const double y = element_value(in.target, got);
            const bool same = x != x ? y != y : x == y && std::signbit(x) == std::signbit(y);
            if (!same) fail("element %zu: %a became %a (%llx)", j, x, y, show(whole.values[j]));
        }
    }

    // Widened into float32 or float64 and back: the same patterns (a NaN a
    // NaN; under "clamp" an infinity the largest finite value of its sign,
    // as every overflow into a format).
    const bool widened = in.target == element_index<float> || in.target == element_index<double>;
    if (is_low_precision(in.source) && widened && in.entries.empty() && whole.result.ok()) {
        const LowPrecisionFormat& f = low_precision_format(in.source);
        std::unique_ptr<unsigned char[]> back(new unsigned char[n * in.source_size]);
        const CastResult r = pair_conversion(in.target, in.source)(whole.values.data(), back.get(), n, settings);
        if (!r) fail("back into the format: %s", describe(r).c_str());
        const bool clamp = settings.out_of_range_mode == OutOfRangeMode::Clamp;
        for (std::size_t j = 0; j < n; ++j) {
            std::uint32_t x = 0;
            std::uint32_t y = 0;
            std::memcpy(&x, in.element(j), in.source_size);
            std::memcpy(&y, back.get() + j * in.source_size, in.source_size);
            const double value = format_value(in.source, x);
            std::uint32_t want = x;
            if (clamp && std::isinf(value)) want = f.max_finite() | (x & f.sign_bit());
            const bool same = value != value ? format_value(in.source, y) != format_value(in.source, y) : y == want;
            if (!same) fail("pattern %x widened and back is %x", x, y);
        }
    }
}

// Decodes the rest of an input of a pair with a low-precision side: [split
// point, 2 bytes] [map entries] [source values]. The settings byte's high
// values (past the 30 that choose the modes and the tier) choose "exact",
// keep_after_failure and the kernels.
inline void run_package_pair(Reader& r, std::size_t source, std::size_t target, const InputSettings& settings) {
    PackageInput in;
    in.source = source;
    in.target = target;
    in.source_size = package_size(source);
    in.target_size = package_size(target);
    const unsigned extra = settings.modes / 30;
    in.settings.exact = extra % 2 != 0;
    // "exact" converts what it keeps under nearest-even, as the package asks.
    in.settings.rounding_mode = in.settings.exact ? RoundingMode::NearestEven : settings.mode;
    in.settings.out_of_range_mode = settings.range;
    in.settings.keep_after_failure = (extra / 2) % 2 != 0;
    in.settings.kernels = (extra / 4) % 2 == 0;
    in.split = r.raw<std::uint16_t>();
    in.map = PreparedMap(in.target_size);
    for (std::size_t k = 0; k < settings.map_count; ++k) {
        PackageMapEntry entry{std::vector<unsigned char>(in.source_size), std::vector<unsigned char>(in.target_size)};
        read_element(r, source, target, entry.source.data());
        read_element(r, target, target, entry.target.data());
        if (is_low_precision(source)) {
            in.map.add(static_cast<float>(element_value(source, entry.source.data())), entry.target.data());
        } else {
            with_element_type(source, [&](auto tag) {
                using S = typename decltype(tag)::type;
                S key;
                std::memcpy(static_cast<void*>(&key), entry.source.data(), sizeof key);
                in.map.add(key, entry.target.data());
            });
        }
        in.entries.push_back(std::move(entry));
    }
    in.settings.map = in.entries.empty() ? nullptr : &in.map;
    std::vector<unsigned char> values;
    while (!r.empty() && values.size() < kMaxElements * in.source_size) {
        const std::size_t at = values.size();
        values.resize(at + in.source_size);
        read_element(r, source, target, values.data() + at);
    }
    in.src_len = values.size() / in.source_size;
    in.src.reset(new unsigned char[values.size()]);
    if (!values.empty()) std::memcpy(in.src.get(), values.data(), values.size());
    in.dst_len = settings.dst_extra < 0 && static_cast<std::size_t>(-settings.dst_extra) > in.src_len
                     ? 0
                     : static_cast<std::size_t>(static_cast<long>(in.src_len) + settings.dst_extra);

    static char context[200];
    std::snprintf(context, sizeof context,
                  "%s -> %s, mode %u, range %u, map %zu, dst %+d, exact %d, keep %d, kernels %d, tier %s",
                  package_dtype_key(source).data(), package_dtype_key(target).data(), settings.modes % 5,
                  settings.range_index, settings.map_count, settings.dst_extra, in.settings.exact,
                  in.settings.keep_after_failure, in.settings.kernels, tier_name(active_kernel_tier()).data());
    g_context = context;
    switch (in.target_size) {
        case 1: check_package<std::uint8_t>(in, settings.tier); break;
        case 2: check_package<std::uint16_t>(in, settings.tier); break;
        case 4: check_package<std::uint32_t>(in, settings.tier); break;
        default: check_package<std::uint64_t>(in, settings.tier); break;
    }
}

// Decodes one input over every pair of the package: one byte chooses among
// all kPackageTypeCount squared, the pairs of the type list first, in the
// order and with the bytes run_input gives them, and calls check for those;
// the pairs with a low-precision side follow, in order, checked here.
template <class Check>
int run_package_input(const std::uint8_t* data, std::size_t size, Check&& check) {
    static_assert(kPackageTypeCount * kPackageTypeCount <= 256, "one byte chooses the pair");
    constexpr std::size_t kTyped = kElementTypeCount * kElementTypeCount;
    Reader r(data, size);
    const std::size_t pair = r.byte() % (kPackageTypeCount * kPackageTypeCount);
    const InputSettings settings = read_settings(r);
    force_kernel_tier(settings.tier);
    if (pair < kTyped) {
        run_typed_pair(r, pair / kElementTypeCount, pair % kElementTypeCount, settings, check);
        return 0;
    }
    std::size_t rank = pair - kTyped;
    for (std::size_t k = 0; k < kPackageTypeCount * kPackageTypeCount; ++k) {
        const std::size_t s = k / kPackageTypeCount;
        const std::size_t t = k % kPackageTypeCount;
        if (!is_low_precision(s) && !is_low_precision(t)) continue;
        if (rank-- == 0) {
            run_package_pair(r, s, t, settings);
            break;
        }
    }
    return 0;
}

}  // namespace quellon_fuzz
