"""What the benchmark scripts share to time a fit: one thread, and the best of a few runs.

Imported by the scripts beside it (they run as `.venv/bin/python bench/<script>.py`). It
imports no numerical library itself, so a script can ask for one thread before importing any.
"""

import os
import time

THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                    "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS")


def use_one_thread():
    """One thread for numpy and scikit-learn: call before either is imported."""
    for variable in THREAD_VARIABLES:
        os.environ[variable] = "1"


def best_time(fn, repeats, slow_seconds=None):
    """Best wall time of fn over repeats runs. With slow_seconds: at least one run, and none
    after a first run slower than that."""
    best = float("inf")
    runs = repeats if slow_seconds is None else max(1, repeats)
    for i in range(runs):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
        if slow_seconds is not None and i == 0 and best > slow_seconds:
            break
    return best
