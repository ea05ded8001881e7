"""Per-tier behaviour of the vector kernels and the binary16 route.

Run by scripts/test_cpu_tiers.sh under emulated processors: QUELLON_EXPECT_TIER
names the tier the processor must select (generic, avx, avx2 or avx512), and
QUELLON_NATIVE_RESULTS, when set, is a file of results recorded by a native run
(`python test_cpu_tiers.py --record FILE`) that the emulated run must reproduce.
Without QUELLON_EXPECT_TIER every test here is skipped.
"""
import os
import pickle
import sys

import numpy as np
import pytest

from _quellon import cast_array, cast_array_into
from exact import MODES
from messages import out_of_range

TIER = os.environ.get("QUELLON_EXPECT_TIER")
# The tier whose kernels run: the AVX-512 tier runs the AVX2 tier's.
KERNELS = {"avx512": "avx2"}.get(TIER, TIER)
NATIVE_RESULTS = os.environ.get("QUELLON_NATIVE_RESULTS")

pytestmark = pytest.mark.skipif(not TIER, reason="QUELLON_EXPECT_TIER is not set")

NAN_MESSAGE = "Cannot cast NaN to integer type without scalar_map"
I32 = (-2147483648, 2147483647)
F32_MAX = 3.4028234663852886e38
EXPECTED_PROBE = {
    "generic": {"features": {"avx": False, "avx2_tier": False, "avx512_tier": False, "f16c": False}, "route": "soft"},
    "avx": {"features": {"avx": True, "avx2_tier": False, "avx512_tier": False, "f16c": False}, "route": "soft"},
    "avx2": {"features": {"avx": True, "avx2_tier": True, "avx512_tier": False, "f16c": True}, "route": "f16c"},
    "avx512": {"features": {"avx": True, "avx2_tier": True, "avx512_tier": True, "f16c": True}, "route": "f16c"},
}
# The tiers without usable AVX have no check kernel and no float64 narrowing
# kernel; three kernels exist on the AVX2 tier only.
EXPECTED_DECLINED = {
    "generic": {"f64_to_i32_check", "f64_to_f32_nearest", "f32_to_i16_clamp", "f32_to_u16_clamp",
                "i32_to_u8_clamp"},
    "avx": {"f32_to_i16_clamp", "f32_to_u16_clamp", "i32_to_u8_clamp"},
    "avx2": set(),
}


@pytest.fixture(scope="module")
def probe():
    import _quellon_probe  # only built for these runs; a missing probe is a failure, not a skip
    return _quellon_probe


def test_probe_reports_the_expected_tier_and_route(probe):
    want = EXPECTED_PROBE[TIER]
    assert probe.kernel_tier() == TIER
    assert probe.cpu_features() == want["features"]
    assert probe.float16_route() == want["route"]
    rows = probe.kernel_rows()
    kernels = {name for name, _, _ in rows}
    handled = probe.kernels_handled()
    assert handled == {name: name not in EXPECTED_DECLINED[KERNELS] for name in kernels}
    # The table and the dispatch agree: a kernel runs exactly where it has a row.
    assert {name for name, tier, _ in rows if tier == KERNELS} == {name for name, ok in handled.items() if ok}


# (source, target, n, index of the bad element, bad value, out-of-range mode,
#  elements stored before the failure per tier). Vector tiers store whole blocks
# only (AVX2: 16 for the uint8 kernels; AVX: 8 for float32, 4 for float64; 4 for
# int32) and the remainder element by element; the generic tier and the
# element loops store everything before the failing element.
PARTIAL_STORES = [
    ("float32", "uint8", 40, 20, np.nan, "clamp", {"avx2": 16, "avx": 16, "generic": 20}),
    ("float32", "uint8", 40, 37, np.nan, "clamp", {"avx2": 37, "avx": 32, "generic": 37}),
    ("float32", "uint8", 7, 3, np.nan, "clamp", {"avx2": 3, "avx": 3, "generic": 3}),
    ("float64", "uint8", 40, 21, np.nan, "clamp", {"avx2": 16, "avx": 20, "generic": 21}),
    ("float64", "uint8", 38, 33, np.nan, "clamp", {"avx2": 33, "avx": 32, "generic": 33}),
    ("float64", "int32", 40, 21, np.nan, "clamp", {"avx2": 20, "avx": 20, "generic": 21}),
    ("float64", "int32", 42, 41, np.nan, "clamp", {"avx2": 41, "avx": 41, "generic": 41}),
    ("float64", "int32", 40, 21, np.nan, None, {"avx2": 20, "avx": 20, "generic": 21}),
    ("float64", "int32", 40, 22, 3e9, None, {"avx2": 20, "avx": 20, "generic": 22}),
    ("float64", "int32", 42, 41, -3e9, None, {"avx2": 41, "avx": 41, "generic": 41}),
]


@pytest.mark.parametrize("s, t, n, bad, value, oor, stored", PARTIAL_STORES)
def test_destination_after_a_kernel_failure(s, t, n, bad, value, oor, stored):
    a = np.arange(n, dtype=s) + 0.25  # rounds down to the index under nearest-even
    a[bad] = value
    fill = 200
    out = np.full(n, fill, dtype=t)
    with pytest.raises(ValueError) as info:
        cast_array_into(a, out, rounding_mode="nearest-even", out_of_range_mode=oor)
    want_message = NAN_MESSAGE if np.isnan(value) else out_of_range(value, *I32)
    assert str(info.value) == want_message
    k = stored[KERNELS]
    assert out.tolist() == list(range(k)) + [fill] * (n - k)


VECTOR = {"avx512", "avx2", "avx"}

# float64 to int32 with no out-of-range mode: the vector tiers report the value
# before rounding and a NaN before an earlier out-of-range element of its block;
# without AVX the element loop reports the rounded value at the lowest index.
CHECK_ERRORS = [
    ([1.0, 2147483647.5], "nearest-even",
     out_of_range(2147483647.5, *I32), out_of_range(2147483648, *I32)),
    ([2147483647.5, 1.0, 2.0, 3.0], "nearest-even",
     out_of_range(2147483647.5, *I32), out_of_range(2147483648, *I32)),
    ([0.0, 1.0, 2.0, 3.0, -2147483648.4], "towards-negative",
     out_of_range(-2147483648.4, *I32), out_of_range(-2147483649, *I32)),
    ([2147483647.2, 0.0, 0.0, 0.0, 0.0], "towards-positive",
     out_of_range(2147483647.2, *I32), out_of_range(2147483648, *I32)),
    ([3e9, np.nan, 1.0, 2.0], "nearest-even", NAN_MESSAGE, out_of_range(3e9, *I32)),
    ([3e9, 1.0, 2.0, 3.0, np.nan], "nearest-even", out_of_range(3e9, *I32), out_of_range(3e9, *I32)),
]


@pytest.mark.parametrize("values, mode, vector_message, generic_message", CHECK_ERRORS)
def test_float64_to_int32_check_error_per_tier(values, mode, vector_message, generic_message):
    with pytest.raises(ValueError) as info:
        cast_array(np.array(values), target_dtype="int32", rounding_mode=mode)
    assert str(info.value) == (vector_message if TIER in VECTOR else generic_message)


def test_float64_to_int32_check_limits_pass_on_every_tier():
    got = cast_array(np.array([-2147483648.4, 2147483647.0, -2147483648.0, 5.5]), target_dtype="int32",
                     rounding_mode="towards-zero")
    assert got.tolist() == [-2147483648, 2147483647, -2147483648, 5]


# float64 to float32 at nearest-even, failing on overflow: the vector tiers
# store the whole run (the overflow as an infinity) before they report; the
# element loop stops at the failing element.
@pytest.mark.parametrize("n, bad, big", [(3, 1, 1e39), (3, 1, -1e39), (20, 9, 1e39), (37, 36, -1e300)])
@pytest.mark.parametrize("oor", [None, "wrap"])
def test_float64_to_float32_overflow_destination_per_tier(n, bad, big, oor):
    a = np.arange(1, n + 1, dtype=np.float64)
    a[bad] = big
    out = np.full(n, 7, np.float32)
    with pytest.raises(ValueError) as info:
        cast_array_into(a, out, rounding_mode="nearest-even", out_of_range_mode=oor)
    assert str(info.value) == out_of_range(big, -F32_MAX, F32_MAX)
    if TIER in VECTOR:
        with np.errstate(over="ignore"):
            want = a.astype(np.float32)  # NumPy's own conversion: the overflow becomes an infinity
        assert np.isinf(want[bad])
    else:
        want = np.concatenate([a[:bad].astype(np.float32), np.full(n - bad, 7, np.float32)])
    assert out.tobytes() == want.tobytes()


def test_float64_to_float32_clamp_stores_infinities_on_every_tier():
    a = np.array([1.0, 1e39, 2.0, -1e39, 1e-40, 1e-46, -1e-46, np.nan, np.inf])
    got = cast_array(a, target_dtype="float32", rounding_mode="nearest-even", out_of_range_mode="clamp")
    with np.errstate(over="ignore"):
        want = a.astype(np.float32)
    assert got.tobytes() == want.tobytes()
    assert float(got[4]) == 9.99994610111476e-41



DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
          "float16", "float32", "float64"]
OOR_MODES = [None, "clamp", "wrap"]
FLOAT_SPECIALS = [0.0, -0.0, 0.25, 0.5, 1.5, 2.5, -0.5, -1.5, -3.7, 127.5, -128.5, 254.5, 255.5, 256.0, 300.0,
                  32767.5, -32768.5, 65504.0, 65519.99, 65520.0, 2147483647.5, -2147483648.5, 2147483647.0,
                  2.0**31, 2.0**32, 4294967295.5, 2.0**63, -(2.0**63), 2.0**64, 1e19, -1e19, 1e39, -1e39,
                  F32_MAX, 1e-40, -1e-40, 1e-46, 5e-324, 6e-8, 1e300, np.inf, -np.inf]


def corpus():
    """Deterministic runs per (source, target) pair: lengths that leave block remainders."""
    with np.errstate(all="ignore"):  # overflow to infinity is wanted here
        return _corpus()


def _corpus():
    rng = np.random.default_rng(20240611)
    runs = {}
    for s in DTYPES:
        for t in DTYPES:
            if s.startswith("float"):
                scale = 10.0 ** rng.integers(0, 21, size=64)
                rand = rng.standard_normal(64) * scale
                wide = np.concatenate([FLOAT_SPECIALS, rand])
                if t.startswith("float"):
                    inner = rng.standard_normal(37) * 1000.0
                else:
                    info = np.iinfo(t)
                    lo, hi = max(float(info.min), -60000.0), min(float(info.max), 60000.0)
                    inner = np.round(rng.uniform(lo, hi, 37) * 2) / 2  # halves exercise the ties
                runs[s, t, "wide"] = wide.astype(s)
                runs[s, t, "inner"] = inner.astype(s)
                nan_run = runs[s, t, "inner"].copy()
                nan_run[29] = np.nan
                runs[s, t, "nan"] = nan_run
            else:
                info = np.iinfo(s)
                ints = rng.integers(info.min, info.max, size=53, dtype=s, endpoint=True)
                edges = np.array([info.min, info.max, 0, 1, info.max - 1] + ([-1] if info.min < 0 else []), s)
                runs[s, t, "wide"] = np.concatenate([edges, ints])
    # binary16 routes: every half pattern widened, and float32 values narrowed
    halves = np.arange(65536, dtype=np.uint32).astype(np.uint16).view(np.float16)
    runs["float16", "float32", "all-halves"] = halves
    runs["float16", "float64", "all-halves"] = halves
    f32 = np.concatenate([halves.astype(np.float32),
                          (rng.standard_normal(20000) * 10.0 ** rng.integers(-8, 6, 20000)).astype(np.float32)])
    runs["float32", "float16", "narrowing"] = f32
    runs["float64", "float16", "narrowing"] = f32.astype(np.float64) * (1 + 2.0**-30)
    # float64 around every binary16 halfway point, on it and just off it
    finite = halves[:0x7C00].astype(np.float64)
    mids = np.append((finite[:-1] + finite[1:]) / 2, 65520.0)
    near = np.concatenate([mids, mids * (1 + 2.0**-40), mids * (1 - 2.0**-40), mids * (1 + 2.0**-25)])
    runs["float64", "float16", "near-ties"] = np.concatenate([near, -near])
    # 64-bit integers around powers of two and the float32 and float64 halfway points above them
    for s in ("int64", "uint64"):
        info = np.iinfo(s)
        edges = {c + j for k in range(64) for c in (2**k, 2**k + 2**max(k - 24, 0), 2**k + 2**max(k - 53, 0))
                 for j in (-1, 0, 1)}
        edges |= {-v for v in edges}
        for t in ("float16", "float32", "float64"):
            runs[s, t, "edges"] = np.array(sorted(v for v in edges if info.min <= v <= info.max), dtype=s)
    return runs


def run_corpus():
    results = {}
    for (s, t, name), a in corpus().items():
        for mode in MODES:
            for oor in OOR_MODES:
                try:
                    got = cast_array(a, target_dtype=t, rounding_mode=mode, out_of_range_mode=oor)
                    results[s, t, name, mode, oor] = ("ok", got.dtype.str, got.tobytes())
                except Exception as e:  # noqa: BLE001 - every outcome is compared
                    results[s, t, name, mode, oor] = ("err", type(e).__name__, str(e))
    return results


def test_results_match_the_native_run(probe):
    if not NATIVE_RESULTS:
        pytest.skip("QUELLON_NATIVE_RESULTS is not set")
    with open(NATIVE_RESULTS, "rb") as f:
        native = pickle.load(f)
    native_tier, want = native["tier"], native["results"]
    got = run_corpus()
    assert got.keys() == want.keys()
    assert sum(r[0] == "ok" for r in got.values()) > len(got) // 2  # the corpus is not all failures
    differ = []
    for key, w in want.items():
        g = got[key]
        if g == w:
            continue
        s, t, _, _, oor = key
        # the one error that legitimately depends on the tier
        tier_dependent = ((s, t, oor) == ("float64", "int32", None)
                          and (native_tier in VECTOR) != (TIER in VECTOR))
        if tier_dependent and g[:2] == w[:2] == ("err", "ValueError"):
            continue
        differ.append((key, w, g))
    assert not differ, differ[:5]


if __name__ == "__main__":
    # python test_cpu_tiers.py --record FILE: the native results for a later emulated run
    if len(sys.argv) != 3 or sys.argv[1] != "--record":
        sys.exit("usage: test_cpu_tiers.py --record FILE")
    import _quellon_probe
    with open(sys.argv[2], "wb") as f:
        pickle.dump({"tier": _quellon_probe.kernel_tier(), "results": run_corpus()}, f)
