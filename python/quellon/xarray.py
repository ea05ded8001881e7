"""The ``.quellon`` accessor of xarray's DataArray and Dataset, registered on import.

Needs xarray (``pip install quellon[xarray]``); ``import quellon`` does not import it.
Dask-backed data is cast lazily through quellon.dask, NumPy data at once.
"""
import typing
from collections.abc import Callable, Hashable, Iterable
from typing import Any

import xarray as xr

import quellon
from quellon._scalar_map import copy_of_map
from quellon._typing import DTypeKey, OutOfRangeMode, RoundingMode, ScalarMapEntries, TargetDType

__all__ = ["DataArrayAccessor", "DatasetAccessor"]

# Encoding keys that describe the stored form of the old values: after a cast they
# would make xarray write (or decode) the new values wrongly, so a cast drops them.
_STALE_ENCODING = ("dtype", "_FillValue", "scale_factor", "add_offset", "missing_value")

_DTYPE_KEYS = frozenset(typing.get_args(DTypeKey))

# xarray leaves its two registration functions unannotated.
_Registration = Callable[[str], Callable[[type], type]]
_register_dataarray_accessor: _Registration = xr.register_dataarray_accessor
_register_dataset_accessor: _Registration = xr.register_dataset_accessor


# Variable takes type arguments in some xarray versions and none in others.
def _cast_variable(variable: Any, target_dtype: TargetDType, rounding_mode: RoundingMode,
                   out_of_range_mode: OutOfRangeMode | None,
                   scalar_map_entries: ScalarMapEntries | None) -> Any:
    data = variable.data
    cast: Any
    if hasattr(data, "__dask_graph__"):
        from quellon.dask import cast_array as cast_lazily  # dask is there: the data is dask's
        cast = cast_lazily(data, target_dtype=target_dtype, rounding_mode=rounding_mode,
                           out_of_range_mode=out_of_range_mode, scalar_map_entries=scalar_map_entries)
    else:
        cast = quellon.cast_array(data, target_dtype=target_dtype, rounding_mode=rounding_mode,
                                  out_of_range_mode=out_of_range_mode, scalar_map_entries=scalar_map_entries)
    result = variable.copy(deep=False, data=cast)
    result.encoding = {key: value for key, value in variable.encoding.items() if key not in _STALE_ENCODING}
    return result


@_register_dataarray_accessor("quellon")
class DataArrayAccessor:
    """``da.quellon``: checked casts of a DataArray."""

    def __init__(self, obj: xr.DataArray) -> None:
        self._obj = obj

    def cast(self, *, target_dtype: TargetDType, rounding_mode: RoundingMode,
             out_of_range_mode: OutOfRangeMode | None = None,
             scalar_map_entries: ScalarMapEntries | None = None) -> xr.DataArray:
        """The DataArray with its values cast under the rules of quellon.cast_array.

        Dims, coordinates, name and attrs are kept; the encoding keys dtype, _FillValue,
        scale_factor, add_offset and missing_value are dropped. Dask-backed data stays lazy.
        """
        variable = _cast_variable(self._obj.variable, target_dtype, rounding_mode, out_of_range_mode,
                                  scalar_map_entries)
        result = self._obj.copy(deep=False, data=variable.data)
        result.encoding = variable.encoding
        return result


@_register_dataset_accessor("quellon")
class DatasetAccessor:
    """``ds.quellon``: checked casts of a Dataset's data variables."""

    def __init__(self, obj: xr.Dataset) -> None:
        self._obj = obj

    def cast(self, *, target_dtype: TargetDType, rounding_mode: RoundingMode,
             out_of_range_mode: OutOfRangeMode | None = None,
             scalar_map_entries: ScalarMapEntries | None = None,
             variables: Hashable | Iterable[Hashable] | None = None) -> xr.Dataset:
        """The Dataset with the named data variables cast, as DataArray.quellon.cast casts.

        variables: a name or names of data variables; by default every data variable
        whose dtype is one the package casts. Other variables and coordinates are kept as
        they are.
        """
        names = self._selected(variables)
        scalar_map_entries = copy_of_map(scalar_map_entries)  # read once per variable
        cast: dict[Hashable, Any] = {}
        for name in names:
            try:
                cast[name] = _cast_variable(self._obj.variables[name], target_dtype, rounding_mode,
                                            out_of_range_mode, scalar_map_entries)
            except (TypeError, ValueError) as error:
                error.add_note(f"in data variable {name!r}")
                raise
        return self._obj.assign(cast)

    def _selected(self, variables: Hashable | Iterable[Hashable] | None) -> list[Hashable]:
        data_vars = self._obj.data_vars
        if variables is None:
            return [name for name, var in data_vars.items() if var.dtype.name in _DTYPE_KEYS]
        names = [variables] if isinstance(variables, str) or not isinstance(variables, Iterable) \
            else list(variables)
        for name in names:
            if name not in data_vars:
                raise ValueError(f"{name!r} is not a data variable of the Dataset")
        return names
