"""The interpreter lock around model calls, and one model used from two threads."""

import threading
import time

import numpy as np
import pytest

import VarnelTrees as V
from varnel_data import continuous_features

C = V.ClassificationVarnelTree
R = V.RegressionVarnelTree


def _slow_data(n=3000, d=8, seed=4):
    """Enough work for fit to run for some tenths of a second."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d)).astype(np.float32)
    y = np.digitize(X @ rng.normal(size=d) + rng.normal(0, 1.0, n), [-1.0, 0.0, 1.0])
    return X, y.astype(np.uint64), continuous_features(d)


def _slow_model(cls):
    if cls is C:
        return C(num_classes=4, num_partitions=4, pairwise_candidates=2)
    return R(num_partitions=4, pairwise_candidates=2)


class _Fitter(threading.Thread):
    def __init__(self, model, X, y, features):
        super().__init__()
        self.args = (model, X, y, features)
        self.error = None

    def run(self):
        model, X, y, features = self.args
        try:
            model.fit(X, y, features=features)
        except BaseException as e:  # reported by the test thread
            self.error = e


@pytest.mark.parametrize("cls", [C, R])
def test_other_threads_run_while_fit_runs(cls):
    X, y, features = _slow_data()
    if cls is R:
        y = y.astype(np.float32)
    model = _slow_model(cls)
    fitter = _Fitter(model, X, y, features)
    ticks = 0
    start = time.perf_counter()
    fitter.start()
    while fitter.is_alive():
        ticks += 1
        time.sleep(0.001)
    elapsed = time.perf_counter() - start
    fitter.join()
    assert fitter.error is None
    assert elapsed > 0.05, "fit finished too quickly to tell"
    # With the lock held by fit, this thread would not get past its first sleep until the end.
    assert ticks >= 10
    assert model.is_fitted


# (id, call on the busy model) for every member that reads or changes the tree.
CONCURRENT_CALLS = [
    ("fit", lambda m, X, y, f: m.fit(X, y, features=f)),
    ("predict", lambda m, X, y, f: m.predict(X[:5])),
    ("predict_proba", lambda m, X, y, f: m.predict_proba(X[:5])),
    ("tree_export", lambda m, X, y, f: m.tree_export()),
    ("num_nodes", lambda m, X, y, f: m.num_nodes),
    ("num_leaves", lambda m, X, y, f: m.num_leaves),
    ("n_outputs", lambda m, X, y, f: m.n_outputs),
    ("classes_per_output", lambda m, X, y, f: m.classes_per_output),
    ("is_fitted", lambda m, X, y, f: m.is_fitted),
    ("has_pair_nodes", lambda m, X, y, f: m.has_pair_nodes),
    ("feature_importance", lambda m, X, y, f: m.feature_importance),
]


def test_a_model_busy_in_another_thread_refuses_every_call():
    X, y, features = _slow_data()
    model = _slow_model(C)
    model.fit(X[:200], y[:200], features=features)  # fitted, so every call could succeed
    fitter = _Fitter(model, X, y, features)
    fitter.start()
    while fitter.is_alive():  # until the fit has taken the model
        try:
            model.num_nodes
        except RuntimeError:
            break
    refused = {}
    for name, call in CONCURRENT_CALLS:
        try:
            call(model, X, y, features)
        except RuntimeError as e:
            refused[name] = str(e)
    assert fitter.is_alive(), "fit finished too quickly to tell"
    fitter.join()
    assert fitter.error is None
    assert set(refused) == {name for name, _ in CONCURRENT_CALLS}
    assert set(refused.values()) == {
        "ClassificationVarnelTree: the model is in use by another thread"}
    # Once fit is done the model is free again, and it holds the tree of that fit.
    assert model.is_fitted and model.num_nodes > 0
    reference = _slow_model(C)
    reference.fit(X, y, features=features)
    assert model.tree_export() == reference.tree_export()


def test_regression_refusal_names_its_class_and_frees_the_model_after_a_failed_fit():
    X, y, features = _slow_data()
    model = _slow_model(R)
    fitter = _Fitter(model, X, y.astype(np.float32), features)
    fitter.start()
    message = None
    while fitter.is_alive() and message is None:
        try:
            model.leaf_num_samples
        except RuntimeError as e:
            message = str(e)
        time.sleep(0.001)
    fitter.join()
    assert message == "RegressionVarnelTree: the model is in use by another thread"
    with pytest.raises(ValueError):
        model.fit(X, y[:-1].astype(np.float32), features=features)
    assert model.num_nodes > 0  # the refused fit released the model again


def test_different_models_fit_in_parallel():
    X, y, features = _slow_data(n=1500)
    models = [_slow_model(C) for _ in range(3)]
    fitters = [_Fitter(m, X, y, features) for m in models]
    for f in fitters:
        f.start()
    for f in fitters:
        f.join()
    assert all(f.error is None for f in fitters)
    exports = [m.tree_export() for m in models]
    assert exports[1] == exports[0] and exports[2] == exports[0]
