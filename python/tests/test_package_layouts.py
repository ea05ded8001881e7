"""quellon's functions on arrays of every layout and byte order: the same
values, the same error and the same `out` contents as the strict module gives
for the C-contiguous native-order copy, whatever the number of threads."""
import numpy as np
import pytest

import _quellon
import quellon

RNG = np.random.default_rng(14)

# (source, target, rounding, out_of_range): one or more per family, with the
# vector kernels' combinations among them.
CASTS = [
    ("float64", "int32", "nearest-even", None),
    ("float64", "int32", "towards-negative", "clamp"),
    ("float64", "float32", "nearest-even", None),
    ("float32", "uint8", "towards-zero", "clamp"),
    ("float32", "float16", "towards-zero", None),
    ("float16", "int8", "nearest-away", "wrap"),
    ("int64", "int16", "nearest-even", "wrap"),
    ("int16", "uint8", "nearest-even", None),
    ("uint64", "float16", "towards-positive", None),
    ("int32", "float64", "nearest-even", None),
]


def sample(source, shape, failing):
    """Values of the source type; with `failing`, a few that fail the strict cast."""
    n = int(np.prod(shape))
    if np.dtype(source).kind == "f":
        values = RNG.uniform(-300, 300, n)
        if failing:
            values[RNG.choice(n, 3, replace=False)] = [np.nan, 1e39, -70000.0]
        with np.errstate(over="ignore"):  # beyond float16 they become infinities
            return values.astype(source).reshape(shape)
    info = np.iinfo(source)
    values = RNG.integers(max(info.min, -400), min(info.max, 400), n, endpoint=True).astype(source)
    if failing:
        values[RNG.choice(n, 2, replace=False)] = [info.max, info.min if info.min < 0 else info.max]
    return values.reshape(shape)


def misaligned(a):
    buffer = np.zeros(a.nbytes + 1, np.uint8)
    view = buffer[1:].view(a.dtype).reshape(a.shape)
    view[...] = a
    return view


# Each turns a C-ordered array of shape (12, 40) into another view of the
# same values in another layout (the shape may change with it).
LAYOUTS = {
    "c": lambda a: a,
    "fortran": np.asfortranarray,
    "transposed": lambda a: a.T,
    "strided": lambda a: np.repeat(a, 3, axis=1)[:, ::3],
    "negative": lambda a: a[::-1, ::-1].copy()[::-1, ::-1],
    "reversed": lambda a: a[::-1],
    "channel": lambda a: np.stack([a, a + 0], axis=-1)[..., 0],
    "byte-swapped": lambda a: a.astype(a.dtype.newbyteorder()),
    "swapped-fortran": lambda a: np.asfortranarray(a.astype(a.dtype.newbyteorder())),
    "misaligned": misaligned,
    "zero-d": lambda a: np.array(a[3, 7]),
}


def native_c(arr):
    """The C-ordered native-order copy (np.ascontiguousarray would make a 0-d array 1-d)."""
    return np.array(arr, dtype=arr.dtype.newbyteorder("="), order="C")


def strict_result(arr, target, rounding, oor):
    """The strict module's answer for the contiguous native copy: values or (message, C-order index)."""
    contiguous = native_c(arr)
    try:
        return _quellon.cast_array(contiguous, target_dtype=target, rounding_mode=rounding,
                                   out_of_range_mode=oor), None
    except ValueError as error:
        flat = contiguous.reshape(-1)
        for i in range(flat.size):  # the first element that fails on its own
            try:
                _quellon.cast_array(flat[i:i + 1], target_dtype=target, rounding_mode=rounding,
                                    out_of_range_mode=oor)
            except ValueError:
                return None, (str(error), np.unravel_index(i, arr.shape), i)
    raise AssertionError("unreachable")


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("source,target,rounding,oor", CASTS)
@pytest.mark.parametrize("failing", [False, True], ids=["ok", "failing"])
def test_cast_array_of_any_layout_matches_the_contiguous_cast(layout, source, target, rounding, oor, failing):
    arr = LAYOUTS[layout](sample(source, (12, 40), failing))
    expected, failure = strict_result(arr, target, rounding, oor)
    for threads in (1, 3):
        if failure is None:
            result = quellon.cast_array(arr, target_dtype=target, rounding_mode=rounding,
                                        out_of_range_mode=oor, threads=threads)
            assert result.dtype == np.dtype(target) and result.dtype.isnative
            np.testing.assert_array_equal(result, expected, strict=True)
            assert result.tobytes() == expected.tobytes()
            # the layout astype gives
            assert result.strides == np.empty_like(arr, dtype=target).strides
        else:
            with pytest.raises(quellon.CastError) as caught:
                quellon.cast_array(arr, target_dtype=target, rounding_mode=rounding,
                                   out_of_range_mode=oor, threads=threads)
            message, index, _ = failure
            assert str(caught.value) == message
            assert caught.value.index == tuple(int(i) for i in index)


def sentinel_out(target, shape, layout):
    base = np.full(shape, 7, dtype=target)
    return {
        "c": lambda: base,
        "fortran": lambda: np.asfortranarray(base),
        "strided": lambda: np.full((shape[0], shape[1] * 2), 7, dtype=target)[:, ::2],
        "byte-swapped": lambda: base.astype(base.dtype.newbyteorder()),
        "misaligned": lambda: misaligned(base),
    }[layout]()


@pytest.mark.parametrize("out_layout", ["c", "fortran", "strided", "byte-swapped", "misaligned"])
@pytest.mark.parametrize("in_layout", ["c", "transposed", "byte-swapped", "negative"])
@pytest.mark.parametrize("source,target,rounding,oor", CASTS)
@pytest.mark.parametrize("failing", [False, True], ids=["ok", "failing"])
def test_cast_array_into_any_layout_writes_what_the_contiguous_cast_writes(in_layout, out_layout, source, target,
                                                                           rounding, oor, failing):
    arr = LAYOUTS[in_layout](sample(source, (12, 40), failing))
    expected, failure = strict_result(arr, target, rounding, oor)
    for threads in (1, 3):
        out = sentinel_out(target, arr.shape, out_layout)
        if failure is None:
            assert quellon.cast_array_into(arr, out, rounding_mode=rounding, out_of_range_mode=oor,
                                           threads=threads) is None
            np.testing.assert_array_equal(out, expected, strict=False)
            continue
        with pytest.raises(quellon.CastError) as caught:
            quellon.cast_array_into(arr, out, rounding_mode=rounding, out_of_range_mode=oor, threads=threads)
        message, index, flat = failure
        assert str(caught.value) == message and caught.value.index == tuple(int(i) for i in index)
        # before the failing element in C order: converted; from it on: as it was
        contiguous = native_c(arr).reshape(-1)
        written = _quellon.cast_array(contiguous[:flat], target_dtype=target, rounding_mode=rounding,
                                      out_of_range_mode=oor)
        got = np.ravel(out)
        np.testing.assert_array_equal(got[:flat], written)
        assert (got[flat:] == 7).all()


@pytest.mark.parametrize("threads", [1, 2, 4])
@pytest.mark.parametrize("where", [0, 8191, 8192, 40000, 89999])
def test_large_runs_fail_at_the_first_element_in_c_order_whatever_the_threads(threads, where):
    # several chunks: a failure at chunk edges and a second one later
    a = RNG.uniform(-100, 100, (300, 300))
    flat = a.reshape(-1)
    flat[where] = np.nan
    flat[-1] = 1e300
    for arr in (a, np.asfortranarray(a), a.astype(">f8")):
        out = np.full(a.shape, -1, np.int32)
        with pytest.raises(quellon.CastError) as caught:
            quellon.cast_array_into(arr, out, rounding_mode="nearest-even", threads=threads)
        assert caught.value.index == np.unravel_index(where, a.shape)
        good = _quellon.cast_array(flat[:where].copy(), target_dtype="int32", rounding_mode="nearest-even")
        np.testing.assert_array_equal(out.reshape(-1)[:where], good)
        assert (out.reshape(-1)[where:] == -1).all()
        with pytest.raises(quellon.CastError) as caught:
            quellon.cast_array(arr.T, target_dtype="int32", rounding_mode="nearest-even", threads=threads)
        # the transpose is walked in memory order, yet the error is the first in its C order
        assert caught.value.index == np.unravel_index(where, a.shape)[::-1]


@pytest.mark.parametrize("layout", ["c", "strided", "byte-swapped"])
@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("where, gap", [(0, 3), (5, 2), (8, 1), (70_001, 3), (131_070, 1)])
def test_a_nan_behind_an_out_of_range_value_leaves_out_as_it_was_from_the_out_of_range_one(layout, threads, where, gap):
    # A vector block may name the NaN; out still holds exactly the elements
    # before the first failing one, whichever element the error names.
    n = 140_000
    a = np.arange(n) % 50 + 0.25
    a[where] = 3e9
    a[where + gap] = np.nan
    base = np.full(n, 7, np.int32)
    out = {"c": base, "strided": np.full(2 * n, 7, np.int32)[::2], "byte-swapped": base.astype(">i4")}[layout]
    with pytest.raises(quellon.CastError) as caught:
        quellon.cast_array_into(a, out, rounding_mode="nearest-even", threads=threads)
    assert caught.value.index in {(where,), (where + gap,)}
    assert np.array_equal(caught.value.source_value, a[caught.value.index], equal_nan=True)
    assert np.array_equal(out[:where], np.arange(where) % 50)
    assert (out[where:] == 7).all()


def test_large_results_are_the_same_for_every_thread_count():
    a = RNG.uniform(-1e5, 1e5, 1 << 20).astype(np.float32)
    a[::1000] = np.nan
    views = [a, a[::-1], a.reshape(1024, 1024).T, a.astype(">f4")]
    for view in views:
        reference = _quellon.cast_array(native_c(view), target_dtype="int16", rounding_mode="towards-zero",
                                        out_of_range_mode="clamp", scalar_map_entries={np.nan: 0})
        for threads in (None, 1, 2, 5):
            got = quellon.cast_array(view, target_dtype="int16", rounding_mode="towards-zero",
                                     out_of_range_mode="clamp", scalar_map_entries={np.nan: 0}, threads=threads)
            np.testing.assert_array_equal(got, reference)


def test_output_sharing_memory_with_the_input_reads_the_input_first():
    base = np.arange(40, dtype=np.int32)
    expected = base[::-1].astype(np.int16)
    # out overlaps the input in reverse element order
    buffer = base.copy()
    quellon.cast_array_into(buffer[::-1], buffer.view(np.int16)[:40], rounding_mode="nearest-even")
    np.testing.assert_array_equal(buffer.view(np.int16)[:40], expected)
    same = np.arange(10, dtype=np.int32)
    quellon.cast_array_into(same, same, rounding_mode="nearest-even", scalar_map_entries={3: 30})
    assert same.tolist() == [0, 1, 2, 30, 4, 5, 6, 7, 8, 9]


def test_numpy_scalars_and_zero_d_arrays():
    assert quellon.cast_array(np.float64(2.5), target_dtype="int8", rounding_mode="nearest-even") == np.int8(2)
    assert isinstance(quellon.cast_array(np.float32(2.5), target_dtype="int8", rounding_mode="nearest-away"),
                      np.int8)
    zero_d = quellon.cast_array(np.array(-3, dtype=">i2"), target_dtype="uint8", rounding_mode="nearest-even",
                                out_of_range_mode="wrap")
    assert isinstance(zero_d, np.ndarray) and zero_d.shape == () and zero_d == 253
    out = np.zeros((), np.float16)
    quellon.cast_array_into(np.uint16(65535), out, rounding_mode="towards-zero")
    assert out == np.float16(65504)
    with pytest.raises(quellon.CastError) as caught:
        quellon.cast_array(np.float64(np.nan), target_dtype="int8", rounding_mode="nearest-even")
    assert caught.value.index == ()


@pytest.mark.parametrize("shape", [(0,), (3, 0), (0, 5, 2)])
def test_empty_arrays_still_read_the_map(shape):
    a = np.zeros(shape, np.float32)[..., ::-1]
    assert quellon.cast_array(a, target_dtype="int8", rounding_mode="nearest-even").shape == a.shape
    with pytest.raises(ValueError, match="Each scalar_map entry"):
        quellon.cast_array(a, target_dtype="int8", rounding_mode="nearest-even", scalar_map_entries=[5])


@pytest.mark.parametrize("where", [0, 5, 8, 13, 8191, 8199, 20_002])
def test_float32_overflow_leaves_out_as_it_was_from_the_failing_element(where):
    # the float64 -> float32 kernel stores its whole run before it reports an
    # overflow, so a run that holds one must be found before it converts
    a = RNG.uniform(-1, 1, 20_003)
    a[where] = -1e39
    out = np.full(a.size, 7, np.float32)
    with pytest.raises(quellon.CastError) as caught:
        quellon.cast_array_into(a, out, rounding_mode="nearest-even", threads=1)
    assert caught.value.index == (where,)
    np.testing.assert_array_equal(out[:where], a[:where].astype(np.float32))
    assert (out[where:] == 7).all()
