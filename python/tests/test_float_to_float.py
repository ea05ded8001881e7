import math

import numpy as np
import pytest

from _quellon import cast_array, cast_array_into
from exact import FLOAT_BITS, MODES, max_finite, round_float
from messages import out_of_range

FLOATS = ["float16", "float32", "float64"]
NARROWING = [("float32", "float16"), ("float64", "float16"), ("float64", "float32")]


def expected(x, s, t, mode):
    """The value x of type s becomes in type t (an infinity for overflow): one rounding under the mode."""
    bits = FLOAT_BITS[t]
    if FLOAT_BITS[s] <= bits or math.isnan(x) or math.isinf(x):
        return x
    return round_float(x, bits, mode)


def random_values(dtype, n, seed):
    rng = np.random.default_rng(seed)
    width = np.dtype(dtype).itemsize * 8
    bits = rng.integers(0, 2**width, size=n, dtype=np.uint64).astype(f"uint{width}")
    with np.errstate(invalid="ignore"):
        values = bits.view(dtype).astype(np.float64).tolist()
    # values around binary16 and binary32 ties and overflow thresholds
    for t_bits in (16, 32):
        top = float(max_finite(t_bits))
        p = 11 if t_bits == 16 else 24
        ulp_top = 2.0 ** (15 - p + 1) if t_bits == 16 else 2.0 ** (127 - p + 1)
        for x in (top, top + ulp_top / 2, top + ulp_top / 4, top + ulp_top, 1 + 2.0 ** -p, 1 + 3 * 2.0 ** -p,
                  2.0 ** -25 if t_bits == 16 else 2.0 ** -150, 1e-40, 65519.999, 1.0004882821813226,
                  1 + 2.0 ** -11 + 2.0 ** -40, 556.2500188565541):
            values += [x, -x, np.nextafter(x, 0), np.nextafter(x, np.inf)]
    with np.errstate(over="ignore", invalid="ignore"):
        return [float(np.array(v, dtype=dtype)) if not math.isnan(v) else v for v in values]


@pytest.mark.parametrize("s, t", [(s, t) for s in FLOATS for t in FLOATS])
@pytest.mark.parametrize("mode", MODES)
def test_every_pair_against_exact_rounding(s, t, mode):
    values = random_values(s, 2000, seed=FLOAT_BITS[s] * 7 + FLOAT_BITS[t])
    got = cast_array(np.array(values, dtype=s), target_dtype=t, rounding_mode=mode, out_of_range_mode="clamp")
    assert got.dtype == np.dtype(t)
    got = got.astype(np.float64).tolist()
    bad = []
    for x, g in zip(values, got):
        w = expected(x, s, t, mode)
        if math.isnan(w):
            ok = math.isnan(g)
        else:
            ok = g == w and math.copysign(1, g) == math.copysign(1, w)
        if not ok:
            bad.append((x, g, w))
    assert not bad, bad[:5]


@pytest.mark.parametrize("s, t", NARROWING)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("oor", [None, "wrap"])
def test_overflow_to_infinity_is_out_of_range(s, t, mode, oor):
    top = float(max_finite(FLOAT_BITS[t]))
    values = [1.0, top * 1.5 if FLOAT_BITS[t] == 16 else 1e39, -2.0]
    big = values[1]
    out = np.full(3, 7, dtype=t)
    overflows = math.isinf(expected(big, s, t, mode))
    if not overflows:
        cast_array_into(np.array(values, dtype=s), out, rounding_mode=mode, out_of_range_mode=oor)
        assert out[1] == top
        return
    with pytest.raises(ValueError) as info:
        cast_array_into(np.array(values, dtype=s), out, rounding_mode=mode, out_of_range_mode=oor)
    assert str(info.value) == out_of_range(big, -top, top)
    assert out[0] == 1.0
    # float64 to float32 at nearest-even runs on a kernel that stores the
    # whole run before it reports; every other path stops at the failure
    if (s, t, mode) == ("float64", "float32", "nearest-even") and list(out[1:]) != [7, 7]:
        assert out[1] == np.inf and out[2] == -2.0
    else:
        assert out[1:].tolist() == [7, 7]


def test_infinities_and_nan_pass_every_pair_and_mode():
    for s, t in NARROWING:
        for mode in MODES:
            got = cast_array(np.array([np.inf, -np.inf, np.nan], dtype=s), target_dtype=t, rounding_mode=mode)
            assert np.isposinf(got[0]) and np.isneginf(got[1]) and np.isnan(got[2])


@pytest.mark.parametrize("s, t, x, by_mode", [
    ("float32", "float16", 70000.0, {"towards-zero": 65504.0}),
    # float64 to float16 is rounded once: near a binary16 tie is not on it
    ("float64", "float16", 1.0004882821813226, dict(zip(MODES, [1.0009765625, 1.0, 1.0009765625, 1.0,
                                                                1.0009765625]))),
    ("float64", "float16", 1 + 2.0**-11 + 2.0**-40, {"nearest-even": 1.0009765625, "nearest-away": 1.0009765625}),
    ("float64", "float16", 1 + 2.0**-11, {"nearest-even": 1.0, "nearest-away": 1.0009765625}),
    ("float64", "float16", 556.2500188565541, {"nearest-even": 556.5, "towards-zero": 556.0}),
    ("float64", "float16", 65519.999, {"nearest-even": 65504.0, "nearest-away": 65504.0, "towards-zero": 65504.0}),
    ("float64", "float16", -2.0**-25, dict(zip(MODES, [-0.0, -0.0, -0.0, -(2.0**-24), -(2.0**-24)]))),
    ("float32", "float16", 1.00048828125, {"nearest-even": 1.0, "nearest-away": 1.0009765625}),
    ("float64", "float32", 2.0**-150, dict(zip(MODES, [0.0, 0.0, 2.0**-149, 0.0, 2.0**-149]))),
    ("float64", "float32", -(2.0**-150), dict(zip(MODES, [-0.0, -0.0, -0.0, -(2.0**-149), -(2.0**-149)]))),
    ("float64", "float32", 1e39, {"towards-zero": float(max_finite(32)), "towards-negative": float(max_finite(32))}),
    ("float64", "float32", -1e39, {"towards-zero": -float(max_finite(32)), "towards-positive": -float(max_finite(32))}),
    ("float64", "float32", 1e-46, {"nearest-even": 0.0}),
    ("float64", "float32", 1e-40, {"nearest-even": 9.99994610111476e-41}),
])
def test_documented_examples(s, t, x, by_mode):
    for mode, want in by_mode.items():
        got = float(cast_array(np.array([x], dtype=s), target_dtype=t, rounding_mode=mode)[0])
        assert got == want and math.copysign(1, got) == math.copysign(1, want), mode


def test_float64_to_float16_overflows_from_the_halfway_point_on():
    below = cast_array(np.array([65519.999, np.nextafter(65520.0, 0)]), target_dtype="float16",
                       rounding_mode="nearest-even")
    assert below.tolist() == [65504.0, 65504.0]
    for oor in (None, "wrap"):
        with pytest.raises(ValueError) as info:
            cast_array(np.array([65520.0]), target_dtype="float16", rounding_mode="nearest-even", out_of_range_mode=oor)
        assert str(info.value) == out_of_range(65520.0, -65504, 65504)
    clamped = cast_array(np.array([65520.0, 65519.999]), target_dtype="float16", rounding_mode="nearest-even",
                         out_of_range_mode="clamp")
    assert np.isposinf(clamped[0]) and clamped[1] == 65504  # clamp stores the infinity, it does not saturate


def test_identical_pairs_copy_bits():
    payload_nan = np.array([0x7FC12345, 0x80000000, 0x3F800000], dtype=np.uint32).view(np.float32)
    for mode in MODES:
        got = cast_array(payload_nan, target_dtype="float32", rounding_mode=mode)
        assert got.view(np.uint32).tolist() == [0x7FC12345, 0x80000000, 0x3F800000]


def test_widening_is_exact():
    got = cast_array(np.array([65504, 5.960464477539063e-08], np.float16), target_dtype="float64",
                     rounding_mode="towards-zero")
    assert got.tolist() == [65504.0, 5.960464477539063e-08]


def test_map_entries_on_float_pairs():
    got = cast_array(np.array([np.nan, -np.nan, 1.0, 0.0, -0.0]), target_dtype="float16",
                     rounding_mode="nearest-even", scalar_map_entries=[(np.nan, 2.0), (0.0, 5.0)])
    assert got.tolist() == [2.0, 2.0, 1.0, 5.0, 5.0]
    # a mapped target is never tested
    got = cast_array(np.array([3.0]), target_dtype="float32", rounding_mode="nearest-even",
                     scalar_map_entries=[(3.0, 1e300)])
    assert np.isposinf(got[0])
