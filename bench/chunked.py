"""quellon.dask under the threaded scheduler: 2 workers against 1 on a compute-bound cast,
float32 -> float16 towards-zero, 64 Mi elements in 8 Mi blocks. Each block is cast on its
task's thread, so the scheduler's workers are the parallelism.

Usage: python bench/chunked.py [--quick]
"""
import argparse
import os
import time

import dask
import dask.array as da
import numpy as np

import quellon.dask


def processor():
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown processor"


def best_seconds(result, workers, repeats):
    times = []
    with dask.config.set(scheduler="threads", num_workers=workers):
        for _ in range(repeats):
            start = time.perf_counter()
            result.compute()
            times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="8 Mi elements in 1 Mi blocks, 3 repeats")
    args = parser.parse_args()
    n, block, repeats = (8 << 20, 1 << 20, 3) if args.quick else (64 << 20, 8 << 20, 5)
    values = np.random.default_rng(17).uniform(-70000, 70000, n).astype(np.float32)
    x = da.from_array(values, chunks=block)
    result = quellon.dask.cast_array(x, target_dtype="float16", rounding_mode="towards-zero")
    one = best_seconds(result, 1, repeats)
    two = best_seconds(result, 2, repeats)
    print(f"{processor()}, {os.cpu_count()} processors, NumPy {np.__version__}, dask {dask.__version__}")
    print(f"float32 -> float16 towards-zero, {n >> 20} Mi elements in {x.npartitions} blocks, best of {repeats}:")
    print(f"  1 worker  {one * 1e3:7.1f} ms")
    print(f"  2 workers {two * 1e3:7.1f} ms   speed-up {one / two:.2f}x")


if __name__ == "__main__":
    main()
