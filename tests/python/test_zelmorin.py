"""The Zelmorin module: in-place refinement of trees fitted by VarnelTrees."""

import json
import math
import subprocess
import sys
import textwrap
import threading
import time

from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import Zelmorin as Z
from varnel_data import (continuous_features, mixed_classification, mixed_regression,
                         predict_with_export, xor_classification)

try:
    import VarnelTrees as V
except ImportError as error:  # the tree engine may not be linked in yet
    if "undefined symbol" not in str(error):
        raise
    V = None
needs_trees = pytest.mark.skipif(
    V is None, reason="VarnelTrees cannot be imported: the tree engine (fit) is not built in yet")

refine = Z.Zelmorin
X3 = np.zeros((3, 2), dtype=np.float32)

DOC = ("Refine a fitted ClassificationVarnelTree or RegressionVarnelTree in place. X is "
       "(n_samples, n_features) float32; y is 1-D class labels (uint) or float targets matching "
       "the tree type. Runs up to n_runs bottom-up sweeps. In weighted reward units, lambda_ "
       "penalizes single-feature routers by lambda_ * nodeSampleCount and pair routers by "
       "zel_pair_scale * lambda_ * nodeSampleCount; dummy routers are unpenalized.")


def test_module_holds_one_documented_function():
    assert Z.__doc__ == "Zelmorin (ZEL) refinement for fitted varnel trees."
    assert [name for name in vars(Z) if not name.startswith("_")] == ["Zelmorin"]
    signature, blank, body = refine.__doc__.split("\n", 2)
    assert signature == (
        "Zelmorin(tree: object, X: numpy.ndarray, y: numpy.ndarray, sample_weight: object = None, "
        "n_runs: int = 10, lambda_: float = 0.0, zel_pair_scale: float = 1.1) -> None")
    assert blank == "" and body.rstrip("\n") == DOC


# Arguments the binding layer refuses before the function runs.
TYPE_ERRORS = [
    ("X as a list", dict(X=[[0.0, 1.0]] * 3)),
    ("y as a list", dict(y=[0, 1, 0])),
    ("fractional n_runs", dict(n_runs=1.5)),
    ("numpy float n_runs", dict(n_runs=np.float32(0.5))),
    ("whole numpy float n_runs", dict(n_runs=np.float64(2.0))),
    ("Decimal n_runs", dict(n_runs=Decimal("2.7"))),
    ("Fraction n_runs", dict(n_runs=Fraction(5, 2))),
    ("negative n_runs", dict(n_runs=-1)),
    ("n_runs as text", dict(n_runs="3")),
    ("lambda_ as text", dict(lambda_="0.1")),
    ("zel_pair_scale None", dict(zel_pair_scale=None)),
]


@pytest.mark.parametrize("arguments", [c[1] for c in TYPE_ERRORS], ids=[c[0] for c in TYPE_ERRORS])
def test_binding_layer_refuses_argument_types(arguments):
    call = dict(tree={}, X=X3, y=np.zeros(3)) | arguments
    with pytest.raises(TypeError, match="incompatible function arguments"):
        refine(**call)


def _read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


# Checks that run before the tree is looked at, in their order; "tree" is never a tree here.
EARLY_CHECKS = [
    ("negative pair scale before X", dict(X=np.zeros((2, 2, 2)), zel_pair_scale=-0.5),
     ValueError, "zel_pair_scale must be finite and non-negative"),
    ("NaN pair scale", dict(zel_pair_scale=float("nan")), ValueError,
     "zel_pair_scale must be finite and non-negative"),
    ("infinite pair scale", dict(zel_pair_scale=math.inf), ValueError,
     "zel_pair_scale must be finite and non-negative"),
    ("NaN lambda_ before X", dict(X=np.zeros((2, 2, 2)), lambda_=float("nan")), ValueError,
     "lambda_ must be finite"),
    ("infinite lambda_", dict(lambda_=math.inf), ValueError, "lambda_ must be finite"),
    ("minus infinite lambda_", dict(lambda_=-math.inf), ValueError, "lambda_ must be finite"),
    ("pair scale before lambda_", dict(lambda_=math.nan, zel_pair_scale=-1.0), ValueError,
     "zel_pair_scale must be finite and non-negative"),
    ("X before the tree", dict(X=np.zeros((2, 2, 2))), ValueError,
     "X must be 2-D (n_samples, n_features); got ndim=3"),
    ("read-only X", dict(X=_read_only(X3)), ValueError, "array is not writeable"),
    ("sample weights before the tree", dict(sample_weight=np.ones(4)), ValueError,
     "sample_weight length must equal X.shape[0]"),
    ("then the tree", dict(), RuntimeError,
     "Zelmorin: tree type is not supported; expected a ClassificationVarnelTree or "
     "RegressionVarnelTree from VarnelTrees"),
    ("pair scale 0 and ints for floats are fine", dict(zel_pair_scale=0, lambda_=2), RuntimeError,
     "Zelmorin: tree type is not supported"),
    ("negative lambda_ and numpy ints are fine", dict(lambda_=-0.5, n_runs=np.int64(2)),
     RuntimeError, "Zelmorin: tree type is not supported"),
]


@pytest.mark.parametrize("arguments,error,message", [c[1:] for c in EARLY_CHECKS],
                         ids=[c[0] for c in EARLY_CHECKS])
def test_checks_before_the_tree(arguments, error, message):
    call = dict(tree={"nodes": []}, X=X3, y=np.zeros(3)) | arguments
    with pytest.raises(error) as raised:
        refine(**call)
    assert str(raised.value).startswith(message)


def test_without_VarnelTrees_no_object_is_a_tree():
    code = textwrap.dedent("""
        import numpy as np, Zelmorin
        class ClassificationVarnelTree: pass
        try:
            Zelmorin.Zelmorin(ClassificationVarnelTree(), np.zeros((2, 1), np.float32), np.zeros(2))
        except RuntimeError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout.strip()
    assert out.startswith("Zelmorin: tree type is not supported")


# ---- with trees from VarnelTrees -------------------------------------------------------------

def _classifier(**kwargs):
    return V.ClassificationVarnelTree(num_classes=kwargs.pop("num_classes", 3), **kwargs)


def _fitted(model, X, y, features, **fit):
    model.fit(X, y, features=features, **fit)
    return model


def _shifted_classification(seed):
    """Another draw of mixed_classification: same columns, new samples."""
    return mixed_classification(seed=seed)


@needs_trees
def test_checks_on_the_tree_and_y():
    X, y, features = mixed_classification(n=60)
    two_outputs = _fitted(_classifier(), X, np.column_stack([y, y]), features)
    regressor = _fitted(V.RegressionVarnelTree(), X, y.astype(np.float32), features)
    cases = [
        (two_outputs, dict(y=y), ValueError,
         "ClassificationZelAdapter: y.n_rows must match tree nOutputs"),
        (two_outputs, dict(y=np.zeros((60, 2, 1))), ValueError,
         "y must be 1-D (n_samples,) or 2-D (n_samples, n_outputs); got ndim=3"),
        (two_outputs, dict(y=np.column_stack([y, y])[:-1]), ValueError,
         "y.shape[0] must equal X.shape[0] (number of samples)"),
        (regressor, dict(y=np.zeros((60, 2, 1), np.float32)), ValueError,
         "y must be 1-D (n_samples,) or 2-D (n_samples, n_outputs); got ndim=3"),
        (regressor, dict(y=np.zeros(59, np.float32)), ValueError,
         "y.shape[0] must equal X.shape[0] (number of samples)"),
        (V.RegressionVarnelTree(), dict(y=np.zeros(60, np.float32)), RuntimeError,
         "Zelmorin: model is not fitted"),
        # An unfitted classifier has no outputs yet, so the label rows are refused first.
        (_classifier(), dict(y=y), ValueError,
         "ClassificationZelAdapter: y.n_rows must match tree nOutputs"),
        # Checks of the refinement data against the fitted tree, before anything changes.
        (two_outputs, dict(y=np.column_stack([y, np.full(60, 3)])), ValueError,
         "class label 3 of sample 0 (output 1) must be < numClasses 3"),
        (regressor, dict(y=np.full(60, np.nan, np.float32)), ValueError,
         "regression target of sample 0 (output 0) must be finite; got nan"),
        (regressor, dict(y=np.zeros((60, 2), np.float32)), ValueError,
         "RegressionZelAdapter: y.n_rows must match tree nOutputs"),
        (regressor, dict(y=y.astype(np.float32), sample_weight=np.full(60, np.inf)), ValueError,
         "Zelmorin: sample_weights must be finite (sample 0 is not)"),
        # Labels that are no class: refused, not cast to another class.
        (two_outputs, dict(y=np.column_stack([y, y]) * 0.5), ValueError,
         "class labels must be whole numbers; got 0.5"),
        (two_outputs, dict(y=np.column_stack([y, y]).astype(np.int64) - 1), ValueError,
         "class labels must be finite and non-negative; got -1"),
        (two_outputs, dict(y=np.column_stack([y, y]).astype(np.int64), lambda_=math.nan),
         ValueError, "lambda_ must be finite"),
    ]
    for model, arguments, error, message in cases:
        before = model.tree_export() if model.is_fitted else None
        with pytest.raises(error) as raised:
            refine(model, **(dict(X=X) | arguments))
        assert str(raised.value) == message
        if before is not None:
            assert model.tree_export() == before


@needs_trees
def test_float_labels_are_cast():
    X, y, features = mixed_classification(n=80)
    model = _fitted(_classifier(), X, y, features)
    reference = _fitted(_classifier(), X, y, features)
    X2, y2, _ = _shifted_classification(seed=7)
    refine(model, X2, y2.astype(np.float64))
    refine(reference, X2, y2)
    assert model.tree_export() == reference.tree_export()


@needs_trees
@pytest.mark.parametrize("case", ["no runs", "single leaf"])
def test_nothing_to_refine_changes_nothing(case):
    X, y, features = mixed_classification()
    kwargs = dict(outer_max_leaf_nodes=1) if case == "single leaf" else {}
    model = _fitted(_classifier(**kwargs), X, y, features)
    before = model.tree_export()
    X2, y2, _ = _shifted_classification(seed=11)
    refine(model, X2, y2, n_runs=0 if case == "no runs" else 5)
    assert model.tree_export() == before


def _separable(n, column, seed):
    """Class = (column > 0); the other column is noise."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, 2)).astype(np.float32)
    return X, (X[:, column] > 0).astype(np.uint64)


@needs_trees
def test_a_router_fitted_to_other_data_is_replaced_by_the_right_one():
    X_fit, y_fit = _separable(200, column=1, seed=0)
    # Routers of two leaves: no column can mimic another by many small bins.
    model = _fitted(_classifier(num_classes=2, outer_max_depth=1, inner_max_leaf_nodes=2),
                    X_fit, y_fit, continuous_features(2))
    root = model.tree_export()["nodes"][0]
    assert root["features"] == [1]
    X, y = _separable(200, column=0, seed=1)
    assert np.mean(model.predict(X) == y) < 0.7

    refine(model, X, y)
    export = model.tree_export()
    root = export["nodes"][0]
    assert root["features"] == [0]
    assert abs(root["thresholds"][0]) < 0.05 and root["thresholds"][-1] == math.inf
    np.testing.assert_array_equal(model.predict(X), y)
    # The leaves now count the refinement data.
    counts = [export["nodes"][c]["class_counts"][0] for c in root["children"]]
    assert sorted(counts) == sorted([[float(np.sum(y == 0)), 0.0], [0.0, float(np.sum(y == 1))]])
    # Fit's bookkeeping is left as fitted.
    assert root["impurity"] == model.tree_export()["nodes"][0]["impurity"]


@needs_trees
def test_a_large_lambda_leaves_the_dummy_router():
    X, y = _separable(200, column=0, seed=2)
    model = _fitted(_classifier(num_classes=2, outer_max_depth=1), X, y, continuous_features(2))
    refine(model, X, y, n_runs=2, lambda_=1e6)
    root = model.tree_export()["nodes"][0]
    # One leaf over row 0, then the non-finite bin, both to the child most samples prefer.
    assert root["features"] == [0] and root["thresholds"] == [math.inf]
    assert len(root["bin_to_partition"]) == 2 and len(set(root["bin_to_partition"])) == 1
    assert len(set(model.predict(X).tolist())) == 1


def _router(node):
    return [node.get(key) for key in ("features", "thresholds", "bin_to_partition",
                                       "pair_inner_tree")]


def _weighted_loss(model, X, y, w, absolute):
    d = model.predict(X).reshape(len(X), -1) - np.asarray(y, np.float64).reshape(len(X), -1)
    return float(np.sum(w[:, None] * (np.abs(d) if absolute else d * d)))


def _xor_then_its_opposite(seed):
    """XOR labels for the fit (seed 0), the opposite labels for any other seed: the fitted pair
    router then sends every new sample to the wrong child."""
    X, y, features = xor_classification(seed=seed)
    return X, (y if seed == 0 else 1 - y), features


# (id, task, data, keywords of the model). Routers of at most four leaves cannot mimic a pair
# on one column, so the pair cases need their pair routers.
KIND_CASES = [
    ("gini", "classification", lambda s: mixed_classification(seed=s), dict(num_partitions=3)),
    ("entropy, two outputs", "classification",
     lambda s: (lambda X, y, f: (X, np.column_stack([y, (y + 1) % 3]), f))(*mixed_classification(seed=s)),
     dict(criterion="entropy")),
    ("pairs", "classification", _xor_then_its_opposite,
     dict(num_classes=2, pairwise_candidates=1, inner_max_leaf_nodes=4, outer_max_leaf_nodes=8)),
    ("squared error", "regression", lambda s: mixed_regression(seed=s), dict(num_partitions=3)),
    ("squared error, two outputs", "regression", lambda s: mixed_regression(seed=s, outputs=2), {}),
    ("absolute error", "regression", lambda s: mixed_regression(seed=s),
     dict(criterion="absolute_error")),
    ("absolute error, pairs", "regression",
     lambda s: (lambda X, y, f: (X, y.astype(np.float32) * 3.0, f))(*xor_classification(seed=s)),
     dict(criterion="mae", pairwise_candidates=1, inner_max_leaf_nodes=4)),
]


@needs_trees
@pytest.mark.parametrize("task,make_data,kwargs", [c[1:] for c in KIND_CASES],
                         ids=[c[0] for c in KIND_CASES])
def test_refined_trees_keep_working(task, make_data, kwargs):
    X, y, features = make_data(0)
    cls = _classifier if task == "classification" else V.RegressionVarnelTree
    kwargs = dict(outer_max_leaf_nodes=10) | kwargs
    model = _fitted(cls(**kwargs), X, y, features)
    nodes_before = model.num_nodes
    X2, y2, _ = make_data(21)
    w2 = np.random.default_rng(3).uniform(0.5, 2.0, len(X2)).astype(np.float32)
    absolute = kwargs.get("criterion") in ("absolute_error", "mae")
    if task == "regression":
        loss_before = _weighted_loss(model, X2, y2, w2, absolute)

    before = model.tree_export()
    refine(model, X2, y2, sample_weight=w2)
    assert model.num_nodes == nodes_before and model.is_fitted
    export = model.tree_export()
    changed = [new for old, new in zip(before["nodes"], export["nodes"])
               if not new["is_leaf"] and _router(old) != _router(new)]
    assert changed
    if kwargs.get("pairwise_candidates"):
        assert any(node.get("routing_kind") == "pair" for node in changed)
    if task == "regression":
        # Leaf values are weighted means or medians of the refinement data, and a router is
        # only installed when it lowers its node's loss under the leaf values of the moment.
        assert _weighted_loss(model, X2, y2, w2, absolute) <= loss_before * (1 + 1e-9)

    # predict, the routers rebuilt from the export and predict_proba agree.
    samples = np.vstack([X, X2])
    ours = predict_with_export(export, samples)
    theirs = model.predict(samples).reshape(len(samples), -1)
    if task == "classification":
        np.testing.assert_array_equal(ours, theirs[:, :1] if ours.shape[1] == 1 else theirs)
        proba = model.predict_proba(samples)
        first = proba if isinstance(proba, np.ndarray) else proba[0]
        np.testing.assert_array_equal(np.argmax(first, axis=1), theirs[:, 0])
    else:
        np.testing.assert_array_equal(ours, theirs)

    # Refining the refined tree on the same data again, then a new fit.
    refine(model, X2, y2, n_runs=3)
    model.fit(X, y, features=features)
    fresh = _fitted(cls(**kwargs), X, y, features)
    assert model.tree_export() == fresh.tree_export()


# ---- one tree, two threads --------------------------------------------------------------------

def _slow_case(n=6000, d=12, seed=4):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d)).astype(np.float32)
    y = np.digitize(X @ rng.normal(size=d) + rng.normal(0, 1.0, n), [-1.0, 0.0, 1.0])
    return X, y.astype(np.uint64), continuous_features(d)


class _Background(threading.Thread):
    def __init__(self, call):
        super().__init__()
        self.call = call
        self.error = None

    def run(self):
        try:
            self.call()
        except BaseException as e:  # reported by the test thread
            self.error = e


@needs_trees
def test_refinement_runs_without_the_lock_and_holds_the_model():
    X, y, features = _slow_case()
    model = _fitted(_classifier(num_classes=4, num_partitions=3, outer_max_leaf_nodes=40),
                    X[:3000], y[:3000], features)
    refiner = _Background(lambda: refine(model, X[3000:], y[3000:], n_runs=3))
    refiner.start()
    while refiner.is_alive():  # until the refinement has taken the model
        try:
            model.num_nodes  # a read under the interpreter lock: it never holds the model
        except RuntimeError:
            break
    with pytest.raises(RuntimeError) as refused:
        model.predict(X[:5])
    ticks = 0
    while refiner.is_alive():
        ticks += 1
        time.sleep(0.001)
    refiner.join()
    assert refiner.error is None
    assert str(refused.value) == "ClassificationVarnelTree: the model is in use by another thread"
    assert ticks >= 10, "the refinement kept the interpreter lock, or finished too quickly"
    model.predict(X[:5])  # free again


@needs_trees
def test_a_model_busy_in_another_thread_is_refused():
    X, y, features = _slow_case(n=3000)
    model = _fitted(_classifier(num_classes=4, num_partitions=4, pairwise_candidates=2),
                    X[:200], y[:200], features)
    fitter = _Background(lambda: model.fit(X, y, features=features))
    fitter.start()
    while fitter.is_alive():  # until the fit has taken the model
        try:
            model.num_nodes
        except RuntimeError:
            break
    with pytest.raises(RuntimeError) as refused:
        refine(model, X[:200], y[:200])
    assert fitter.is_alive(), "fit finished too quickly to tell"
    fitter.join()
    assert fitter.error is None
    assert str(refused.value) == "Zelmorin: the model is in use by another thread"
    reference = _fitted(_classifier(num_classes=4, num_partitions=4, pairwise_candidates=2),
                        X, y, features)
    assert model.tree_export() == reference.tree_export()  # the fit's tree, untouched


@needs_trees
def test_a_negative_lambda_refines():
    X, y, features = mixed_classification(n=80)
    model = _fitted(_classifier(), X, y, features)
    X2, y2, _ = _shifted_classification(seed=5)
    refine(model, X2, y2, lambda_=-0.5)
    assert model.is_fitted


# ---- sweeps that go round a cycle ------------------------------------------------------------

# Fit and refinement data on which the sweeps never settle: a root with three children whose
# best router depends on the leaves its own choice refreshes, so from the first sweep on the
# tree alternates between two routers.
_CYCLE_CHILD = textwrap.dedent("""
    import hashlib, json, sys
    import numpy as np, VarnelTrees, Zelmorin
    X = np.array([[0, 0, 2, -1, 0, 2, -2, 0, -2, 1, -1, -1, -1, -1, 0, -2, 1, 2, -2, 0, -2, -1, 1],
                  [1, -1, 2, -2, -1, 2, -2, -2, -2, -2, -2, 1, -1, -1, -1, -1, 2, 0, 2, -2, 0, 0, 0]],
                 dtype=np.float32).T
    y = np.array([2, 2, 0, 1, 1, 1, 1, 2, 0, 2, 1, 1, 0, 2, 0, 2, 1, 0, 0, 2, 2, 1, 2], dtype=np.uint64)
    Xr = np.array([[-2, 0, 2, 2, 1, -1, -1, -2, 1, -1, -1, -1, 0, 2, 2, -2, -1, -2, 2, 2, -2, 2, 2],
                   [-2, 1, 2, -1, 0, 1, -2, 0, -1, -1, -2, -1, -2, -1, 2, -1, 0, 2, -2, -2, 0, 2, -1]],
                  dtype=np.float32).T
    yr = np.array([0, 1, 2, 1, 1, 1, 1, 2, 0, 0, 2, 0, 1, 0, 0, 1, 1, 0, 2, 2, 1, 0, 2], dtype=np.uint64)
    probe = np.vstack([X, Xr, X + 0.5])

    def fitted():
        model = VarnelTrees.ClassificationVarnelTree(num_classes=3, num_partitions=3, outer_max_depth=1,
                                                     inner_max_leaf_nodes=3)
        model.fit(X, y, features=[{"type": "continuous", "indices": [j]} for j in range(2)])
        return model

    def state(model):
        return hashlib.sha256(repr(model.tree_export()).encode()
                              + model.predict_proba(probe).tobytes()).hexdigest()

    stepped, steps = fitted(), []
    for _ in range(12):
        Zelmorin.Zelmorin(stepped, Xr, yr, n_runs=1)
        steps.append(state(stepped))
    whole = {}
    for runs in json.loads(sys.argv[1]):
        model = fitted()
        Zelmorin.Zelmorin(model, Xr, yr, n_runs=runs)
        whole[runs] = state(model)
    print(json.dumps({"steps": steps, "whole": whole}))
""")


@needs_trees
def test_sweeps_going_round_a_cycle_end_where_every_run_would():
    runs = list(range(1, 13)) + [2**31 - 1, 2**32, 2**53 + 1, 2**63 - 1, 2**63, 2**64 - 2, 2**64 - 1]
    # In a child, so that sweeps that never end fail the test instead of hanging the run.
    out = subprocess.run([sys.executable, "-c", _CYCLE_CHILD, json.dumps(runs)],
                         capture_output=True, text=True, timeout=300, check=True)
    result = json.loads(out.stdout)
    steps, whole = result["steps"], {int(k): v for k, v in result["whole"].items()}
    # The data still does what the test is about: after the first sweep, period 2.
    assert steps[0] != steps[1] and steps[2:] == steps[:-2]
    # Odd run counts end in the first sweep's tree, even ones in the second's.
    for n in runs:
        assert whole[n] == steps[1 - n % 2], n
