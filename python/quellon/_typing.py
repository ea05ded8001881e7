"""The valid texts and map shapes of the cast functions, as type aliases.

The functions take any str at run time and name an invalid one in their
ValueError; these aliases let a type checker and an editor offer the valid set.
"""
from collections.abc import Iterable, Sequence
from typing import Any, Literal, Protocol, TypeAlias

import numpy as np

# The types of ml_dtypes (`pip install quellon[ml]`), imported only when a call names one.
LowPrecisionKey: TypeAlias = Literal[
    "bfloat16", "float8_e4m3fn", "float8_e5m2", "float8_e4m3fnuz", "float8_e5m2fnuz",
]

DTypeKey: TypeAlias = Literal[
    "int8", "int16", "int32", "int64",
    "uint8", "uint16", "uint32", "uint64",
    "float16", "float32", "float64",
    LowPrecisionKey,
]

# The strict module's five modes; the package also takes "exact", which
# refuses every element the target does not hold instead of rounding it.
StrictRoundingMode: TypeAlias = Literal[
    "nearest-even", "towards-zero", "towards-positive", "towards-negative", "nearest-away",
]

RoundingMode: TypeAlias = Literal[StrictRoundingMode, "exact"]

# Why an element failed: CastError.reason.
CastErrorReason: TypeAlias = Literal["inexact", "out-of-range", "not-castable"]

OutOfRangeMode: TypeAlias = Literal["clamp", "wrap"]

# A map's values: Python numbers, bools and NumPy scalars.
_Number: TypeAlias = int | float | np.integer[Any] | np.floating[Any] | np.bool_


class _NumberDict(Protocol):
    """A dict of numbers: dict[int, bool] or dict[np.float32, float] alike.

    dict is invariant in both its key and value types, so no single dict[...]
    type takes them all; this asks only for what reading the map uses.
    """

    def keys(self) -> Iterable[_Number]: ...
    def values(self) -> Iterable[_Number]: ...


# Only a real dict is read as a mapping; any other object is iterated for
# pairs, which may be tuples, lists or any other sequence of two numbers.
ScalarMapEntries: TypeAlias = _NumberDict | Iterable[tuple[_Number, _Number] | Sequence[_Number]]

# What target_dtype takes in the integrations (quellon.dask, .xarray, .zarr):
# a dtype key or its short code, or a NumPy scalar type or dtype of one. The
# scalar types of ml_dtypes are plain np.generic subclasses to a type checker.
LowPrecisionDType: TypeAlias = type[np.generic] | np.dtype[Any]

TargetDType: TypeAlias = (
    DTypeKey
    | Literal["i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8"]
    | type[np.integer[Any] | np.floating[Any]]
    | np.dtype[np.integer[Any] | np.floating[Any]]
    | LowPrecisionDType
)
