"""The `quellon` package around the extension: re-exports, version, type aliases."""
import importlib.metadata
import tomllib
import typing
from pathlib import Path

import numpy as np
import pytest

import _quellon
import quellon

PYPROJECT = Path(__file__).parents[2] / "pyproject.toml"


def test_functions_come_from_the_package_module_not_the_strict_one():
    from quellon import _native

    assert quellon.cast_array is _native.cast_array and quellon.cast_array is not _quellon.cast_array
    assert quellon.cast_array_into is _native.cast_array_into
    assert quellon.cast_array.__module__ == "quellon._native"
    assert {"cast_array", "cast_array_into", "CastError"} <= set(quellon.__all__)
    assert all(hasattr(quellon, name) for name in quellon.__all__)


def test_version_is_the_one_in_pyproject():
    with PYPROJECT.open("rb") as f:
        declared = tomllib.load(f)["project"]["version"]
    assert quellon.__version__ == declared == importlib.metadata.version("quellon")


def test_dtype_keys_are_exactly_the_numeric_dtypes_the_module_accepts():
    a = np.arange(3, dtype=np.int16)
    accepted = set()
    for code in np.typecodes["AllInteger"] + np.typecodes["AllFloat"]:
        name = np.dtype(code).name
        try:
            result = quellon.cast_array(a, target_dtype=name, rounding_mode="nearest-even")
        except TypeError as error:
            assert str(error) == f"Unsupported target dtype: {name}"
        else:
            assert result.dtype.name == name and result.tolist() == [0, 1, 2]
            accepted.add(name)
    # the rest are the ml_dtypes types, which NumPy does not list (test_lowp.py)
    assert accepted == set(typing.get_args(quellon.DTypeKey)) - set(typing.get_args(quellon._typing.LowPrecisionKey))


@pytest.mark.parametrize("rounding", typing.get_args(quellon.RoundingMode))
@pytest.mark.parametrize("out_of_range", typing.get_args(quellon.OutOfRangeMode) + (None,))
def test_every_listed_mode_is_accepted(rounding, out_of_range):
    out = quellon.cast_array(np.array([2.0, 300.0]), target_dtype="uint8", rounding_mode=rounding,
                             out_of_range_mode=out_of_range, scalar_map_entries={300.0: 7})
    assert out[1] == 7

