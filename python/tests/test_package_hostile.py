"""The package's own argument forms under hostile input: random objects as
target_dtype and threads, masked arrays with odd masks, and maps whose hooks
change the arrays while the map is read. Every call succeeds with the right
values or raises one exception of a known kind, and nothing crashes."""
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _quellon
import quellon

pytestmark = pytest.mark.filterwarnings("ignore:Setting the (shape|dtype) on a NumPy array:DeprecationWarning")

SETTINGS = settings(max_examples=300, derandomize=True, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.too_slow])


class Hostile(Exception):
    pass


class Raising:
    def __index__(self):
        raise Hostile("index")

    def __str__(self):
        raise Hostile("str")

    __repr__ = __str__


ODD_OBJECTS = st.sampled_from([
    None, 0, -1, 1, 3, 2**70, -2**70, 1.5, "4", "", "int8", "u1", ">i4", "<f8", "float", "c8", "O", "V4",
    np.uint8, np.complex128, np.dtype("i2"), np.dtype(">f4"), np.dtype([("a", "i4")]), np.int64(2), np.bool_(True),
    True, [1], (np.int8,), object(), Raising(), b"int8", "\ud800",
])


def call_package(**kwargs):
    a = np.arange(6, dtype=np.int16).reshape(2, 3)[:, ::-1]
    try:
        return quellon.cast_array(a, rounding_mode="nearest-even", **kwargs), None
    except (TypeError, ValueError, Hostile) as error:
        return None, error


@SETTINGS
@given(target=ODD_OBJECTS, threads=ODD_OBJECTS)
def test_random_target_dtype_and_threads(target, threads):
    result, error = call_package(target_dtype=target, threads=threads)
    if error is None:
        expected = np.arange(6).reshape(2, 3)[:, ::-1].astype(result.dtype)
        assert result.dtype.isnative and np.array_equal(result, expected)
    else:
        assert type(error) in (TypeError, ValueError, Hostile)


class Reshaper:
    """A map value whose conversion reshapes or retypes the arrays of the call."""

    def __init__(self, action):
        self.action = action

    def __index__(self):
        self.action()
        return 1

    def __float__(self):
        self.action()
        return 1.0


ACTIONS = ["reshape arr", "reshape out", "retype arr", "shrink mask", "unmask"]


@SETTINGS
@given(action=st.sampled_from(ACTIONS), into=st.booleans(), threads=st.sampled_from([None, 1, 3]))
def test_maps_that_change_the_arrays_while_read(action, into, threads):
    arr = np.ma.array(np.arange(24, dtype=np.int32).reshape(4, 6), mask=np.eye(4, 6, dtype=bool))
    out = np.zeros((4, 6), np.int64)
    data = arr.data

    def act():
        if action == "reshape arr":
            data.shape = (6, 4)
        elif action == "reshape out":
            out.shape = (24,)
        elif action == "retype arr":
            data.dtype = np.float32
        elif action == "shrink mask":
            arr._mask.shape = (24,)
        else:
            arr.mask = np.ma.nomask

    entries = [(Reshaper(act), 5)]
    try:
        if into:
            quellon.cast_array_into(data, out, rounding_mode="nearest-even", scalar_map_entries=entries,
                                    threads=threads)
            result = out
        else:
            result = quellon.cast_array(arr, target_dtype="int64", rounding_mode="nearest-even",
                                        scalar_map_entries=entries, threads=threads)
    except (TypeError, ValueError):
        return
    # what was converted is the arrays as they are after the map was read
    source = np.asarray(data)
    if source.dtype == np.int32 and result.shape == source.shape:
        expected = np.where(source == 1, 5, source)
        if isinstance(result, np.ma.MaskedArray):
            np.testing.assert_array_equal(result.data[~result.mask], expected[~result.mask])
        else:
            np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize("mask", [np.ones((2, 2), bool), np.array(True), np.zeros(4, np.int8)])
def test_masks_that_do_not_fit_the_data(mask):
    m = np.ma.array(np.arange(4.0), mask=False)
    m._mask = mask  # bypasses the checks MaskedArray makes itself
    try:
        result = quellon.cast_array(m, target_dtype="int8", rounding_mode="nearest-even")
    except ValueError as error:
        assert str(error) == "The masked array's mask does not match its data"
    else:
        assert result.data.tolist() == [0, 1, 2, 3] or (result.data == 0).all()


def test_strict_module_is_unchanged_by_the_package_forms():
    a = np.arange(4, dtype=">i4")
    with pytest.raises(TypeError, match="ndarray of native element type"):
        _quellon.cast_array(a, target_dtype="int8", rounding_mode="nearest-even")
    with pytest.raises(TypeError, match="unexpected keyword argument 'threads'"):
        _quellon.cast_array(a, target_dtype="int8", rounding_mode="nearest-even", threads=1)
    with pytest.raises(TypeError, match="object cannot be converted to 'str'"):
        _quellon.cast_array(a, target_dtype=np.int8, rounding_mode="nearest-even")
