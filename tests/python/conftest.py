"""Options of the fuzz tests: a longer run, or a chosen number of calls and seeds."""

import os

import pytest

NORMAL_CALLS = 2000
LONG_CALLS = 20000


def pytest_addoption(parser):
    parser.addoption("--fuzz-long", action="store_true",
                     help=f"fuzz each module with {LONG_CALLS} calls per seed instead of "
                          f"{NORMAL_CALLS} (VARNELKIT_FUZZ_CALLS overrides both)")


@pytest.fixture
def fuzz_calls(request):
    """Calls per seed: VARNELKIT_FUZZ_CALLS, else the long or the normal count."""
    if os.environ.get("VARNELKIT_FUZZ_CALLS"):
        return int(os.environ["VARNELKIT_FUZZ_CALLS"])
    return LONG_CALLS if request.config.getoption("--fuzz-long") else NORMAL_CALLS


@pytest.fixture
def fuzz_seeds(request):
    """VARNELKIT_FUZZ_SEEDS (comma-separated), else one seed, or four for the long run."""
    if os.environ.get("VARNELKIT_FUZZ_SEEDS"):
        return [int(s) for s in os.environ["VARNELKIT_FUZZ_SEEDS"].split(",")]
    return [1, 2, 3, 4] if request.config.getoption("--fuzz-long") else [1]


def pytest_collection_modifyitems(config, items):
    # The fuzz loops expect oversized allocations to fail as MemoryError; under the address
    # sanitizer a failed operator new aborts the process instead, whatever its options say.
    # They run in the normal pass; the sanitized pass runs every other test.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        return
    skip = pytest.mark.skip(reason="oversized allocations abort under the address sanitizer")
    for item in items:
        if item.path.name in ("test_fuzz_discretizers.py", "test_fuzz_varneltrees.py",
                              "test_fuzz_zelmorin.py"):
            item.add_marker(skip)
