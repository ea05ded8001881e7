"""Many Python threads casting at once through quellon, which converts
without the interpreter lock and shares one worker pool: every result, error
and output exactly as when each call runs alone."""
import threading

import numpy as np

import _quellon
import quellon

N = 200_000  # above the size from which calls release the lock and use workers


def make_inputs():
    rng = np.random.default_rng(99)
    clean = rng.uniform(-1000, 1000, N)
    failing = clean.copy()
    failing[123_456] = np.nan
    failing[150_000] = np.inf
    return clean, failing


def test_concurrent_calls_give_exact_results_and_errors():
    clean, failing = make_inputs()
    expected = _quellon.cast_array(clean, target_dtype="int16", rounding_mode="towards-zero")
    expected_prefix = expected[:123_456]
    shared_out = np.zeros(N, np.int16)  # every thread writes the same values into it
    problems = []

    def worker(k):
        try:
            for round_ in range(6):
                threads = [None, 1, 2, 3][(k + round_) % 4]
                if (k + round_) % 3 == 0:
                    out = np.full(N, -7, np.int16)
                    try:
                        quellon.cast_array_into(failing, out, rounding_mode="towards-zero", threads=threads)
                        problems.append("no error")
                    except quellon.CastError as error:
                        if error.index != (123_456,) or not np.isnan(error.source_value):
                            problems.append(f"wrong error {error.index}")
                        if not (np.array_equal(out[:123_456], expected_prefix) and (out[123_456:] == -7).all()):
                            problems.append("wrong out after failure")
                elif (k + round_) % 3 == 1:
                    got = quellon.cast_array(clean[::-1], target_dtype="int16", rounding_mode="towards-zero",
                                             threads=threads)
                    if not np.array_equal(got, expected[::-1]):
                        problems.append("wrong result")
                else:
                    quellon.cast_array_into(clean, shared_out, rounding_mode="towards-zero", threads=threads)
        except Exception as error:  # noqa: BLE001 - reported below
            problems.append(repr(error))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert problems == []
    np.testing.assert_array_equal(shared_out, expected)


def test_overlapping_outputs_written_by_several_threads_hold_one_of_the_writers_values():
    # two threads write different values into the same array; each element
    # ends up as one writer's value, never a mixture of bytes or a stale one
    clean, _ = make_inputs()
    a = _quellon.cast_array(clean, target_dtype="int32", rounding_mode="towards-zero")
    b = _quellon.cast_array(clean, target_dtype="int32", rounding_mode="towards-negative")
    out = np.zeros(N, np.int32)
    barrier = threading.Barrier(2)

    def write(mode):
        barrier.wait()
        for _ in range(5):
            quellon.cast_array_into(clean, out, rounding_mode=mode, threads=2)

    writers = [threading.Thread(target=write, args=(m,)) for m in ("towards-zero", "towards-negative")]
    for t in writers:
        t.start()
    for t in writers:
        t.join()
    assert ((out == a) | (out == b)).all()
