"""quellon.zarr.CastCodec: chunks stored in another dtype, in a LocalStore on disk."""
import json
import math
import subprocess
import sys

import numpy as np
import pytest

import optional

optional.require("zarr")

import zarr  # noqa: E402
from zarr.storage import LocalStore  # noqa: E402

import quellon  # noqa: E402
from quellon.zarr import CastCodec  # noqa: E402

DATA = np.array([0.4, 1.5, np.nan, 300.0, -2.0, 7.25, 65.5, 1e9, 3.0, 2049.0, -np.inf, 0.1])

STORED_AS = {
    "float16": dict(target_dtype="float16", rounding_mode="towards-zero", out_of_range_mode="clamp"),
    "uint8": dict(target_dtype="uint8", rounding_mode="nearest-even", out_of_range_mode="clamp",
                  scalar_map_entries={np.nan: 255}),
}


def create(path, rules, data=DATA, **kw):
    """An array of data's shape in 4-element chunks, stored raw (no compressor) through the codec."""
    return zarr.create_array(LocalStore(path), shape=data.shape, chunks=(4,), dtype=data.dtype,
                             filters=[CastCodec(**rules)], compressors=None, **kw)


@pytest.mark.parametrize("key", STORED_AS)
def test_chunks_hold_the_cast_values_and_read_back_in_a_fresh_process(tmp_path, key):
    rules = STORED_AS[key]
    array = create(tmp_path, rules)
    array[:] = DATA
    stored = quellon.cast_array(DATA, **rules)
    for chunk in range(3):
        assert (tmp_path / "c" / str(chunk)).read_bytes() == stored[4 * chunk:4 * chunk + 4].tobytes()
    expected = quellon.cast_array(stored, target_dtype="float64", rounding_mode="nearest-even")
    np.testing.assert_array_equal(array[:], expected)

    # only zarr is imported: the codec comes from the entry point named in the metadata
    script = ("import json, sys, zarr; a = zarr.open_array(sys.argv[1]); "
              "print(json.dumps({'values': repr(a[:].tolist()), 'codec': a.metadata.codecs[0].to_dict(), "
              "'imported': 'quellon.zarr' in sys.modules}))")
    run = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    fresh = json.loads(run.stdout)
    assert fresh["values"] == repr(expected.tolist()) and fresh["imported"]
    assert fresh["codec"] == CastCodec(**rules).to_dict() == json.loads((tmp_path / "zarr.json").read_text())["codecs"][0]


@pytest.mark.parametrize("entries", [
    None,
    {np.nan: 255, math.inf: 254, -math.inf: 0, -0.0: 7},
    [(np.float32(1.5), np.uint8(3)), [True, 2], (np.int64(-1), 9)],
])
def test_configuration_round_trips_through_json(entries):
    codec = CastCodec(target_dtype=np.uint8, rounding_mode="towards-negative", out_of_range_mode="wrap",
                      scalar_map_entries=entries)
    config = json.loads(json.dumps(codec.to_dict(), allow_nan=False))
    again = CastCodec.from_dict(config)
    assert again.to_dict() == config and config["configuration"]["target_dtype"] == "uint8"
    values = np.array([-0.0, 1.5, -1.0, 2.0, 1.0, np.nan, np.inf, -np.inf])
    if not isinstance(entries, dict):
        values = values[:5]  # non-finite values are errors without a map for them
    rules = dict(target_dtype="uint8", rounding_mode="towards-negative", out_of_range_mode="wrap")
    assert quellon.cast_array(values, **rules, scalar_map_entries=again.scalar_map_entries).tolist() == \
        quellon.cast_array(values, **rules, scalar_map_entries=entries).tolist()


def test_failing_chunk_leaves_the_earlier_chunks_and_the_metadata_intact(tmp_path):
    array = create(tmp_path, dict(target_dtype="uint8", rounding_mode="nearest-even"), data=np.zeros(16))
    array[:8] = np.arange(8.0)
    before = {path.relative_to(tmp_path): path.read_bytes() for path in tmp_path.rglob("*") if path.is_file()}
    assert sorted(map(str, before)) == ["c/0", "c/1", "zarr.json"]

    with pytest.raises(quellon.CastError) as caught:
        array[8:] = [8.0, 9.0, 10.0, 11.0, 12.0, 300.0, 14.0, 15.0]
    assert str(caught.value).startswith("Value 300 out of range [0, 255].")
    assert (caught.value.index, caught.value.source_value) == ((1,), 300.0)  # within its chunk

    for path, content in before.items():
        assert (tmp_path / path).read_bytes() == content, path
    assert not (tmp_path / "c" / "3").exists()
    reopened = zarr.open_array(LocalStore(tmp_path))
    np.testing.assert_array_equal(reopened[:8], np.arange(8.0))
    # the chunk that did convert is either not written yet or written whole
    assert reopened[8:12].tolist() in ([0.0] * 4, [8.0, 9.0, 10.0, 11.0])


def test_exact_codec_refuses_a_chunk_it_would_round(tmp_path):
    array = create(tmp_path, dict(target_dtype="float16", rounding_mode="exact"), data=np.zeros(8))
    array[:4] = [0.5, -1.5, 2048.0, 2.0**-24]
    with pytest.raises(quellon.CastError) as caught:
        array[4:] = [1.0, 0.1, 2.0, 3.0]
    assert (caught.value.index, caught.value.reason) == ((1,), "inexact")
    assert array[:4].tolist() == [0.5, -1.5, 2048.0, 2.0**-24]
    assert CastCodec.from_dict(array.metadata.codecs[0].to_dict()).rounding_mode == "exact"


def test_wrapped_values_read_back_as_written(tmp_path):
    data = np.array([0, 1, 127, 128, 200, 255, 3, 4], dtype=np.uint8)
    array = create(tmp_path, dict(target_dtype="int8", rounding_mode="nearest-even", out_of_range_mode="wrap"),
                   data=data)
    array[:] = data
    assert (tmp_path / "c" / "1").read_bytes() == np.array([-56, -1, 3, 4], np.int8).tobytes()
    assert array[:].tolist() == data.tolist()


def test_rules_are_checked_when_the_codec_and_the_array_are_made(tmp_path):
    with pytest.raises(ValueError, match="^Unknown rounding mode: nearest$"):
        CastCodec(target_dtype="uint8", rounding_mode="nearest")
    with pytest.raises(TypeError, match="^Unsupported target dtype: bool$"):
        CastCodec(target_dtype="bool", rounding_mode="nearest-even")
    if optional.skip_reason("ml_dtypes") is None:  # a type zarr has no data type for
        with pytest.raises(TypeError, match="^zarr has no data type for bfloat16, so chunks cannot be stored as it$"):
            CastCodec(target_dtype="bfloat16", rounding_mode="nearest-even")
    with pytest.raises(TypeError, match="^scalar_map source value 1.5: expected a value convertible to source "
                                        "dtype int16$"):
        create(tmp_path / "map", dict(target_dtype="uint8", rounding_mode="nearest-even",
                                      scalar_map_entries=[(1.5, 2)]), data=np.zeros(4, np.int16))
    with pytest.raises(quellon.CastError) as caught:
        create(tmp_path / "fill", dict(target_dtype="uint8", rounding_mode="nearest-even"), fill_value=np.nan)
    assert str(caught.value) == "Cannot cast NaN to integer type without scalar_map"
    assert caught.value.__notes__[-1] == "the array's fill value nan cannot be stored as uint8"
    assert not [path for path in (tmp_path / "fill").rglob("*") if path.is_file()]
