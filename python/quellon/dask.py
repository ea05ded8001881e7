"""Checked casts of dask arrays: one task per block, errors located in the whole array.

Needs dask (``pip install quellon[dask]``); ``import quellon`` does not import it.
"""
import math
from collections.abc import Callable
from dataclasses import dataclass
from itertools import accumulate
from typing import Any

import dask.array as da
import numpy as np
from dask.array import utils

import quellon
from quellon._scalar_map import copy_of_map
from quellon._typing import OutOfRangeMode, RoundingMode, ScalarMapEntries, TargetDType

__all__ = ["cast_array"]

# dask leaves these unannotated.
_meta_from_array: Callable[..., Any] = utils.meta_from_array
_map_blocks: Callable[..., da.Array] = da.map_blocks


def cast_array(
    x: da.Array,
    *,
    target_dtype: TargetDType,
    rounding_mode: RoundingMode,
    out_of_range_mode: OutOfRangeMode | None = None,
    scalar_map_entries: ScalarMapEntries | None = None,
) -> da.Array:
    """Cast a dask array lazily, block by block, under the rules of quellon.cast_array.

    The result has x's chunks and one task per block. The arguments are checked now;
    the values when the result is computed, where a value that cannot be converted
    raises quellon.CastError whose index is the element's index in the whole of x.
    Each block is cast on the thread of its task: the scheduler's workers are the
    parallelism.
    """
    if not isinstance(x, da.Array):
        raise TypeError(f"x must be a dask array, not {type(x).__name__!r}")
    if any(math.isnan(size) for sizes in x.chunks for size in sizes):
        raise ValueError("x has blocks of unknown size, so a failing element could not be located; "
                         "call x.compute_chunk_sizes() first")
    entries = copy_of_map(scalar_map_entries)
    # The cast of an empty array of the blocks' type checks every argument now and
    # gives the result's meta, so dask never calls the cast on made-up data. (A 0-d
    # meta is not empty: it may hold a value.)
    empty = quellon.cast_array(_meta_from_array(x, ndim=max(x.ndim, 1)), target_dtype=target_dtype,
                               rounding_mode=rounding_mode, out_of_range_mode=out_of_range_mode,
                               scalar_map_entries=entries)
    meta = _meta_from_array(empty, ndim=x.ndim, dtype=empty.dtype)
    block_cast = _BlockCast(
        target_dtype=meta.dtype,
        rounding_mode=rounding_mode,
        out_of_range_mode=out_of_range_mode,
        scalar_map_entries=entries,
        starts=tuple(tuple(accumulate(sizes[:-1], initial=0)) for sizes in x.chunks),
    )
    return _map_blocks(block_cast, x, dtype=meta.dtype, meta=meta, token="quellon-cast")


@dataclass(frozen=True, eq=False)  # hashed by identity: the map may be a list
class _BlockCast:
    """The task of one block: its cast, and the block's place in the whole array."""

    target_dtype: np.dtype[Any]
    rounding_mode: RoundingMode
    out_of_range_mode: OutOfRangeMode | None
    scalar_map_entries: ScalarMapEntries | None
    starts: tuple[tuple[int, ...], ...]  # per axis, the first index of each block

    def __call__(self, block: Any, block_id: tuple[int, ...] = ()) -> Any:
        try:
            return quellon.cast_array(block, target_dtype=self.target_dtype, rounding_mode=self.rounding_mode,
                                      out_of_range_mode=self.out_of_range_mode,
                                      scalar_map_entries=self.scalar_map_entries, threads=1)
        except quellon.CastError as error:
            _move_index(error, tuple(self.starts[axis][i] for axis, i in enumerate(block_id)))
            raise


def _move_index(error: quellon.CastError, offset: tuple[int, ...]) -> None:
    """Makes the error's index, and the note that repeats it, count from offset."""
    old = f"at index {error.index!r}:"
    error.index = tuple(i + o for i, o in zip(error.index, offset, strict=True))
    new = f"at index {error.index!r}:"
    notes = getattr(error, "__notes__", [])
    error.__notes__ = [new + note[len(old):] if note.startswith(old) else note for note in notes]
