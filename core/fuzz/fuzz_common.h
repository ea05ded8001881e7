#pragma once

// What every fuzz target shares, and the input layout: [pair] [rounding mode
// + out-of-range mode] [map size + destination length offset] [map entries]
// [source values...], each value a selector byte and its payload.

#include "fuzz_kernel_expectations.h"

namespace quellon_fuzz {

// The source run of one input, in a buffer of exactly its length so that the
// address sanitizer sees any access beyond it, and the call's settings.
template <class S, class T>
struct PairInput {
    CastConfig<S, T> config;
    std::unique_ptr<S[]> src_buf;
    std::span<const S> src;
    std::size_t dst_len = 0;
    std::span<const S> run;  // the first min(source, destination) elements
};

template <class S, class T>
PairInput<S, T> read_pair_input(Reader& r, RoundingMode mode, OptionalOutOfRange range, std::size_t map_count,
                                int dst_extra) {
    PairInput<S, T> in{CastConfig<S, T>{mode, range, {}}, nullptr, {}, 0, {}};
    for (std::size_t k = 0; k < map_count; ++k) {
        const S from = read_value<S>(r);
        const T to = read_value<T>(r);
        in.config.scalar_map.add(from, to);
    }
    std::vector<S> values;
    while (!r.empty() && values.size() < kMaxElements) values.push_back(read_value<S>(r));
    const std::size_t src_len = values.size();
    in.dst_len = dst_extra < 0 && static_cast<std::size_t>(-dst_extra) > src_len
                     ? 0
                     : static_cast<std::size_t>(static_cast<long>(src_len) + dst_extra);
    in.src_buf.reset(new S[src_len]);
    if (src_len != 0) std::memcpy(static_cast<void*>(in.src_buf.get()), values.data(), src_len * sizeof(S));
    in.src = std::span<const S>(in.src_buf.get(), src_len);
    in.run = in.src.first(std::min(src_len, in.dst_len));
    return in;
}

// The settings bytes of one input, as every target reads them.
struct InputSettings {
    std::uint8_t modes = 0;
    RoundingMode mode = RoundingMode::NearestEven;
    unsigned range_index = 0;
    OptionalOutOfRange range;
    std::size_t map_count = 0;
    int dst_extra = 0;
    std::optional<KernelTier> tier;
};

inline InputSettings read_settings(Reader& r) {
    InputSettings in;
    in.modes = r.byte();
    const std::uint8_t shape = r.byte();
    in.mode = static_cast<RoundingMode>(in.modes % 5);
    in.range_index = (in.modes / 5) % 3;
    in.range = in.range_index == 0   ? OptionalOutOfRange{}
               : in.range_index == 1 ? OptionalOutOfRange{OutOfRangeMode::Clamp}
                                     : OptionalOutOfRange{OutOfRangeMode::Wrap};
    // A map in about 3 inputs of 16, so that the straight loops and the
    // kernels get most runs.
    in.map_count = (shape & 0x0C) == 0x0C ? (shape & 0x03) % (kMaxMapEntries + 1) : 0;
    in.dst_extra = static_cast<int>((shape >> 4) % 6) - 2;  // -2 .. 3
    // Settings bytes of an odd fifteen run on the generic tier, whose
    // binary16 runs take the software route; the rest on the processor's.
    if ((in.modes / 15) % 2 != 0) in.tier = KernelTier::Generic;
    return in;
}

// Decodes the settings and source of one input of the typed pair (s, t)
// and calls check.template operator()<S, T>(input).
template <class Check>
void run_typed_pair(Reader& r, std::size_t s_index, std::size_t t_index, const InputSettings& in, Check&& check) {
    static char context[160];
    with_element_type(s_index, [&](auto s) {
        with_element_type(t_index, [&](auto t) {
            using S = typename decltype(s)::type;
            using T = typename decltype(t)::type;
            std::snprintf(context, sizeof context, "%s -> %s, mode %u, range %u, map %zu, dst %+d, tier %s",
                          dtype_key<S>.data(), dtype_key<T>.data(), in.modes % 5, in.range_index, in.map_count,
                          in.dst_extra, tier_name(active_kernel_tier()).data());
            g_context = context;
            PairInput<S, T> input = read_pair_input<S, T>(r, in.mode, in.range, in.map_count, in.dst_extra);
            check.template operator()<S, T>(input);
        });
    });
}

// Decodes one input and calls check.template operator()<S, T>(input) for its
// pair of element types.
template <class Check>
int run_input(const std::uint8_t* data, std::size_t size, Check&& check) {
    Reader r(data, size);
    const unsigned pair = r.byte() % (kElementTypeCount * kElementTypeCount);
    const InputSettings in = read_settings(r);
    force_kernel_tier(in.tier);
    run_typed_pair(r, pair / kElementTypeCount, pair % kElementTypeCount, in, check);
    return 0;
}

}  // namespace quellon_fuzz
