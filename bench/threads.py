"""How quellon's calls share the machine: Python threads casting at once,
a heartbeat thread's longest wait during a long cast, threads=2 against
threads=1, non-contiguous against contiguous inputs, and small calls against
the strict module.

Usage: python bench/threads.py [--quick]
"""
import argparse
import os
import platform
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _quellon  # noqa: E402
import quellon  # noqa: E402


def best(fn, repeats=5):
    fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def per_call(fn, seconds=0.2, repeats=5):
    fn()
    start = time.perf_counter()
    fn()
    loops = max(1, int(seconds / max(time.perf_counter() - start, 1e-7)))
    result = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(loops):
            fn()
        result = min(result, (time.perf_counter() - start) / loops)
    return result


def python_threads(n):
    """Two Python threads each casting n float64 -> float32 against one thread doing one cast."""
    arrays = [np.random.default_rng(k).uniform(-1, 1, n) for k in range(2)]
    outs = [np.empty(n, np.float32) for _ in range(2)]

    def cast(k, module, **kw):
        module.cast_array_into(arrays[k], outs[k], rounding_mode="nearest-even", **kw)

    def two(module, **kw):
        ts = [threading.Thread(target=cast, args=(k, module), kwargs=kw) for k in range(2)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    rows = []
    for label, module, kw in [("_quellon (lock held)", _quellon, {}),
                              ("quellon, threads=1", quellon, {"threads": 1}),
                              ("quellon, threads=None", quellon, {})]:
        one = best(lambda: cast(0, module, **kw))
        both = best(lambda: two(module, **kw))
        rows.append((label, one, both, 2 * one / both))
    print(f"\nTwo Python threads, each casting {n:,} float64 -> float32 (throughput of two vs one):")
    for label, one, both, gain in rows:
        print(f"  {label:24} one call {one * 1e3:7.1f} ms, two at once {both * 1e3:7.1f} ms, {gain:4.2f}x")


def heartbeat(n):
    """The longest a thread sleeping 1 ms at a time waits, during one n-element cast."""
    a = np.random.default_rng(1).uniform(-1, 1, n)
    out = np.empty(n, np.float32)
    print(f"\nHeartbeat (sleeps 1 ms in a loop) during one {n:,}-element float64 -> float32 cast:")
    for label, call in [
        ("_quellon", lambda: _quellon.cast_array_into(a, out, rounding_mode="nearest-even")),
        ("quellon, threads=1", lambda: quellon.cast_array_into(a, out, rounding_mode="nearest-even", threads=1)),
        ("quellon, threads=None", lambda: quellon.cast_array_into(a, out, rounding_mode="nearest-even")),
    ]:
        worst = []
        stop = threading.Event()

        def beat():
            last = time.perf_counter()
            while not stop.is_set():
                time.sleep(0.001)
                now = time.perf_counter()
                worst.append(now - last)
                last = now

        t = threading.Thread(target=beat)
        t.start()
        time.sleep(0.02)
        worst.clear()
        start = time.perf_counter()
        call()
        took = time.perf_counter() - start
        time.sleep(0.005)
        stop.set()
        t.join()
        print(f"  {label:24} cast {took * 1e3:7.1f} ms, longest heartbeat gap {max(worst) * 1e3:6.1f} ms")


def multicore(n):
    rng = np.random.default_rng(2)
    f32 = rng.uniform(-70000, 70000, n).astype(np.float32)
    f64 = rng.uniform(-1e6, 1e6, n)
    f64[::97] = np.nan
    i32 = rng.integers(-1000, 1000, n, dtype=np.int32)
    i16 = rng.integers(-300, 300, n, dtype=np.int16)
    i64 = rng.integers(-2**62, 2**62, n)
    eight = {k: k + 1 for k in range(-8, 0)}
    cases = [
        ("int32 -> int32 wrap (a copy: bandwidth)", i32, "int32",
         dict(rounding_mode="nearest-even", out_of_range_mode="wrap")),
        ("float32 -> float16, towards-zero", f32, "float16", dict(rounding_mode="towards-zero")),
        ("float64 -> int32, {nan: 0}, clamp", f64, "int32",
         dict(rounding_mode="nearest-even", out_of_range_mode="clamp", scalar_map_entries={np.nan: 0})),
        ("float32 -> uint8, nearest-away, clamp", f32, "uint8",
         dict(rounding_mode="nearest-away", out_of_range_mode="clamp")),
        ("float64 -> float32", np.nan_to_num(f64), "float32", dict(rounding_mode="nearest-even")),
        ("int32 -> uint8, clamp", i32, "uint8", dict(rounding_mode="nearest-even", out_of_range_mode="clamp")),
        ("int64 -> float32, nearest-away", i64, "float32", dict(rounding_mode="nearest-away")),
        ("int16 -> int8, 8-entry map, wrap", i16, "int8",
         dict(rounding_mode="nearest-even", out_of_range_mode="wrap", scalar_map_entries=eight)),
    ]
    print(f"\nthreads=2 against threads=1, cast_array_into, {n:,} elements (ns per element on one thread):")
    for label, a, target, kw in cases:
        out = np.empty(n, target)
        t1 = best(lambda: quellon.cast_array_into(a, out, threads=1, **kw))
        t2 = best(lambda: quellon.cast_array_into(a, out, threads=2, **kw))
        strict = best(lambda: _quellon.cast_array_into(a, out, **kw))
        print(f"  {label:42} _quellon {strict * 1e3:6.1f} ms, threads=1 {t1 * 1e3:6.1f} ms "
              f"({t1 / n * 1e9:4.2f} ns), threads=2 {t2 * 1e3:6.1f} ms, {t1 / t2:4.2f}x")


def layouts(n):
    side = int(np.sqrt(n))
    a = np.random.default_rng(3).uniform(-1000, 1000, (side, side))
    kw = dict(target_dtype="float32", rounding_mode="nearest-even")
    kw16 = dict(target_dtype="int16", rounding_mode="towards-zero", out_of_range_mode="clamp")
    print(f"\nNon-contiguous against contiguous input, cast_array, threads=1, {side}x{side} float64:")
    for label, kwargs in [("-> float32, nearest-even", kw), ("-> int16, towards-zero, clamp", kw16)]:
        base = best(lambda: quellon.cast_array(a, threads=1, **kwargs))
        print(f"  {label}: contiguous {base * 1e3:6.1f} ms")
        views = {
            "every 2nd column": a[:, ::2],
            "reversed": a[::-1, ::-1],
            "transposed": a.T,
            "byte-swapped": a.astype(">f8"),
            "channel of (n, 2)": np.empty((side * side // 2, 2))[:, 0],
        }
        for name, view in views.items():
            t = best(lambda: quellon.cast_array(view, threads=1, **kwargs))
            # cost per element against the contiguous cast
            ratio = (t / view.size) / (base / a.size)
            print(f"    {name:20} {t * 1e3:6.1f} ms, {ratio:4.2f}x per element")


def small_calls():
    print("\nSmall calls (cast_array_into float64 -> float32), per call:")
    for n in (16, 1024):
        a = np.ones(n)
        out = np.empty(n, np.float32)
        strict = per_call(lambda: _quellon.cast_array_into(a, out, rounding_mode="nearest-even"))
        pkg = per_call(lambda: quellon.cast_array_into(a, out, rounding_mode="nearest-even"))
        strict_new = per_call(lambda: _quellon.cast_array(a, target_dtype="float32", rounding_mode="nearest-even"))
        pkg_new = per_call(lambda: quellon.cast_array(a, target_dtype="float32", rounding_mode="nearest-even"))
        print(f"  {n:5} elements: into _quellon {strict * 1e6:5.2f} us, quellon {pkg * 1e6:5.2f} us; "
              f"new array _quellon {strict_new * 1e6:5.2f} us, quellon {pkg_new * 1e6:5.2f} us")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller arrays")
    quick = parser.parse_args().quick
    print(f"{platform.processor() or platform.machine()}, {os.cpu_count()} processors, NumPy {np.__version__}")
    small_calls()
    python_threads(2_000_000 if quick else 20_000_000)
    heartbeat(5_000_000 if quick else 50_000_000)
    multicore(1 << (20 if quick else 24))
    layouts(1 << (20 if quick else 24))


if __name__ == "__main__":
    main()
