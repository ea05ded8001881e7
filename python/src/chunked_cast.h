#pragma once

// Converting a walk (array_walk.h) chunk by chunk through small buffers, on
// one thread or several, with the same result, the same error and the same
// output contents after an error however many threads take part. Runs
// without the interpreter lock: nothing here touches a Python object.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "array_walk.h"
#include "quellon/cast_config.h"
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

// Operand positions in a walk.
inline constexpr int kIn = 0;
inline constexpr int kOut = 1;
inline constexpr int kMask = 2;

// A failed conversion: the walk position of the element the error describes.
struct Failure {
    std::size_t position;
    CastError error;
    std::size_t written;  // walk positions before this one were written
};

struct ChunkPlan {
    bool has_mask = false;      // operand kMask zeroes masked input elements
    bool discard_out = false;   // convert only to find the first failure
    bool ordered_out = false;   // out must hold, after a failure, exactly the
                                // elements before the failing one
};

// The walk's operands kIn and kOut hold the pair's source and target
// elements; `convert` is the pair's conversion.
class ChunkedCast {
public:
    ChunkedCast(const Walk& walk, ErasedConvert convert, const CastSettings& settings, ChunkPlan plan)
        : walk_(walk),
          convert_(convert),
          settings_(settings),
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
        std::unique_ptr<unsigned char[], Free> in;
        std::unique_ptr<unsigned char[], Free> out;
        // Small runs use `local`, in the participant's frame.
        alignas(64) unsigned char local[2][4096];
        unsigned char* allocate(std::size_t bytes, int which) {
            if (bytes <= sizeof local[which]) return local[which];
            auto* p = static_cast<unsigned char*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
            (which == 0 ? in : out).reset(p);
            return p;
        }
    };

    static void work(void* self) { static_cast<ChunkedCast*>(self)->participate(); }

    char* at(int op, std::size_t position) const {
        return walk_.ops[op].data + static_cast<npy_intp>(position) * walk_.ops[op].itemsize;
    }

    std::size_t itemsize(int op) const { return static_cast<std::size_t>(walk_.ops[op].itemsize); }

    void participate() {
        Buffers buffers;
        const std::size_t n = std::min(chunk_, walk_.size);
        unsigned char* in = in_direct_ ? nullptr : buffers.allocate(n * itemsize(kIn), 0);
        unsigned char* out = out_direct_ ? nullptr : buffers.allocate(n * itemsize(kOut), 1);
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
    bool convert_chunk(std::size_t chunk, unsigned char* in_buffer, unsigned char* out_buffer) {
        const std::size_t begin = chunk * chunk_;
        const std::size_t n = std::min(chunk_, walk_.size - begin);
        const void* src = in_direct_ ? static_cast<const void*>(at(kIn, begin)) : in_buffer;
        if (!in_direct_) {
            gather(walk_, kIn, begin, n, in_buffer);
            if (plan_.has_mask) zero_masked(walk_, kMask, begin, n, in_buffer, walk_.ops[kIn].itemsize);
        }
        void* dst = out_direct_ ? static_cast<void*>(at(kOut, begin)) : out_buffer;
        const CastResult result = convert_(src, dst, n, settings_);

        std::optional<Failure> failure;
        if (!result.ok()) {
            failure = Failure{begin + result.error().index, result.error(), begin + result.error().written};
            record(*failure, chunk);
        }
        if (plan_.ordered_out && !await_turn(chunk)) return false;
        if (!failure) {
            if (plan_.ordered_out) pass_turn(chunk + 1);
            if (!out_direct_ && !plan_.discard_out) scatter(walk_, kOut, begin, n, dst);
            return true;
        }
        if (plan_.ordered_out) pass_turn(kStopped);
        // A failing run wrote the elements before the first failing one,
        // which may come before the element its error describes.
        if (plan_.ordered_out && !out_direct_) scatter(walk_, kOut, begin, failure->written - begin, dst);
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
    const ErasedConvert convert_;
    const CastSettings& settings_;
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
