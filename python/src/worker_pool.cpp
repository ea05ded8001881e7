#include "worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quellon::py {
namespace {

struct Pool {
    std::mutex busy;  // held by the one call that uses the workers
    std::mutex state;
    std::condition_variable work_ready;
    std::condition_variable work_done;
    std::vector<std::thread> threads;
    std::uint64_t generation = 0;
    void (*work)(void*) = nullptr;
    void* context = nullptr;
    unsigned wanted = 0;  // workers taking part in the current generation
    unsigned finished = 0;

    void worker_loop(unsigned id) {
        std::uint64_t seen = 0;
        std::unique_lock lock(state);
        for (;;) {
            work_ready.wait(lock, [&] { return generation != seen; });
            seen = generation;
            if (id >= wanted) continue;
            lock.unlock();
            work(context);
            lock.lock();
            if (++finished == wanted) work_done.notify_one();
        }
    }
};

// The pool is never destroyed: its threads wait for work until the process
// ends. A forked child has none of the parent's threads, so it drops the
// inherited pool (leaking it, as nothing in it can be used) and starts its
// own when it first needs one.
std::mutex g_pool_lock;
Pool* g_pool = nullptr;

void before_fork() { g_pool_lock.lock(); }
void after_fork_in_parent() { g_pool_lock.unlock(); }
void after_fork_in_child() {
    g_pool = nullptr;
    g_pool_lock.unlock();
}

Pool& pool() {
    static const bool registered = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    (void)registered;
    std::lock_guard guard(g_pool_lock);
    if (!g_pool) g_pool = new Pool;
    return *g_pool;
}

}  // namespace

void run_on_workers(void (*work)(void*), void* context, unsigned participants) {
    if (participants <= 1) {
        work(context);
        return;
    }
    Pool& p = pool();
    std::unique_lock busy(p.busy, std::try_to_lock);
    if (!busy.owns_lock()) {
        work(context);
        return;
    }
    unsigned helpers = participants - 1;
    {
        std::lock_guard guard(g_pool_lock);
        try {
            while (p.threads.size() < helpers) {
                const auto id = static_cast<unsigned>(p.threads.size());
                p.threads.emplace_back([&p, id] { p.worker_loop(id); });
            }
        } catch (const std::system_error&) {
            // The system refused another thread: go on with those there are.
            helpers = static_cast<unsigned>(p.threads.size());
        }
    }
    {
        std::lock_guard lock(p.state);
        p.work = work;
        p.context = context;
        p.wanted = helpers;
        p.finished = 0;
        ++p.generation;
    }
    p.work_ready.notify_all();
    work(context);
    std::unique_lock lock(p.state);
    p.work_done.wait(lock, [&] { return p.finished == p.wanted; });
}

unsigned default_thread_count() {
    if (const char* text = std::getenv("QUELLON_NUM_THREADS")) {
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && n > 0) return static_cast<unsigned>(std::min(n, 1024L));
    }
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t started_worker_count() {
    std::lock_guard guard(g_pool_lock);
    return g_pool ? g_pool->threads.size() : 0;
}

}  // namespace quellon::py
