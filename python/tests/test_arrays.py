"""Arrays as the typed drivers see them: dtypes, shapes, layout, memory."""
import re

import numpy as np
import pytest

from _quellon import cast_array, cast_array_into

NE = dict(rounding_mode="nearest-even")


def test_new_array_of_target_type_and_input_shape():
    out = cast_array(np.array([1, 2, 3], dtype="int16"), target_dtype="uint8", **NE)
    assert out.dtype == np.uint8 and out.shape == (3,) and out.tolist() == [1, 2, 3]
    zero_d = cast_array(np.array(7, dtype=np.int32), target_dtype="int64", **NE)
    assert zero_d.shape == () and zero_d.dtype == np.int64 and int(zero_d) == 7
    empty = cast_array(np.zeros((0, 3), dtype=np.int32), target_dtype="int8", **NE)
    assert empty.shape == (0, 3) and empty.dtype == np.int8


def test_identical_pair_returns_a_copy():
    a = np.array([1, -2, 3], dtype=np.int16)
    out = cast_array(a, target_dtype="int16", **NE)
    assert out is not a and not np.shares_memory(out, a)
    assert out.tolist() == [1, -2, 3]


def test_subclass_input_gives_base_class_result():
    class Tagged(np.ndarray):
        pass

    a = np.arange(4, dtype=np.int32).view(Tagged)
    out = cast_array(a, target_dtype="int64", **NE)
    assert type(out) is np.ndarray and out.tolist() == [0, 1, 2, 3]


@pytest.mark.parametrize("dtype, name", [
    (np.bool_, "bool"), (np.complex128, "complex128"), (np.longdouble, "float128"),
    ("datetime64[s]", "datetime64[s]"), (object, "object"), ("U3", "str96"),
])
def test_unsupported_dtypes(dtype, name):
    a = np.zeros(2, dtype=dtype)
    with pytest.raises(TypeError) as info:
        cast_array(a, target_dtype="int8", **NE)
    assert str(info.value) == f"Unsupported numpy dtype: {name}"
    with pytest.raises(TypeError) as info:
        cast_array_into(np.zeros(2, dtype=np.int8), a, **NE)
    assert str(info.value) == f"Unsupported numpy dtype: {name}"


def test_unsupported_target_text():
    with pytest.raises(TypeError, match="^Unsupported target dtype: float$"):
        cast_array(np.zeros(2, dtype=np.int8), target_dtype="float", **NE)
    with pytest.raises(TypeError, match="^Unsupported target dtype: i4$"):
        cast_array(np.zeros(2, dtype=np.int8), target_dtype="i4", **NE)


def test_byte_swapped_arrays_are_refused():
    swapped = np.array([1, 2], dtype=">i4")
    with pytest.raises(TypeError) as info:
        cast_array(swapped, target_dtype="int8", **NE)
    assert str(info.value).startswith("'ndarray' object cannot be converted to '")
    assert not str(info.value).startswith("argument")
    out = np.zeros(2, dtype=">i2")
    with pytest.raises(TypeError, match="^'ndarray' object cannot be converted to '"):
        cast_array_into(np.array([1, 2], dtype=np.int8), out, **NE)


def test_long_and_longlong_are_both_int64():
    a = np.array([5], dtype=np.longlong)
    assert cast_array(a, target_dtype="int8", **NE).tolist() == [5]


# NumPy's type numbers named after C types, each the element type of its width
# and signedness, as input and as output; the values tell a wrong pick apart.
# (signed char to unsigned long long, half, float, double, by their type codes)
C_NAMED_TYPES = list("bBhHiIlLqQefd")


@pytest.mark.parametrize("c_type", C_NAMED_TYPES)
def test_c_named_types_are_the_element_type_of_their_width(c_type):
    key = np.dtype(c_type).name
    values = np.array([1, 100, 120], dtype=c_type)
    got = cast_array(values, target_dtype="float64", **NE)
    assert got.dtype == np.float64 and got.tolist() == [1.0, 100.0, 120.0]
    out = np.zeros(3, dtype=c_type)
    cast_array_into(np.array([3.0, 7.0, 125.0]), out, **NE)
    assert out.tolist() == [3, 7, 125]
    assert cast_array(np.array([-1.0]), target_dtype=key, **NE, out_of_range_mode="clamp").dtype == np.dtype(c_type)


@pytest.mark.parametrize("dtype", ["bool", "complex64", "longdouble", "datetime64[s]", "U3", "O"])
def test_other_type_numbers_are_unsupported(dtype):
    message = f"^Unsupported numpy dtype: {re.escape(np.dtype(dtype).name)}$"
    with pytest.raises(TypeError, match=message):
        cast_array(np.zeros(2, dtype=dtype), target_dtype="int8", **NE)
    with pytest.raises(TypeError, match=message):
        cast_array_into(np.zeros(2, np.int8), np.zeros(2, dtype=dtype), **NE)


def test_shape_mismatch():
    with pytest.raises(ValueError) as info:
        cast_array_into(np.zeros((2, 3), np.int32), np.zeros((3, 2), np.int32), **NE)
    assert str(info.value) == "Shape mismatch: input shape [2, 3] != output shape [3, 2]"
    with pytest.raises(ValueError, match=r"^Shape mismatch: input shape \[\] != output shape \[1\]$"):
        cast_array_into(np.array(1, np.int32), np.zeros(1, np.int32), **NE)
    # the output's dtype is named before shapes are compared
    with pytest.raises(TypeError, match="^Unsupported numpy dtype: bool$"):
        cast_array_into(np.zeros((2, 3), np.int32), np.zeros((3, 2), bool), **NE)


def test_non_contiguous_input():
    a = np.arange(8, dtype=np.int32)[::2]
    with pytest.raises(ValueError, match="^Input array must be contiguous$"):
        cast_array(a, target_dtype="int8", **NE)
    # the layout is checked before the map is read
    with pytest.raises(ValueError, match="^Input array must be contiguous$"):
        cast_array(a, target_dtype="int8", scalar_map_entries=5, **NE)


@pytest.mark.parametrize("make_out", [
    lambda: np.zeros((3, 2), np.int8).T,
    lambda: np.zeros((2, 6), np.int8)[:, ::2],
])
def test_output_must_be_c_contiguous(make_out):
    out = make_out()
    out[...] = 9
    with pytest.raises(ValueError, match="^Output array must be contiguous and writeable$"):
        cast_array_into(np.ones(out.shape, np.int32), out, **NE)
    assert (out == 9).all()


def test_output_must_be_writeable():
    out = np.full(3, 9, np.int8)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="^Output array must be contiguous and writeable$"):
        cast_array_into(np.ones(3, np.int32), out, **NE)
    assert out.tolist() == [9, 9, 9]


def test_fortran_ordered_input_keeps_logical_positions():
    a = np.arange(6, dtype=np.int32).reshape(2, 3).T  # Fortran-contiguous only
    out = cast_array(a, target_dtype="int16", **NE)
    np.testing.assert_array_equal(out, a)
    assert out.flags.f_contiguous  # memory order follows the input's
    into = np.zeros((3, 2), np.int16)
    cast_array_into(a, into, **NE)
    np.testing.assert_array_equal(into, a)


def test_fortran_ordered_input_reports_the_logically_first_failure():
    a = np.asfortranarray(np.array([[1, 2], [300, 3]], dtype=np.int32))
    assert a.flags.f_contiguous and not a.flags.c_contiguous
    out = np.full((2, 2), 9, np.uint8)
    with pytest.raises(ValueError, match="^Value 300 out of range"):
        cast_array_into(a, out, **NE)
    # logical order: a[0, 0] = 1 and a[0, 1] = 2 come before a[1, 0] = 300
    assert out.tolist() == [[1, 2], [9, 9]]


def misaligned(dtype, values):
    values = np.asarray(values, dtype=dtype)
    buf = bytearray(values.nbytes + 1)
    a = np.frombuffer(buf, dtype=dtype, count=values.size, offset=1)
    a[...] = values
    assert not a.flags.aligned
    return a


@pytest.mark.parametrize("dtype", [np.int16, np.int32, np.int64, np.uint64])
def test_misaligned_buffers_convert_correctly(dtype):
    values = list(range(-3, 40)) if np.dtype(dtype).kind == "i" else list(range(43))
    a = misaligned(dtype, values)
    assert cast_array(a, target_dtype="int64", **NE).tolist() == values
    out = misaligned(np.int64, np.zeros(len(values)))
    cast_array_into(a, out, **NE)
    assert out.tolist() == values


def test_misaligned_output_keeps_untouched_elements_after_failure():
    out = misaligned(np.int16, [9, 9, 9, 9])
    with pytest.raises(ValueError, match="^Value 70000 out of range"):
        cast_array_into(np.array([1, 2, 70000, 4], np.int32), out, **NE)
    assert out.tolist() == [1, 2, 9, 9]


def test_in_place_on_the_same_buffer():
    buf = np.array([-1, 5, 300, -70000], dtype=np.int32)
    cast_array_into(buf, buf.view(np.uint32), rounding_mode="nearest-even", out_of_range_mode="wrap")
    assert buf.view(np.uint32).tolist() == [4294967295, 5, 300, 4294897296]
    buf = np.array([-1, 5, 300], dtype=np.int32)
    cast_array_into(buf, buf.view(np.uint32), rounding_mode="nearest-even", out_of_range_mode="clamp")
    assert buf.view(np.uint32).tolist() == [0, 5, 300]
    same = np.array([1, 2, 3], dtype=np.int64)
    cast_array_into(same, same, **NE)
    assert same.tolist() == [1, 2, 3]


def test_overlapping_buffers_read_the_input_first():
    # widening onto the same start: each int32 written covers input not yet read
    raw = np.arange(8, dtype=np.int16)
    src = raw[:4]
    expected = src.tolist()
    dst = raw.view(np.int32)
    cast_array_into(src, dst, **NE)
    assert dst.tolist() == expected
    # narrowing onto a shifted window of the same memory
    wide = np.arange(10, dtype=np.int64)
    expected = wide[:8].tolist()
    window = wide[2:].view(np.int8)[:8]
    cast_array_into(wide[:8], window, **NE)
    assert window.tolist() == expected


def test_dtype_attribute_reads_of_subclasses_are_honoured():
    class Broken(np.ndarray):
        @property
        def dtype(self):
            raise KeyError("no dtype here")

    a = np.arange(3, dtype=np.int32).view(Broken)
    with pytest.raises(KeyError, match="no dtype here"):
        cast_array(a, target_dtype="int8", **NE)

    class Renamed(np.ndarray):
        @property
        def dtype(self):
            return np.dtype(np.float64)

    # the key comes from the reported name; the element check then refuses the int32 buffer
    b = np.arange(3, dtype=np.int32).view(Renamed)
    with pytest.raises(TypeError, match=r"^'\S*Renamed' object cannot be converted to '"):
        cast_array(b, target_dtype="int8", **NE)
