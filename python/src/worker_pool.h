#pragma once

// A process-wide pool of worker threads, started on first need and reused
// by every later call. Knows nothing of Python: work run on it must not
// touch Python objects.

#include <cstddef>

namespace quellon::py {

// Runs work(context) on the calling thread and on participants - 1 pool
// workers at the same time, and returns when every one of them has returned.
// While another call holds the workers, the work runs on the calling thread
// alone: the work must give the same result however many run it.
void run_on_workers(void (*work)(void*), void* context, unsigned participants);

// The threads a large run may use when the caller names none: the
// QUELLON_NUM_THREADS environment variable when it holds a positive number,
// else the processors this process may run on.
unsigned default_thread_count();

// Workers started so far (for tests of reuse).
std::size_t started_worker_count();

}  // namespace quellon::py
