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

// Decodes one input and calls check.template operator()<S, T>(input) for its
// pair of element types.
template <class Check>
int run_input(const std::uint8_t* data, std::size_t size, Check&& check) {
    Reader r(data, size);
    const unsigned pair = r.byte() % (kElementTypeCount * kElementTypeCount);
    const std::uint8_t modes = r.byte();
    const std::uint8_t shape = r.byte();
    const auto mode = static_cast<RoundingMode>(modes % 5);
    const unsigned range_index = (modes / 5) % 3;
    const OptionalOutOfRange range = range_index == 0   ? OptionalOutOfRange{}
                                     : range_index == 1 ? OptionalOutOfRange{OutOfRangeMode::Clamp}
                                                        : OptionalOutOfRange{OutOfRangeMode::Wrap};
    // A map in about 3 inputs of 16, so that the straight loops and the
    // kernels get most runs.
    const std::size_t map_count = (shape & 0x0C) == 0x0C ? (shape & 0x03) % (kMaxMapEntries + 1) : 0;
    const int dst_extra = static_cast<int>((shape >> 4) % 6) - 2;  // -2 .. 3
    // Settings bytes of an odd fifteen run on the generic tier, whose
    // binary16 runs take the software route; the rest on the processor's.
    const bool generic_tier = (modes / 15) % 2 != 0;
    force_kernel_tier(generic_tier ? std::optional<KernelTier>{KernelTier::Generic} : std::nullopt);

    static char context[160];
    with_element_type(pair / kElementTypeCount, [&](auto s) {
        with_element_type(pair % kElementTypeCount, [&](auto t) {
            using S = typename decltype(s)::type;
            using T = typename decltype(t)::type;
            std::snprintf(context, sizeof context, "%s -> %s, mode %u, range %u, map %zu, dst %+d, tier %s",
                          dtype_key<S>.data(), dtype_key<T>.data(), modes % 5, range_index, map_count, dst_extra,
                          tier_name(active_kernel_tier()).data());
            g_context = context;
            PairInput<S, T> input = read_pair_input<S, T>(r, mode, range, map_count, dst_extra);
            check.template operator()<S, T>(input);
        });
    });
    return 0;
}

}  // namespace quellon_fuzz
