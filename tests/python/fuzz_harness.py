"""Runs seeded fuzz calls against one extension module and checks the rules every call keeps.

A call either succeeds or raises one of ALLOWED_ERRORS with a readable message. A failing call
leaves its subject as it was (everything observable: properties, exports, outputs on a fixed
probe) and no call changes its inputs or takes longer than the time limit.

The pytest files run this file as a child process, so that a crash of the interpreter is a
test failure with the seed and case of the call that crashed:

    python fuzz_harness.py test_fuzz_varneltrees --seed 1 --calls 2000
    python fuzz_harness.py test_fuzz_varneltrees --seed 1 --case 417     # one case again
    python fuzz_harness.py test_fuzz_varneltrees --regressions

The case module provides make_pool(rng) -> list of subjects, make_case(rng, pool) -> Case, and
REGRESSIONS, a list of (name, make(pool) -> Case).
"""

import argparse
import dataclasses
import faulthandler
import importlib
import json
import os
import re
import sys
import time
from typing import Any, Callable, List

import numpy as np

ALLOWED_ERRORS = (ValueError, TypeError, IndexError, RuntimeError, MemoryError, OverflowError)
# Texts that say nothing about what went wrong.
MEANINGLESS_MESSAGES = ("std::exception", "Unknown", "unknown exception", "Unknown internal error")
DEFAULT_TIME_LIMIT = 3.0  # seconds per call
# A call still running after this many time limits is taken for a hang: the child prints its
# stack and ends, so the run fails on the case it started last instead of waiting for the
# timeout of the whole run.
HANG_FACTOR = 10
POOL_REFRESH = 200  # calls between rebuilds of the subjects, so that drift stays bounded
# Address space of the child: an allocation beyond it fails with MemoryError instead of
# inviting the system's out-of-memory killer.
ADDRESS_SPACE_LIMIT = 6 * 2**30


@dataclasses.dataclass
class Case:
    label: str
    call: Callable[[], Any]
    subject: Any = None  # object that a failing call must leave as it was
    state: Callable[[Any], Any] = None  # subject -> comparable snapshot
    inputs: List[Any] = dataclasses.field(default_factory=list)  # must stay unchanged
    check_result: Callable[[Any], None] = None  # invariants of a successful result
    # Fixed cases only: "ok", or (exception types, message prefix) the call must raise.
    expected: Any = None

    def replay(self):
        """The call alone, for bringing the subjects to the state a later case saw."""
        try:
            self.call()
        except Exception:
            pass


def canonical(value):
    """A comparable form of a Python result: NaN equals NaN, arrays compare by type and bytes."""
    if isinstance(value, np.ndarray):
        return ("ndarray", value.dtype.str, value.shape, np.ascontiguousarray(value).tobytes())
    if isinstance(value, dict):
        return ("dict", tuple((canonical(k), canonical(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(canonical(v) for v in value))
    if isinstance(value, float):
        return ("float", repr(value))
    return (type(value).__name__, repr(value))


def observe(read):
    """What a read gives: its canonical result, or the type and text of its error."""
    try:
        return ("ok", canonical(read()))
    except Exception as error:  # part of the observed state
        return ("error", type(error).__name__, str(error))


def _root_buffer(array):
    base = array
    while isinstance(getattr(base, "base", None), np.ndarray):
        base = base.base
    return base


def fingerprint(value):
    """Everything of an input a call could change, views and their buffers included."""
    if isinstance(value, np.ndarray):
        root = _root_buffer(value)
        return ("ndarray", type(value).__name__, value.dtype.str, value.shape, value.strides,
                bool(value.flags.writeable), canonical(np.array(value, copy=True)),
                root.tobytes() if root is not value else None)
    if isinstance(value, dict):
        return ("dict", tuple((repr(k), fingerprint(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(fingerprint(v) for v in value))
    if isinstance(value, float):
        return ("float", repr(value))
    if isinstance(value, (int, str, bytes, bool, type(None), np.generic)):
        return (type(value).__name__, repr(value))
    return (type(value).__name__, id(value))


def _first_difference(a, b, path="state"):
    if type(a) is not type(b) or not isinstance(a, tuple) or len(a) != len(b):
        return f"{path}: {str(a)[:300]} != {str(b)[:300]}"
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return _first_difference(x, y, f"{path}[{i}]")
    return f"{path}: differs"


def run_case(case, time_limit):
    """Makes one call and returns (outcome, seconds, problems, error message or None)."""
    before = case.state(case.subject) if case.state else None
    inputs_before = [fingerprint(v) for v in case.inputs]
    start = time.perf_counter()
    error = None
    try:
        result = case.call()
    except BaseException as e:  # judged below; KeyboardInterrupt would end the run anyway
        if isinstance(e, KeyboardInterrupt):
            raise
        error = e
    seconds = time.perf_counter() - start
    problems = []
    if error is None:
        outcome = "ok"
        if case.check_result is not None:
            try:
                case.check_result(result)
            except AssertionError as e:
                problems.append(f"bad result: {e}")
    else:
        outcome = type(error).__name__
        message = str(error)
        if not isinstance(error, ALLOWED_ERRORS) or isinstance(error, SystemError):
            problems.append(f"raised {outcome}: {message[:300]}")
        if not message.strip() or message.strip() in MEANINGLESS_MESSAGES:
            problems.append(f"{outcome} without a readable message: {message!r}")
        if case.state:
            after = case.state(case.subject)
            if after != before:
                problems.append("the failing call changed its subject: " +
                                _first_difference(before, after))
    inputs_after = [fingerprint(v) for v in case.inputs]
    for i, (a, b) in enumerate(zip(inputs_before, inputs_after)):
        if a != b:
            problems.append(f"input {i} was modified: " + _first_difference(a, b, "input"))
    if seconds > time_limit:
        problems.append(f"took {seconds:.2f} s")
    if case.expected == "ok" and error is not None:
        problems.append(f"expected success, got {outcome}: {str(error)[:300]}")
    elif case.expected not in (None, "ok"):
        types, prefix = case.expected
        if error is None or not isinstance(error, types) or not str(error).startswith(prefix):
            got = "success" if error is None else f"{outcome}: {str(error)[:300]}"
            problems.append(f"expected {prefix!r}, got {got}")
    return outcome, seconds, problems, None if error is None else str(error)


def run_watched(case, time_limit):
    """run_case, ending the process when the call hangs."""
    faulthandler.dump_traceback_later(HANG_FACTOR * time_limit, exit=True)
    try:
        return run_case(case, time_limit)
    finally:
        faulthandler.cancel_dump_traceback_later()


def limit_memory():
    # The address sanitizer reserves terabytes of address space for its shadow memory, so an
    # address-space limit kills it at start-up; the sanitized test pass caps single
    # allocations through ASAN_OPTIONS instead.
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return
    try:
        import resource
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        limit = ADDRESS_SPACE_LIMIT
        if hard != resource.RLIM_INFINITY:
            limit = min(hard, limit)
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    except (ImportError, ValueError, OSError):
        pass


def _progress(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def run_random(cases, seed, calls, time_limit, only=None):
    """Calls of one seed; case i draws from its own generator, so it can be re-run alone."""
    findings, outcomes, messages = [], {}, {}
    slowest = (0.0, None)
    indices = range(calls) if only is None else [only]
    pool, pool_block = None, None
    for i in indices:
        block = i // POOL_REFRESH
        if block != pool_block:
            # Each block rebuilds its subjects from its own seed, so a lone case sees the same.
            pool = cases.make_pool(np.random.default_rng([seed, block, 0xF00D]))
            for k in range(block * POOL_REFRESH, i):  # replay the block up to the lone case
                cases.make_case(np.random.default_rng([seed, k]), pool).replay()
            pool_block = block
        case = cases.make_case(np.random.default_rng([seed, i]), pool)
        _progress(f"case {i}: {case.label}")
        outcome, seconds, problems, message = run_watched(case, time_limit)
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        if message is not None:
            key = f"{outcome}: " + re.sub(r"\d+", "N", message[:90])
            messages[key] = messages.get(key, 0) + 1
        if seconds > slowest[0]:
            slowest = (seconds, f"case {i}: {case.label}")
        if problems:
            findings.append({"case": i, "label": case.label, "problems": problems})
    return findings, outcomes, slowest, messages


def run_regressions(cases, time_limit):
    findings, outcomes = [], {}
    slowest = (0.0, None)
    for name, make in cases.REGRESSIONS:
        pool = cases.make_pool(np.random.default_rng([0, 0, 0xF00D]))
        case = make(pool)
        _progress(f"regression {name}: {case.label}")
        outcome, seconds, problems, _ = run_watched(case, time_limit)
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        if seconds > slowest[0]:
            slowest = (seconds, name)
        if problems:
            findings.append({"case": name, "label": case.label, "problems": problems})
    return findings, outcomes, slowest, {}


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("cases", help="module with make_pool, make_case and REGRESSIONS")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--case", type=int, default=None, help="re-run this case of the seed")
    parser.add_argument("--regressions", action="store_true")
    parser.add_argument("--time-limit", type=float, default=DEFAULT_TIME_LIMIT)
    args = parser.parse_args(argv)

    faulthandler.enable()
    limit_memory()
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    cases = importlib.import_module(args.cases)
    np.seterr(all="ignore")
    import warnings
    warnings.simplefilter("ignore")  # numpy's casting warnings are not what is tested here

    start = time.perf_counter()
    if args.regressions:
        findings, outcomes, slowest, messages = run_regressions(cases, args.time_limit)
    else:
        findings, outcomes, slowest, messages = run_random(cases, args.seed, args.calls,
                                                           args.time_limit, args.case)
    summary = {"calls": sum(outcomes.values()), "outcomes": outcomes, "findings": findings,
               "slowest_seconds": slowest[0], "slowest_case": slowest[1],
               "total_seconds": time.perf_counter() - start,
               # the error texts met, for reading: "Type: first 90 characters" -> count
               "messages": dict(sorted(messages.items(), key=lambda kv: -kv[1]))}
    print(json.dumps(summary))
    return 0


if __name__ == "__main__":
    sys.exit(main())


# ---- the pytest side ----------------------------------------------------------------------------

HERE = os.path.dirname(os.path.abspath(__file__))


def _child_command(cases, arguments):
    return [sys.executable, os.path.join(HERE, "fuzz_harness.py"), cases, *arguments]


def _report(cases, arguments, returncode, stdout, stderr):
    """The summary of a child run, or a test failure naming the call that broke it."""
    command = " ".join(["python", "tests/python/fuzz_harness.py", cases, *arguments])
    if returncode != 0 or not stdout.strip():
        tail = "\n".join(stderr.strip().splitlines()[-30:])
        raise AssertionError(f"`{command}` ended with code {returncode}; the last case it "
                             f"started is the last 'case' line below\n{tail}")
    summary = json.loads(stdout.strip().splitlines()[-1])
    if summary["findings"]:
        lines = [f"`{command}`: {len(summary['findings'])} call(s) broke the rules"]
        for finding in summary["findings"][:15]:
            lines.append(f"- case {finding['case']} ({finding['label'][:400]}):")
            lines += [f"    {problem}" for problem in finding["problems"]]
        lines.append("Re-run one with --seed S --case N.")
        raise AssertionError("\n".join(lines))
    return summary


def run_children(cases, argument_lists, timeout):
    """Runs one child per argument list at once; returns their summaries."""
    import subprocess
    children = [subprocess.Popen(_child_command(cases, arguments), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, cwd=HERE)
                for arguments in argument_lists]
    summaries = []
    for arguments, child in zip(argument_lists, children):
        try:
            stdout, stderr = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            stdout, stderr = child.communicate()
            raise AssertionError(
                f"fuzz run {cases} {' '.join(arguments)} exceeded {timeout} s; last cases:\n" +
                "\n".join(stderr.strip().splitlines()[-5:]))
        summaries.append(_report(cases, arguments, child.returncode, stdout, stderr))
    return summaries


def assert_fuzz_clean(cases, seeds, calls):
    argument_lists = [["--seed", str(seed), "--calls", str(calls)] for seed in seeds]
    summaries = run_children(cases, argument_lists, timeout=60 + calls * 0.5)
    total = sum(s["calls"] for s in summaries)
    slowest = max(summaries, key=lambda s: s["slowest_seconds"])
    print(f"{cases}: {total} calls over seeds {list(seeds)}; slowest call "
          f"{slowest['slowest_seconds']:.3f} s ({slowest['slowest_case'][:200]})")
    assert total >= calls * len(seeds)


def assert_regressions_clean(cases):
    run_children(cases, [["--regressions"]], timeout=120)
