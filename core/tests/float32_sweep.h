#pragma once

// The 2^32 binary32 patterns in chunks split between the cores, for the
// exhaustive sweeps, the longest tests there are.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quellon::testing {

// Calls check(base, in, n) on every chunk of n patterns from base, in[i]
// being pattern base + i; check returns the first pattern of the chunk it
// refuses, by its place there, with a message. Returns the message of the
// lowest pattern refused anywhere.
template <class Check>
std::optional<std::string> first_refused_float32(Check check) {
    constexpr std::uint64_t kChunk = 1u << 20;
    constexpr std::uint64_t kChunks = (std::uint64_t{1} << 32) / kChunk;
    std::atomic<std::uint64_t> next_chunk{0};
    std::mutex found_mutex;
    std::optional<std::uint64_t> found;
    std::string message;
    const auto sweep = [&] {
        std::vector<float> in(kChunk);
        for (std::uint64_t chunk; (chunk = next_chunk.fetch_add(1)) < kChunks;) {
            const std::uint64_t base = chunk * kChunk;
            for (std::uint64_t i = 0; i < kChunk; ++i) in[i] = std::bit_cast<float>(static_cast<std::uint32_t>(base + i));
            const std::optional<std::pair<std::uint64_t, std::string>> refused = check(base, in.data(), kChunk);
            if (!refused) continue;
            const std::lock_guard lock(found_mutex);
            if (!found || base + refused->first < *found) {
                found = base + refused->first;
                message = refused->second;
            }
        }
    };
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < workers; ++t) threads.emplace_back(sweep);
    sweep();
    for (std::thread& thread : threads) thread.join();
    if (!found) return std::nullopt;
    return message;
}

}  // namespace quellon::testing
