"""What the package adds to the strict module: target dtype objects, located
errors, masked arrays, the threads argument and its worker pool."""
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import _quellon
import quellon
from quellon import CastError, cast_array, cast_array_into
from quellon import _native

A = np.array([1, 2, 3], dtype=np.int16)


@pytest.mark.parametrize("target,key", [
    (np.uint8, "uint8"), (np.dtype("uint8"), "uint8"), ("u1", "uint8"), ("<i4", "int32"), ("=f2", "float16"),
    ("float", "float64"), ("int", "int64"), (np.float32, "float32"), (np.dtype(np.int64), "int64"),
    (np.longlong, "int64"), (np.uintc, "uint32"),
])
def test_target_dtype_takes_what_np_dtype_turns_into_the_eleven_types(target, key):
    result = cast_array(A, target_dtype=target, rounding_mode="nearest-even")
    assert result.dtype == np.dtype(key) and result.dtype.isnative and result.tolist() == [1, 2, 3]


@pytest.mark.parametrize("target,shown", [
    (">i4", ">i4"), ("bool", "bool"), ("int7", "int7"), (np.complex64, "complex64"), (np.bool_, "bool"),
    ("", ""), (5, "5"), ("longdouble", "longdouble"), (np.dtype("U3"), "<U3"),
])
def test_other_target_dtypes_are_unsupported(target, shown):
    with pytest.raises(TypeError) as caught:
        cast_array(A, target_dtype=target, rounding_mode="nearest-even")
    assert str(caught.value) == f"Unsupported target dtype: {shown}"


def test_none_as_target_dtype_is_refused_as_in_the_strict_module():
    with pytest.raises(TypeError, match="^argument 'target_dtype': 'NoneType' object cannot be converted to 'str'$"):
        cast_array(A, target_dtype=None, rounding_mode="nearest-even")


@pytest.mark.parametrize("values,target,kwargs,index,value,reason", [
    (np.array([[1, 2, 3], [4, 123456789012345678, 6]], np.int64), "int32", {}, (1, 1), 123456789012345678,
     "out-of-range"),
    (np.array([0, 2**64 - 1], np.uint64), "int64", {}, (1,), 2**64 - 1, "out-of-range"),
    (np.array([1.5, np.inf], np.float16), "int8", {"out_of_range_mode": "wrap"}, (1,), float("inf"), "not-castable"),
    (np.array([[0.5], [1e39]]), "float32", {}, (1, 0), 1e39, "out-of-range"),
    (np.array([0.1, 16777217.0, 3e9], np.float32), "int32", {}, (2,), float(np.float32(3e9)), "out-of-range"),
])
def test_cast_error_says_where_and_what(values, target, kwargs, index, value, reason):
    with pytest.raises(ValueError) as strict:
        _quellon.cast_array(values, target_dtype=target, rounding_mode="nearest-even", **kwargs)
    with pytest.raises(CastError) as caught:
        cast_array(values, target_dtype=target, rounding_mode="nearest-even", **kwargs)
    error = caught.value
    assert isinstance(error, ValueError)
    assert str(error) == str(strict.value)
    assert error.index == index and error.target_dtype == target and error.reason == reason
    assert type(error.source_value) is type(value) and error.source_value == value
    assert error.__notes__ == [f"at index {index!r}: source value {value!r} ({values.dtype.name})"]

    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is CastError and str(copy) == str(error)
    assert (copy.index, copy.source_value, copy.target_dtype, copy.reason, copy.__notes__) == \
        (error.index, error.source_value, error.target_dtype, error.reason, error.__notes__)


def test_cast_error_of_a_nan_keeps_the_nan():
    with pytest.raises(CastError) as caught:
        cast_array(np.array([[1.0, -np.nan]]), target_dtype="uint8", rounding_mode="nearest-even")
    assert caught.value.index == (0, 1) and np.isnan(caught.value.source_value)
    assert str(caught.value) == "Cannot cast NaN to integer type without scalar_map"
    assert caught.value.__notes__ == ["at index (0, 1): source value nan (float64)"]


def test_cast_error_is_exported_with_its_module_name():
    assert quellon.CastError is _native.CastError
    assert CastError.__module__ == "quellon" and CastError.__name__ == "CastError"
    assert issubclass(CastError, ValueError) and "CastError" in quellon.__all__


def test_importing_the_package_imports_none_of_the_integrations():
    names = ("dask", "xarray", "zarr", "quellon.dask", "quellon.xarray", "quellon.zarr")
    code = f"import sys, quellon; print([name for name in {names!r} if name in sys.modules])"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert (run.returncode, run.stdout) == (0, "[]\n"), run.stderr


def test_the_other_errors_keep_the_strict_module_texts():
    cases = [
        (lambda f: f(A, target_dtype="int8", rounding_mode="Nearest-Even"), "Unknown rounding mode: Nearest-Even"),
        (lambda f: f(np.array([True]), target_dtype="int8", rounding_mode="nearest-even"),
         "Unsupported numpy dtype: bool"),
        (lambda f: f(A, target_dtype="int8", rounding_mode="nearest-even", scalar_map_entries=5),
         "scalar_map_entries must be a dict or an iterable of (source, target) pairs"),
        (lambda f: f([1], target_dtype="int8", rounding_mode="nearest-even"),
         "argument 'arr': 'list' object cannot be converted to 'ndarray'"),
        (lambda f: f(A, "int8", rounding_mode="nearest-even"),
         "cast_array() takes 1 positional arguments but 2 were given"),
    ]
    for call, message in cases:
        for f in (cast_array, _quellon.cast_array):
            with pytest.raises((TypeError, ValueError)) as caught:
                call(f)
            assert str(caught.value) == message and type(caught.value) in (TypeError, ValueError)


def test_read_only_out_is_refused_and_left_alone():
    out = np.zeros(3, np.uint8)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="^Output array must be writeable$"):
        cast_array_into(A, out, rounding_mode="nearest-even")
    with pytest.raises(ValueError, match="^Shape mismatch: input shape \\[3\\] != output shape \\[1, 3\\]$"):
        cast_array_into(A, np.zeros((1, 3), np.uint8), rounding_mode="nearest-even")


@pytest.mark.parametrize("threads,error,message", [
    (0, ValueError, "threads must be None or at least 1, not 0"),
    (-2, ValueError, "threads must be None or at least 1, not -2"),
    ("2", TypeError, "argument 'threads': 'str' object cannot be converted to 'int'"),
    (2.0, TypeError, "argument 'threads': 'float' object cannot be converted to 'int'"),
    (True, TypeError, "argument 'threads': 'bool' object cannot be converted to 'int'"),
    (np.bool_(True), TypeError, f"argument 'threads': '{type(np.bool_(True)).__name__}' object cannot be converted to 'int'"),
])
def test_threads_must_be_a_positive_integer(threads, error, message):
    with pytest.raises(error) as caught:
        cast_array(A, target_dtype="int8", rounding_mode="nearest-even", threads=threads)
    assert str(caught.value) == message


def test_threads_accepts_integer_like_objects_and_huge_counts():
    big = np.arange(1 << 17, dtype=np.int32)
    for threads in (np.int64(2), 10**30):
        np.testing.assert_array_equal(
            cast_array(big, target_dtype="int64", rounding_mode="nearest-even", threads=threads), big)


class TestMasked:
    def test_the_mask_is_kept_and_masked_values_are_not_converted(self):
        m = np.ma.array([[1.5, np.nan], [300.0, 2.5]], mask=[[False, True], [True, False]])
        result = cast_array(m, target_dtype="uint8", rounding_mode="nearest-even")
        assert isinstance(result, np.ma.MaskedArray) and result.dtype == np.uint8
        assert result.mask.tolist() == [[False, True], [True, False]]
        assert result.data.tolist() == [[2, 0], [0, 2]]
        assert result.mask is not m.mask  # a copy, not shared with the input

    def test_an_unmasked_failure_is_still_located(self):
        m = np.ma.array(np.arange(20.0).reshape(4, 5), mask=False)
        m[2, 3] = np.nan
        m[0, 1] = np.ma.masked
        with pytest.raises(CastError) as caught:
            cast_array(m.T, target_dtype="int8", rounding_mode="nearest-even", threads=2)
        assert caught.value.index == (3, 2)

    def test_without_a_mask_and_in_any_layout(self):
        m = np.ma.array(np.arange(12, dtype=">i4").reshape(3, 4))[:, ::-2]
        result = cast_array(m, target_dtype="float16", rounding_mode="nearest-even")
        assert isinstance(result, np.ma.MaskedArray) and not result.mask.any()
        assert result.tolist() == [[3.0, 1.0], [7.0, 5.0], [11.0, 9.0]]

    def test_large_masked_arrays_on_several_threads(self):
        values = np.random.default_rng(3).uniform(-1000, 1000, 300_000)
        mask = np.abs(values) > 500
        values[mask] = np.nan
        m = np.ma.array(values, mask=mask)
        for threads in (1, 3):
            result = cast_array(m, target_dtype="int16", rounding_mode="towards-zero", threads=threads)
            assert (result.mask == mask).all()
            np.testing.assert_array_equal(result.data, np.where(mask, 0, np.trunc(np.nan_to_num(values))))

    @pytest.mark.parametrize("which", ["arr", "out"])
    def test_cast_array_into_refuses_masked_arrays(self, which):
        arr, out = np.arange(3.0), np.zeros(3, np.int8)
        if which == "arr":
            arr = np.ma.array(arr, mask=[0, 1, 0])
        else:
            out = np.ma.array(out)
        with pytest.raises(TypeError, match=f"does not take a masked array as '{which}'"):
            cast_array_into(arr, out, rounding_mode="nearest-even")
        assert np.asarray(out).tolist() == [0, 0, 0]


class TestWorkers:
    def test_threads_one_never_starts_a_worker(self):
        code = ("import numpy as np, quellon; from quellon import _native\n"
                "a = np.ones(1 << 21)\n"
                "quellon.cast_array(a, target_dtype='float32', rounding_mode='nearest-even', threads=1)\n"
                "assert _native._started_workers() == 0\n"
                "quellon.cast_array(a, target_dtype='float32', rounding_mode='nearest-even', threads=3)\n"
                "assert _native._started_workers() == 2\n"
                "for _ in range(20):\n"
                "    quellon.cast_array(a, target_dtype='float32', rounding_mode='nearest-even', threads=3)\n"
                "assert _native._started_workers() == 2\n")
        assert subprocess.run([sys.executable, "-c", code]).returncode == 0

    def test_environment_variable_sets_the_default(self):
        code = ("import numpy as np, quellon; from quellon import _native\n"
                "quellon.cast_array(np.ones(1 << 21), target_dtype='int8', rounding_mode='nearest-even')\n"
                "assert _native._started_workers() == 3, _native._started_workers()\n"
                "quellon.cast_array(np.ones(1000), target_dtype='int8', rounding_mode='nearest-even')\n")
        env = dict(os.environ, QUELLON_NUM_THREADS="4")
        assert subprocess.run([sys.executable, "-c", code], env=env).returncode == 0

    # qemu's user-mode emulator itself cannot fork a process whose threads
    # are running (its plugin and RCU state abort), so the emulated runs skip this.
    @pytest.mark.skipif(bool(os.environ.get("QUELLON_EMULATED")), reason="qemu user mode cannot fork threads")
    @pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
    def test_a_forked_child_keeps_working(self):
        a = np.random.default_rng(5).uniform(-100, 100, 1 << 20)
        expected = cast_array(a, target_dtype="int16", rounding_mode="nearest-even", threads=3)
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                got = cast_array(a, target_dtype="int16", rounding_mode="nearest-even", threads=3)
                status = 0 if np.array_equal(got, expected) else 2
            finally:
                os._exit(status)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        np.testing.assert_array_equal(
            cast_array(a, target_dtype="int16", rounding_mode="nearest-even", threads=3), expected)
