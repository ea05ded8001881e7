#pragma once

// Converting a walk (array_walk.h) chunk by chunk through small buffers, on
// one thread or several, with the same result, the same error and the same
// output contents after an error however many threads take part. Runs
// without the interpreter lock: nothing here touches a Python object.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <cstdlib>
#include <optional>
#include <span>

#include "array_walk.h"
#include "quellon/convert.h"
#include "worker_pool.h"

namespace quellon::py {

// Elements per chunk: small enough that a chunk's buffers stay in the
// processor's cache, and a multiple of every vector kernel's block (16), so
// that kernel blocks fall where they fall in a single run over the array.
inline constexpr std::size_t kChunk = 8192;
// Threads writing into a caller's array hand each chunk on in order; larger
// chunks there (still within the processor's second-level cache) mean fewer
// hand-overs, each of which waits for the thread before to be running.
inline constexpr std::size_t kOrderedChunk = 65536;
inline constexpr std::size_t kKernelBlock = 16;

// Operand positions in a walk.
inline constexpr int kIn = 0;
inline constexpr int kOut = 1;
inline constexpr int kMask = 2;

// A failed conversion: the walk position of the element the error
// describes, and how many positions before it were written.
struct Failure {
    std::size_t position;
    CastError error;
    std::size_t written;
};

// Equal errors, NaN values included.
inline bool same_error(const CastError& a, const CastError& b) {
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    return a.kind == b.kind && bits(a.value) == bits(b.value) && bits(a.lo) == bits(b.lo) && bits(a.hi) == bits(b.hi);
}

// Within a run that failed with `error`, finds the element the error
// describes and writes into `dst` the elements before the first one that
// fails on its own. A vector kernel may report a later element of its block
// than the first failing one (a NaN behind an out-of-range value), so the
// element is the one whose own error is `error`, looked for in the first
// failing block of 16, which the kernels cut exactly as in the whole run.
template <class S, class T>
Failure locate_failure(std::span<const S> src, std::span<T> dst, const CastError& error,
                       const CastConfig<S, T>& config) {
    std::array<T, kKernelBlock> probe{};
    std::size_t block = 0;
    for (; block < src.size(); block += kKernelBlock) {
        const std::size_t m = std::min(kKernelBlock, src.size() - block);
        if (!convert_slice<S, T>(src.subspan(block, m), std::span<T>(probe.data(), m), config).ok()) break;
    }
    (void)convert_slice<S, T>(src.first(block), dst.first(block), config);
    std::optional<std::size_t> first_failing;
    const std::size_t end = std::min(block + kKernelBlock, src.size());
    for (std::size_t i = block; i < end; ++i) {
        T one{};
        const CastResult r = convert_slice<S, T>(src.subspan(i, 1), std::span<T>(&one, 1), config);
        if (r.ok()) {
            if (!first_failing) dst[i] = one;
            continue;
        }
        if (!first_failing) first_failing = i;
        if (same_error(r.error(), error)) return {i, error, *first_failing};
    }
    const std::size_t at = first_failing.value_or(block);
    return {at, error, at};
}

struct ChunkPlan {
    bool has_mask = false;      // operand kMask zeroes masked input elements
    bool discard_out = false;   // convert only to find the first failure
    bool ordered_out = false;   // out must hold, after a failure, exactly the
                                // elements before the failing one
};

template <class S, class T>
class ChunkedCast {
public:
    ChunkedCast(const Walk& walk, const CastConfig<S, T>& config, ChunkPlan plan)
        : walk_(walk),
          config_(config),
          plan_(plan),
          chunks_((walk.size + kChunk - 1) / kChunk),
          in_direct_(walk.direct(kIn) && !plan.has_mask) {}

    // Converts the whole walk with up to `threads` threads (the caller's one
    // included) and returns the first failure in walk order, if any. Check
    // out_of_memory() first: then nothing is known of the result.
    std::optional<Failure> run(unsigned threads) {
        auto participants = std::max(1u, static_cast<unsigned>(std::min<std::size_t>(threads, chunks_)));
        if (plan_.ordered_out && participants > 1) {
            chunk_ = kOrderedChunk;
            chunks_ = (walk_.size + chunk_ - 1) / chunk_;
            participants = std::max(1u, static_cast<unsigned>(std::min<std::size_t>(threads, chunks_)));
        }
        // Into a caller's array, several threads convert chunks aside and
        // copy each in once every earlier chunk has succeeded. One thread
        // writes in place, as long as a failing run leaves the elements from
        // the failing one on as they were.
        out_direct_ = walk_.direct(kOut) && !plan_.discard_out && (!plan_.ordered_out || participants == 1);
        run_on_workers(&ChunkedCast::work, this, participants);
        return failure_;
    }

    bool out_of_memory() const { return out_of_memory_.load(); }

private:
    static constexpr std::size_t kStopped = std::numeric_limits<std::size_t>::max();

    // Chunk buffers, no larger than the run: a small call allocates little.
    struct Buffers {
        struct Free {
            void operator()(void* p) const { std::free(p); }
        };
        std::unique_ptr<S[], Free> in;
        std::unique_ptr<T[], Free> out;
        // Small runs use `local`, in the participant's frame.
        alignas(64) unsigned char local[2][4096];
        template <class E>
        E* allocate(std::size_t n, int which) {
            if (n * sizeof(E) <= sizeof local[which]) return reinterpret_cast<E*>(local[which]);
            const std::size_t bytes = (n * sizeof(E) + 63) / 64 * 64;
            return static_cast<E*>(std::aligned_alloc(64, bytes));
        }
    };

    static void work(void* self) { static_cast<ChunkedCast*>(self)->participate(); }

    template <class E>
    E* at(int op, std::size_t position) const {
        return reinterpret_cast<E*>(walk_.ops[op].data + static_cast<npy_intp>(position) * walk_.ops[op].itemsize);
    }

    void participate() {
        Buffers buffers;
        const std::size_t n = std::min(chunk_, walk_.size);
        S* in = in_direct_ ? nullptr : buffers.template allocate<S>(n, 0);
        T* out = out_direct_ ? nullptr : buffers.template allocate<T>(n, 1);
        if (in && in != reinterpret_cast<S*>(buffers.local[0])) buffers.in.reset(in);
        if (out && out != reinterpret_cast<T*>(buffers.local[1])) buffers.out.reset(out);
        if ((!in_direct_ && !in) || (!out_direct_ && !out)) {
            // The others go on; a run that cannot finish its chunks fails whole.
            out_of_memory_.store(true, std::memory_order_relaxed);
            if (plan_.ordered_out) pass_turn(kStopped);
            return;
        }
        for (;;) {
            const std::size_t chunk = next_.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= chunks_ || chunk > failed_chunk_.load(std::memory_order_acquire)) return;
            if (!convert_chunk(chunk, in, out)) return;
        }
    }

    // False once this participant should stop.
    bool convert_chunk(std::size_t chunk, S* in_buffer, T* out_buffer) {
        const std::size_t begin = chunk * chunk_;
        const std::size_t n = std::min(chunk_, walk_.size - begin);
        const S* src = in_direct_ ? at<const S>(kIn, begin) : in_buffer;
        if (!in_direct_) {
            gather(walk_, kIn, begin, n, in_buffer);
            if (plan_.has_mask) zero_masked(walk_, kMask, begin, n, in_buffer);
        }
        T* dst = out_direct_ ? at<T>(kOut, begin) : out_buffer;
        const CastResult result = convert_slice<S, T>(std::span<const S>(src, n), std::span<T>(dst, n), config_);

        std::optional<Failure> failure;
        if (!result.ok()) {
            failure = locate_failure<S, T>(std::span<const S>(src, n), std::span<T>(dst, n), result.error(), config_);
            failure->position += begin;
            failure->written += begin;
            record(*failure, chunk);
        }
        if (plan_.ordered_out && !await_turn(chunk)) return false;
        if (!failure) {
            if (plan_.ordered_out) pass_turn(chunk + 1);
            if (!out_direct_ && !plan_.discard_out) scatter(walk_, kOut, begin, n, dst);
            return true;
        }
        if (plan_.ordered_out) pass_turn(kStopped);
        if (!out_direct_ && !plan_.discard_out) scatter(walk_, kOut, begin, failure->written - begin, dst);
        return false;
    }

    void record(const Failure& failure, std::size_t chunk) {
        {
            std::lock_guard guard(failure_lock_);
            if (!failure_ || failure.position < failure_->position) failure_ = failure;
        }
        std::size_t seen = failed_chunk_.load(std::memory_order_relaxed);
        while (chunk < seen && !failed_chunk_.compare_exchange_weak(seen, chunk, std::memory_order_release)) {
        }
    }

    // Waits until every earlier chunk has converted; false when one failed.
    bool await_turn(std::size_t chunk) {
        for (;;) {
            const std::size_t turn = frontier_.load(std::memory_order_acquire);
            if (turn == chunk) return true;
            if (turn == kStopped) return false;
            frontier_.wait(turn, std::memory_order_acquire);
        }
    }

    void pass_turn(std::size_t next) {
        frontier_.store(next, std::memory_order_release);
        frontier_.notify_all();
    }

    const Walk& walk_;
    const CastConfig<S, T>& config_;
    const ChunkPlan plan_;
    std::size_t chunk_ = kChunk;
    std::size_t chunks_;
    const bool in_direct_;
    bool out_direct_ = false;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> failed_chunk_{kStopped};
    std::atomic<std::size_t> frontier_{0};
    std::atomic<bool> out_of_memory_{false};
    std::mutex failure_lock_;
    std::optional<Failure> failure_;
};

}  // namespace quellon::py
