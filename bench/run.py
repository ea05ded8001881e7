"""Times quellon's casts against NumPy's and writes a table, JSON and a chart.

Usage: python bench/run.py [--quick] [--maps-only] [--out bench/results]
"""
import argparse
import gc
import json
import os
import platform
import sys
import time
import tracemalloc

# NumPy's BLAS threads otherwise wait in spin loops on the other core, and
# nothing here uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from cases import CASES, MAP_CASES  # noqa: E402
from keys import PRESENT_FRACTION, same_result, with_keys, without_keys  # noqa: E402
from machine import describe, numpy_simd, processor  # noqa: E402

import _quellon  # noqa: E402
import quellon  # noqa: E402

SIZES = [1 << 10, 1 << 16, 1 << 20, 1 << 24]
LARGE = {1 << 20, 1 << 24}
MAP_SIZES = [1 << 16, 1 << 20]
# A map should beat the NumPy chain that gives the same array by this much,
# and cost at most this multiple of the cast without it (up to four keys).
MAP_SPEEDUP_TARGET = 3.0
MAP_COST_LIMIT = 1.5


def batch_size(fn, target_seconds):
    """Calls per batch so that a batch lasts about target_seconds."""
    fn()
    start = time.perf_counter()
    fn()
    once = max(time.perf_counter() - start, 1e-7)
    return max(1, int(target_seconds / once))


def best_times(fns, repeats, target_seconds=0.01):
    """Best time of one call of each fn. The batches take turns, so that a
    slow spell of the machine falls on every contender alike."""
    loops = [batch_size(fn, target_seconds) for fn in fns]
    best = [float("inf")] * len(fns)
    for _ in range(repeats):
        for k, fn in enumerate(fns):
            start = time.perf_counter()
            for _ in range(loops[k]):
                fn()
            best[k] = min(best[k], (time.perf_counter() - start) / loops[k])
    return best


def best_time(fn, repeats):
    return best_times([fn], repeats)[0]


def copy_bandwidth(repeats):
    """Bytes per second moved (read plus written) by a plain copy of a large buffer."""
    nbytes = 256 << 20
    src = np.ones(nbytes, np.uint8)
    dst = np.empty_like(src)
    t = best_time(lambda: np.copyto(dst, src), repeats)
    return 2 * nbytes / t


def _call(text):
    return eval(text, {"_quellon": _quellon, "quellon": quellon})  # noqa: S307 - text built from the case table only


def _module(case):
    """The strict module, but for "exact" and the ml_dtypes types, which only the package takes."""
    return "quellon" if case.rounding == "exact" or case.peer_unchecked else "_quellon"


def _keywords(case):
    """The settings spelled out as a caller writes them: a **kwargs call
    would time CPython unpacking a dict (about 0.25 us), not the cast."""
    text = f"rounding_mode={case.rounding!r}"
    if case.out_of_range is not None:
        text += f", out_of_range_mode={case.out_of_range!r}"
    if _module(case) == "quellon":
        text += ", threads=1"  # one thread, as the strict module and NumPy use
    return text


def quellon_alloc(case):
    return _call(f"lambda a: {_module(case)}.cast_array(a, target_dtype={case.target!r}, {_keywords(case)})")


def quellon_into(case):
    return _call(f"lambda a, out: {_module(case)}.cast_array_into(a, out, {_keywords(case)})")


def check_agreement(case, a):
    """The benchmark compares like with like only if both give the same array."""
    if case.numpy_alloc is None or "unchecked" in case.name:
        return
    got = quellon_alloc(case)(a)
    want = case.numpy_alloc(a)
    if case.peer_unchecked:  # where the peer overflowed, quellon clamped
        finite = np.isfinite(want.astype(np.float64))
        got, want = got[finite], want[finite]
    if not np.array_equal(got, want, equal_nan=True):
        raise SystemExit(f"{case.name}: quellon and NumPy disagree; the comparison would be meaningless")


def peak_memory(fn):
    gc.collect()
    tracemalloc.start()
    tracemalloc.reset_peak()
    result = fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del result
    return peak


def run(sizes, repeats, rounds):
    """Every row is timed in each of `rounds` passes over all cases, keeping
    each contender's best, so that a slow spell of the machine cannot settle
    a row on its own."""
    rng = np.random.default_rng(2026)
    inputs = {(case.name, n): case.make_input(rng, n) for case in CASES for n in sizes}
    for case in CASES:
        check_agreement(case, inputs[(case.name, sizes[0])])
    best = {}
    for _ in range(rounds):
        for case in CASES:
            for n in sizes:
                a = inputs[(case.name, n)]
                out = np.empty(n, dtype=case.target)
                q_alloc = quellon_alloc(case)
                q_into = quellon_into(case)
                contenders = {"quellon_alloc": lambda: q_alloc(a), "quellon_into": lambda: q_into(a, out)}
                if case.numpy_alloc is not None:
                    contenders["numpy_alloc"] = lambda: case.numpy_alloc(a)
                    contenders["numpy_into"] = lambda: case.numpy_into(a, out)
                times = dict(zip(contenders, best_times(list(contenders.values()), repeats)))
                row = best.setdefault((case.name, n), dict(case=case.name, n=n, numpy=case.numpy_label,
                                                           bytes=a.nbytes + out.nbytes))
                for key, t in times.items():
                    row[key] = min(row.get(key, t), t)
                del out
    rows = list(best.values())
    # rows without a NumPy counterpart borrow the times of the row they name
    by_key = {(r["case"], r["n"]): r for r in rows}
    for case in CASES:
        if case.compare_with:
            for n in sizes:
                ref = by_key[(case.compare_with, n)]
                by_key[(case.name, n)]["reference_alloc"] = ref["quellon_alloc"]
                by_key[(case.name, n)]["reference_into"] = ref["quellon_into"]
    return rows


def quellon_map_calls(case):
    """The cast with its map, allocating and into `out`, and the same cast
    without the map (into `out`), each spelled out as a caller writes it; the
    map is a variable of the caller's, built once."""
    kw = _keywords(case)
    env = {"_quellon": _quellon, "entries": case.entries}
    # text built from the map case table only
    alloc = eval(f"lambda a: _quellon.cast_array(a, target_dtype={case.target!r}, {kw}, "  # noqa: S307
                 f"scalar_map_entries=entries)", env)
    into_ = eval(f"lambda a, out: _quellon.cast_array_into(a, out, {kw}, "  # noqa: S307
                 f"scalar_map_entries=entries)", env)
    plain = eval(f"lambda a, out: _quellon.cast_array_into(a, out, {kw})", env)  # noqa: S307
    return alloc, into_, plain


def map_inputs(sizes):
    """Per case and size: the data without the map's keys, and a fresh copy
    with them at PRESENT_FRACTION of the elements, at random positions."""
    rng = np.random.default_rng(2026)
    inputs = {}
    for case in MAP_CASES:
        keys = list(case.entries)
        for n in sizes:
            base = without_keys(case.make_input(rng, n), keys)
            present, _, _ = with_keys(base, keys, rng)
            inputs[(case.name, n, "absent")] = base
            inputs[(case.name, n, "present")] = present
    return inputs


def check_map_agreement(case, a, label):
    """quellon's map and every NumPy idiom must give the same bits, into `out`
    as well as allocating, or the speed-up compares different work."""
    q_alloc, q_into, _ = quellon_map_calls(case)
    got = q_alloc(a)
    out = np.empty(a.shape, case.target)
    q_into(a, out)
    if not same_result(out, got):
        raise AssertionError(f"{case.name} ({label}): cast_array and cast_array_into disagree")
    for name, (alloc, into_) in case.idioms.items():
        want = alloc(a)
        if not same_result(got, want):
            raise AssertionError(f"{case.name} ({label}): quellon and `{name}` disagree; "
                                 "the comparison would be meaningless")
        out = np.empty(a.shape, case.target)
        into_(a, out)
        if not same_result(out, want):
            raise AssertionError(f"{case.name} ({label}): `{name}` into `out` differs from its allocating form")


def run_maps(sizes, repeats, rounds):
    """Each row: quellon's map against the fastest NumPy idiom for the same
    array, and against quellon's cast without the map (on the data without
    keys), all taking turns, best over `rounds` passes."""
    inputs = map_inputs(sizes)
    for (name, n, presence), a in inputs.items():
        case = next(c for c in MAP_CASES if c.name == name)
        check_map_agreement(case, a, f"{n} elements, keys {presence}")
    best = {}
    for _ in range(rounds):
        for case in MAP_CASES:
            q_alloc, q_into, q_plain = quellon_map_calls(case)
            for n in sizes:
                base = inputs[(case.name, n, "absent")]
                for presence in ("absent", "present"):
                    a = inputs[(case.name, n, presence)]
                    out = np.empty(n, dtype=case.target)
                    contenders = {"quellon_alloc": lambda: q_alloc(a),
                                  "quellon_into": lambda: q_into(a, out),
                                  "quellon_no_map_into": lambda: q_plain(base, out)}
                    for label, (alloc, into_) in case.idioms.items():
                        contenders[f"alloc:{label}"] = lambda alloc=alloc: alloc(a)
                        contenders[f"into:{label}"] = lambda into_=into_: into_(a, out)
                    times = dict(zip(contenders, best_times(list(contenders.values()), repeats)))
                    row = best.setdefault((case.name, n, presence),
                                          dict(case=case.name, n=n, keys=presence,
                                               key_fraction=PRESENT_FRACTION if presence == "present" else 0.0,
                                               entries=len(case.entries)))
                    for k, t in times.items():
                        row[k] = min(row.get(k, t), t)
    rows = list(best.values())
    for r in rows:
        case = next(c for c in MAP_CASES if c.name == r["case"])
        for kind in ("alloc", "into"):
            label = min(case.idioms, key=lambda lab: r[f"{kind}:{lab}"])
            r[f"numpy_{kind}"] = r[f"{kind}:{label}"]
            r[f"numpy_{kind}_idiom"] = label
            r[f"speedup_{kind}"] = r[f"numpy_{kind}"] / r[f"quellon_{kind}"]
        r["map_cost"] = r["quellon_into"] / r["quellon_no_map_into"]
    return rows


def print_map_table(rows):
    print(f"\nscalar maps against the NumPy idiom giving the same array (speed-up = fastest idiom / quellon; "
          f"keys present at {PRESENT_FRACTION:.0%}; map cost = quellon with the map / without it)")
    header = (f"{'case':40} {'n':>8} {'keys':>7} {'quellon us':>11} {'speed-up alloc':>15} "
              f"{'speed-up into':>14} {'map cost':>9}  fastest NumPy idiom (alloc)")
    print(header)
    print("-" * len(header))
    for r in rows:
        flag = lambda x, bad: f"{x:.2f}{'!' if bad else ' '}"
        print(f"{r['case']:40} {r['n']:>8} {r['keys']:>7} {r['quellon_into'] * 1e6:11.1f} "
              f"{flag(r['speedup_alloc'], r['speedup_alloc'] < MAP_SPEEDUP_TARGET):>15} "
              f"{flag(r['speedup_into'], r['speedup_into'] < MAP_SPEEDUP_TARGET):>14} "
              f"{flag(r['map_cost'], r['map_cost'] > MAP_COST_LIMIT):>9}  {r['numpy_alloc_idiom']}")
    speedups = sorted(min(r["speedup_alloc"], r["speedup_into"]) for r in rows)
    costs = sorted(r["map_cost"] for r in rows)
    below = sum(1 for r in rows for k in ("alloc", "into") if r[f"speedup_{k}"] < MAP_SPEEDUP_TARGET)
    over = sum(1 for c in costs if c > MAP_COST_LIMIT)
    print(f"speed-up over NumPy: lowest {speedups[0]:.2f}x, median {speedups[len(speedups) // 2]:.2f}x; "
          f"{below} of {2 * len(rows)} cells below {MAP_SPEEDUP_TARGET:.0f}x. "
          f"map cost: median {costs[len(costs) // 2]:.2f}x, worst {costs[-1]:.2f}x, "
          f"{over} of {len(rows)} above {MAP_COST_LIMIT}x ('!' marks a miss)")


def overhead(repeats):
    a = np.arange(16, dtype=np.float64)
    q, n = best_times([lambda: _quellon.cast_array(a, target_dtype="float32", rounding_mode="nearest-even"),
                       lambda: a.astype(np.float32)], repeats)
    return dict(n=16, quellon_alloc=q, numpy_astype=n)


def memory():
    n = 1 << 24
    a = np.random.default_rng(1).uniform(-50, 300, size=n).astype(np.float32)
    q = peak_memory(lambda: _quellon.cast_array(a, target_dtype="uint8", rounding_mode="nearest-even",
                                                out_of_range_mode="clamp"))
    npy = peak_memory(lambda: np.clip(np.rint(a), 0, 255).astype(np.uint8))
    return dict(n=n, output_bytes=n, quellon_peak=q, numpy_clip_chain_peak=npy)


def ratio(row, kind):
    numpy_time = row.get(f"numpy_{kind}", row.get(f"reference_{kind}"))
    return numpy_time / row[f"quellon_{kind}"] if numpy_time else None


def print_table(rows, bandwidth, extra, cpu, simd):
    print(describe(cpu, simd))
    print(f"copy bandwidth ceiling: {bandwidth / 1e9:.2f} GB/s (read + write)")
    header = (f"{'case':30} {'n':>9} {'quellon Melem/s':>16} {'ratio alloc':>12} "
              f"{'ratio into':>11} {'of copy bw':>11}  NumPy counterpart")
    print(header)
    print("-" * len(header))
    for r in rows:
        rate = r["n"] / r["quellon_into"] / 1e6
        ra, ri = ratio(r, "alloc"), ratio(r, "into")
        frac = (r["bytes"] / r["quellon_into"]) / bandwidth if r["n"] in LARGE else None
        fmt = lambda x, w: f"{x:{w}.2f}" if x is not None else " " * (w - 1) + "-"
        print(f"{r['case']:30} {r['n']:>9} {rate:16.1f} {fmt(ra, 12)} {fmt(ri, 11)} "
              f"{fmt(frac, 11)}  {r['numpy']}")
    o = extra["overhead"]
    print(f"\nper-call overhead, 16 elements: quellon {o['quellon_alloc'] * 1e9:.0f} ns, "
          f"NumPy astype {o['numpy_astype'] * 1e9:.0f} ns "
          f"({o['quellon_alloc'] / o['numpy_astype']:.2f}x)")
    m = extra["memory"]
    print(f"peak extra memory, cast_array of {m['n']} float32 to uint8 with clamp: "
          f"quellon {m['quellon_peak'] / 2**20:.1f} MiB (output {m['output_bytes'] / 2**20:.1f} MiB), "
          f"NumPy clip chain {m['numpy_clip_chain_peak'] / 2**20:.1f} MiB")
    print("ratios are NumPy time / quellon time: above 1 means quellon is faster")


def chart(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [c.name for c in CASES]
    sizes = sorted({r["n"] for r in rows})
    fig, ax = plt.subplots(figsize=(11, 6))
    width = 0.8 / len(sizes)
    for i, n in enumerate(sizes):
        values = []
        for name in names:
            row = next(r for r in rows if r["case"] == name and r["n"] == n)
            values.append(ratio(row, "into") or 0)
        ax.bar([k + i * width for k in range(len(names))], values, width, label=f"{n:,} elements")
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_xticks([k + 0.4 - width / 2 for k in range(len(names))])
    ax.set_xticklabels(names, rotation=35, ha="right", fontsize=8)
    ax.set_yscale("log")
    ax.set_ylabel("speed-up over NumPy (cast_array_into vs copyto / idiom)")
    ax.set_title("quellon vs NumPy, higher is better")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small sizes and few repetitions")
    parser.add_argument("--maps-only", action="store_true",
                        help="only the scalar-map rows; writes maps.json instead of results.json")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "results"))
    args = parser.parse_args()
    sizes = SIZES[:2] if args.quick else SIZES
    repeats, rounds = (2, 1) if args.quick else (7, 3)

    cpu, simd = processor(), numpy_simd()
    if args.maps_only:
        print(describe(cpu, simd))
        map_rows = run_maps(MAP_SIZES, repeats, rounds)
        print_map_table(map_rows)
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "maps.json"), "w") as f:
            json.dump(dict(machine=platform.machine(), processor=cpu, python=platform.python_version(),
                           numpy=np.__version__, numpy_simd=simd, map_rows=map_rows), f, indent=1)
        print(f"wrote {args.out}/maps.json")
        return
    bandwidth = copy_bandwidth(repeats)
    rows = run(sizes, repeats, rounds)
    map_rows = run_maps(MAP_SIZES, repeats, rounds)
    extra = dict(overhead=overhead(repeats), memory=memory())
    print_table(rows, bandwidth, extra, cpu, simd)
    print_map_table(map_rows)

    os.makedirs(args.out, exist_ok=True)
    result = dict(machine=platform.machine(), processor=cpu, python=platform.python_version(),
                  numpy=np.__version__, numpy_simd=simd, copy_bandwidth=bandwidth, rows=rows,
                  map_rows=map_rows, **extra)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(result, f, indent=1)
    chart(rows, os.path.join(args.out, "chart.png"))
    print(f"wrote {args.out}/results.json and {args.out}/chart.png")


if __name__ == "__main__":
    main()
