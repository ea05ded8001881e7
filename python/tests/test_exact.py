"""rounding_mode="exact" in the package: the boundaries of every family, the
order of the checks, the first failure whatever its reason, the output after
a failure, and NumPy's casting="same_value" as a second oracle. The model's
exact arithmetic over the differential runs of every pair is in
test_differential.py."""
import math

import numpy as np
import pytest

import _quellon
from messages import fmt, out_of_range
from model import DTYPES, FLOAT_BITS, FLOATS, INTS
from quellon import CastError, cast_array, cast_array_into
from test_differential import SPECIALS

INEXACT = "Value {} cannot be represented exactly in {}. Choose a rounding_mode to round it."
F32_MAX = 3.4028234663852886e38


def exact(values, s, t, **kw):
    return cast_array(np.array(values, s), target_dtype=t, rounding_mode="exact", **kw)


def same(a, b):
    """Equal, as the same type; floats with their sign and NaN as NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, int):
        return a == b
    return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))


@pytest.mark.parametrize("s, t, value, oor, held", [
    # integers to floats: held where the significand holds them
    ("int32", "float32", 2**24, None, True),
    ("int32", "float32", 2**24 + 1, None, False),
    ("int64", "float64", 2**53 + 1, None, False),
    ("int64", "float64", 2**53 + 2, None, True),
    ("uint64", "float64", 2**64 - 1, None, False),
    ("int64", "float32", -2**63, None, True),
    ("int16", "float16", 2049, None, False),
    ("uint16", "float16", 65504, None, True),
    # integers have no range rule into binary16: past 65504 they round, even with clamp
    ("uint16", "float16", 65505, "clamp", False),
    # floats to narrower floats, subnormals included
    ("float64", "float16", 2.0**-24, None, True),
    ("float64", "float16", 2.0**-25, None, False),
    ("float64", "float16", 3 * 2.0**-24, None, True),
    ("float32", "float16", 2.0**-14 + 2.0**-24, None, True),
    ("float32", "float16", 2.0**-14 + 2.0**-25, None, False),
    ("float64", "float32", 2.0**-149, None, True),
    ("float64", "float32", 2.0**-150, None, False),
    ("float64", "float32", 0.1, None, False),
    ("float64", "float32", F32_MAX, None, True),
    # nearest-even gives the largest float32 without a range error: a rounding
    ("float64", "float32", F32_MAX * (1 + 2.0**-30), None, False),
    ("float64", "float16", -0.0, None, True),
    ("float64", "float16", -math.inf, None, True),
    ("float32", "float16", math.nan, None, True),
    # floats to integers: integral values, -0.0 as 0
    ("float64", "int8", -0.0, None, True),
    ("float16", "uint64", 65504.0, None, True),
    ("float64", "int64", -2.0**63, None, True),
    ("float32", "uint8", 255.4, "clamp", False),
])
def test_boundaries(s, t, value, oor, held):
    source = np.array([value], s)
    if held:
        got = cast_array(source, target_dtype=t, rounding_mode="exact", out_of_range_mode=oor)
        want = float(source.item()) if t in FLOATS else int(source.item())
        assert got.dtype == np.dtype(t) and same(got.item(), want)
        return
    with pytest.raises(CastError) as caught:
        cast_array(source, target_dtype=t, rounding_mode="exact", out_of_range_mode=oor)
    error = caught.value
    shown = str(value) if s in INTS else fmt(source.item())  # 64-bit integers with every digit
    assert str(error) == INEXACT.format(shown, t)
    assert (error.reason, error.index, error.target_dtype, error.source_value) == ("inexact", (0,), t, source.item())


@pytest.mark.parametrize("s", FLOATS)
@pytest.mark.parametrize("t", INTS)
def test_a_half_fits_no_integer_type(s, t):
    with pytest.raises(CastError) as caught:
        exact([2.0, 0.5], s, t)
    assert (str(caught.value), caught.value.index) == (INEXACT.format("0.5", t), (1,))


@pytest.mark.parametrize("s, t, value, oor, want", [
    # a value both beyond the range and not integral: the range rule first
    ("float64", "uint8", 255.5, None, out_of_range(256, 0, 255)),
    ("float64", "uint8", 255.5, "clamp", 255),
    ("float64", "int8", -300.25, "wrap", -44),
    ("float64", "float32", 1.7976931348623157e308, None, out_of_range(1.7976931348623157e308, -F32_MAX, F32_MAX)),
    # clamp lets a float overflow as nearest-even rounds it
    ("float64", "float32", 1.7976931348623157e308, "clamp", math.inf),
    ("float64", "float16", -65520.0, "clamp", -math.inf),
    ("int64", "uint8", -1, "wrap", 255),
    ("float64", "int32", math.nan, None, "Cannot cast NaN to integer type without scalar_map"),
    ("float64", "int32", math.inf, "wrap", "Cannot cast inf to integer type without scalar_map"),
])
def test_the_range_rule_comes_first(s, t, value, oor, want):
    if isinstance(want, str):
        with pytest.raises(CastError) as caught:
            exact([value], s, t, out_of_range_mode=oor)
        assert str(caught.value) == want
        assert caught.value.reason == ("not-castable" if want.startswith("Cannot") else "out-of-range")
    else:
        assert same(exact([value], s, t, out_of_range_mode=oor).item(), want)


def test_mapped_elements_are_never_tested():
    got = exact([0.5, np.nan, 2.0, 1e300], "float64", "int16", out_of_range_mode="clamp",
                scalar_map_entries={0.5: 7, np.nan: -1})
    assert got.tolist() == [7, -1, 2, 32767]


@pytest.mark.parametrize("values, reason", [
    ([1.0, 2.0, 0.5, 300.0, np.nan], "inexact"),
    ([1.0, 300.0, 0.5, np.nan], "out-of-range"),
    ([1.0, np.nan, 300.0, 0.5], "not-castable"),
])
def test_the_first_failing_element_wins_whatever_its_reason(values, reason):
    # Late in a transposed view of several chunks, so that threads share the
    # work and memory order is not C order.
    n = 3 << 18
    source = np.arange(n, dtype=np.float64) % 200
    at = n - 9000
    source[at:at + len(values)] = values
    view = source.reshape(-1, 768).T
    flat = view.ravel()
    bad = np.isnan(flat) | (flat != np.round(flat)) | (flat < 0) | (flat > 255)
    first = int(np.flatnonzero(bad)[0])
    where = tuple(int(i) for i in np.unravel_index(first, view.shape))
    for threads in (1, 2):
        with pytest.raises(CastError) as caught:
            cast_array(view, target_dtype="uint8", rounding_mode="exact", threads=threads)
        assert (caught.value.index, caught.value.reason) == (where, reason)
        out = np.full(view.shape, 77, np.uint8)
        with pytest.raises(CastError) as caught:
            cast_array_into(view, out, rounding_mode="exact", threads=threads)
        assert (caught.value.index, caught.value.reason) == (where, reason)
        written = out.ravel()
        assert (written[:first] == flat[:first]).all() and (written[first:] == 77).all()


def test_reason_is_set_on_every_error_kind():
    cases = [(np.array([300.0]), "uint8", "nearest-even", "out-of-range"),
             (np.array([np.nan]), "uint8", "towards-zero", "not-castable"),
             (np.array([300], np.int16), "int8", "exact", "out-of-range"),
             (np.array([0.1]), "float16", "exact", "inexact")]
    for values, t, mode, reason in cases:
        with pytest.raises(CastError) as caught:
            cast_array(values, target_dtype=t, rounding_mode=mode)
        assert caught.value.reason == reason


def test_the_strict_module_keeps_its_five_modes():
    with pytest.raises(ValueError) as caught:
        _quellon.cast_array(np.array([1.0]), target_dtype="int8", rounding_mode="exact")
    assert type(caught.value) is ValueError and str(caught.value) == "Unknown rounding mode: exact"


def special_values(s):
    if s in FLOATS:
        bits = FLOAT_BITS[s]
        return np.array(SPECIALS[s], f"uint{bits}").view(s)
    return np.array(SPECIALS[s], s)


SAME_VALUE = np.lib.NumpyVersion(np.__version__) >= "2.4.0"


def numpy_refuses_held(s, t, value):
    """Where NumPy (2.4, 2.5) refuses a value its target holds: binary16's
    largest finite value, and a float16 -0.0 into an integer type."""
    return (t == "float16" and abs(value) == 65504) or (s == "float16" and t in INTS and value == 0)


@pytest.mark.skipif(not SAME_VALUE, reason="casting='same_value' needs NumPy 2.4")
@pytest.mark.parametrize("s", DTYPES)
def test_accepts_what_numpy_same_value_accepts(s):
    """Element by element, without a range mode: NumPy refuses a changed value,
    which is every element "exact" refuses for either reason."""
    values = special_values(s)
    for t in DTYPES:
        ours, theirs = [], []
        for i in range(values.size):
            one = values[i:i + 1]
            try:
                ours.append(cast_array(one, target_dtype=t, rounding_mode="exact").item())
            except CastError:
                ours.append(None)
            try:
                with np.errstate(invalid="ignore"):
                    theirs.append(one.astype(t, casting="same_value").item())
            except ValueError:
                theirs.append(None)
        differ = [(v, a, b) for v, a, b in zip(values.tolist(), ours, theirs)
                  if ((a is None) != (b is None) or (a is not None and not same(a, b)))
                  and not (b is None and numpy_refuses_held(s, t, v))]
        assert not differ, f"{s} -> {t}: (value, ours, NumPy's) {differ[:8]}"
