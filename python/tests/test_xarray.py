"""quellon.xarray: the .quellon accessor of DataArray and Dataset."""
import numpy as np
import pytest

import optional

optional.require("xarray", "dask")

import dask.array as da  # noqa: E402
import xarray as xr  # noqa: E402

import quellon  # noqa: E402
import quellon.xarray  # noqa: E402, F401  (registers the accessors)

STALE = {"dtype": "int16", "_FillValue": -1, "scale_factor": 0.1, "add_offset": 5.0, "missing_value": -9}
KEPT = {"zlib": True, "chunksizes": (1, 3)}


def temperature():
    values = np.array([[0.4, 17.5, 300.0], [2.5, -3.0, 99.5]])
    t = xr.DataArray(values, dims=("y", "x"), name="t", attrs={"units": "K"},
                     coords={"x": [10, 20, 30], "y": [1, 2], "label": ("x", ["a", "b", "c"])})
    t.encoding = {**STALE, **KEPT}
    return t


@pytest.mark.parametrize("backing", ["numpy", "dask"])
def test_dataarray_cast_keeps_labels_and_drops_stale_encoding(backing):
    t = temperature()
    source = t if backing == "numpy" else t.chunk({"x": 2})
    result = source.quellon.cast(target_dtype="uint8", rounding_mode="nearest-even", out_of_range_mode="clamp")
    assert isinstance(result.data, da.Array) == (backing == "dask")
    assert (result.name, result.dims, result.attrs) == ("t", ("y", "x"), {"units": "K"})
    assert result.coords.to_dataset().identical(t.coords.to_dataset())
    assert result.encoding == KEPT and source.encoding == {**STALE, **KEPT}
    assert result.values.tolist() == [[0, 18, 255], [2, 0, 100]] and result.dtype == np.uint8


def test_dask_backed_cast_stays_lazy_until_computed():
    result = temperature().chunk({"x": 1}).quellon.cast(target_dtype="int8", rounding_mode="towards-zero")
    assert isinstance(result.data, da.Array) and result.chunks == ((2,), (1, 1, 1))
    with pytest.raises(quellon.CastError) as caught:
        result.compute()
    assert caught.value.index == (0, 2) and caught.value.source_value == 300.0


def test_exact_cast_refuses_what_the_target_does_not_hold():
    t = temperature()
    assert t.quellon.cast(target_dtype="float64", rounding_mode="exact").values.tolist() == t.values.tolist()
    with pytest.raises(quellon.CastError) as caught:
        t.chunk({"x": 1}).quellon.cast(target_dtype="float32", rounding_mode="exact").compute()
    assert (caught.value.index, caught.value.source_value, caught.value.reason) == ((0, 0), 0.4, "inexact")


def test_dataset_casts_every_numeric_variable_or_the_named_ones():
    t = temperature()
    ds = xr.Dataset({"t": t, "n": ("x", np.array([1, 2, 3], np.int32)), "ok": ("x", np.array([True, False, True])),
                     "when": ("y", np.array(["2026-01-01", "2026-06-01"], "datetime64[ns]"))})
    rules = dict(target_dtype="float16", rounding_mode="nearest-even")
    every = ds.quellon.cast(**rules)
    assert {name: var.dtype.name for name, var in every.data_vars.items()} == \
        {"t": "float16", "n": "float16", "ok": "bool", "when": "datetime64[ns]"}
    assert every["t"].encoding == KEPT and every["t"].attrs == {"units": "K"}
    assert every["ok"].identical(ds["ok"]) and every.coords.to_dataset().identical(ds.coords.to_dataset())

    by_generator = ds.quellon.cast(**rules, scalar_map_entries=(pair for pair in [(-3, -1.0), (2, -2.0)]))
    assert by_generator["t"].values[1, 1] == -1.0 and by_generator["n"].values.tolist() == [1.0, -2.0, 3.0]

    named = ds.quellon.cast(**rules, variables="n")
    assert named["n"].dtype == np.float16 and named["t"].identical(ds["t"])
    with pytest.raises(ValueError, match="^'x' is not a data variable of the Dataset$"):
        ds.quellon.cast(**rules, variables=["n", "x"])
    with pytest.raises(TypeError) as caught:
        ds.quellon.cast(**rules, variables=["ok"])
    assert str(caught.value) == "Unsupported numpy dtype: bool"
    assert caught.value.__notes__ == ["in data variable 'ok'"]


def test_low_precision_variables_are_cast_by_default_and_stay_lazy():
    if reason := optional.skip_reason("ml_dtypes"):
        pytest.skip(reason)
    t = temperature()
    bf16 = t.quellon.cast(target_dtype="bfloat16", rounding_mode="towards-zero")
    assert bf16.dtype.name == "bfloat16" and bf16.values.astype(float).tolist() == [[0.3984375, 17.5, 300.0],
                                                                                    [2.5, -3.0, 99.5]]
    ds = xr.Dataset({"t": bf16, "n": ("x", np.array([1, 2, 3], np.int32))})
    narrowed = ds.chunk({"x": 2}).quellon.cast(target_dtype="float8_e4m3fn", rounding_mode="nearest-even")
    assert isinstance(narrowed["t"].data, da.Array)
    assert {name: var.dtype.name for name, var in narrowed.data_vars.items()} == \
        {"t": "float8_e4m3fn", "n": "float8_e4m3fn"}
    assert narrowed["t"].values.astype(float).tolist() == [[0.40625, 18.0, 288.0], [2.5, -3.0, 96.0]]
    with pytest.raises(quellon.CastError) as caught:
        ds.quellon.cast(target_dtype="float8_e4m3fnuz", rounding_mode="nearest-even")
    assert (caught.value.index, caught.value.source_value) == ((0, 2), 300.0)
    assert caught.value.__notes__[-1] == "in data variable 't'"
