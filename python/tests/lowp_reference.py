"""An exact model of every cast into and out of the five low-precision types
(bfloat16 and the four 8-bit floats), written from the formats' definitions.

Values are rationals, rounded once from the exact source value; elements of a
float type travel as bit patterns so that signs, NaNs and the fnuz zero show.
Nothing here calls quellon, ml_dtypes or gfloat: those are what it is held to.
The casts between the eleven older types are model.py's.
"""
import functools
import math
from dataclasses import dataclass
from fractions import Fraction

from messages import fmt, out_of_range
from model import (EXACT, FLOAT_BITS, INT_RANGES, NE, Err, float_to_int, from_bits, inexact, is_nan_bits, round_units,
                   lookup, round_value, to_bits)
from model import extract as model_extract

MODES = ["nearest-even", "nearest-away", "towards-zero", "towards-positive", "towards-negative"]


@dataclass(frozen=True)
class Format:
    """A binary format with a sign bit, an exponent field and a fraction field.

    nan: "ieee" (every all-ones exponent with a nonzero fraction, infinities
    beside them), "fn" (only S.1111.111; the rest of the top exponent is
    finite) or "fnuz" (only 0x80, which would be -0; no infinity).
    """

    name: str
    exponent_bits: int
    fraction_bits: int
    bias: int
    nan: str

    @property
    def bits(self) -> int:
        return 1 + self.exponent_bits + self.fraction_bits

    @property
    def sign(self) -> int:
        return 1 << (self.bits - 1)

    @property
    def has_infinity(self) -> bool:
        return self.nan == "ieee"

    @property
    def emin(self) -> int:
        return 1 - self.bias

    @property
    def max_pattern(self) -> int:
        top = (1 << self.exponent_bits) - 1
        if self.nan == "ieee":
            return ((top - 1) << self.fraction_bits) | ((1 << self.fraction_bits) - 1)
        if self.nan == "fn":
            return (top << self.fraction_bits) | ((1 << self.fraction_bits) - 2)
        return (top << self.fraction_bits) | ((1 << self.fraction_bits) - 1)

    @property
    def max_finite(self) -> Fraction:
        return self.value(self.max_pattern)

    def nan_pattern(self, negative: bool) -> int:
        """The canonical quiet NaN of the sign given (fnuz formats have one NaN)."""
        if self.nan == "fnuz":
            return self.sign
        if self.nan == "fn":
            return (self.sign if negative else 0) | (self.sign - 1)
        quiet = ((1 << self.exponent_bits) - 1) << self.fraction_bits | 1 << (self.fraction_bits - 1)
        return (self.sign if negative else 0) | quiet

    def infinity_pattern(self, negative: bool) -> int:
        assert self.has_infinity
        return (self.sign if negative else 0) | ((1 << self.exponent_bits) - 1) << self.fraction_bits

    def is_nan(self, b: int) -> bool:
        if self.nan == "fnuz":
            return b == self.sign
        magnitude = b & (self.sign - 1)
        if self.nan == "fn":
            return magnitude == self.sign - 1
        return magnitude > self.infinity_pattern(False)

    def is_infinity(self, b: int) -> bool:
        return self.has_infinity and b & (self.sign - 1) == self.infinity_pattern(False)

    def value(self, b: int) -> Fraction:
        """The rational value of a finite pattern (a zero is 0 whatever its sign)."""
        exponent = (b >> self.fraction_bits) & ((1 << self.exponent_bits) - 1)
        fraction = b & ((1 << self.fraction_bits) - 1)
        if exponent == 0:
            magnitude = Fraction(fraction) * Fraction(2) ** (self.emin - self.fraction_bits)
        else:
            magnitude = Fraction((1 << self.fraction_bits) | fraction) * \
                Fraction(2) ** (exponent - self.bias - self.fraction_bits)
        return -magnitude if b & self.sign else magnitude

    def decode(self, b: int) -> float:
        """The pattern as a Python float, which holds every value of these formats."""
        negative = bool(b & self.sign)
        if self.is_nan(b):
            return math.copysign(math.nan, -1.0 if negative and self.nan != "fnuz" else 1.0)
        if self.is_infinity(b):
            return -math.inf if negative else math.inf
        v = float(self.value(b))
        return -0.0 if v == 0 and negative else v

    def encode(self, magnitude: Fraction, negative: bool) -> int:
        """The pattern of a value the format holds exactly; no negative zero in fnuz."""
        sign = self.sign if negative else 0
        if magnitude == 0:
            return 0 if self.nan == "fnuz" else sign
        e = magnitude.numerator.bit_length() - magnitude.denominator.bit_length()
        if Fraction(2) ** e > magnitude:
            e -= 1
        if e < self.emin:  # subnormal
            fraction = magnitude / Fraction(2) ** (self.emin - self.fraction_bits)
            assert fraction.denominator == 1
            return sign | int(fraction)
        significand = magnitude / Fraction(2) ** (e - self.fraction_bits)
        assert significand.denominator == 1 and (1 << self.fraction_bits) <= significand < (2 << self.fraction_bits)
        pattern = sign | (e + self.bias) << self.fraction_bits | (int(significand) - (1 << self.fraction_bits))
        assert self.value(pattern) == (-magnitude if negative else magnitude)
        return pattern

    def round_pattern(self, num: int, den: int, mode: str, negative: bool) -> int | None:
        """The magnitude num/den > 0 rounded once under mode, as an unsigned pattern,
        judged against the largest finite value as if the format went on with the same
        precision: None where the result would be an infinity (an overflow), the
        largest finite value where the mode stops short of it."""
        m, k = round_units(num, den, self.fraction_bits + 1, self.emin, mode, negative)
        if m >> (self.fraction_bits + 1):  # rounded up to the next power of two
            m, k = m >> 1, k + 1
        if m >> self.fraction_bits:
            pattern = (k + self.fraction_bits + self.bias) << self.fraction_bits | (m - (1 << self.fraction_bits))
        else:
            pattern = m  # subnormal or zero
        if pattern <= self.max_pattern:  # patterns of one sign order as their values
            return pattern
        away = mode in ("nearest-even", "nearest-away") or \
            mode == ("towards-negative" if negative else "towards-positive")
        return None if away else self.max_pattern


FORMATS = {f.name: f for f in (
    Format("bfloat16", 8, 7, 127, "ieee"),
    Format("float8_e4m3fn", 4, 3, 7, "fn"),
    Format("float8_e5m2", 5, 2, 15, "ieee"),
    Format("float8_e4m3fnuz", 4, 3, 8, "fnuz"),
    Format("float8_e5m2fnuz", 5, 2, 16, "fnuz"),
)}
LOWP = list(FORMATS)
OLD_FLOATS = list(FLOAT_BITS)
ALL_TYPES = list(INT_RANGES) + OLD_FLOATS + LOWP


def type_bits(t: str) -> int:
    """The width of an element in bits."""
    if t in FORMATS:
        return FORMATS[t].bits
    if t in FLOAT_BITS:
        return FLOAT_BITS[t]
    return int("".join(c for c in t if c.isdigit()))


def is_float(t: str) -> bool:
    return t in FORMATS or t in FLOAT_BITS


class AnyNaN:
    """A NaN whose payload the rules leave open: any NaN pattern of the target with
    this sign (None: either sign)."""

    __slots__ = ("negative",)

    def __init__(self, negative: bool | None):
        self.negative = negative

    def __repr__(self):
        return f"AnyNaN(negative={self.negative})"


@functools.lru_cache(maxsize=None)
def decode(b: int, t: str) -> float:
    """A float element's pattern as a Python float (NaN with its sign, where it has one)."""
    if t in FORMATS:
        return FORMATS[t].decode(b)
    bits = FLOAT_BITS[t]
    if is_nan_bits(b, bits):
        return math.copysign(math.nan, -1.0 if b >> (bits - 1) else 1.0)
    return from_bits(b, bits)


def is_nan_pattern(b: int, t: str) -> bool:
    return FORMATS[t].is_nan(b) if t in FORMATS else is_nan_bits(b, FLOAT_BITS[t])


def matches(got: int, want, t: str) -> bool:
    """Whether the element written (an int, or a float pattern) is the one expected."""
    if isinstance(want, AnyNaN):
        if not is_nan_pattern(got, t):
            return False
        negative = bool(got >> (type_bits(t) - 1))
        return want.negative is None or t in FORMATS and FORMATS[t].nan == "fnuz" or negative == want.negative
    if isinstance(want, frozenset):
        return got in want
    return got == want


def holds_every_value(s: str, t: str) -> bool:
    """Whether t holds every value of s: the pair widens exactly (NaN and infinities too)."""
    if s == t:
        return True
    if t in ("float32", "float64"):
        return s in FORMATS
    if t in ("float16", "bfloat16"):
        return s in FORMATS and s.startswith("float8")
    return False


def round_into(x, t: str, mode: str, oor) -> int | Err:
    """An exact value (int, or float with its infinities, NaN and signed zero) rounded
    once into the low-precision type t under the rules of the narrowing casts."""
    f = FORMATS[t]
    if isinstance(x, float) and math.isnan(x):
        return f.nan_pattern(math.copysign(1.0, x) < 0)
    negative = x < 0 or (isinstance(x, float) and math.copysign(1.0, x) < 0)
    top = float(f.max_finite)
    if isinstance(x, float) and math.isinf(x):
        if oor == "clamp":
            return f.max_pattern | (f.sign if negative else 0)
        if f.has_infinity:
            return f.infinity_pattern(negative)
        return Err(out_of_range(x, -top, top))
    num, den = x.as_integer_ratio()
    if num == 0:
        return f.encode(Fraction(0), negative)
    rounded = f.round_pattern(abs(num), den, mode, negative)
    if rounded is None:
        if oor == "clamp":
            return f.max_pattern | (f.sign if negative else 0)
        return Err(out_of_range(float(x), -top, top))
    if rounded == 0:
        return f.encode(Fraction(0), negative)
    return rounded | (f.sign if negative else 0)


def source_value(x: int, s: str):
    """An element (an int, or a float pattern) as the exact value it stands for."""
    return decode(x, s) if is_float(s) else x


def convert(x: int, s: str, t: str, mode: str, oor):
    """One element of a pair with a low-precision side, without a map: the target's
    int or pattern, an AnyNaN or a set of patterns where the rules leave a choice, or an Err."""
    value = source_value(x, s)
    nan = isinstance(value, float) and math.isnan(value)
    # an fnuz NaN (0x80) has no sign of its own
    nan_negative = None if s in FORMATS and FORMATS[s].nan == "fnuz" else nan and math.copysign(1.0, value) < 0
    if t in INT_RANGES:
        return float_to_int(value, s, t, mode, oor)
    if holds_every_value(s, t):
        if nan:
            if t in FORMATS and s != t:
                f = FORMATS[t]
                return frozenset({f.nan_pattern(False), f.nan_pattern(True)}) if nan_negative is None \
                    else f.nan_pattern(nan_negative)
            return AnyNaN(nan_negative)
        if s == t:
            return x
        if t in FORMATS:
            if math.isinf(value):  # an exact widening keeps infinities, under "clamp" too
                return FORMATS[t].infinity_pattern(value < 0)
            return FORMATS[t].encode(abs(Fraction(value)), math.copysign(1.0, value) < 0)
        return to_bits(value, FLOAT_BITS[t])
    if t in FORMATS:
        if nan and nan_negative is None:
            return FORMATS[t].nan_pattern(False) if FORMATS[t].nan == "fnuz" else \
                frozenset({FORMATS[t].nan_pattern(False), FORMATS[t].nan_pattern(True)})
        return round_into(value, t, mode, oor)
    # bfloat16 into float16: the float16 rules of the float-to-float family
    assert (s, t) == ("bfloat16", "float16"), (s, t)
    if nan:
        return AnyNaN(nan_negative)
    r = round_value(value, 16, mode)
    if math.isfinite(value) and math.isinf(r) and oor != "clamp":
        return Err(out_of_range(value, -65504.0, 65504.0))
    return to_bits(r, 16)


def holds(value, converted, t: str) -> bool:
    """Whether the converted element equals the source value exactly (NaN holds as NaN)."""
    if isinstance(converted, (AnyNaN, frozenset)):
        return isinstance(value, float) and math.isnan(value)
    target = converted if t in INT_RANGES else decode(converted, t)
    if isinstance(target, float) and not math.isfinite(target):
        return math.isnan(value) if math.isnan(target) else target == value
    if isinstance(value, float) and not math.isfinite(value):
        return False
    return Fraction(value) == Fraction(target)


def element(x: int, s: str, t: str, mode: str, oor, pairs=()):
    """One element under a rounding mode or "exact", with the map's pairs (from parse_map) first."""
    value = source_value(x, s)
    if pairs:
        mapped = lookup(pairs, value, is_float(s))
        if mapped is not None:
            return mapped
    if mode != EXACT:
        return convert(x, s, t, mode, oor)
    # The range rule first, as nearest-even settles it: its error, or what the
    # out-of-range mode makes of the value (an infinity clamped, too).
    converted, asked = convert(x, s, t, NE, None), convert(x, s, t, NE, oor)
    if isinstance(converted, Err) or isinstance(asked, int) and isinstance(converted, int) and asked != converted:
        return asked
    return converted if holds(value, converted, t) else inexact(value, t)


class MapValueError(Exception):
    pass


def extract(obj, t: str):
    """A map value as an element of t: rounded to nearest-even once for the
    low-precision types, refused where they cannot hold it finitely."""
    if t not in FORMATS:
        return model_extract(obj, t)
    x = float(obj)
    if math.isinf(x) and FORMATS[t].has_infinity:
        return FORMATS[t].infinity_pattern(x < 0)
    b = round_into(x, t, NE, None)
    if isinstance(b, Err):
        raise MapValueError(f"{obj!r} does not fit {t}")
    return b


def parse_map(entries, s: str, t: str):
    """(source value, target element) pairs in order; float sources as Python floats."""
    items = list(entries.items()) if isinstance(entries, dict) else [tuple(e) for e in entries]
    pairs = []
    for source, target in items:
        key = extract(source, s)
        pairs.append((decode(key, s) if is_float(s) else key, extract(target, t)))
    return pairs


def patterns(t: str) -> list[int]:
    """Every pattern of a type of at most 16 bits, as its elements (ints, or float patterns)."""
    if t in INT_RANGES:
        lo, hi = INT_RANGES[t]
        return list(range(lo, hi + 1))
    return list(range(1 << type_bits(t)))


def bounds_message(t: str) -> tuple[float, float]:
    top = float(FORMATS[t].max_finite)
    return -top, top


__all__ = ["ALL_TYPES", "AnyNaN", "EXACT", "FORMATS", "LOWP", "MODES", "NE", "OLD_FLOATS", "Err", "MapValueError",
           "bounds_message", "convert", "decode", "element", "extract", "fmt", "holds_every_value", "is_float",
           "matches", "parse_map", "patterns", "round_into", "type_bits"]
