"""A zarr v3 codec that stores an array's chunks in another dtype, cast under stated rules.

Needs zarr 3 (``pip install quellon[zarr]``); ``import quellon`` does not import it.
The codec is registered with zarr under the name "quellon.cast" through the entry
point group ``zarr.codecs``, so an array written with it opens anywhere quellon is
installed, without importing this module first.
"""
import math
import operator
from collections.abc import Iterable
from dataclasses import dataclass, replace
from typing import Any, Self, cast

import numpy as np
from zarr.abc.codec import ArrayArrayCodec
from zarr.core.array_spec import ArraySpec
from zarr.core.buffer import NDBuffer
from zarr.core.common import JSON, parse_named_configuration
from zarr.core.dtype import get_data_type_from_native_dtype

import quellon
from quellon._typing import OutOfRangeMode, RoundingMode, ScalarMapEntries, TargetDType

__all__ = ["CastCodec"]

CODEC_NAME = "quellon.cast"

_Number = int | float

# JSON has no NaN or infinities; these are the texts zarr v3 metadata uses for them.
_NON_FINITE_TEXTS = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}


@dataclass(frozen=True)
class CastCodec(ArrayArrayCodec):
    """Stores each chunk as target_dtype, cast from the array's dtype under the rules of
    quellon.cast_array; reads it back with a cast to the array's dtype ("nearest-even",
    the same out_of_range_mode, no scalar map).

    A chunk that cannot be cast raises quellon.CastError before anything of it is
    stored; its index is the element's index within the chunk.
    """

    is_fixed_size = True

    target_dtype: str
    rounding_mode: RoundingMode
    out_of_range_mode: OutOfRangeMode | None
    scalar_map_entries: tuple[tuple[_Number, _Number], ...] | None

    def __init__(self, *, target_dtype: TargetDType, rounding_mode: RoundingMode,
                 out_of_range_mode: OutOfRangeMode | None = None,
                 scalar_map_entries: ScalarMapEntries | None = None) -> None:
        # An empty cast checks the dtype and both modes with the package's own messages;
        # the map can only be checked against the array's dtype, in validate().
        target = quellon.cast_array(np.empty(0, np.int8), target_dtype=target_dtype, rounding_mode=rounding_mode,
                                    out_of_range_mode=out_of_range_mode).dtype
        try:  # zarr has no data type for some of them (bfloat16 and the float8 types)
            get_data_type_from_native_dtype(target)
        except ValueError:
            raise TypeError(f"zarr has no data type for {target.name}, so chunks cannot be stored as it") from None
        key = target.name
        object.__setattr__(self, "target_dtype", key)
        object.__setattr__(self, "rounding_mode", rounding_mode)
        object.__setattr__(self, "out_of_range_mode", out_of_range_mode)
        object.__setattr__(self, "scalar_map_entries", _entries_as_numbers(scalar_map_entries))

    @classmethod
    def from_dict(cls, data: dict[str, JSON]) -> Self:
        _, configuration = parse_named_configuration(data, CODEC_NAME)
        config: dict[str, Any] = dict(configuration)
        if config.get("scalar_map_entries") is not None:
            config["scalar_map_entries"] = [[_from_json(v) for v in pair] for pair in config["scalar_map_entries"]]
        return cls(**config)

    def to_dict(self) -> dict[str, JSON]:
        entries = None if self.scalar_map_entries is None else \
            [[_to_json(source), _to_json(target)] for source, target in self.scalar_map_entries]
        return {"name": CODEC_NAME, "configuration": {
            "target_dtype": self.target_dtype,
            "rounding_mode": self.rounding_mode,
            "out_of_range_mode": self.out_of_range_mode,
            "scalar_map_entries": entries,
        }}

    def validate(self, *, shape: tuple[int, ...], dtype: Any, chunk_grid: Any) -> None:
        # Raises the package's TypeError for a dtype it does not cast or a map entry
        # that does not fit the array's dtype, when the array is created.
        self._encode_array(np.empty(0, dtype.to_native_dtype()))

    def evolve_from_array_spec(self, array_spec: ArraySpec) -> Self:
        # The unwritten part of a chunk holds the fill value, so it must be storable
        # too: an array whose fill value is not cannot be created or opened.
        try:
            self._encoded_fill_value(array_spec)
        except quellon.CastError as error:
            error.add_note(f"the array's fill value {array_spec.fill_value} cannot be stored as {self.target_dtype}")
            raise
        return self

    def resolve_metadata(self, chunk_spec: ArraySpec) -> ArraySpec:
        dtype = get_data_type_from_native_dtype(np.dtype(self.target_dtype))
        return replace(chunk_spec, dtype=dtype, fill_value=dtype.cast_scalar(self._encoded_fill_value(chunk_spec)))

    def compute_encoded_size(self, input_byte_length: int, chunk_spec: ArraySpec) -> int:
        itemsize = chunk_spec.dtype.to_native_dtype().itemsize
        return input_byte_length // itemsize * np.dtype(self.target_dtype).itemsize

    def _encoded_fill_value(self, spec: ArraySpec) -> Any:
        return self._encode_array(np.asarray(spec.fill_value, spec.dtype.to_native_dtype())).item()

    def _encode_array(self, values: Any) -> Any:
        return quellon.cast_array(values, target_dtype=np.dtype(self.target_dtype), rounding_mode=self.rounding_mode,
                                  out_of_range_mode=self.out_of_range_mode, scalar_map_entries=self.scalar_map_entries)

    def _encode_sync(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> NDBuffer | None:
        return chunk_spec.prototype.nd_buffer.from_ndarray_like(self._encode_array(chunk_array.as_ndarray_like()))

    def _decode_sync(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> NDBuffer:
        stored: Any = chunk_array.as_ndarray_like()
        native: Any = chunk_spec.dtype.to_native_dtype()
        decoded = quellon.cast_array(stored, target_dtype=native, rounding_mode="nearest-even",
                                     out_of_range_mode=self.out_of_range_mode)
        return chunk_spec.prototype.nd_buffer.from_ndarray_like(decoded)

    async def _encode_single(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> NDBuffer | None:
        return self._encode_sync(chunk_array, chunk_spec)

    async def _decode_single(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> NDBuffer:
        return self._decode_sync(chunk_array, chunk_spec)


def _entries_as_numbers(entries: ScalarMapEntries | None) -> tuple[tuple[_Number, _Number], ...] | None:
    """The map as pairs of Python numbers, as they will be written to the metadata."""
    if entries is None:
        return None
    pairs = entries.items() if isinstance(entries, dict) else cast(Iterable[Any], entries)
    result = []
    for pair in pairs:
        if len(pair) != 2:
            raise ValueError("Each scalar_map entry must be a (source, target) pair")
        result.append((_number(pair[0]), _number(pair[1])))
    return tuple(result)


def _number(value: Any) -> _Number:
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, int | float):
        return value
    if hasattr(type(value), "__index__"):
        return operator.index(value)
    if hasattr(type(value), "__float__"):
        return float(value)
    raise TypeError(f"scalar_map value {value!r} is not a number")


def _to_json(value: _Number) -> JSON:
    if isinstance(value, float) and not math.isfinite(value):
        return "NaN" if math.isnan(value) else "Infinity" if value > 0 else "-Infinity"
    return value


def _from_json(value: Any) -> Any:
    return _NON_FINITE_TEXTS.get(value, value) if isinstance(value, str) else value
