"""Typed use of the package as a caller writes it; must pass `mypy --strict`."""
from typing import Literal, assert_type

import numpy as np
from numpy.typing import NDArray

import _quellon
import quellon
from quellon import OutOfRangeMode, RoundingMode, cast_array, cast_array_into


def to_bytes(values: NDArray[np.float32], mode: RoundingMode = "nearest-even") -> NDArray[np.uint8]:
    return cast_array(values, target_dtype="uint8", rounding_mode=mode, out_of_range_mode="clamp")


def main() -> None:
    a = np.array([1.5, 300.0, -5.0], dtype=np.float32)
    assert_type(to_bytes(a), NDArray[np.uint8])
    assert_type(cast_array(a, target_dtype="float16", rounding_mode="towards-zero"), NDArray[np.float16])
    assert_type(_quellon.cast_array(a, target_dtype="int64", rounding_mode="nearest-away",
                                    out_of_range_mode=None), NDArray[np.int64])

    oor: OutOfRangeMode | None = "wrap"
    out = np.zeros(3, dtype=np.int8)
    assert_type(cast_array_into(a, out, rounding_mode="towards-negative", out_of_range_mode=oor), None)

    ints = np.array([-1, 5], dtype=np.int16)
    by_dict = cast_array(ints, target_dtype="uint8", rounding_mode="nearest-even", scalar_map_entries={-1: 200})
    pairs: list[tuple[int, int]] = [(-1, 200)]
    by_pairs = cast_array(ints, target_dtype="uint8", rounding_mode="nearest-even", scalar_map_entries=pairs)
    nan_map = {float("nan"): 0}
    floats = cast_array(a, target_dtype="int32", rounding_mode="nearest-even", scalar_map_entries=nan_map)
    lists = cast_array(a, target_dtype="float64", rounding_mode="nearest-even", scalar_map_entries=[[1.5, 2]])
    assert by_dict.tolist() == by_pairs.tolist() == [200, 5]
    assert floats.tolist() == [2, 300, -5] and lists.tolist() == [2.0, 300.0, -5.0]

    # the package's wider forms: dtype objects, NumPy scalars in maps, threads
    assert_type(cast_array(a, target_dtype=np.uint8, rounding_mode="nearest-even", out_of_range_mode="clamp"),
                NDArray[np.uint8])
    assert_type(cast_array(a, target_dtype=np.dtype(np.int16), rounding_mode="towards-zero", threads=2),
                NDArray[np.int16])
    assert_type(cast_array(np.float32(2.5), target_dtype="i4", rounding_mode="nearest-away"), NDArray[np.int32])
    by_scalars = cast_array(ints, target_dtype="uint8", rounding_mode="nearest-even",
                            scalar_map_entries=[(np.int16(-1), np.uint8(255))])
    f32_keys: dict[np.float32, float] = {np.float32(1.5): 9.0}
    by_f32 = cast_array(a, target_dtype="float64", rounding_mode="nearest-even", scalar_map_entries=f32_keys)
    bools: dict[int, bool] = {-1: True}
    by_bools = cast_array(ints, target_dtype="int8", rounding_mode="nearest-even", scalar_map_entries=bools)
    assert by_scalars.tolist() == [255, 5] and by_f32.tolist()[0] == 9.0 and by_bools.tolist() == [1, 5]
    try:
        cast_array(a, target_dtype="uint8", rounding_mode="nearest-even")
    except quellon.CastError as error:
        where: tuple[int, ...] = error.index
        value: int | float = error.source_value
        assert where == (1,) and value == 300.0 and error.target_dtype == "uint8"
        assert error.reason == "out-of-range"
    try:
        cast_array(a, target_dtype="int16", rounding_mode="exact")
    except quellon.CastError as error:
        reason: Literal["inexact", "out-of-range", "not-castable"] = error.reason
        assert reason == "inexact" and error.index == (0,)

    version: str = quellon.__version__
    assert version


if __name__ == "__main__":
    main()
