"""quellon.dask: lazy block casts, errors located in the whole array, under each scheduler."""
import multiprocessing
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

import optional

optional.require("dask", "distributed")

import dask  # noqa: E402
import dask.array as da  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

import quellon  # noqa: E402
import quellon.dask  # noqa: E402

OUT_OF_RANGE = "Value 300 out of range [0, 255]. Set out_of_range='clamp' or out_of_range='wrap' to handle this."

# 6x7 float64 in irregular blocks; the one value uint8 cannot hold is at (4, 5),
# in block (2, 1), which starts at (3, 3)
VALUES = np.arange(42, dtype=np.float64).reshape(6, 7) / 4
VALUES[4, 5] = 300.0
CHUNKS = ((2, 1, 3), (3, 4))


def failing_array():
    return da.from_array(VALUES, chunks=CHUNKS)


def check_located(error):
    assert str(error) == OUT_OF_RANGE
    assert (error.index, error.source_value, error.target_dtype) == ((4, 5), 300.0, "uint8")
    assert error.__notes__ == ["at index (4, 5): source value 300.0 (float64)"]


CASES = [
    (VALUES, dict(target_dtype="uint8", rounding_mode="nearest-even", out_of_range_mode="clamp")),
    (VALUES.astype(np.float32), dict(target_dtype=np.float16, rounding_mode="towards-zero")),
    (np.arange(-20, 22, dtype=np.int64).reshape(6, 7) * 9, dict(target_dtype="i1", rounding_mode="nearest-even",
                                                                out_of_range_mode="wrap")),
    (np.where(VALUES > 3, np.nan, VALUES), dict(target_dtype="int8", rounding_mode="nearest-away",
                                                scalar_map_entries={np.nan: -1})),
    (np.float64(2.5), dict(target_dtype="uint8", rounding_mode="nearest-even")),
    (VALUES, dict(target_dtype="float16", rounding_mode="exact")),
    # the ml_dtypes types, by key and as the blocks' own type
    (VALUES * 3, dict(target_dtype="float8_e4m3fn", rounding_mode="towards-zero", out_of_range_mode="clamp")),
    (VALUES, dict(target_dtype="bfloat16", rounding_mode="exact", source="bfloat16")),
]


@pytest.mark.parametrize("values,rules", CASES, ids=["clamp", "float16", "wrap", "map", "0-d", "exact", "float8",
                                                     "bfloat16"])
def test_lazy_cast_equals_the_numpy_path_one_task_per_block(values, rules, monkeypatch):
    if "float8" in str(rules["target_dtype"]) or "source" in rules:
        if reason := optional.skip_reason("ml_dtypes"):
            pytest.skip(reason)
        rules = dict(rules)
        if source := rules.pop("source", None):
            values = quellon.cast_array(values, target_dtype=source, rounding_mode="nearest-even")
    calls = []
    cast = quellon.cast_array
    monkeypatch.setattr(quellon, "cast_array", lambda arr, **kw: calls.append(arr.size) or cast(arr, **kw))
    x = da.from_array(values, chunks=CHUNKS[:np.ndim(values)])
    result = quellon.dask.cast_array(x, **rules)
    assert calls == [0]  # the arguments checked on an empty array, nothing computed
    expected = cast(values, **rules)
    assert result.chunks == x.chunks and result.dtype == expected.dtype
    assert type(result._meta) is np.ndarray and result._meta.dtype == expected.dtype
    assert len(result.__dask_graph__().layers[result.name]) == x.npartitions
    got = result.compute(scheduler="sync")
    assert got.dtype == expected.dtype and got.tobytes() == expected.tobytes()
    assert sorted(calls[1:]) == sorted(block.size for block in x.blocks.ravel())


def test_masked_blocks_keep_their_masks():
    x = da.ma.masked_greater(failing_array(), 100)
    result = quellon.dask.cast_array(x, target_dtype="uint8", rounding_mode="nearest-even",
                                     out_of_range_mode="clamp")
    assert isinstance(result._meta, np.ma.MaskedArray)
    got = result.compute(scheduler="sync")
    assert got.mask.tolist() == (VALUES > 100).tolist() and got[0, 1] == 0 and got[5, 6] == 10


@pytest.fixture(scope="module")
def process_pool():
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        yield pool


@pytest.mark.parametrize("scheduler", ["sync", "threads", "processes"])
def test_failure_is_located_in_the_whole_array_under_each_scheduler(scheduler, request):
    pool = request.getfixturevalue("process_pool") if scheduler == "processes" else None
    result = quellon.dask.cast_array(failing_array(), target_dtype="uint8", rounding_mode="nearest-even")
    with dask.config.set(scheduler=scheduler, pool=pool, num_workers=2):
        with pytest.raises(quellon.CastError) as caught:
            result.compute()
        check_located(caught.value)
        clamped = quellon.dask.cast_array(failing_array(), target_dtype="uint8", rounding_mode="nearest-even",
                                          out_of_range_mode="clamp").compute()
    assert clamped.tolist() == quellon.cast_array(VALUES, target_dtype="uint8", rounding_mode="nearest-even",
                                                  out_of_range_mode="clamp").tolist()


def test_exact_failure_is_located_in_the_whole_array():
    values = np.arange(42, dtype=np.float64).reshape(6, 7)
    values[4, 5] = 2.5
    result = quellon.dask.cast_array(da.from_array(values, chunks=CHUNKS), target_dtype="int8", rounding_mode="exact")
    with pytest.raises(quellon.CastError) as caught:
        result.compute(scheduler="sync")
    assert (caught.value.index, caught.value.reason) == ((4, 5), "inexact")
    assert caught.value.__notes__ == ["at index (4, 5): source value 2.5 (float64)"]


def test_arguments_are_checked_when_the_graph_is_built():
    x = failing_array()
    with pytest.raises(ValueError, match="^Unknown rounding mode: nearest$"):
        quellon.dask.cast_array(x, target_dtype="uint8", rounding_mode="nearest")
    with pytest.raises(TypeError, match="^Unsupported numpy dtype: bool$"):
        quellon.dask.cast_array(x > 0, target_dtype="uint8", rounding_mode="nearest-even")
    with pytest.raises(TypeError, match="^scalar_map source value 1.5: expected a value convertible to source "
                                        "dtype int64$"):
        quellon.dask.cast_array(x.astype(np.int64), target_dtype="uint8", rounding_mode="nearest-even",
                                scalar_map_entries=[(1.5, 0)])
    with pytest.raises(TypeError, match="^x must be a dask array, not 'ndarray'$"):
        quellon.dask.cast_array(VALUES, target_dtype="uint8", rounding_mode="nearest-even")
    with pytest.raises(ValueError, match="compute_chunk_sizes"):
        quellon.dask.cast_array(x[x > 0], target_dtype="uint8", rounding_mode="nearest-even")


def test_the_map_is_read_once_when_the_graph_is_built():
    entries = {300.0: 7}
    once = (pair for pair in [(300.0, 9)])  # a generator: each block must still see the map
    by_dict = quellon.dask.cast_array(failing_array(), target_dtype="uint8", rounding_mode="towards-zero",
                                      out_of_range_mode="clamp", scalar_map_entries=entries)
    by_generator = quellon.dask.cast_array(failing_array(), target_dtype="uint8", rounding_mode="towards-zero",
                                           out_of_range_mode="clamp", scalar_map_entries=once)
    entries[300.0] = 8
    assert by_dict.compute(scheduler="sync")[4, 5] == 7
    assert by_generator.compute(scheduler="sync")[4, 5] == 9


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=":0",
                      processes=True) as cluster, Client(cluster) as client:
        yield client


def test_distributed_cluster_casts_reports_and_survives_a_failure(client):
    rng = np.random.default_rng(17)
    values = rng.uniform(-50, 300, (400, 300))
    values[::7, ::5] = np.nan
    x = da.from_array(values, chunks=(100, 75))
    rules = dict(target_dtype="uint8", rounding_mode="nearest-even", out_of_range_mode="clamp",
                 scalar_map_entries=[(np.nan, 7)])
    assert client.compute(quellon.dask.cast_array(x, **rules)).result().tobytes() == \
        quellon.cast_array(values, **rules).tobytes()

    with pytest.raises(quellon.CastError) as caught:
        client.compute(quellon.dask.cast_array(failing_array(), target_dtype="uint8",
                                               rounding_mode="nearest-even")).result()
    check_located(caught.value)

    assert len(client.scheduler_info()["workers"]) == 2
    again = client.compute(quellon.dask.cast_array(x + 1, **rules)).result()
    assert again.tobytes() == quellon.cast_array(values + 1, **rules).tobytes()
