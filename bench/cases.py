"""The benchmark cases: a quellon cast and its NumPy counterpart."""
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np


@dataclass(frozen=True)
class Case:
    name: str
    source: str
    target: str
    rounding: str
    out_of_range: Optional[str]
    make_input: Callable[[np.random.Generator, int], np.ndarray]
    # NumPy's way to the same result: allocating, and into a given output
    numpy_alloc: Optional[Callable[[np.ndarray], np.ndarray]]
    numpy_into: Optional[Callable[[np.ndarray, np.ndarray], None]]
    numpy_label: str
    # a row without a NumPy counterpart is compared with this row instead
    compare_with: Optional[str] = None
    # the peer checks and saturates nothing (ml_dtypes' astype): the results are
    # compared where it gives a finite value only
    peer_unchecked: bool = False


def uniform(dtype, lo, hi):
    return lambda rng, n: rng.uniform(lo, hi, size=n).astype(dtype)


def integral(dtype, lo, hi):
    """Integral values, so that truncation and every rounding mode agree."""
    return lambda rng, n: np.rint(rng.uniform(lo, hi, size=n)).astype(dtype)


def integers(dtype, lo, hi):
    return lambda rng, n: rng.integers(lo, hi, size=n, endpoint=True).astype(dtype)


def astype(target):
    return (lambda a: a.astype(target),
            lambda a, out: np.copyto(out, a, casting="unsafe"))


def clip_chain(lo, hi, target, round_fn=None):
    def alloc(a):
        r = round_fn(a) if round_fn else a
        return np.clip(r, lo, hi).astype(target)

    def into(a, out):
        r = round_fn(a) if round_fn else a
        np.copyto(out, np.clip(r, lo, hi), casting="unsafe")

    return alloc, into


CASES = [
    Case("f64->f32 nearest-even", "float64", "float32", "nearest-even", None,
         uniform(np.float64, -1e30, 1e30), *astype(np.float32), "astype / copyto"),
    Case("f32->u8 nearest-even clamp", "float32", "uint8", "nearest-even", "clamp",
         uniform(np.float32, -50, 300), *clip_chain(0, 255, np.uint8, np.rint), "clip(rint(a)).astype"),
    Case("f32->u8 (unchecked floor)", "float32", "uint8", "nearest-even", "clamp",
         uniform(np.float32, 0, 255), *astype(np.uint8), "astype (no rounding, no clamp)"),
    Case("f64->i32 nearest-even", "float64", "int32", "nearest-even", None,
         integral(np.float64, -2e9, 2e9), *astype(np.int32), "astype / copyto"),
    Case("i32->u8 clamp", "int32", "uint8", "nearest-even", "clamp",
         integers(np.int32, -100, 400), *clip_chain(0, 255, np.uint8), "clip(a).astype"),
    Case("i64->i32 wrap", "int64", "int32", "nearest-even", "wrap",
         integers(np.int64, -(2**40), 2**40), *astype(np.int32), "astype / copyto"),
    Case("i16->f32 nearest-even", "int16", "float32", "nearest-even", None,
         integers(np.int16, -32768, 32767), *astype(np.float32), "astype / copyto"),
    Case("i64->f64 nearest-even", "int64", "float64", "nearest-even", None,
         integers(np.int64, -(2**62), 2**62), *astype(np.float64), "astype / copyto"),
    Case("f32->f16 nearest-even", "float32", "float16", "nearest-even", None,
         uniform(np.float32, -60000, 60000), *astype(np.float16), "astype / copyto"),
    Case("f64->f16 nearest-even", "float64", "float16", "nearest-even", None,
         uniform(np.float64, -60000, 60000), *astype(np.float16), "astype / copyto"),
    Case("f16->f32", "float16", "float32", "nearest-even", None,
         uniform(np.float16, -60000, 60000), *astype(np.float32), "astype / copyto"),
    Case("f32->i16 towards-zero clamp", "float32", "int16", "towards-zero", "clamp",
         uniform(np.float32, -40000, 40000), *clip_chain(-32768, 32767, np.int16, np.trunc),
         "clip(trunc(a)).astype"),
    Case("f64->f32 towards-zero", "float64", "float32", "towards-zero", None,
         uniform(np.float64, -1e30, 1e30), None, None, "(vs f64->f32 nearest-even)",
         compare_with="f64->f32 nearest-even"),
]


def same_value(target):
    """NumPy's checked cast (2.4 on), which refuses a changed value as "exact"
    refuses a rounded one; it has no form into a given output, so that row
    copies its result."""
    return (lambda a: a.astype(target, casting="same_value"),
            lambda a, out: np.copyto(out, a.astype(target, casting="same_value")))


def held(dtype, via, make):
    """Data of `dtype` that type `via` holds exactly: made, then taken there and back."""
    return lambda rng, n: make(rng, n).astype(via).astype(dtype)


HAS_SAME_VALUE = np.lib.NumpyVersion(np.__version__) >= "2.4.0"

# "exact" against NumPy's same_value, on data the target holds (the package's
# mode; the strict module has none).
if HAS_SAME_VALUE:
    CASES += [
        Case("f64->f32 exact", "float64", "float32", "exact", None,
             held(np.float64, np.float32, uniform(np.float64, -1e30, 1e30)), *same_value(np.float32),
             "astype(same_value)"),
        Case("f64->i32 exact", "float64", "int32", "exact", None,
             integral(np.float64, -2e9, 2e9), *same_value(np.int32), "astype(same_value)"),
        Case("f32->u8 exact", "float32", "uint8", "exact", None,
             integral(np.float32, 0, 255), *same_value(np.uint8), "astype(same_value)"),
        Case("i64->f64 exact", "int64", "float64", "exact", None,
             integers(np.int64, -(2**53), 2**53), *same_value(np.float64), "astype(same_value)"),
        Case("i32->f32 exact", "int32", "float32", "exact", None,
             integers(np.int32, -(2**24), 2**24), *same_value(np.float32), "astype(same_value)"),
        Case("f32->f16 exact", "float32", "float16", "exact", None,
             held(np.float32, np.float16, uniform(np.float32, -60000, 60000)), *same_value(np.float16),
             "astype(same_value)"),
        Case("f64->f16 exact", "float64", "float16", "exact", None,
             held(np.float64, np.float16, uniform(np.float64, -60000, 60000)), *same_value(np.float16),
             "astype(same_value)"),
    ]


@dataclass(frozen=True)
class MapCase:
    """A cast with a scalar map, and the NumPy idioms that give the same
    array. Each idiom is (allocating, into a given output); the row is
    compared with the fastest of them."""
    name: str
    source: str
    target: str
    rounding: str
    out_of_range: Optional[str]
    entries: dict
    # data holding none of the keys; the timed variant with keys present is
    # a copy with them at 1 % of the elements
    make_input: Callable[[np.random.Generator, int], np.ndarray]
    idioms: dict


def idiom(chain, target):
    """A NumPy chain ending in a cast: allocating, `chain(a).astype(target)`;
    into a given output, the chain copied into it with an unsafe cast, as a
    NumPy user writes it (no astype before the copy)."""
    return (lambda a: chain(a).astype(target),
            lambda a, out: np.copyto(out, chain(a), casting="unsafe"))


def where_codes(codes, rest):
    """`np.where` nested once per code: {key: value} over `rest(a)`."""
    def alloc_expr(a, codes=tuple(codes.items())):
        r = rest(a)
        for key, value in reversed(codes):
            r = np.where(a == key, value, r)
        return r
    return alloc_expr


def masked_codes(codes, rest, target):
    """The other common spelling: convert, then assign each code through a
    boolean mask."""
    def alloc(a):
        r = rest(a).astype(target)
        for key, value in codes.items():
            r[a == key] = value
        return r

    def into_(a, out):
        np.copyto(out, rest(a), casting="unsafe")
        for key, value in codes.items():
            out[a == key] = value
    return alloc, into_


F16_MAX = float(np.finfo(np.float16).max)

MAP_CASES = [
    MapCase("f64->i16 {nan: -9999}", "float64", "int16", "nearest-even", None, {float("nan"): -9999},
            uniform(np.float64, -32700, 32700),
            {"where(isnan(a), -9999, rint(a)).astype":
                idiom(lambda a: np.where(np.isnan(a), -9999, np.rint(a)), np.int16),
             "nan_to_num(rint(a), nan=-9999).astype":
                idiom(lambda a: np.nan_to_num(np.rint(a), nan=-9999), np.int16)}),
    MapCase("u16->u8 clamp {65535: 0}", "uint16", "uint8", "nearest-even", "clamp", {65535: 0},
            integers(np.uint16, 0, 65534),
            {"where(a == 65535, 0, clip(a, 0, 255)).astype":
                idiom(where_codes({65535: 0}, lambda a: np.clip(a, 0, 255)), np.uint8),
             "minimum(a, 255).astype; r[a == 65535] = 0":
                masked_codes({65535: 0}, lambda a: np.minimum(a, 255), np.uint8)}),
    MapCase("f32->f16 {nan: 0, inf: max, -inf: -max}", "float32", "float16", "nearest-even", None,
            {float("nan"): 0.0, float("inf"): F16_MAX, float("-inf"): -F16_MAX},
            uniform(np.float32, -60000, 60000),
            {"nan_to_num(a, nan=0, posinf=max, neginf=-max).astype":
                idiom(lambda a: np.nan_to_num(a, nan=0.0, posinf=F16_MAX, neginf=-F16_MAX), np.float16)}),
    MapCase("i32->u8 clamp {-1: 255, 300: 254}", "int32", "uint8", "nearest-even", "clamp", {-1: 255, 300: 254},
            integers(np.int32, -100, 400),
            {"where(a == -1, 255, where(a == 300, 254, clip(a, 0, 255))).astype":
                idiom(where_codes({-1: 255, 300: 254}, lambda a: np.clip(a, 0, 255)), np.uint8),
             "clip(a, 0, 255).astype; r[a == k] = v":
                masked_codes({-1: 255, 300: 254}, lambda a: np.clip(a, 0, 255), np.uint8)}),
]


def real_data(dtype, scale):
    """Readings over several orders of magnitude, with NaN and infinities at 0.1 %
    and a few values beyond the narrow types' range (clamped by the cast)."""
    def make(rng, n):
        values = rng.standard_normal(n) * scale * 10.0 ** rng.integers(-3, 2, n)
        special = rng.choice(n, max(1, n // 1000), replace=False)
        values[special] = rng.choice([np.nan, np.inf, -np.inf], special.size)
        return values.astype(dtype)
    return make


def low_precision(name):
    """ml_dtypes' type and its astype as the peer, or None where it is not installed."""
    try:
        import ml_dtypes
    except ImportError:
        return None
    dtype = np.dtype(getattr(ml_dtypes, name))
    return dtype, astype(dtype)


def widened(name, make):
    """Data of a low-precision type: made in float64, then narrowed with clamping."""
    def make_low(rng, n):
        import quellon
        return quellon.cast_array(make(rng, n), target_dtype=name, rounding_mode="nearest-even",
                                  out_of_range_mode="clamp")
    return make_low


if low_precision("bfloat16") is not None:
    PEER = "ml_dtypes astype (no checks)"
    CASES += [
        Case("f32->bf16 nearest-even clamp", "float32", "bfloat16", "nearest-even", "clamp",
             real_data(np.float32, 1e3), *low_precision("bfloat16")[1], PEER, peer_unchecked=True),
        Case("f64->bf16 nearest-even clamp", "float64", "bfloat16", "nearest-even", "clamp",
             real_data(np.float64, 1e3), *low_precision("bfloat16")[1], PEER, peer_unchecked=True),
        Case("bf16->f32", "bfloat16", "float32", "nearest-even", None,
             widened("bfloat16", real_data(np.float64, 1e3)), *astype(np.float32), PEER, peer_unchecked=True),
        Case("f32->f8e4m3fn nearest-even clamp", "float32", "float8_e4m3fn", "nearest-even", "clamp",
             real_data(np.float32, 50), *low_precision("float8_e4m3fn")[1], PEER, peer_unchecked=True),
        Case("f32->f8e5m2 nearest-even clamp", "float32", "float8_e5m2", "nearest-even", "clamp",
             real_data(np.float32, 5e3), *low_precision("float8_e5m2")[1], PEER, peer_unchecked=True),
        Case("f8e4m3fn->f32", "float8_e4m3fn", "float32", "nearest-even", None,
             widened("float8_e4m3fn", real_data(np.float64, 50)), *astype(np.float32), PEER, peer_unchecked=True),
    ]
