"""Times every call shape: 121 pairs x 5 rounding modes x 3 out-of-range
settings, without a map and with the common maps, on in-range data, and
reports the slowest combinations, the map costs and a heat map.

Usage: python bench/matrix.py [--size N] [--repeats R] [--out bench/results]
"""
import argparse
import json
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _quellon  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from machine import processor_name  # noqa: E402

DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
          "float16", "float32", "float64"]
MODES = ["nearest-even", "nearest-away", "towards-zero", "towards-positive", "towards-negative"]
RANGES = [None, "clamp", "wrap"]
SLOW_NS = 1.0


def value_range(dtype):
    if np.dtype(dtype).kind == "f":
        return -65504.0, 65504.0  # every float type holds float16's range
    info = np.iinfo(dtype)
    return float(info.min), float(info.max)


def in_range_input(source, target, n, rng):
    """Data that converts without failure in every mode: inside both ranges,
    with fractions where the source has them, and no NaN."""
    lo_s, hi_s = value_range(source)
    lo_t, hi_t = value_range(target)
    lo, hi = max(lo_s, lo_t) * 0.99 + 1, min(hi_s, hi_t) * 0.99 - 1  # margin for float16 spacing
    lo, hi = max(lo, -1e6), min(hi, 1e6)
    values = rng.uniform(lo, hi, size=n)
    if np.dtype(source).kind != "f":
        values = np.rint(values)
    return values.astype(source)


def maps_for(source, target):
    """The maps a user is most likely to write for a pair: no map, NaN to 0
    for float sources, and eight integer entries (values the data holds)."""
    maps = {"none": None}
    if np.dtype(source).kind == "f":
        maps["nan0"] = {float("nan"): 0}
    maps["int8entries"] = [(k, k + 1) for k in range(-3, 5)] if np.dtype(source).kind != "u" and \
        np.dtype(target).kind != "u" else [(k, k + 1) for k in range(8)]
    return maps


def best_of_each(fns, repeats):
    """The best time of each function, called in turns: a burst of load on
    the machine slows every function of a turn alike, so the ratios between
    them (a map's cost) hold where the times alone would not."""
    best = {}
    for name, fn in fns.items():
        fn()
        best[name] = float("inf")
    for _ in range(repeats):
        for name, fn in fns.items():
            start = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def measure(size, repeats):
    rng = np.random.default_rng(7)
    rows = []
    for source in DTYPES:
        for target in DTYPES:
            arr = in_range_input(source, target, size, rng)
            out = np.empty(size, target)
            for mode in MODES:
                for rng_mode in RANGES:
                    def call(entries, mode=mode, rng_mode=rng_mode):
                        return lambda: _quellon.cast_array_into(arr, out, rounding_mode=mode,
                                                                out_of_range_mode=rng_mode,
                                                                scalar_map_entries=entries)
                    best = best_of_each({name: call(entries) for name, entries in maps_for(source, target).items()},
                                        repeats)
                    for map_name, seconds in best.items():
                        rows.append({"source": source, "target": target, "mode": mode,
                                     "out_of_range": rng_mode, "map": map_name,
                                     "ns_per_element": seconds / size * 1e9})
    return rows


def key(row):
    return row["source"], row["target"], row["mode"], row["out_of_range"]


def summarise(rows):
    plain = {key(r): r["ns_per_element"] for r in rows if r["map"] == "none"}
    slow = sorted((r for r in rows if r["map"] == "none" and r["ns_per_element"] > SLOW_NS),
                  key=lambda r: -r["ns_per_element"])
    fastest_of_pair = {}
    for (s, t, _, _), ns in plain.items():
        fastest_of_pair[s, t] = min(ns, fastest_of_pair.get((s, t), float("inf")))
    spread = max(ns / fastest_of_pair[k[0], k[1]] for k, ns in plain.items())
    map_ratio = {}
    for r in rows:
        if r["map"] != "none":
            ratio = r["ns_per_element"] / plain[key(r)]
            map_ratio.setdefault(r["map"], []).append((ratio, r))
    values = sorted(plain.values())
    print(f"{len(plain)} combinations without a map: median {values[len(values) // 2]:.3f} ns/element, "
          f"slowest {values[-1]:.3f}, {len(slow)} above {SLOW_NS} ns; "
          f"widest spread within a pair {spread:.1f}x the pair's fastest")
    for r in slow[:40]:
        print(f"  {r['source']:>8} -> {r['target']:<8} {r['mode']:<17} {str(r['out_of_range']):<6} "
              f"{r['ns_per_element']:7.3f} ns")
    for name, ratios in map_ratio.items():
        ratios.sort(key=lambda p: -p[0])
        worst = ratios[0]
        median = ratios[len(ratios) // 2][0]
        r = worst[1]
        print(f"map {name}: cost median {median:.2f}x, worst {worst[0]:.2f}x "
              f"({r['source']} -> {r['target']} {r['mode']} {r['out_of_range']})")
    return {"slow": len(slow), "slowest_ns": values[-1], "median_ns": values[len(values) // 2],
            "spread": spread,
            "map_worst": {name: ratios[0][0] for name, ratios in map_ratio.items()}}


def chart(rows, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib missing: no chart")
        return
    cols = [(m, r) for m in MODES for r in RANGES]
    pairs = [(s, t) for s in DTYPES for t in DTYPES]
    grid = np.zeros((len(pairs), len(cols)))
    index = {key(r): r["ns_per_element"] for r in rows if r["map"] == "none"}
    for i, (s, t) in enumerate(pairs):
        for j, (m, r) in enumerate(cols):
            grid[i, j] = index[s, t, m, r]
    fig, ax = plt.subplots(figsize=(9, 28))
    image = ax.imshow(np.log10(grid), aspect="auto", cmap="viridis")
    ax.set_yticks(range(len(pairs)), [f"{s}->{t}" for s, t in pairs], fontsize=6)
    ax.set_xticks(range(len(cols)), [f"{m} {r or 'error'}" for m, r in cols], rotation=90, fontsize=7)
    fig.colorbar(image, ax=ax, label="log10 ns per element")
    ax.set_title(f"ns per element, {processor_name()}")
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    print(f"chart: {path}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=1 << 18)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "results"))
    args = parser.parse_args()
    print(f"{processor_name()}, NumPy {np.__version__}, {args.size} elements, best of {args.repeats}")
    rows = measure(args.size, args.repeats)
    summary = summarise(rows)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "matrix.json"), "w") as f:
        json.dump({"processor": processor_name(), "size": args.size, "summary": summary, "rows": rows}, f, indent=1)
    chart(rows, os.path.join(args.out, "matrix.png"))


if __name__ == "__main__":
    main()
