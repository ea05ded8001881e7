"""Times every call shape: 121 pairs x 5 rounding modes x 3 out-of-range
settings, without a map and with the common maps, on in-range data, and
reports the slowest combinations, the map costs and a heat map.

The 135 pairs with a low-precision side (bfloat16 and the four float8
formats, through ml_dtypes' types) run under the same settings and maps, on
data like a model's tensors: magnitudes spread in logarithm over what both
sides hold, either sign, zeros, and NaN and infinities at about 1 % each
where the target takes them in every setting. They are reported apart.

Besides the two fixed maps (`nan0`, `int8entries`), it times the maps users
write, derived from each pair's types and never from the data: a no-data
sentinel (-9999, an unsigned type's maximum), two codes far apart (-1 and
300), NaN with both infinities (float sources), and 4 and 16 keys spread over
the source's range. Each is timed on the data without its keys and on a fresh
copy holding them at about 1 % of the elements, at random positions, in every
rounding mode of --map-modes (all by default) and all three out-of-range
settings; integer-to-integer pairs, which do not read the rounding mode, run
them in the first of those modes only.

The package's "exact" is timed apart, pair by pair, on data each target
holds: against the package's own nearest-even on the same data (it may cost
at most EXACT_LIMIT times as much) and against NumPy's
astype(casting="same_value") where NumPy has it (2.4 on).

Usage: python bench/matrix.py [--size N] [--repeats R] [--map-modes M,M|all]
                              [--exact-only] [--low-precision-only] [--out bench/results]
"""
import argparse
import json
import os
import sys
import time
from dataclasses import dataclass

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import ml_dtypes  # noqa: E402
import numpy as np  # noqa: E402

import _quellon  # noqa: E402
import quellon  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from keys import PRESENT_FRACTION, same_result, with_keys, without_keys  # noqa: E402
from machine import processor_name  # noqa: E402

DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
          "float16", "float32", "float64"]
LOW_PRECISION = ["bfloat16", "float8_e4m3fn", "float8_e5m2", "float8_e4m3fnuz", "float8_e5m2fnuz"]
# The pairs of the type list first, so their data is drawn as it always was.
OLD_PAIRS = [(s, t) for s in DTYPES for t in DTYPES]
NEW_PAIRS = [(s, t) for s in DTYPES + LOW_PRECISION for t in DTYPES + LOW_PRECISION
             if s in LOW_PRECISION or t in LOW_PRECISION]
SPECIAL_FRACTION = 0.01
MODES = ["nearest-even", "nearest-away", "towards-zero", "towards-positive", "towards-negative"]
RANGES = [None, "clamp", "wrap"]
SLOW_NS = 1.0
EXACT_LIMIT = 1.3
HAS_SAME_VALUE = np.lib.NumpyVersion(np.__version__) >= "2.4.0"


def dtype_of(name):
    """NumPy's dtype, or ml_dtypes' for a low-precision format (whose kind
    is not always "f")."""
    return np.dtype(getattr(ml_dtypes, name)) if str(name) in LOW_PRECISION else np.dtype(name)


def is_float(dtype):
    return str(dtype) in LOW_PRECISION or np.dtype(dtype).kind == "f"


def low_precision_pair(source, target):
    return str(source) in LOW_PRECISION or str(target) in LOW_PRECISION


def finfo(dtype):
    return ml_dtypes.finfo(dtype_of(dtype)) if str(dtype) in LOW_PRECISION else np.finfo(dtype)


def caster(source, target):
    """The strict module's calls, or the package's (one thread) for a pair
    with a low-precision side, which only the package takes."""
    if not low_precision_pair(source, target):
        return _quellon.cast_array, _quellon.cast_array_into
    return (lambda arr, **kw: quellon.cast_array(arr, threads=1, **kw),
            lambda arr, out, **kw: quellon.cast_array_into(arr, out, threads=1, **kw))


def map_limit(keys):
    """The most a map of this many keys may cost, as a multiple of the same
    cast without it."""
    if keys <= 4:
        return 1.5
    if keys <= 16:
        return 2.0
    return None


def value_range(dtype):
    if str(dtype) in LOW_PRECISION:
        top = min(float(finfo(dtype).max), 65504.0)
        return -top, top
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


def held_range(dtype):
    """The lowest and highest values of a type, as float64."""
    if is_float(dtype):
        top = float(finfo(dtype).max)
        return -top, top
    info = np.iinfo(dtype)
    hi = float(info.max)
    if int(hi) > info.max:
        hi = float(np.nextafter(hi, 0))  # a 64-bit maximum rounds up in float64
    return float(info.min), hi


def holds_infinity(dtype):
    return is_float(dtype) and np.isinf(np.array(np.inf).astype(dtype_of(dtype)).astype(np.float64))


def real_input(source, target, n, rng):
    """Data like a model's tensors for a pair with a low-precision side:
    magnitudes spread evenly in logarithm from the float side's smallest
    subnormal (1 for an integer source) to the largest value both sides hold,
    either sign where both have one, zeros, and NaN and the infinities at
    about SPECIAL_FRACTION each where the target takes them in every
    setting (a float target takes NaN; one with infinities takes them). No
    element fails in any mode or out-of-range setting, so every call times
    a whole run."""
    s, t = dtype_of(source), dtype_of(target)
    lo_s, hi_s = held_range(source)
    lo_t, hi_t = held_range(target)
    lo, hi = max(lo_s, lo_t), min(hi_s, hi_t)
    floats = [x for x in (source, target) if is_float(x)]
    tiny = 1.0 if not is_float(source) else max(float(finfo(x).smallest_subnormal) for x in floats)
    top = max(-lo, hi)
    values = np.empty(0)
    while values.size < n:
        magnitude = np.exp(rng.uniform(np.log(tiny), np.log(top), size=n))
        sign = np.where(rng.random(n) < 0.5, -1.0, 1.0) if lo < 0 else 1.0
        draw = magnitude * sign
        draw[rng.random(n) < SPECIAL_FRACTION] = 0.0
        if not is_float(source):
            draw = np.rint(draw)
        with np.errstate(over="ignore"):
            held = draw.astype(s).astype(np.float64)
        # a value the source rounds past the target's range would fail
        values = np.concatenate([values, held[(held >= lo) & (held <= hi)]])
    data = values[:n].astype(s)
    if is_float(source) and is_float(target):
        data[rng.random(n) < SPECIAL_FRACTION] = np.nan
        if holds_infinity(source) and holds_infinity(target):
            inf = rng.random(n) < SPECIAL_FRACTION
            data[inf] = np.where(rng.random(n) < 0.5, -np.inf, np.inf)[inf].astype(s)
    return data


def pair_input(source, target, n, rng):
    if low_precision_pair(source, target):
        return real_input(source, target, n, rng)
    return in_range_input(source, target, n, rng)


def maps_for(source, target):
    """The maps a user is most likely to write for a pair: no map, NaN to 0
    for float sources, and eight integer entries (values the data holds)."""
    maps = {"none": None}
    if is_float(source):
        maps["nan0"] = {float("nan"): 0}
    maps["int8entries"] = [(k, k + 1) for k in range(-3, 5)] if dtype_of(source).kind != "u" and \
        dtype_of(target).kind != "u" else [(k, k + 1) for k in range(8)]
    return maps


FIXED_KEYS = {"nan0": 1, "int8entries": 8}


# --- the maps users write, from the pair's types -----------------------------

def python_value(dtype, value):
    """`value` as the Python number a caller writes for this type, which the
    type must hold exactly: a map key or target the type would round is not
    the map the caller meant."""
    dt = dtype_of(dtype)
    if dt.kind in "iu":
        if isinstance(value, float) and not value.is_integer():
            raise ValueError(f"{value} is not a whole number")
        value = int(value)
        info = np.iinfo(dt)
        if not info.min <= value <= info.max:
            raise ValueError(f"{value} is outside {dt}")
        return value
    value = float(value)
    with np.errstate(over="ignore"):
        if not np.isnan(value) and float(np.array(value, dt)) != value:
            raise ValueError(f"{value} is not a {dt} value")
    return value


def holds(dtype, value):
    try:
        python_value(dtype, value)
        return True
    except (ValueError, OverflowError):
        return False


def extremes(dtype):
    """The lowest and highest finite values of the type, as Python numbers."""
    dt = dtype_of(dtype)
    if dt.kind in "iu":
        info = np.iinfo(dt)
        return int(info.min), int(info.max)
    info = finfo(dtype)
    return float(info.min), float(info.max)


def spread(dtype, count):
    """`count` whole numbers evenly over the type's range, ends included. A
    float type's range is taken as float16's, which every float type holds
    and the census data spans (keys at 1e308 would never be near any data),
    each rounded to a value of the type."""
    dt = dtype_of(dtype)
    if dt.kind in "iu":
        lo, hi = extremes(dt)
        # integer steps: a float64 linspace rounds 64-bit ends out of range
        values = [lo + (hi - lo) * i // (count - 1) for i in range(count)]
    else:
        lo, hi = value_range(dtype)
        values = [float(np.array(round(lo + (hi - lo) * i / (count - 1)), dt)) for i in range(count)]
    if len(set(values)) != count:
        raise ValueError(f"{count} spread values collide in {dt}")
    return [python_value(dtype, v) for v in values]


def sentinel_key(source):
    """The no-data code of the source: the all-ones maximum of an unsigned
    type (65535), -9999 where the type holds it exactly, else the minimum."""
    dt = dtype_of(source)
    if dt.kind == "u":
        return extremes(source)[1]
    if holds(source, -9999):
        return python_value(source, -9999)
    return extremes(source)[0]


def two_keys(source):
    """A missing-value code and an overflow code far apart, like -1 and 300;
    an unsigned type's -1 is its maximum, and a type without 300 takes the
    other end of its range."""
    dt = dtype_of(source)
    lo, hi = extremes(source)
    low = hi if dt.kind == "u" else python_value(source, -1)
    if holds(source, 300):
        high = python_value(source, 300)
    else:
        high = lo if dt.kind == "u" else hi
    return low, high


def code_targets(target):
    """255 and 254 where the target holds them, else its top two values."""
    top = 255 if holds(target, 255) else extremes(target)[1]
    if not holds(target, top - 1):
        # a format whose spacing at its top passes 1: the value below it
        below = np.nextafter(np.array(top, dtype_of(target)), np.array(0, dtype_of(target)))
        return python_value(target, top), python_value(target, float(below))
    return python_value(target, top), python_value(target, top - 1)


USER_MAPS = ["sentinel", "two_apart", "nan_inf", "spread4", "spread16"]


@dataclass(frozen=True)
class UserMap:
    name: str
    entries: tuple  # (source, target) pairs in the order a caller lists them

    @property
    def keys(self):
        return [k for k, _ in self.entries]

    @property
    def targets(self):
        return [t for _, t in self.entries]

    def as_dict(self):
        return dict(self.entries)


def user_maps(source, target):
    """The maps users write for a pair, from its types alone."""
    s, t = source, target
    maps = [UserMap("sentinel", ((sentinel_key(s), python_value(t, 0)),))]
    keys, targets = two_keys(s), code_targets(t)
    if any(python_value(t, k) == v for k, v in zip(keys, targets) if holds(t, k)):
        targets = targets[::-1]  # an entry from a key to itself changes nothing
    maps.append(UserMap("two_apart", tuple(zip(keys, targets))))
    if is_float(s):
        lo, hi = extremes(t)
        # a format without infinities has no infinity to key
        infinities = ((float("inf"), hi), (float("-inf"), lo)) if holds_infinity(s) else ()
        maps.append(UserMap("nan_inf", ((float("nan"), python_value(t, 0)),) + infinities))
    for count in (4, 16):
        # targets in the opposite order: for a pair of one type, keys mapped
        # to themselves would be a map that changes nothing
        maps.append(UserMap(f"spread{count}", tuple(zip(spread(s, count), spread(t, count)[::-1]))))
    return maps


def check_user_map(source, target, user_map, absent, present, positions, which):
    """A timing means nothing unless the map did its work: without its keys the
    output is the cast without the map, with them it differs exactly at the
    keys' positions, which hold the targets."""
    cast_array = caster(source, target)[0]
    for rng_mode in RANGES:
        kwargs = dict(target_dtype=dtype_of(target), rounding_mode="nearest-even", out_of_range_mode=rng_mode)
        plain = cast_array(absent, **kwargs)
        got = cast_array(absent, scalar_map_entries=user_map.as_dict(), **kwargs)
        if not same_result(got, plain):
            raise SystemExit(f"{source} -> {target} {rng_mode} map {user_map.name}: "
                             "keys absent, yet the output differs from the cast without the map")
        want = plain.copy()
        want[positions] = np.array(user_map.targets, dtype=dtype_of(target))[which]
        got = cast_array(present, scalar_map_entries=user_map.as_dict(), **kwargs)
        if not same_result(got, want):
            raise SystemExit(f"{source} -> {target} {rng_mode} map {user_map.name}: "
                             "keys present, yet the output is not the targets at their positions")


# --- timing -----------------------------------------------------------------

def best_of_each(fns, repeats):
    """The best time of each function, called in turns: a burst of load on
    the machine slows every function of a turn alike, so the ratios between
    them (a map's cost) hold where the times alone would not.

    `fns` maps a name to (function, the array it reads). A function whose
    array is not the one the previous function read is first called once
    untimed, so every timing starts from the same warm caches: the data with
    keys present is a copy of its own, and would otherwise be timed colder
    than the cast without a map it is compared with."""
    best = {}
    for name, (fn, _) in fns.items():
        fn()
        best[name] = float("inf")
    last = None
    for _ in range(repeats):
        for name, (fn, data) in fns.items():
            if data is not last:
                fn()
                last = data
            start = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def reads_rounding(source, target):
    return is_float(source) or is_float(target)


def measure(size, repeats, map_modes, pairs):
    # the keys' positions draw from a generator of their own, so the census
    # data stays what it was before the user maps were added; the pairs with
    # a low-precision side draw from generators of theirs, so their data is
    # the same whether the other pairs run or not
    generators = {False: (np.random.default_rng(7), np.random.default_rng(11)),
                  True: (np.random.default_rng(23), np.random.default_rng(29))}
    rows = []
    for source, target in pairs:
        rng, place_rng = generators[low_precision_pair(source, target)]
        arr = pair_input(source, target, size, rng)
        out = np.empty(size, dtype_of(target))
        cast_array_into = caster(source, target)[1]
        umaps = user_maps(source, target)
        # one set of data without any user key, so every absent variant
        # and its present copies read the same elements but for the keys
        base = without_keys(arr, [k for m in umaps for k in m.keys])
        # the absent variants first, all reading `base` in a row, so that
        # only each present copy needs a warming call (see best_of_each)
        variants = [(m, "absent", base) for m in umaps]
        for m in umaps:
            present, positions, which = with_keys(base, m.keys, place_rng)
            check_user_map(source, target, m, base, present, positions, which)
            variants.append((m, "present", present))
        user_modes = map_modes if reads_rounding(source, target) else map_modes[:1]
        for mode in MODES:
            for rng_mode in RANGES:
                def call(data, entries, mode=mode, rng_mode=rng_mode):
                    return lambda: cast_array_into(data, out, rounding_mode=mode,
                                                   out_of_range_mode=rng_mode,
                                                   scalar_map_entries=entries)
                fns, labels = {}, {}
                for name, entries in maps_for(source, target).items():
                    fns[name] = call(arr, entries), arr
                    labels[name] = (name, None, FIXED_KEYS.get(name, 0))
                if mode in user_modes:
                    for m, presence, data in variants:
                        name = f"{m.name}/{presence}"
                        fns[name] = call(data, m.as_dict()), data
                        labels[name] = (m.name, presence, len(m.entries))
                best = best_of_each(fns, repeats)
                for name, seconds in best.items():
                    map_name, presence, keys = labels[name]
                    rows.append({"source": source, "target": target, "mode": mode,
                                 "out_of_range": rng_mode, "map": map_name, "presence": presence,
                                 "keys": keys, "ns_per_element": seconds / size * 1e9})
    return rows


def held_input(source, target, n, rng):
    """In-range data that the target holds exactly: integral for integer
    targets, taken to a float target and back."""
    if low_precision_pair(source, target):
        values = real_input(source, target, n, rng)
        if not is_float(target):
            return (np.rint(values.astype(np.float64)) + 0.0).astype(dtype_of(source))
        with np.errstate(invalid="ignore", over="ignore"):
            return values.astype(dtype_of(target)).astype(dtype_of(source))
    values = in_range_input(source, target, n, rng)
    if np.dtype(target).kind != "f":
        # + 0 makes -0.0 a 0.0, which NumPy's same_value refuses from float16
        return np.rint(values) + values.dtype.type(0) if np.dtype(source).kind == "f" else values
    return values.astype(target).astype(source)


def same_values(got, want):
    """The same bits, but that a NaN may be any NaN (ml_dtypes and the
    package write the NaN of a format with different signs)."""
    if got.dtype != want.dtype or got.shape != want.shape:
        return False
    if not is_float(got.dtype):
        return same_result(got, want)
    nan = np.isnan(want)
    return bool(np.array_equal(np.isnan(got), nan)) and same_result(got[~nan], want[~nan])


def takes_same_value(data, target):
    try:
        return same_result(data.astype(target, casting="same_value"), data.astype(target))
    except ValueError:
        return False


def measure_exact(size, repeats, pairs):
    """Per pair, "exact" against nearest-even through the package (one thread,
    into a given output), and the package's allocating call against NumPy's
    same_value cast (which has no low-precision formats)."""
    generators = {False: np.random.default_rng(17), True: np.random.default_rng(31)}
    rows = []
    for source, target in pairs:
        data = held_input(source, target, size, generators[low_precision_pair(source, target)])
        t = dtype_of(target)
        out = np.empty(size, t)
        check = quellon.cast_array(data, target_dtype=t, rounding_mode="exact")
        if not same_values(check, data.astype(t)):
            raise SystemExit(f"{source} -> {target}: exact data was not converted as it is")
        fns = {
            "nearest-even": (lambda: quellon.cast_array_into(data, out, rounding_mode="nearest-even",
                                                             threads=1), data),
            "exact": (lambda: quellon.cast_array_into(data, out, rounding_mode="exact", threads=1), data),
            "exact_alloc": (lambda: quellon.cast_array(data, target_dtype=t, rounding_mode="exact",
                                                       threads=1), data),
        }
        if HAS_SAME_VALUE and not low_precision_pair(source, target) and takes_same_value(data, target):
            fns["same_value"] = (lambda: data.astype(target, casting="same_value"), data)
        best = best_of_each(fns, repeats)
        rows.append({"source": source, "target": target,
                     **{f"{name}_ns": seconds / size * 1e9 for name, seconds in best.items()}})
    return rows


def summarise_exact(rows):
    if not rows:
        return {}
    for r in rows:
        r["ratio"] = r["exact_ns"] / r["nearest-even_ns"]
        if "same_value_ns" in r:
            r["vs_same_value"] = r["exact_alloc_ns"] / r["same_value_ns"]
    ratios = sorted(r["ratio"] for r in rows)
    over = sorted((r for r in rows if r["ratio"] > EXACT_LIMIT), key=lambda r: -r["ratio"])
    print(f"exact vs nearest-even on held data ({len(rows)} pairs): median {ratios[len(ratios) // 2]:.2f}x, "
          f"worst {ratios[-1]:.2f}x, {len(over)} above {EXACT_LIMIT}x")
    print(f"  {'pair':20} {'nearest-even':>12} {'exact':>8} {'ratio':>6} {'same_value':>10} {'ours/theirs':>11}")
    for r in sorted(rows, key=lambda r: -r["ratio"])[:20]:
        sv = r.get("same_value_ns")
        print(f"  {r['source'] + ' -> ' + r['target']:20} {r['nearest-even_ns']:10.3f}ns {r['exact_ns']:6.3f}ns "
              f"{r['ratio']:5.2f}x " + (f"{sv:8.3f}ns {r['vs_same_value']:10.2f}x" if sv else ""))
    summary = {"limit": EXACT_LIMIT, "median": ratios[len(ratios) // 2], "worst": ratios[-1],
               "over_limit": [[r["source"], r["target"], r["ratio"]] for r in over]}
    compared = [r for r in rows if "vs_same_value" in r]
    if compared:
        versus = sorted(r["vs_same_value"] for r in compared)
        slower = [r for r in compared if r["vs_same_value"] >= 1]
        print(f"exact (allocating) vs NumPy same_value on {len(compared)} pairs: "
              f"median {versus[len(versus) // 2]:.2f}x NumPy's time, "
              f"worst {versus[-1]:.2f}x, {len(slower)} pairs not faster")
        summary.update({"vs_same_value_median": versus[len(versus) // 2], "vs_same_value_worst": versus[-1],
                        "not_faster": [[r["source"], r["target"], r["vs_same_value"]] for r in slower]})
    return summary


FAMILIES = ["int -> int", "float -> int", "int -> float", "float -> float"]


def family(source, target):
    kind = lambda t: "float" if is_float(t) else "int"
    return f"{kind(source)} -> {kind(target)}"


def key(row):
    return row["source"], row["target"], row["mode"], row["out_of_range"]


def map_label(row):
    return row["map"] if row.get("presence") is None else f"{row['map']}/{row['presence']}"


def summarise(rows):
    if not rows:
        return {}
    plain = {key(r): r["ns_per_element"] for r in rows if r["map"] == "none"}
    slow = sorted((r for r in rows if r["map"] == "none" and r["ns_per_element"] > SLOW_NS),
                  key=lambda r: -r["ns_per_element"])
    fastest_of_pair = {}
    for (s, t, _, _), ns in plain.items():
        fastest_of_pair[s, t] = min(ns, fastest_of_pair.get((s, t), float("inf")))
    spread_ = max(ns / fastest_of_pair[k[0], k[1]] for k, ns in plain.items())
    map_ratio = {}
    for r in rows:
        if r["map"] != "none":
            ratio = r["ns_per_element"] / plain[key(r)]
            map_ratio.setdefault(map_label(r), []).append((ratio, r))
    values = sorted(plain.values())
    print(f"{len(plain)} combinations without a map: median {values[len(values) // 2]:.3f} ns/element, "
          f"slowest {values[-1]:.3f}, {len(slow)} above {SLOW_NS} ns; "
          f"widest spread within a pair {spread_:.1f}x the pair's fastest")
    for r in slow[:40]:
        print(f"  {r['source']:>8} -> {r['target']:<8} {r['mode']:<17} {str(r['out_of_range']):<6} "
              f"{r['ns_per_element']:7.3f} ns")
    print("map costs, as a multiple of the same cast without a map "
          "(limit: 1.5x up to 4 keys, 2x up to 16):")
    print(f"  {'map':24} {'keys':>4} {'combos':>6} {'median':>7} {'p90':>6} {'worst':>6} "
          f"{'limit':>5} {'over':>5}  worst combination")
    maps = {}
    order = ["nan0", "int8entries"] + [f"{m}/{p}" for m in USER_MAPS for p in ("absent", "present")]
    for name in sorted(map_ratio, key=lambda n: order.index(n) if n in order else len(order)):
        ratios = map_ratio[name]
        ratios.sort(key=lambda p: -p[0])
        keys = ratios[0][1].get("keys") or 0
        limit = map_limit(keys) if keys else None
        sorted_up = [p[0] for p in reversed(ratios)]
        median = sorted_up[len(sorted_up) // 2]
        p90 = sorted_up[min(len(sorted_up) - 1, int(len(sorted_up) * 0.9))]
        over = [p for p in ratios if limit is not None and p[0] > limit]
        worst, r = ratios[0]
        print(f"  {name:24} {keys:>4} {len(ratios):>6} {median:6.2f}x {p90:5.2f}x {worst:5.2f}x "
              f"{(f'{limit:.1f}x' if limit else '-'):>5} {len(over):>5}  "
              f"{r['source']} -> {r['target']} {r['mode']} {r['out_of_range']}")
        maps[name] = {"keys": keys, "combinations": len(ratios), "median": median, "p90": p90,
                      "worst": worst, "limit": limit, "over_limit": len(over),
                      "worst_at": [r["source"], r["target"], r["mode"], r["out_of_range"]],
                      "over_at": [[p[1]["source"], p[1]["target"], p[1]["mode"], p[1]["out_of_range"], p[0]]
                                  for p in over]}
    print("by family, median / worst (combinations over the limit):")
    print(f"  {'map':24} " + " ".join(f"{f:>20}" for f in FAMILIES))
    for name in maps:
        by_family = {}
        for ratio, r in map_ratio[name]:
            by_family.setdefault(family(r["source"], r["target"]), []).append(ratio)
        cells = []
        for f in FAMILIES:
            values_f = sorted(by_family.get(f, []))
            if not values_f:
                cells.append(f"{'-':>20}")
                continue
            limit = maps[name]["limit"]
            over = sum(1 for v in values_f if limit is not None and v > limit)
            cells.append(f"{values_f[len(values_f) // 2]:5.2f} / {values_f[-1]:5.2f} ({over:>4})")
            maps[name].setdefault("by_family", {})[f] = {
                "median": values_f[len(values_f) // 2], "worst": values_f[-1], "over_limit": over,
                "combinations": len(values_f)}
        print(f"  {name:24} " + " ".join(f"{c:>20}" for c in cells))
    for name, m in maps.items():
        if m["over_limit"]:
            print(f"  over the limit, {name} ({m['over_limit']}), worst first:")
            for i in range(0, min(m["over_limit"], 12), 4):
                print("    " + ", ".join(f"{s}->{t} {mode} {rg} {ratio:.2f}x"
                                         for s, t, mode, rg, ratio in m["over_at"][i:i + 4]))
    return {"slow": len(slow), "slowest_ns": values[-1], "median_ns": values[len(values) // 2],
            "spread": spread_,
            "map_worst": {name: m["worst"] for name, m in maps.items()},
            "maps": maps}


def chart(rows, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib missing: no chart")
        return
    cols = [(m, r) for m in MODES for r in RANGES]
    pairs = [p for p in OLD_PAIRS + NEW_PAIRS if any((r["source"], r["target"]) == p for r in rows)]
    grid = np.zeros((len(pairs), len(cols)))
    index = {key(r): r["ns_per_element"] for r in rows if r["map"] == "none"}
    for i, (s, t) in enumerate(pairs):
        for j, (m, r) in enumerate(cols):
            grid[i, j] = index[s, t, m, r]
    fig, ax = plt.subplots(figsize=(9, 0.23 * len(pairs) + 2))
    image = ax.imshow(np.log10(grid), aspect="auto", cmap="viridis")
    ax.set_yticks(range(len(pairs)), [f"{s}->{t}" for s, t in pairs], fontsize=6)
    ax.set_xticks(range(len(cols)), [f"{m} {r or 'error'}" for m, r in cols], rotation=90, fontsize=7)
    fig.colorbar(image, ax=ax, label="log10 ns per element")
    ax.set_title(f"ns per element, {processor_name()}")
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    print(f"chart: {path}")


def parse_modes(text):
    modes = MODES if text == "all" else [m.strip() for m in text.split(",") if m.strip()]
    unknown = [m for m in modes if m not in MODES]
    if unknown or not modes:
        raise SystemExit(f"--map-modes: unknown mode(s) {unknown}; choose from {MODES} or 'all'")
    return modes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=1 << 18)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--map-modes", default="all",
                        help="rounding modes the user maps are timed in (comma-separated, or 'all'); "
                             "a shorter run should keep a cheap mode such as towards-zero beside "
                             "nearest-even, since a map's cost shows most against a fast cast")
    parser.add_argument("--exact-only", action="store_true", help="time the \"exact\" mode alone")
    parser.add_argument("--low-precision-only", action="store_true",
                        help="time only the pairs with a low-precision side")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "results"))
    args = parser.parse_args()
    map_modes = parse_modes(args.map_modes)
    print(f"{processor_name()}, NumPy {np.__version__}, ml_dtypes {ml_dtypes.__version__}, {args.size} elements, "
          f"best of {args.repeats}")
    pairs = NEW_PAIRS if args.low_precision_only else OLD_PAIRS + NEW_PAIRS
    exact_rows = measure_exact(args.size, args.repeats, pairs)
    exact_summary = summarise_exact([r for r in exact_rows if not low_precision_pair(r["source"], r["target"])])
    print(f"pairs with a low-precision side ({len(NEW_PAIRS)}):")
    exact_summary = {"type_list": exact_summary,
                     "low_precision": summarise_exact([r for r in exact_rows
                                                       if low_precision_pair(r["source"], r["target"])])}
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "exact.json"), "w") as f:
        json.dump({"processor": processor_name(), "numpy": np.__version__, "size": args.size,
                   "summary": exact_summary, "rows": exact_rows}, f, indent=1)
    if args.exact_only:
        return
    print(f"maps none, nan0, int8entries: every combination; user maps (sentinel, two_apart, nan_inf, "
          f"spread4, spread16), keys absent and present at {PRESENT_FRACTION:.0%}:")
    print(f"  {'every rounding mode' if map_modes == MODES else 'rounding modes ' + ', '.join(map_modes)}, "
          f"all three out-of-range settings; integer -> integer pairs, which do not read the rounding "
          f"mode, in {map_modes[0]} only")
    start = time.perf_counter()
    rows = measure(args.size, args.repeats, map_modes, pairs)
    print(f"measured in {time.perf_counter() - start:.0f} s")
    summary = summarise([r for r in rows if not low_precision_pair(r["source"], r["target"])])
    print(f"pairs with a low-precision side ({len(NEW_PAIRS)}), on data with NaN and infinities "
          f"({SPECIAL_FRACTION:.0%} each where the target takes them):")
    summary = {"type_list": summary,
               "low_precision": summarise([r for r in rows if low_precision_pair(r["source"], r["target"])])}
    summary["user_map_modes"] = map_modes
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "matrix.json"), "w") as f:
        json.dump({"processor": processor_name(), "size": args.size, "summary": summary, "rows": rows}, f, indent=1)
    chart(rows, os.path.join(args.out, "matrix.png"))


if __name__ == "__main__":
    main()
