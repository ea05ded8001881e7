# Stubs of the package. The functions come from quellon._native; they take
# what _quellon takes and more: arrays of any layout and byte order, NumPy
# scalars, dtype objects and scalar types as target_dtype, and threads.
from typing import Any, Literal, TypeAlias, overload

import numpy as np
from numpy.typing import NDArray

from quellon._typing import CastErrorReason, LowPrecisionDType
from quellon._typing import DTypeKey as DTypeKey
from quellon._typing import OutOfRangeMode as OutOfRangeMode
from quellon._typing import RoundingMode as RoundingMode
from quellon._typing import ScalarMapEntries as ScalarMapEntries

__version__: str

__all__ = [
    "CastError",
    "DTypeKey",
    "OutOfRangeMode",
    "RoundingMode",
    "ScalarMapEntries",
    "cast_array",
    "cast_array_into",
]

class CastError(ValueError):
    """A value that cannot be converted; the message is the strict module's, or for
    rounding_mode="exact" one that says the target does not hold the value."""

    index: tuple[int, ...]
    source_value: int | float
    target_dtype: DTypeKey
    reason: CastErrorReason

# Integer and floating arrays or NumPy scalars (a masked array is an array);
# arrays of the ml_dtypes types (bfloat16, float8_*) are NDArray[Any] to a type checker.
_Numeric: TypeAlias = NDArray[np.integer[Any] | np.floating[Any]]
_Input: TypeAlias = _Numeric | np.integer[Any] | np.floating[Any]

@overload
def cast_array(
    arr: _Input,
    *,
    target_dtype: Literal["int8", "i1"] | type[np.int8] | np.dtype[np.int8],
    rounding_mode: RoundingMode,
    out_of_range_mode: OutOfRangeMode | None = None,
    scalar_map_entries: ScalarMapEntries | None = None,
    threads: int | None = None,
) -> NDArray[np.int8]: ...
@overload
def cast_array(
    arr: _Input,
    *,
    target_dtype: Literal["int16", "i2"] | type[np.int16] | np.dtype[np.int16],
    rounding_mode: RoundingMode,
    out_of_range_mode: OutOfRangeMode | None = None,
    scalar_map_entries: ScalarMapEntries | None = None,
    threads: int | None = None,
) -> NDArray[np.int16]: ...
@overload
def cast_array(
    arr: _Input,
    *,
    target_dtype: Literal["int32", "i4"] | type[np.int32] | np.dtype[np.int32],
    rounding_mode: RoundingMode,
    out_of_range_mode: OutOfRangeMode | None = None,
    scalar_map_entries: ScalarMapEntries | None = None,
    threads: int | None = None,
) -> NDArray[np.int32]: ...
@overload
def cast_array(
    arr: _Input,
    *,
    target_dtype: Literal["int64", "i8"] | type[np.int64] | np.dtype[np.int64],
    rounding_mode: RoundingMode,
    out_of_range_mode: OutOfRangeMode | None = None,
    scalar_map_entries: ScalarMapEntries | None = None,
    threads: int | None = None,
) -> NDArray[np.int64]: ...
@overload
def cast_array(
    arr: _Input,
    *,
    target_dtype: Literal["uint8", "u1"] | type[np.uint8] | np.dtype[np.uint8],
    rounding_mode: RoundingMode,
    out_of_range_mode: OutOfRangeMode | None = None,
    scalar_map_entries: ScalarMapEntries | None = None,
    threads: int | None = None,
) -> NDArray[np.uint8]: ...
@overload
def cast_array(
    arr: _Input,
    *,
    target_dtype: Literal["uint16", "u2"] | type[np.uint16] | np.dtype[np.uint16],
    rounding_mode: RoundingMode,
    out_of_range_mode: OutOfRangeMode | None = None,
    scalar_map_entries: ScalarMapEntries | None = None,
    threads: int | None = None,
) -> NDArray[np.uint16]: ...
@overload
def cast_array(
    arr: _Input,
    *,
    target_dtype: Literal["uint32", "u4"] | type[np.uint32] | np.dtype[np.uint32],
    rounding_mode: RoundingMode,
    out_of_range_mode: OutOfRangeMode | None = None,
    scalar_map_entries: ScalarMapEntries | None = None,
    threads: int | None = None,
) -> NDArray[np.uint32]: ...
@overload
def cast_array(
    arr: _Input,
    *,
    target_dtype: Literal["uint64", "u8"] | type[np.uint64] | np.dtype[np.uint64],
    rounding_mode: RoundingMode,
    out_of_range_mode: OutOfRangeMode | None = None,
    scalar_map_entries: ScalarMapEntries | None = None,
    threads: int | None = None,
) -> NDArray[np.uint64]: ...
@overload
def cast_array(  # type: ignore[overload-overlap, unused-ignore]  # NumPy 2 types float16 as a float64
    arr: _Input,
    *,
    target_dtype: Literal["float16", "f2"] | type[np.float16] | np.dtype[np.float16],
    rounding_mode: RoundingMode,
    out_of_range_mode: OutOfRangeMode | None = None,
    scalar_map_entries: ScalarMapEntries | None = None,
    threads: int | None = None,
) -> NDArray[np.float16]: ...
@overload
def cast_array(  # type: ignore[overload-overlap, unused-ignore]  # NumPy 2 types float16 as a float64
    arr: _Input,
    *,
    target_dtype: Literal["float32", "f4"] | type[np.float32] | np.dtype[np.float32],
    rounding_mode: RoundingMode,
    out_of_range_mode: OutOfRangeMode | None = None,
    scalar_map_entries: ScalarMapEntries | None = None,
    threads: int | None = None,
) -> NDArray[np.float32]: ...
@overload
def cast_array(
    arr: _Input,
    *,
    target_dtype: Literal["float64", "f8"] | type[np.float64] | np.dtype[np.float64],
    rounding_mode: RoundingMode,
    out_of_range_mode: OutOfRangeMode | None = None,
    scalar_map_entries: ScalarMapEntries | None = None,
    threads: int | None = None,
) -> NDArray[np.float64]: ...
@overload
def cast_array(
    arr: _Input,
    *,
    target_dtype: DTypeKey | type[np.integer[Any] | np.floating[Any]] | np.dtype[np.integer[Any] | np.floating[Any]]
    | LowPrecisionDType,
    rounding_mode: RoundingMode,
    out_of_range_mode: OutOfRangeMode | None = None,
    scalar_map_entries: ScalarMapEntries | None = None,
    threads: int | None = None,
) -> NDArray[Any]: ...
def cast_array_into(
    arr: _Input,
    out: _Numeric,
    *,
    rounding_mode: RoundingMode,
    out_of_range_mode: OutOfRangeMode | None = None,
    scalar_map_entries: ScalarMapEntries | None = None,
    threads: int | None = None,
) -> None: ...
