"""Several Python threads hammering one model at once: fit, predict, predict_proba,
tree_export, the properties and Zelmorin refinement.

Every call either returns a well-formed result or is refused with the in-use RuntimeError;
afterwards the model is consistent (predict agrees with a walk over its export, and a refit
gives the tree a fresh model gives). The hammering runs in a child process, so that a crash
is a test failure and not the end of the test run.
"""

import json
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import VarnelTrees as V
import Zelmorin as Z
from varnel_data import mixed_classification, mixed_regression, predict_with_export

HERE = os.path.dirname(os.path.abspath(__file__))
THREADS = 6
SECONDS = 1.5  # of hammering per model


def _model(task):
    if task == "classification":
        return V.ClassificationVarnelTree(num_classes=3, num_partitions=3, pairwise_candidates=1,
                                          outer_max_leaf_nodes=12, inner_max_leaf_nodes=4)
    return V.RegressionVarnelTree(num_partitions=3, pairwise_candidates=1, outer_max_leaf_nodes=12,
                                  inner_max_leaf_nodes=4)


def _data(task, n, seed):
    if task == "classification":
        return mixed_classification(n=n, seed=seed)
    return mixed_regression(n=n, seed=seed)


def _check_export(export, task):
    """The export describes a whole tree: ids in order, children in range, leaves complete."""
    nodes = export["nodes"]
    assert export["num_nodes"] == len(nodes) > 0
    assert 0 <= export["root_index"] < len(nodes)
    for i, node in enumerate(nodes):
        assert node["id"] == i
        if node["is_leaf"]:
            assert node["children"] == []
            assert ("class_counts" in node) == (task == "classification")
        else:
            assert len(node["children"]) >= 2
            assert all(i < c < len(nodes) for c in node["children"])
            assert max(node["bin_to_partition"]) < len(node["children"])


# (name, call on model, check of a successful result) ; data is a dict of the arrays in use.
def _operations(task):
    ops = [
        ("fit", lambda m, d, rng: m.fit(*d["fits"][int(rng.integers(2))]), None),
        ("predict", lambda m, d, rng: m.predict(d["probe"]),
         lambda r, d: r.shape[0] == len(d["probe"])),
        ("tree_export", lambda m, d, rng: m.tree_export(),
         lambda r, d: _check_export(r, task) is None),
        ("num_nodes", lambda m, d, rng: m.num_nodes, lambda r, d: r >= 0),
        ("is_fitted", lambda m, d, rng: m.is_fitted, lambda r, d: r in (True, False)),
        ("feature_importance", lambda m, d, rng: m.feature_importance,
         lambda r, d: r.shape == (3,)),
        ("refine", lambda m, d, rng: Z.Zelmorin(m, *d["refinement"], n_runs=2), None),
    ]
    if task == "classification":
        ops.append(("predict_proba", lambda m, d, rng: m.predict_proba(d["probe"]),
                    lambda r, d: r.shape == (len(d["probe"]), 3)))
    return ops


REFUSALS = ("ClassificationVarnelTree: the model is in use by another thread",
            "RegressionVarnelTree: the model is in use by another thread",
            "Zelmorin: the model is in use by another thread")
# Only before the first fit: the model has nothing to predict with yet (and, for Zelmorin, an
# unfitted classifier has no outputs to match the labels with).
UNFITTED = ("model is not fitted", "ClassificationZelAdapter: y.n_rows must match tree nOutputs")


def hammer(task, seed, threads=THREADS, seconds=SECONDS):
    """Runs the threads on one model; returns a summary dict (see the test below)."""
    X1, y1, features = _data(task, 1500, seed)
    X2, y2, _ = _data(task, 900, seed + 1)
    Xr, yr, _ = _data(task, 600, seed + 2)
    data = {"fits": [(X1, y1, None, features), (X2, y2, None, features)],
            "refinement": (Xr, yr), "probe": _data(task, 50, seed + 3)[0]}
    originals = [a.copy() for a in (X1, y1, X2, y2, Xr, yr)]
    model = _model(task)
    ops = _operations(task)
    counts = {name: {"ok": 0, "refused": 0} for name, _, _ in ops}
    problems = []
    fitted_once = threading.Event()  # set once a fit has returned
    lock = threading.Lock()
    stop = time.perf_counter() + seconds

    def worker(k):
        rng = np.random.default_rng([seed, k])
        while time.perf_counter() < stop:
            name, call, check = ops[int(rng.integers(len(ops)))]
            fitted_before = fitted_once.is_set()
            try:
                result = call(model, data, rng)
                outcome = "ok"
                if name == "fit":
                    fitted_once.set()
                if check is not None and not check(result, data):
                    raise AssertionError(f"bad result of {name}")
            except Exception as e:  # judged below
                if isinstance(e, RuntimeError) and str(e) in REFUSALS:
                    outcome = "refused"
                elif str(e).endswith(UNFITTED) and not fitted_before:
                    outcome = "unfitted"
                else:
                    outcome = "problem"
                    with lock:
                        problems.append(f"{name}: {type(e).__name__}: {e}")
            with lock:
                counts[name][outcome] = counts[name].get(outcome, 0) + 1

    workers = [threading.Thread(target=worker, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()

    # The model as the last call left it: predict agrees with a walk over its export.
    if model.is_fitted:
        export = model.tree_export()
        _check_export(export, task)
        walked = predict_with_export(export, data["probe"])
        predicted = model.predict(data["probe"]).reshape(len(data["probe"]), -1)
        if not np.array_equal(walked, predicted[:, :1] if task == "classification" else predicted):
            problems.append("predict disagrees with the exported routers")
    # A refit gives what a fresh model gives: no state of the hammering is left behind.
    model.fit(*data["fits"][0])
    fresh = _model(task)
    fresh.fit(*data["fits"][0])
    if model.tree_export() != fresh.tree_export():
        problems.append("a refit after the hammering differs from a fresh model's fit")
    for before, after in zip(originals, (X1, y1, X2, y2, Xr, yr)):
        if not np.array_equal(before, after, equal_nan=True):
            problems.append("an input array was modified")
    return {"counts": counts, "problems": problems}


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_threads_share_one_model(task):
    code = f"import json, test_threads_stress as T; print(json.dumps(T.hammer({task!r}, 5)))"
    child = subprocess.run([sys.executable, "-c", code], cwd=HERE, capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, f"the threads' process ended with {child.returncode}:\n" + \
        "\n".join(child.stderr.splitlines()[-20:])
    summary = json.loads(child.stdout.strip().splitlines()[-1])
    assert summary["problems"] == []
    counts = summary["counts"]
    print(task, counts)
    # Every kind of call got through at least once, and the threads did meet.
    assert all(c["ok"] > 0 for c in counts.values()), counts
    assert sum(c["refused"] for c in counts.values()) > 0, counts
