// libFuzzer target over the conversion families: the bytes choose a pair of
// the package's types (the element types and the low-precision formats), the
// two modes, a short scalar map and a run of source values, converted as a
// caller would convert them. A pair with a low-precision side is checked as
// fuzz_low_precision.h describes; the pairs of the element types as follows.
//
// What is checked, beyond the sanitizers' own reports:
// - every result is rebuilt from single-element conversions (the family's
//   element loop, one element at a time): the error, the stored values, and
//   which destination elements were touched at all;
// - an element loop stores nothing at or after the failing index; where the
//   family hands the run to a vector kernel, what that kernel's row of the
//   kernel table says it stores;
// - a mapped element always receives its mapped value; a conversion onto
//   itself reads each element before writing it;
// - integer pairs, identical pairs, exact widenings and roundings against an
//   arithmetic of their own; error numbers survive their formatting.

#include "fuzz_low_precision.h"

namespace quellon_fuzz {
namespace {

template <class S, class T>
void check_families(PairInput<S, T>& input) {
    const CastConfig<S, T>& config = input.config;
    const RoundingMode mode = config.rounding_mode;
    const OptionalOutOfRange range = config.out_of_range_mode;
    const std::span<const S> src = input.src;
    const std::span<const S> run = input.run;
    const std::size_t n = run.size();
    const std::size_t dst_len = input.dst_len;

    const std::vector<ElementRef<T>> refs = element_refs<S, T>(run, mode, range);
    for (std::size_t j = 0; j < n; ++j) check_ref<S, T>(run[j], refs[j], mode, range);

    // The family as called, map included.
    Expected<T> exp;
    std::string_view kernel_name;
    const std::optional<std::size_t> kernel_block =
        config.scalar_map.empty() ? family_kernel_block<S, T>(mode, range, &kernel_name) : std::nullopt;
    if (kernel_block) {
        const std::vector<ElementRef<T>> stored = element_refs<S, T>(run, mode, OutOfRangeMode::Clamp);
        struct {
            std::string_view name;
            std::size_t block;
        } row{kernel_name, *kernel_block};
        exp = expect_kernel<S, T>(row, run, refs, stored);
    } else {
        exp = expect_elementwise<S, T>(run, refs, config.scalar_map);
    }
    exp.values.resize(dst_len);
    Observed<T> obs = observe<T>(dst_len, [&](std::span<T> out) { return convert_slice<S, T>(src, out, config); });
    compare(obs, exp, kernel_block ? "family (kernel)" : "family");

    // Converted onto itself, where the two types have one size: each element
    // (or block) is read before it is written, and what lies at and after a
    // failure keeps the source's bytes.
    if constexpr (sizeof(S) == sizeof(T)) {
        const Expected<T> want = expect_elementwise<S, T>(run, refs, config.scalar_map);
        std::unique_ptr<S[]> buf(new S[n]);
        if (n != 0) std::memcpy(static_cast<void*>(buf.get()), run.data(), n * sizeof(S));
        const CastResult result = convert_slice<S, T>(std::span<const S>(buf.get(), n),
                                                      std::span<T>(reinterpret_cast<T*>(buf.get()), n), config);
        Observed<T> in_place;
        in_place.result = result;
        in_place.written.assign(n, true);
        in_place.values.resize(n);
        if (n != 0) std::memcpy(static_cast<void*>(in_place.values.data()), buf.get(), n * sizeof(T));
        Expected<T> exp_in_place = want;
        for (std::size_t j = want.stored; j < n; ++j) std::memcpy(&exp_in_place.values[j], &run[j], sizeof(T));
        exp_in_place.stored = n;
        exp_in_place.result = want.result;
        compare(in_place, exp_in_place, "in place");
    }

    // The element loop over the whole run, through a map that covers none of it.
    if (config.scalar_map.empty()) {
        if (std::optional<S> spare = uncovered_value(run)) {
            CastConfig<S, T> forced{mode, range, {}};
            forced.scalar_map.add(*spare, T{});
            Expected<T> loop = expect_elementwise<S, T>(run, refs, forced.scalar_map);
            Observed<T> obs_loop =
                observe<T>(n, [&](std::span<T> out) { return convert_slice<S, T>(run, out, forced); });
            compare(obs_loop, loop, "element loop");
        }
    }
}

}  // namespace
}  // namespace quellon_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quellon_fuzz::run_package_input(data, size, []<class S, class T>(quellon_fuzz::PairInput<S, T>& input) {
        quellon_fuzz::check_families<S, T>(input);
    });
}
