"""A few casts with the package, and the errors it reports."""
import numpy as np

import quellon
from quellon import cast_array, cast_array_into


def show(label, thunk):
    try:
        result = thunk()
        print(f"{label:62} -> {result!r}")
    except (TypeError, ValueError, ImportError) as error:
        print(f"{label:62} !! {type(error).__name__}: {error}")


a = np.array([[1, 300], [-5, 7]], dtype=np.int32)
print("a =", repr(a))
show('cast_array(a, "uint8", clamp)', lambda: cast_array(
    a, target_dtype="uint8", rounding_mode="nearest-even", out_of_range_mode="clamp"))
show('cast_array(a, "uint8", wrap)', lambda: cast_array(
    a, target_dtype="uint8", rounding_mode="nearest-even", out_of_range_mode="wrap"))
show('cast_array(a, "uint8") without an out-of-range mode', lambda: cast_array(
    a, target_dtype="uint8", rounding_mode="nearest-even"))
try:
    cast_array(a.T, target_dtype="uint8", rounding_mode="nearest-even")
except quellon.CastError as error:
    print(f"{'  the transposed array fails at':62} -> index {error.index}, value {error.source_value!r}, "
          f"reason {error.reason!r}")

out = np.full(4, 9, dtype=np.uint8)
show("cast_array_into(a.ravel(), out) stops at the failing element", lambda: cast_array_into(
    a.ravel(), out, rounding_mode="nearest-even"))
print(f"{'  out afterwards':62} -> {out!r}")

f = np.array([0.5, 1.5, 2.5, -0.5, 255.5], dtype=np.float64)
print("f =", repr(f))
for mode in ["nearest-even", "towards-zero", "towards-positive", "towards-negative", "nearest-away"]:
    show(f'cast_array(f, "uint8", "{mode}", clamp)', lambda mode=mode: cast_array(
        f, target_dtype="uint8", rounding_mode=mode, out_of_range_mode="clamp"))
show('cast_array(f, "int16", "exact")', lambda: cast_array(f, target_dtype="int16", rounding_mode="exact"))
show('cast_array([nan], "int32", clamp)', lambda: cast_array(
    np.array([np.nan]), target_dtype="int32", rounding_mode="nearest-even", out_of_range_mode="clamp"))
show('cast_array([-1, 5], "uint8", scalar map {-1: 200})', lambda: cast_array(
    np.array([-1, 5], dtype=np.int16), target_dtype="uint8", rounding_mode="nearest-even",
    scalar_map_entries={-1: 200}))
show('cast_array(f[::2] as big-endian float32, "float16")', lambda: cast_array(
    f[::2].astype(">f4"), target_dtype="float16", rounding_mode="nearest-even"))

# The low-precision types of machine learning, with ml_dtypes installed.
w = np.array([1 + 2**-8 + 2**-40, 464.0, 465.0, 1e6, -np.inf, np.nan])
print("w =", repr(w))
show('cast_array(w[:1], "bfloat16"): rounded once', lambda: cast_array(
    w[:1], target_dtype="bfloat16", rounding_mode="nearest-even"))
show('cast_array(w, "float8_e4m3fn", clamp): saturated', lambda: cast_array(
    w, target_dtype="float8_e4m3fn", rounding_mode="nearest-even", out_of_range_mode="clamp"))
show('cast_array(w, "float8_e4m3fn") without an out-of-range mode', lambda: cast_array(
    w, target_dtype="float8_e4m3fn", rounding_mode="nearest-even"))
show('cast_array(w[1:4], "float8_e4m3fn", "towards-zero")', lambda: cast_array(
    w[1:4], target_dtype="float8_e4m3fn", rounding_mode="towards-zero"))
