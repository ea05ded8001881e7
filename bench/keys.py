"""Map keys in benchmark data: which elements a map replaces, data without
its keys, and a fresh copy with them at random positions."""
import numpy as np

PRESENT_FRACTION = 0.01


def is_nan_key(key):
    return isinstance(key, float) and key != key


def key_mask(arr, keys):
    """The elements a map with these keys would replace: equality (so 0.0
    also catches -0.0), and every NaN for a NaN key."""
    finite = [k for k in keys if not is_nan_key(k)]
    mask = np.isin(arr, np.array(finite, dtype=arr.dtype)) if finite else np.zeros(arr.shape, bool)
    if len(finite) != len(keys):
        mask |= np.isnan(arr)
    return mask


def without_keys(arr, keys):
    """A copy of the data holding none of the keys: each element equal to one
    takes the value of the first element that is no key."""
    clean = arr.copy()
    hit = key_mask(clean, keys)
    if hit.any():
        clean[hit] = clean[~hit][0]
    return clean


def with_keys(base, keys, rng, fraction=PRESENT_FRACTION):
    """A fresh copy of `base` (so the data without keys stays as it was) with
    the keys at about `fraction` of the elements, at random positions, every
    key at least once. Also returns the positions and, for each, the index of
    the key it holds."""
    n = base.size
    count = min(n, max(len(keys), round(n * fraction)))
    positions = rng.choice(n, size=count, replace=False)
    which = np.arange(count) % len(keys)
    data = base.copy()
    data[positions] = np.array(keys, dtype=base.dtype)[which]
    return data, positions, which


def same_result(got, want):
    """Equal dtype, shape and bits: a float comparison would let 0.0 stand for
    -0.0."""
    if got.dtype != want.dtype or got.shape != want.shape:
        return False
    if got.dtype.kind not in "iub":
        # floats, and the low-precision formats (some of kind "V")
        view = f"u{got.dtype.itemsize}"
        return np.array_equal(got.view(view), want.view(view))
    return np.array_equal(got, want)
