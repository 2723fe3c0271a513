"""The fuzz harness itself: each rule it checks does flag a call that breaks it, so a clean
fuzz run means something."""

import textwrap
import time

import numpy as np
import pytest

import fuzz_harness as H


def _raiser(error):
    def call():
        raise error
    return call


def _case_changing_subject():
    subject = [1]

    def call():
        subject.append(2)
        raise ValueError("refused after a change")
    return H.Case("changes", call, subject, lambda s: list(s))


def _case_writing_into_its_input():
    array = np.zeros(3)

    def call():
        array[1] = 7.0
    return H.Case("writes", call, inputs=[array])


def _case_writing_beside_a_view():
    base = np.zeros(6)
    view = base[::2]

    def call():
        base[1] = 5.0  # outside the view's elements, inside its buffer
    return H.Case("writes beside", call, inputs=[view])


# (id, case, expected problem text or None for a clean call)
CASES = [
    ("clean success", H.Case("ok", lambda: 3), None),
    ("clean refusal", H.Case("refused", _raiser(ValueError("bad X"))), None),
    ("system error", H.Case("se", _raiser(SystemError("boom"))), "raised SystemError"),
    ("other error type", H.Case("ke", _raiser(KeyError("k"))), "raised KeyError"),
    ("empty message", H.Case("empty", _raiser(RuntimeError(""))), "without a readable message"),
    ("meaningless message", H.Case("unk", _raiser(RuntimeError("Unknown"))),
     "without a readable message"),
    ("failing call changes its subject", _case_changing_subject(), "changed its subject"),
    ("input written", _case_writing_into_its_input(), "input 0 was modified"),
    ("buffer beside a view written", _case_writing_beside_a_view(), "input 0 was modified"),
    ("slow call", H.Case("slow", lambda: time.sleep(0.05)), "took"),
    ("expected success", H.Case("exp", _raiser(ValueError("no")), expected="ok"),
     "expected success"),
    ("expected another message",
     H.Case("msg", _raiser(ValueError("other")), expected=(ValueError, "right")),
     "expected 'right'"),
    ("bad result", H.Case("res", lambda: 1, check_result=lambda r: (_ for _ in ()).throw(
        AssertionError("wrong"))), "bad result: wrong"),
]


@pytest.mark.parametrize("case,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_each_rule_flags_a_call_that_breaks_it(case, expected):
    _, _, problems, _ = H.run_case(case, time_limit=0.02)
    if expected is None:
        assert problems == []
    else:
        assert any(expected in p for p in problems), problems


def test_a_crash_is_reported_with_its_case(tmp_path, monkeypatch):
    (tmp_path / "crashing_cases.py").write_text(textwrap.dedent("""
        import os
        import fuzz_harness as H

        def make_pool(rng):
            return []

        def make_case(rng, pool):
            value = int(rng.integers(10))
            return H.Case(f"value {value}", (lambda: os.abort()) if value == 9 else (lambda: 0))

        REGRESSIONS = []
    """))
    monkeypatch.setenv("PYTHONPATH", str(tmp_path))
    with pytest.raises(AssertionError) as failure:
        H.run_children("crashing_cases", [["--seed", "0", "--calls", "200"]], timeout=60)
    text = str(failure.value)
    assert "ended with code" in text
    started = [line for line in text.splitlines() if line.startswith("case ")]
    assert started[-1].endswith("value 9")  # the case that crashed is the last one started


def test_a_hang_is_reported_with_its_case(tmp_path, monkeypatch):
    (tmp_path / "hanging_cases.py").write_text(textwrap.dedent("""
        import time
        import fuzz_harness as H

        def make_pool(rng):
            return []

        def make_case(rng, pool):
            value = int(rng.integers(10))
            call = (lambda: time.sleep(600)) if value == 9 else (lambda: 0)
            return H.Case(f"value {value}", call)

        REGRESSIONS = []
    """))
    monkeypatch.setenv("PYTHONPATH", str(tmp_path))
    start = time.perf_counter()
    with pytest.raises(AssertionError) as failure:
        H.run_children("hanging_cases", [["--seed", "0", "--calls", "200", "--time-limit", "0.1"]],
                       timeout=60)
    assert time.perf_counter() - start < 30  # ended by the watchdog, not by the run's timeout
    text = str(failure.value)
    assert "ended with code" in text and "Timeout" in text
    started = [line for line in text.splitlines() if line.startswith("case ")]
    assert started[-1].endswith("value 9")
