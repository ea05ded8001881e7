"""bfloat16 and the four float8 types of ml_dtypes, in and out of every type.

Every pattern of the 8- and 16-bit sources (a stratified sample of the 16-bit
ones unless QUELLON_EXHAUSTIVE is set, as `make test-exhaustive` sets it)
against the exact reference of lowp_reference.py in every mode and
out-of-range setting; boundary and random values of the wide types; float32
patterns and ml_dtypes' astype, and gfloat's round_ndarray, as second
oracles; the errors, maps, "exact", spellings of the target, and the package
without ml_dtypes.
"""
import math
import os
import random
import subprocess
import sys

import numpy as np
import pytest

import optional

optional.require("ml_dtypes", "gfloat")

import gfloat  # noqa: E402
import ml_dtypes  # noqa: E402
from gfloat import Domain, FormatInfo, RoundMode  # noqa: E402
from gfloat.formats import format_info_bfloat16, format_info_ocp_e4m3, format_info_ocp_e5m2  # noqa: E402

import lowp_reference as R  # noqa: E402
import quellon  # noqa: E402
from messages import fmt, out_of_range  # noqa: E402
from model import EXACT, FLOAT_BITS, INT_RANGES, Err  # noqa: E402

BF16_MAX = 3.3895313892515355e38
EXHAUSTIVE = bool(os.environ.get("QUELLON_EXHAUSTIVE"))
SETTINGS_MODES = R.MODES + [EXACT]
OUT_OF_RANGE = [None, "clamp", "wrap"]

DTYPES = {t: np.dtype(getattr(ml_dtypes, t)) if t in R.FORMATS else np.dtype(t) for t in R.ALL_TYPES}
UINT = {8: np.uint8, 16: np.uint16, 32: np.uint32, 64: np.uint64}


def to_array(elements, t):
    """Elements (ints, or float patterns) as an array of t."""
    if R.is_float(t):
        return np.array(elements, dtype=UINT[R.type_bits(t)]).view(DTYPES[t])
    return np.array(elements, dtype=t)


def from_array(a, t):
    if R.is_float(t):
        return a.view(UINT[R.type_bits(t)]).tolist()
    return a.tolist()


def cast(a, t, mode, oor=None, entries=None):
    return quellon.cast_array(a, target_dtype=t, rounding_mode=mode, out_of_range_mode=oor,
                              scalar_map_entries=entries)


def check_elements(s, t, xs, mode, oor, want, entries=None):
    """The package against the expected results: each failing element fails on its own
    with its message and index, the others convert, in one call, to what is expected.
    Returns the number of elements compared."""
    a = to_array(xs, s)
    failing = [i for i, w in enumerate(want) if isinstance(w, Err)]
    start = 0
    for i in failing:  # the rest of the array fails at its first failing element
        with pytest.raises(quellon.CastError) as caught:
            cast(a[start:], t, mode, oor, entries)
        assert (str(caught.value), caught.value.index) == (want[i].message, (i - start,)), \
            f"{s} -> {t} {mode} {oor}: source {xs[i]:#x}"
        start = i + 1
    ok = [i for i, w in enumerate(want) if not isinstance(w, Err)]
    got = from_array(cast(a[ok], t, mode, oor, entries), t)
    wrong = [(xs[i], g, want[i]) for i, g in zip(ok, got) if not R.matches(g, want[i], t)]
    assert not wrong, f"{s} -> {t} {mode} {oor}: {len(wrong)} wrong, first (source, got, want): {wrong[:8]}"
    return len(want)


def check_every_setting(s, t, xs, modes=SETTINGS_MODES):
    """Each mode under each out-of-range setting; the reference is asked again under
    clamp and wrap only where they can differ: failures and infinite sources."""
    compared = 0
    special = [R.is_float(s) and math.isinf(R.decode(x, s)) for x in xs]
    for mode in modes:
        base = [R.element(x, s, t, mode, None) for x in xs]
        for oor in OUT_OF_RANGE:
            want = base if oor is None else [
                R.element(x, s, t, mode, oor) if isinstance(b, Err) or inf else b
                for x, b, inf in zip(xs, base, special)]
            compared += check_elements(s, t, xs, mode, oor, want)
    return compared


def stratified(s, rng):
    """Source elements on every edge a narrowing can meet: per sign and exponent (or
    bit length), the fractions 0, 1 and all-ones, and for each number of dropped bits
    the values just below, at and above the tie; a few random ones."""
    if not R.is_float(s):
        lo, hi = INT_RANGES[s]
        values = {lo, hi, 0}
        for k in range(1, R.type_bits(s)):
            for w in range(1, k + 1):
                half = 1 << (w - 1)
                values.update(sign * ((1 << k) + d) for sign in (1, -1) for d in (0, 1, half - 1, half, half + 1, 3 * half))
        values.update(rng.randint(lo, hi) for _ in range(200))
        return sorted(v for v in values if lo <= v <= hi)
    bits = R.type_bits(s)
    fraction = R.FORMATS[s].fraction_bits if s in R.FORMATS else {16: 10, 32: 23, 64: 52}[bits]
    fractions = {0, 1, 2, (1 << fraction) - 1, (1 << fraction) - 2}
    for w in range(1, fraction + 1):
        half = 1 << (w - 1)
        fractions.update((half - 1, half, half + 1, 3 * half, 2 * half - 1))
    patterns = set()
    for top in range(1 << (bits - fraction)):  # sign and exponent
        patterns.update(top << fraction | f for f in fractions if f < 1 << fraction)
        patterns.add(top << fraction | rng.getrandbits(fraction))
    return sorted(patterns)


NARROW_SOURCES = ["int8", "uint8", "int16", "uint16", "float16"] + R.LOWP


def pairs_with_a_low_precision_side():
    return [(s, t) for s in NARROW_SOURCES for t in R.ALL_TYPES if s in R.FORMATS or t in R.FORMATS]


@pytest.mark.parametrize("s, t", pairs_with_a_low_precision_side())
def test_every_pattern_of_the_narrow_sources_against_the_reference(s, t):
    rng = random.Random(f"{s}->{t}")
    xs = R.patterns(s) if EXHAUSTIVE or R.type_bits(s) == 8 else stratified(s, rng)
    assert check_every_setting(s, t, xs) == len(xs) * 18


def wide_values(s, rng):
    """Elements of a 32- or 64-bit source: ties and near-ties (2^-40 of the value below
    and above) of every low-precision format, overflow thresholds per mode, the
    subnormal range, integer edges, and random values of every magnitude."""
    values = [0.0, -0.0, math.inf, -math.inf, math.nan, -math.nan, 1 + 2.0**-8 + 2.0**-40, 2.0**63, 2.0**64,
              1e300, 5e-324, 3.4028234663852886e38, 1e39]
    for f in R.FORMATS.values():
        top = float(f.max_finite)
        ulp = top - float(f.value(f.max_pattern - 1))
        for v in (top, top + ulp / 2, top + ulp, top + ulp / 4, 2 * top):
            values += [v, v * (1 - 2.0**-40), v * (1 + 2.0**-40)]
        for e in range(f.emin - f.fraction_bits - 2, f.emin + 2):  # subnormals and their ties
            for m in (1, 1.5, 2.5, 3, 0.5, 0.75):
                values += [math.ldexp(m, e), math.ldexp(m, e) * (1 - 2.0**-40), math.ldexp(m, e) * (1 + 2.0**-40)]
        for _ in range(40):  # ties of the normal range
            m = rng.getrandbits(f.fraction_bits + 1) | 1
            e = rng.randint(f.emin, f.emin + 30) - f.fraction_bits - 1
            tie = math.ldexp((1 << (f.fraction_bits + 1)) | m, e)
            values += [tie, tie * (1 - 2.0**-40), tie * (1 + 2.0**-40)]
    values += [rng.uniform(-1, 1) * 2.0 ** rng.randint(-140, 130) for _ in range(400)]
    if s in INT_RANGES:
        lo, hi = INT_RANGES[s]
        ints = {lo, hi, lo + 1, hi - 1, 0, 1, -1, 464, 465, 61440, 61439, 61441, 2**16}
        ints.update(int(v) for v in values if math.isfinite(v) and abs(v) < 2**64)
        ints.update(rng.randint(lo, hi) for _ in range(300))
        ints.update(((1 << k) + d) * sign for k in range(7, 64) for d in (0, 1, (1 << (k - 8)) if k > 8 else 1)
                    for sign in (1, -1))
        return sorted(v for v in ints if lo <= v <= hi)
    bits = FLOAT_BITS[s]
    patterns = set()
    for v in values:
        for x in (v, -v):
            r = np.array(x, np.float64).astype(s) if bits < 64 else np.float64(x)
            patterns.add(int(np.array(r).view(UINT[bits])))
    patterns.update(rng.getrandbits(bits) for _ in range(300))
    return sorted(patterns)


@pytest.mark.parametrize("t", R.LOWP)
@pytest.mark.parametrize("s", ["float32", "float64", "int32", "uint32", "int64", "uint64"])
def test_wide_sources_round_once_against_the_reference(s, t):
    rng = random.Random(f"{s}->{t}")
    with np.errstate(over="ignore"):
        xs = wide_values(s, rng)
    assert check_every_setting(s, t, xs) == len(xs) * 18


GFLOAT = {
    "bfloat16": format_info_bfloat16, "float8_e4m3fn": format_info_ocp_e4m3, "float8_e5m2": format_info_ocp_e5m2,
    "float8_e4m3fnuz": FormatInfo("e4m3fnuz", 8, 4, bias=8, is_signed=True, domain=Domain.Finite, has_nz=False,
                                  num_high_nans=0, has_subnormals=True, is_twos_complement=False),
    "float8_e5m2fnuz": FormatInfo("e5m2fnuz", 8, 3, bias=16, is_signed=True, domain=Domain.Finite, has_nz=False,
                                  num_high_nans=0, has_subnormals=True, is_twos_complement=False),
}
GFLOAT_MODES = {"nearest-even": RoundMode.TiesToEven, "nearest-away": RoundMode.TiesToAway,
                "towards-zero": RoundMode.TowardZero, "towards-positive": RoundMode.TowardPositive,
                "towards-negative": RoundMode.TowardNegative}


def random_float64(rng, n, points=2000):
    """Values of every magnitude the formats meet, values of each format and their
    midpoints nudged by 2^-40, and the infinities."""
    values = rng.standard_normal(n) * 2.0 ** rng.integers(-150, 130, n)
    for f in R.FORMATS.values():
        grid = np.array([float(f.value(b)) for b in range(0, f.max_pattern + 1, max(1, f.max_pattern // points))])
        mid = (grid[:-1] + grid[1:]) / 2
        values = np.concatenate([values, grid, mid, mid * (1 + 2.0**-40), mid * (1 - 2.0**-40)])
    values = np.concatenate([values, -values, [np.inf, -np.inf]])
    return values


@pytest.mark.parametrize("t", R.LOWP)
@pytest.mark.parametrize("mode", R.MODES)
def test_gfloat_agrees_with_clamped_and_unclamped_casts(t, mode):
    """gfloat's round_ndarray with saturation is "clamp"; without it, a finite value
    that it makes infinite or NaN is the out-of-range error."""
    values = random_float64(np.random.default_rng(3), 4000)
    for oor, sat in (("clamp", True), (None, False)):
        with np.errstate(all="ignore"):
            oracle = gfloat.round_ndarray(GFLOAT[t], values, GFLOAT_MODES[mode], sat=sat)
        overflow = np.isfinite(values) & ~np.isfinite(oracle)
        keep = ~overflow & (np.isfinite(values) | sat)
        got = cast(values[keep], t, mode, oor).astype(np.float64)
        np.testing.assert_array_equal(np.signbit(got), np.signbit(oracle[keep]))
        np.testing.assert_array_equal(got, oracle[keep])
        for i in np.flatnonzero(overflow)[:50]:
            with pytest.raises(quellon.CastError, match="out of range"):
                cast(values[i:i + 1], t, mode, oor)
    assert keep.sum() > 10000


def lowp_nan(t, negative):
    return R.FORMATS[t].nan_pattern(negative)


def check_float32_block(patterns, t, oracle_mode):
    """float32 patterns into t under "clamp" against ml_dtypes' nearest-even astype, and
    under towards-zero against the neighbour of that result nearer zero. Returns the
    number of patterns compared."""
    f = R.FORMATS[t]
    x = patterns.view(np.float32)
    u = UINT[f.bits]
    with np.errstate(all="ignore"):
        ne = x.astype(DTYPES[t])
    ne_bits = ne.view(u).astype(np.int64)
    ne_value = ne.astype(np.float64)
    wide = x.astype(np.float64)
    negative = np.signbit(x)
    sign = np.where(negative, f.sign, 0)
    top = float(f.max_finite)
    over = np.abs(wide) > top
    if oracle_mode == "nearest-even":
        # ml_dtypes overflows to infinity or NaN where "clamp" saturates
        want = np.where(np.isfinite(ne_value) | np.isnan(wide), ne_bits, sign | f.max_pattern)
    else:
        magnitude = ne_bits & (f.sign - 1)
        beyond = np.abs(ne_value) > np.abs(wide)  # nearest-even went away from zero: one step back
        magnitude = np.where(beyond, magnitude - 1, magnitude)
        magnitude = np.where(over, f.max_pattern, magnitude)
        want = np.where(magnitude == 0, 0 if f.nan == "fnuz" else sign, sign | magnitude)
    nan = np.isnan(x)
    want = np.where(nan, np.where(negative, lowp_nan(t, True), lowp_nan(t, False)), want)
    got = cast(x, t, oracle_mode, "clamp").view(u).astype(np.int64)
    bad = np.flatnonzero(got != want)
    assert bad.size == 0, [(hex(int(patterns[i])), hex(int(got[i])), hex(int(want[i]))) for i in bad[:8]]
    return x.size


@pytest.mark.parametrize("t", R.LOWP)
@pytest.mark.parametrize("mode", ["nearest-even", "towards-zero"])
def test_float32_patterns_against_ml_dtypes(t, mode):
    """All exponents with the edge fractions of stratified() and 2^20 random patterns
    (every pattern is the C++ sweep's, in make test-exhaustive)."""
    rng = random.Random(t)
    structured = np.array(stratified("float32", rng), dtype=np.uint32)
    noise = np.random.default_rng(5).integers(0, 1 << 32, 1 << 20, dtype=np.uint64).astype(np.uint32)
    assert check_float32_block(np.concatenate([structured, noise]), t, mode) > 1 << 20


@pytest.mark.parametrize("s, t", [(s, t) for s in R.LOWP for t in ["float16", "float32", "float64"] + R.LOWP
                                  if R.holds_every_value(s, t)])
def test_every_pattern_widens_as_ml_dtypes_widens(s, t):
    """Out of a low-precision type into one that holds all its values: ml_dtypes' astype,
    under every mode (NaN: a NaN of the source's sign)."""
    a = to_array(R.patterns(s), s)
    want = a.astype(DTYPES[t]).astype(np.float64)
    for mode in SETTINGS_MODES:
        got = cast(a, t, mode).astype(np.float64)
        np.testing.assert_array_equal(got, want)
        if R.FORMATS[s].nan != "fnuz":
            np.testing.assert_array_equal(np.signbit(got), np.signbit(want))


@pytest.mark.parametrize("s, t, mode, oor, x, want", [
    # rounded once from the exact value: never through float32
    ("float64", "bfloat16", "nearest-even", None, 1 + 2.0**-8 + 2.0**-40, 1.0078125),
    ("float64", "bfloat16", "nearest-even", None, 1 + 2.0**-8, 1.0),
    ("int64", "bfloat16", "nearest-even", None, 2**60 + 2**52 + 1, 2.0**60 + 2**53),
    ("uint64", "float8_e4m3fn", "towards-zero", None, 2**64 - 1, 448.0),
    ("float64", "float8_e4m3fn", "nearest-even", None, 1.0625 + 2.0**-40, 1.125),
    # overflow judged after rounding, as if the format had an infinity
    ("float64", "float8_e4m3fn", "nearest-even", None, 464.0, 448.0),
    ("float64", "float8_e4m3fn", "nearest-even", None, 465.0, "Value 465 out of range [-448, 448]."),
    ("float64", "float8_e4m3fn", "towards-positive", None, 448.5, "Value 448.5 out of range [-448, 448]."),
    ("float64", "float8_e4m3fn", "towards-negative", None, 1e6, 448.0),
    ("float64", "float8_e4m3fn", "towards-zero", None, 1000.0, 448.0),
    ("float64", "float8_e4m3fn", "towards-zero", None, -1000.0, -448.0),
    ("float64", "float8_e4m3fnuz", "nearest-even", None, 247.9, 240.0),
    ("float64", "float8_e4m3fnuz", "nearest-even", None, 248.0, "Value 248 out of range [-240, 240]."),
    ("float64", "float8_e5m2", "nearest-even", None, 61439.0, 57344.0),
    ("float64", "float8_e5m2", "nearest-even", None, 61440.0, "Value 61440 out of range [-57344, 57344]."),
    ("float64", "float8_e5m2fnuz", "nearest-away", "wrap", 61440.0, "Value 61440 out of range [-57344, 57344]."),
    ("int16", "float8_e4m3fn", "nearest-even", None, -465, "Value -465 out of range [-448, 448]."),
    ("float64", "bfloat16", "nearest-even", None, 3.4e38, out_of_range(3.4e38, -BF16_MAX, BF16_MAX)),
    # infinities: an error where the format has none, the infinity where it has; clamp saturates all five
    ("float32", "float8_e4m3fn", "nearest-even", None, math.inf, "Value inf out of range [-448, 448]."),
    ("float16", "float8_e4m3fnuz", "towards-zero", "wrap", -math.inf, "Value -inf out of range [-240, 240]."),
    ("float32", "bfloat16", "nearest-even", None, -math.inf, -math.inf),
    ("float64", "float8_e5m2", "towards-zero", "wrap", math.inf, math.inf),
    ("float32", "bfloat16", "nearest-even", "clamp", -math.inf, -3.3895313892515355e38),
    ("float64", "float8_e5m2", "nearest-even", "clamp", math.inf, 57344.0),
    ("float16", "float8_e4m3fn", "nearest-even", "clamp", -math.inf, -448.0),
    ("float64", "bfloat16", "nearest-away", "clamp", 1e39, 3.3895313892515355e38),
    ("float64", "float8_e5m2fnuz", "towards-positive", "clamp", -1e9, -57344.0),
    # zeros: no negative zero in the fnuz formats; subnormals kept
    ("float64", "float8_e4m3fnuz", "nearest-even", None, -0.0, 0.0),
    ("float64", "float8_e5m2fnuz", "towards-zero", None, -1e-30, 0.0),
    ("float64", "float8_e4m3fn", "towards-zero", None, -1e-30, -0.0),
    ("float64", "bfloat16", "towards-positive", None, -1e-300, -0.0),
    ("float64", "float8_e4m3fn", "nearest-even", None, 2.0**-9, 2.0**-9),
    ("float64", "float8_e4m3fn", "nearest-even", None, 2.0**-10, 0.0),
    ("float64", "float8_e4m3fn", "nearest-even", None, 2.0**-10 * 1.0000001, 2.0**-9),
    ("float64", "float8_e4m3fnuz", "nearest-even", None, 2.0**-10, 2.0**-10),
    ("float64", "float8_e5m2fnuz", "towards-positive", None, 1e-30, 2.0**-17),
    ("float64", "bfloat16", "nearest-even", None, 2.0**-133, 2.0**-133),
    # out of the low-precision types
    ("bfloat16", "float16", "nearest-even", None, 65536.0, "Value 65536 out of range [-65504, 65504]."),
    ("bfloat16", "float16", "nearest-even", "clamp", 65536.0, math.inf),
    ("bfloat16", "float16", "nearest-even", "wrap", -65536.0, "Value -65536 out of range [-65504, 65504]."),
    ("bfloat16", "float16", "towards-zero", None, 65536.0, 65504.0),
    ("bfloat16", "float16", "nearest-even", None, 2.0**-25, 0.0),
    ("bfloat16", "int8", "nearest-even", None, 2.5, 2),
    ("bfloat16", "uint8", "nearest-even", "clamp", -3.0, 0),
    ("float8_e5m2", "int8", "nearest-even", "wrap", 160.0, -96),
    ("float8_e4m3fn", "uint8", "nearest-even", None, 448.0, "Value 448 out of range [0, 255]."),
    ("float8_e5m2", "int32", "nearest-even", "clamp", -math.inf, -2**31),
    ("float8_e4m3fn", "float8_e4m3fnuz", "nearest-even", None, 448.0, "Value 448 out of range [-240, 240]."),
    ("float8_e4m3fn", "float8_e4m3fnuz", "nearest-even", "clamp", -448.0, -240.0),
    ("float8_e5m2", "float8_e5m2fnuz", "nearest-even", None, math.inf, "Value inf out of range [-57344, 57344]."),
    ("float8_e5m2fnuz", "float8_e5m2", "nearest-even", None, 2.0**-17, 0.0),
    ("float8_e5m2fnuz", "float8_e5m2", "towards-negative", None, -2.0**-17, -2.0**-16),
    ("float8_e4m3fn", "float8_e5m2", "nearest-even", None, 1.125, 1.0),
    ("float8_e4m3fn", "float8_e5m2", "nearest-away", None, 1.125, 1.25),
    ("bfloat16", "float8_e4m3fn", "towards-positive", None, 1.0078125, 1.125),
    ("float8_e5m2", "bfloat16", "towards-zero", "clamp", 57344.0, 57344.0),
])
def test_worked_examples(s, t, mode, oor, x, want):
    element = R.extract(x, s) if R.is_float(s) else x
    assert not R.is_float(s) or R.decode(element, s) == x  # the source holds x exactly
    src = to_array([element], s)
    expected = R.element(from_array(src, s)[0], s, t, mode, oor)
    if isinstance(want, str):
        assert isinstance(expected, Err) and expected.message.startswith(want)
        with pytest.raises(quellon.CastError) as caught:
            cast(src, t, mode, oor)
        assert str(caught.value).startswith(want) and caught.value.reason == "out-of-range"
        return
    got = cast(src, t, mode, oor)
    value = got.item() if t in INT_RANGES else float(got.astype(np.float64)[0])
    assert value == want and (t in INT_RANGES or math.copysign(1, value) == math.copysign(1, want))
    assert R.matches(from_array(got, t)[0], expected, t)


@pytest.mark.parametrize("t, negative, pattern", [
    ("bfloat16", False, 0x7FC0), ("bfloat16", True, 0xFFC0),
    ("float8_e4m3fn", False, 0x7F), ("float8_e4m3fn", True, 0xFF),
    ("float8_e5m2", False, 0x7E), ("float8_e5m2", True, 0xFE),
    ("float8_e4m3fnuz", False, 0x80), ("float8_e4m3fnuz", True, 0x80),
    ("float8_e5m2fnuz", False, 0x80), ("float8_e5m2fnuz", True, 0x80),
])
def test_nan_becomes_the_canonical_nan_of_the_target_never_an_error(t, negative, pattern):
    sign = 1 << 63 if negative else 0
    payloads = np.array([sign | 0x7FF8000000000000, sign | 0x7FF0000000000001, sign | 0x7FF4000000000000 | 5],
                        np.uint64).view(np.float64)
    for source in ("float64", "float32", "float16"):
        with np.errstate(invalid="ignore"):
            a = payloads.astype(source)
        for mode in SETTINGS_MODES:
            for oor in OUT_OF_RANGE:
                assert from_array(cast(a, t, mode, oor), t) == [pattern] * 3, (source, mode, oor)


def test_errors_locate_the_element_and_name_the_target():
    a = np.array([[1.0, 2.0], [465.0, np.inf]])
    with pytest.raises(quellon.CastError) as caught:
        cast(a, "float8_e4m3fn", "nearest-even")
    error = caught.value
    assert str(error) == out_of_range(465.0, -448.0, 448.0)
    assert (error.index, error.source_value, error.target_dtype, error.reason) == \
        ((1, 0), 465.0, "float8_e4m3fn", "out-of-range")
    assert error.__notes__ == ["at index (1, 0): source value 465.0 (float64)"]

    nan = to_array([0x3F80, 0x7FC1], "bfloat16")
    with pytest.raises(quellon.CastError) as caught:
        cast(nan, "int8", "nearest-even", "clamp")
    assert (str(caught.value), caught.value.index, caught.value.reason) == \
        ("Cannot cast NaN to integer type without scalar_map", (1,), "not-castable")
    assert math.isnan(caught.value.source_value) and caught.value.target_dtype == "int8"


def test_errors_out_of_low_precision_sources():
    source = to_array([0x3F80, 0x4780, 0x7F80], "bfloat16")  # 1, 65536, inf
    with pytest.raises(quellon.CastError) as caught:
        cast(source, "float16", "nearest-even")
    assert (str(caught.value), caught.value.index, caught.value.source_value) == \
        (out_of_range(65536.0, -65504.0, 65504.0), (1,), 65536.0)
    assert caught.value.__notes__ == ["at index (1,): source value 65536.0 (bfloat16)"]
    assert cast(source, "float16", "nearest-even", "clamp").tolist() == [1.0, math.inf, math.inf]
    with pytest.raises(quellon.CastError) as caught:
        cast(to_array([0x38, 0x7F], "float8_e4m3fn"), "int16", "towards-zero", "wrap")
    assert (caught.value.index, caught.value.reason) == ((1,), "not-castable")


@pytest.mark.parametrize("spelling", ["key", "scalar type", "dtype"])
@pytest.mark.parametrize("t", R.LOWP)
def test_target_dtype_spellings_and_outputs_of_the_new_types(t, spelling):
    target = {"key": t, "scalar type": getattr(ml_dtypes, t), "dtype": DTYPES[t]}[spelling]
    values = np.array([0.5, -1.75, 3.0, np.nan])
    got = quellon.cast_array(values, target_dtype=target, rounding_mode="nearest-even")
    assert got.dtype == DTYPES[t]
    np.testing.assert_array_equal(got.astype(np.float64), [0.5, -1.75, 3.0, np.nan])
    out = np.zeros(4, DTYPES[t])
    assert quellon.cast_array_into(values, out, rounding_mode="exact") is None
    np.testing.assert_array_equal(out.astype(np.float64), [0.5, -1.75, 3.0, np.nan])
    back = np.zeros(4, np.float32)
    quellon.cast_array_into(out, back, rounding_mode="nearest-even")
    np.testing.assert_array_equal(back, [0.5, -1.75, 3.0, np.nan])


@pytest.mark.parametrize("t", R.LOWP)
def test_layouts_zero_d_and_empty_arrays(t):
    rng = np.random.default_rng(8)
    values = rng.uniform(-200, 200, (6, 40))
    contiguous = cast(values, t, "towards-zero")
    for view in (values[::-1, ::3], values.T, np.asfortranarray(values)[:, 5:], values[::2, ::-1]):
        got = cast(view, t, "towards-zero")
        assert got.tobytes() == cast(np.ascontiguousarray(view), t, "towards-zero").tobytes()
        back = cast(got, "float64", "nearest-even")
        np.testing.assert_array_equal(back, cast(np.ascontiguousarray(got), "float64", "nearest-even"))
        out = np.zeros((view.shape[0], view.shape[1] * 2), DTYPES[t])[:, ::2]
        quellon.cast_array_into(view, out, rounding_mode="towards-zero")
        assert out.tobytes() == got.tobytes()
    reversed_source = contiguous[::-1, ::-2]
    np.testing.assert_array_equal(cast(reversed_source, "float32", "nearest-even"),
                                  contiguous.astype(np.float32)[::-1, ::-2])
    scalar = cast(np.float64(2.5), t, "nearest-even")
    assert scalar.shape == () and float(scalar) == 2.5
    assert cast(np.array(2.5, DTYPES[t]), "int8", "nearest-away").item() == 3
    for shape in ((0,), (3, 0)):
        assert cast(np.zeros(shape, DTYPES[t]), "int8", "nearest-even").shape == shape
        assert cast(np.zeros(shape), t, "nearest-even").dtype == DTYPES[t]


@pytest.mark.parametrize("s, t, entries, values, want", [
    # keys rounded once to the source type: 1 + 2^-4 + 2^-40 is 1.125 in e4m3fn (through float32 it would be 1.0)
    ("float8_e4m3fn", "int8", {1.0625 + 2.0**-40: 5}, [1.0, 1.125], [1, 5]),
    ("bfloat16", "int8", {1 + 2.0**-8 + 2.0**-40: 9}, [1.0, 1.0078125], [1, 9]),
    # NaN keys match every NaN; 0.0 matches -0.0; an infinity key of a format with infinities
    ("bfloat16", "int16", [(math.nan, -1), (0.0, 7), (-math.inf, -9)], [math.nan, -0.0, -math.inf, 2.0],
     [-1, 7, -9, 2]),
    ("float8_e4m3fnuz", "uint8", {math.nan: 255}, [math.nan, 3.0], [255, 3]),
    # targets rounded once to the target type, stored as they are: no range test, no rounding of the element
    ("float64", "bfloat16", {1e39: 1 + 2.0**-8 + 2.0**-40}, [1e39, 1.5], [1.0078125, 1.5]),
    ("float64", "float8_e4m3fn", [(465.0, 448.0), (math.inf, -448.0)], [465.0, math.inf, 2.0], [448.0, -448.0, 2.0]),
    ("float64", "float8_e5m2fnuz", {-0.0: -0.0, 1.0: math.nan}, [0.0, 1.0], [0.0, math.nan]),
    ("int16", "float8_e4m3fn", {1000: 240.0}, [1000, 3], [240.0, 3.0]),
    ("float8_e5m2", "float8_e4m3fn", {math.inf: 448}, [math.inf, 1.5], [448.0, 1.5]),
])
def test_maps_take_and_give_low_precision_values(s, t, entries, values, want):
    a = to_array([R.extract(v, s) if R.is_float(s) else v for v in values], s)
    for mode in ("nearest-even", "towards-zero", EXACT):
        got = cast(a, t, mode, None, entries)
        assert got.dtype == DTYPES[t]
        if t in R.FORMATS:
            wide = got.astype(np.float64)
            np.testing.assert_array_equal(wide, want)
            signed = ~np.isnan(wide)
            np.testing.assert_array_equal(np.signbit(wide[signed]), np.signbit(np.array(want)[signed]))
        else:
            assert got.tolist() == want


@pytest.mark.parametrize("s, t", [("bfloat16", "bfloat16"), ("float8_e5m2", "float8_e5m2"),
                                  ("float8_e5m2", "bfloat16"), ("float8_e5m2", "float32")])
def test_a_pair_that_holds_every_value_keeps_infinities_under_clamp_with_a_map(s, t):
    """A map runs the float32 path of a cast out of a format; where the target holds every
    value, "clamp" has nothing to saturate, infinities included, map or not."""
    a = to_array([R.extract(v, s) for v in (math.inf, -math.inf, 1.0)], s)
    for entries in (None, {1.0: 2.0}):
        got = cast(a, t, "nearest-even", "clamp", entries).astype(np.float64).tolist()
        assert got == [math.inf, -math.inf, 2.0 if entries else 1.0]


@pytest.mark.parametrize("s, t, entries, side, shown", [
    ("float64", "float8_e4m3fn", {1.0: 1e6}, "target", "1000000.0"),
    ("float64", "float8_e4m3fnuz", {1.0: math.inf}, "target", "inf"),
    ("float64", "float8_e5m2fnuz", [(2.0, -1e5)], "target", "-100000.0"),
    ("float8_e4m3fn", "int8", {1e6: 1}, "source", "1000000.0"),
    ("float8_e4m3fnuz", "float32", {-math.inf: 1.0}, "source", "-inf"),
    ("bfloat16", "int8", {"1": 1}, "source", "'1'"),
])
def test_map_values_the_type_cannot_hold_are_refused(s, t, entries, side, shown):
    key = s if side == "source" else t
    with pytest.raises(TypeError) as caught:
        cast(np.zeros(3, DTYPES[s]), t, "nearest-even", None, entries)
    assert str(caught.value) == f"scalar_map {side} value {shown}: expected a value convertible to {side} dtype {key}"


@pytest.mark.parametrize("s, t", [("bfloat16", "float8_e4m3fn"), ("float8_e5m2", "uint8"), ("float32", "bfloat16"),
                                  ("float8_e4m3fnuz", "float8_e5m2fnuz"), ("int16", "float8_e5m2"),
                                  ("float8_e4m3fn", "bfloat16"), ("bfloat16", "float16")])
def test_random_maps_against_the_reference(s, t):
    rng = random.Random(f"map {s} {t}")
    xs = R.patterns(s) if R.type_bits(s) == 8 else rng.sample(stratified(s, rng), 600)
    for mode in SETTINGS_MODES:
        for oor in OUT_OF_RANGE:
            sources = [R.decode(x, s) if R.is_float(s) else x for x in rng.sample(xs, 5)]
            sources = [v for v in sources if not (isinstance(v, float) and math.isinf(v))] + \
                ([math.nan] if R.is_float(s) else [])
            targets = [rng.randint(*INT_RANGES[t]) if t in INT_RANGES else rng.choice((0.0, -0.0, 1.5, math.nan, 3.0))
                       for _ in sources]
            entries = list(zip(sources, targets))
            pairs = R.parse_map(entries, s, t)
            want = [R.element(x, s, t, mode, oor, pairs) for x in xs]
            check_elements(s, t, xs, mode, oor, want, entries)


@pytest.mark.parametrize("s, t, value, oor, held", [
    ("float64", "bfloat16", 1.0078125, None, True),
    ("float64", "bfloat16", 1 + 2.0**-8, None, False),
    ("float64", "float8_e4m3fn", 448.0, None, True),
    ("float64", "float8_e4m3fn", 2.0**-9, None, True),
    ("float64", "float8_e4m3fn", 2.0**-10, None, False),
    ("float64", "float8_e4m3fn", 440.0, "clamp", False),  # nearest-even keeps it in range: a rounding
    ("float64", "float8_e4m3fnuz", -0.0, None, True),
    ("float64", "float8_e5m2", math.inf, None, True),
    ("int32", "float8_e5m2", 57344, None, True),
    ("int32", "float8_e5m2", 57343, None, False),
    ("bfloat16", "float16", 2.0**-24, None, True),
    ("bfloat16", "float16", 2.0**-25, None, False),
    ("float8_e4m3fn", "float8_e5m2", 1.125, None, False),
    ("float8_e4m3fn", "int8", -0.0, None, True),
    ("float8_e5m2", "float8_e4m3fnuz", 2.0**-10, None, True),
])
def test_exact_holds_or_refuses(s, t, value, oor, held):
    x = R.extract(value, s) if R.is_float(s) else value
    a = to_array([x], s)
    if held:
        got = quellon.cast_array(a, target_dtype=t, rounding_mode=EXACT, out_of_range_mode=oor)
        assert R.matches(from_array(got, t)[0], R.element(x, s, t, EXACT, oor), t)
        assert float(got.astype(np.float64)[0]) == value
        return
    with pytest.raises(quellon.CastError) as caught:
        quellon.cast_array(a, target_dtype=t, rounding_mode=EXACT, out_of_range_mode=oor)
    shown = str(value) if s in INT_RANGES else fmt(value)
    assert str(caught.value) == f"Value {shown} cannot be represented exactly in {t}. Choose a rounding_mode to round it."
    assert (caught.value.reason, caught.value.index, caught.value.target_dtype) == ("inexact", (0,), t)


def test_exact_puts_the_range_rule_first():
    a = np.array([1.0, 2.0**-12, 465.0])
    with pytest.raises(quellon.CastError) as caught:
        quellon.cast_array(a[::-1], target_dtype="float8_e4m3fn", rounding_mode=EXACT)
    assert (caught.value.index, caught.value.reason) == ((0,), "out-of-range")
    with pytest.raises(quellon.CastError) as caught:
        quellon.cast_array(a, target_dtype="float8_e4m3fn", rounding_mode=EXACT, out_of_range_mode="clamp")
    assert (caught.value.index, caught.value.reason) == ((1,), "inexact")
    got = quellon.cast_array(np.array([465.0, -np.inf, 2.0]), target_dtype="float8_e4m3fn", rounding_mode=EXACT,
                             out_of_range_mode="clamp")
    assert got.astype(np.float64).tolist() == [448.0, -448.0, 2.0]


PROBE = """
import sys
{prelude}
import numpy as np
import quellon
assert 'ml_dtypes' not in sys.modules or sys.modules['ml_dtypes'] is None, 'import quellon imported ml_dtypes'
print(quellon.cast_array(np.array([1.5, 300.0]), target_dtype="int16", rounding_mode="nearest-even").tolist())
for target in ("bfloat16", "float8_e4m3fnuz"):
    try:
        quellon.cast_array(np.ones(2), target_dtype=target, rounding_mode="nearest-even")
    except Exception as error:
        print(type(error).__name__, error)
    else:
        print("cast")
"""


def run_probe(prelude):
    run = subprocess.run([sys.executable, "-c", PROBE.format(prelude=prelude)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return run.stdout.splitlines()


def test_import_quellon_does_not_import_ml_dtypes():
    assert run_probe("") == ["[2, 300]", "cast", "cast"]


def test_without_ml_dtypes_naming_a_new_type_says_what_to_install():
    lines = run_probe("sys.modules['ml_dtypes'] = None  # as if it were not installed")
    assert lines[0] == "[2, 300]"
    for line in lines[1:]:
        name, _, message = line.partition(" ")
        assert name in {"TypeError", "ImportError", "ModuleNotFoundError"} and "quellon[ml]" in message, line


def test_the_reference_agrees_with_gfloat_and_ml_dtypes():
    """The reference itself, on values of every magnitude: gfloat in every mode with
    and without saturation, ml_dtypes' nearest-even from float32 where it does not overflow."""
    values = random_float64(np.random.default_rng(11), 2000, points=300)
    compared = 0
    for t, f in R.FORMATS.items():
        with np.errstate(all="ignore"):
            narrowed = values.astype(np.float32)
            ml = narrowed.astype(DTYPES[t]).view(UINT[f.bits]).tolist()
        for x, m in zip(narrowed.astype(np.float64).tolist(), ml):
            r = R.round_into(x, t, "nearest-even", None)
            assert isinstance(r, Err) or R.matches(m, r, t) or math.isnan(x), (t, x, m, r)
        for mode, gm in GFLOAT_MODES.items():
            for sat in (True, False):
                with np.errstate(all="ignore"):
                    oracle = gfloat.round_ndarray(GFLOAT[t], values, gm, sat=sat).tolist()
                for x, g in zip(values.tolist(), oracle):
                    r = R.round_into(x, t, mode, "clamp" if sat else None)
                    if isinstance(r, Err):
                        assert not sat and not math.isfinite(g), (t, mode, x, g)
                    else:
                        v = f.decode(r)
                        assert v == g and math.copysign(1, v) == math.copysign(1, g) or math.isnan(v) and math.isnan(g)
                    compared += 1
    assert compared > 50000


@pytest.mark.parametrize("s, t", [("float32", "float8_e4m3fn"), ("bfloat16", "int16"), ("float8_e5m2", "bfloat16")])
def test_threads_give_one_result_and_one_error(s, t):
    """Runs large enough to be split between workers, into a caller's array in order
    where they may fail: the same output, and the same first error, whatever the threads."""
    n = (1 << 20) + 37
    values = np.random.default_rng(7).uniform(-400, 400, n)
    a = to_array([R.extract(v, s) if R.is_float(s) else v for v in values[:4096]], s)
    a = np.resize(a, n)
    want = cast(a, t, "nearest-even", "clamp")
    failing = a.copy()
    failing[700_001] = to_array([R.extract(1e30 if s != "float8_e5m2" else math.inf, s)], s)[0]
    for threads in (1, 3):
        got = quellon.cast_array(a, target_dtype=t, rounding_mode="nearest-even", out_of_range_mode="clamp",
                                 threads=threads)
        assert np.array_equal(got.view(np.uint8), want.view(np.uint8))
        out = np.zeros(n, DTYPES[t])
        if t == "bfloat16":  # an infinity is a value of the target: nothing fails
            quellon.cast_array_into(failing, out, rounding_mode="nearest-even", threads=threads)
            assert np.array_equal(out[:700_001].view(np.uint8), want[:700_001].view(np.uint8))
            assert np.isposinf(out[700_001].astype(np.float32)) or np.isneginf(out[700_001].astype(np.float32))
            continue
        with pytest.raises(quellon.CastError) as caught:
            quellon.cast_array_into(failing, out, rounding_mode="nearest-even", threads=threads)
        assert caught.value.index == (700_001,)
        assert np.array_equal(out[:700_001].view(np.uint8), want[:700_001].view(np.uint8))
        assert not out[700_001:].view(np.uint8).any()
