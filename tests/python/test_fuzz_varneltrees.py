"""Seeded fuzzing of VarnelTrees: construction, fit, predict, predict_proba, export, properties.

The calls run in a child process (fuzz_harness.py), which checks each of them: success or a
clear Python error, no change to a model when its call fails, inputs untouched, bounded time.
"""

import numpy as np

import VarnelTrees as V
import fuzz_harness as H
from fuzz_inputs import (NAN, INF, chance, class_labels, column_index, feature_matrix,
                         float_param, pick, regression_targets, sample_weights, size_param)
from fuzz_models import (PROBE, boundary_tree, good_data, good_features, is_classifier,
                         model_state)

C = V.ClassificationVarnelTree
R = V.RegressionVarnelTree

SUBJECTS = [
    ("fresh classifier", lambda: C(num_classes=3), dict()),
    ("classifier", lambda: C(num_classes=3, num_partitions=3, outer_max_leaf_nodes=6,
                             pairwise_candidates=1, inner_max_leaf_nodes=3), dict()),
    ("two-output classifier", lambda: C("entropy", num_classes=[3, 2], outer_max_depth=2,
                                        max_features="sqrt"), dict(outputs=2, classes=2)),
    ("regressor", lambda: R(num_partitions=3, outer_max_leaf_nodes=6), dict(regression=True)),
    ("absolute-error regressor",
     lambda: R("absolute_error", pairwise_candidates=2, inner_max_leaf_nodes=3,
               outer_max_leaf_nodes=5), dict(regression=True)),
    ("fresh regressor", lambda: R(), None),
]


def make_pool(rng):
    pool = []
    for name, make, data in SUBJECTS:
        model = make()
        if data is not None and not name.startswith("fresh"):
            X, y, features = good_data(rng, **data)
            model.fit(X, y, features=features)
        pool.append((name, model))
    return pool


# ---- malformed arguments --------------------------------------------------------------------

FEATURE_TYPES_ODD = ["Numeric ", " ONE_HOT", "onehot", "ordinal", "", 7, None, b"continuous",
                     "continuous\x00", "CATEGORICAL"]


def feature_list(rng, d):
    """A feature description list for an X with d columns: good, or broken in one place."""
    features = good_features(d)
    roll = rng.random()
    if roll < 0.45:
        return features, "features=good"
    if roll < 0.55:
        return pick(rng, [None, tuple(features), {"type": "continuous", "indices": [0]}, [],
                          "continuous", [None], [["continuous", [0]]],
                          [{"type": "continuous"}], [{"indices": [0]}]]), "features=odd"
    features = [dict(f) for f in features] or [{"type": "continuous", "indices": [0]}]
    k = int(rng.integers(len(features)))
    change = pick(rng, ["type", "index", "indices", "extra", "many", "repeat", "mix"])
    if change == "type":
        features[k]["type"] = pick(rng, FEATURE_TYPES_ODD)
    elif change == "index":
        features[k]["indices"] = [column_index(rng, d) for _ in range(int(rng.integers(1, 3)))]
    elif change == "indices":
        features[k]["indices"] = pick(rng, [[], (0,), np.array([0, 1]), np.array([-1]), "01",
                                            iter([0]), 5, None, [0, 0], [[0]], [True],
                                            np.array([2**63], dtype=np.uint64)])
    elif change == "extra":
        features[k]["weight"] = 1.0
    elif change == "many":
        features = features * int(rng.integers(10, 60))
    elif change == "repeat":
        features.append(dict(features[k]))
    else:  # one column in two features of both kinds
        features.append({"type": "categorical", "indices": [features[k]["indices"][0], 0]})
    return features, f"features={change}"


def fit_case(rng, name, model):
    classifier = is_classifier(model)
    n = pick(rng, [0, 1, 2, 3, 6, 10, 20])
    d = pick(rng, [0, 1, 2, 3, 5, 6, 8])
    X, xl = feature_matrix(rng, n, d, indicator_columns=(2, 3, 4) if d >= 5 else ())
    outputs = pick(rng, [1, 1, 1, 2, 3])
    if classifier:
        classes = pick(rng, [2, 3, 3, 4])
        y, yl = class_labels(rng, n, classes, outputs)
    else:
        y, yl = regression_targets(rng, n, outputs)
    w, wl = sample_weights(rng, n)
    features, fl = feature_list(rng, d)
    style = pick(rng, ["keywords", "positional"])
    if style == "keywords":
        call = lambda: model.fit(X, y, sample_weight=w, features=features)
    else:
        call = lambda: model.fit(X, y, w, features)
    return H.Case(f"{name}.fit {xl} {yl} {wl} {fl}", call, model, model_state,
                  [X, y, w, features])


def check_predictions(model, n):
    def check(result):
        assert isinstance(result, np.ndarray), type(result)
        outputs = model.n_outputs
        assert result.shape == ((n,) if outputs == 1 else (n, outputs)), result.shape
        if is_classifier(model):
            assert result.dtype == np.uint64
            limits = np.array(model.classes_per_output, dtype=np.uint64)
            assert np.all(result.reshape(n, outputs) < limits), "label beyond its class count"
        else:
            assert result.dtype == np.float64
    return check


def check_proba(model, n):
    def check(result):
        arrays = [result] if isinstance(result, np.ndarray) else result
        assert len(arrays) == model.n_outputs
        for array, classes in zip(arrays, model.classes_per_output):
            assert array.dtype == np.float32 and array.shape == (n, classes), array.shape
    return check


def predict_case(rng, name, model):
    n = pick(rng, [0, 1, 3, 7])
    d = pick(rng, [0, 1, 3, 6, 10, 10, 10])
    X, xl = feature_matrix(rng, n, d, indicator_columns=(2, 3, 4))
    proba = is_classifier(model) and chance(rng, 0.4)
    if proba:
        call = lambda: model.predict_proba(X)
        check = check_proba(model, n) if isinstance(X, np.ndarray) else None
    else:
        call = lambda: model.predict(X)
        check = check_predictions(model, n) if isinstance(X, np.ndarray) and X.ndim == 2 else None
    what = "predict_proba" if proba else "predict"
    return H.Case(f"{name}.{what} {xl}", call, model, model_state, [X], check)


def read_case(rng, name, model):
    reads = {
        "tree_export": lambda: model.tree_export(),
        "feature_importance": lambda: model.feature_importance,
        "num_leaves": lambda: model.num_leaves,
    }
    what = pick(rng, list(reads))
    return H.Case(f"{name}.{what}", reads[what], model, model_state)


CRITERIA = ["gini", "entropy", "log_loss", " GINI ", "squared_error", "mse", "friedman_mse",
            "absolute_error", "MAE", "", "gini\x00", "hinge", 3, None]
MAX_FEATURES = [None, "sqrt", " LOG2", "sqrt2", 0, 1, 2, 10**9, 0.5, 1.0, 0.0, 1.5, NAN, INF,
                True, -1, 2**63, [1], np.int64(2), np.float32(0.3)]
# A fit's work grows with the class count times the square of the partition count (every
# partition count is searched, every move rescores a partition's class weights), so the
# large counts that still fit in memory stay moderate.
NUM_CLASSES = [2, 3, [2, 3], [3, 3, 3], 0, 1, [], [1, 2], 2**40, 2**64 - 1, True, 2.0, "3",
               np.int64(3), (3,), None, [2, -1], range(2, 4), 300, NAN, [2, NAN]]
SIZE_KEYWORDS = ["num_partitions", "outer_min_leaf_size", "outer_max_depth",
                 "outer_max_leaf_nodes", "inner_min_leaf_size", "inner_max_depth",
                 "inner_max_leaf_nodes", "random_state", "pairwise_candidates"]
# Sweep counts of the coordinate descent: its cost grows with them by design (every sweep
# draws an order, and the draws decide the tree), so they stay in a range that runs quickly.
SWEEP_KEYWORDS = ["coordinate_descent_max_iters", "coordinate_descent_patience"]
SWEEP_COUNTS = [0, 1, 2, 3, 10, 200, -1, 1.5, None, "3"]
FLOAT_KEYWORDS = ["outer_min_gain_split", "inner_min_gain_split", "pairwise_penalty",
                  "branching_penalty"]


def construct_case(rng, _name, _model):
    """A model from drawn keywords, then fitted on good data when construction succeeds."""
    classifier = chance(rng, 0.5)
    keywords = {}
    if chance(rng, 0.3):
        keywords["criterion"] = pick(rng, CRITERIA)
    if classifier:
        keywords["num_classes"] = pick(rng, NUM_CLASSES) if chance(rng, 0.4) else 3
    for key in SIZE_KEYWORDS:
        if chance(rng, 0.12):
            keywords[key] = size_param(rng)
    for key in SWEEP_KEYWORDS:
        if chance(rng, 0.12):
            keywords[key] = pick(rng, SWEEP_COUNTS)
    for key in FLOAT_KEYWORDS:
        if chance(rng, 0.1):
            keywords[key] = float_param(rng)
    if chance(rng, 0.2):
        keywords["max_features"] = pick(rng, MAX_FEATURES)
    counts = keywords.get("num_classes", 3)
    outputs = len(counts) if isinstance(counts, (list, tuple)) and 0 < len(counts) <= 3 else 1
    data_rng = np.random.default_rng(int(rng.integers(2**32)))
    n = pick(rng, [1, 2, 5, 20, 40])

    def call():
        model = (C if classifier else R)(**keywords)
        X, y, features = good_data(data_rng, n=n, outputs=outputs, classes=2,
                                   regression=not classifier)
        model.fit(X, y, features=features)
        model.predict(PROBE)
        return model.tree_export()

    label = ("C" if classifier else "R") + repr(keywords) + f" then fit n={n}"
    return H.Case(label, call)


def boundary_case(rng, _name, _model):
    """A model with one integer argument at a boundary size, fitted on good data."""
    label, make, X, y, features = boundary_tree(rng)

    def call():
        model = make()
        model.fit(X, y, features=features)
        model.predict(PROBE)
        if is_classifier(model):
            model.predict_proba(PROBE)
        return model.tree_export()
    return H.Case(f"{label} then fit, predict", call, inputs=[X, y, features])


def make_case(rng, pool):
    name, model = pool[int(rng.integers(len(pool)))]
    op = pick(rng, [fit_case] * 9 + [predict_case] * 5 + [read_case] + [construct_case] * 5 +
              [boundary_case] * 5)
    return op(rng, name, model)


def subject(pool, name):
    return next(model for n, model in pool if n == name)


def refit_case(name, X, y, w, features, expected):
    def make(pool):
        model = subject(pool, name)
        X32 = np.array(X, dtype=np.float32)
        call = lambda: model.fit(X32, y, sample_weight=w, features=features)
        return H.Case(f"{name}.fit {X32.tolist()} {y.tolist()} {w.tolist()}", call, model,
                      model_state, [X32, y, w, features], expected=expected)
    return make


# Inputs that once broke the rules, each checked like a fuzz call and against its expected
# outcome: (name, make(pool) -> Case).
REGRESSIONS = [
    # The sums of the weighted side rounded so that splitting off a weightless sample looked
    # like a gain of about 1e17; the router's weightless leaf then failed the whole fit, after
    # the old tree was gone.
    ("zero weight beside huge targets",
     refit_case("regressor", [[2.4823694e-21], [1.5943267e20], [3.4028235e38]],
                np.array([-3.5026392e16, -888535296.0, 1.4399796e26], np.float32),
                np.array([2.6801887, 2.7380786, 0.0], np.float32),
                [{"type": "continuous", "indices": [0]}], "ok")),
    # Column 0 is finite only on samples of weight 0: its router had a leaf without weight.
    ("finite values only where the weight is 0",
     refit_case("regressor", [[np.nan, 0], [np.nan, 1], [1, 2], [2, 3], [3, 4], [4, 5]],
                np.array([0, 10, 5, 5, 5, 5], np.float32), np.array([1, 1, 0, 0, 0, 0], np.float32),
                [{"type": "continuous", "indices": [0]}, {"type": "continuous", "indices": [1]}],
                "ok")),
    # Negative weights made the weighted medians report 0 and could fail the fit midway.
    ("negative weight",
     refit_case("absolute-error regressor", [[0.0], [1.0], [2.0]],
                np.array([0, 1, 2], np.float32), np.array([-1, 1, 1], np.float32),
                [{"type": "continuous", "indices": [0]}],
                (ValueError, "RegressionVarnelTree::fit: sample_weights must be non-negative "
                             "(sample 0 is not)"))),
]


def test_fuzz(fuzz_calls, fuzz_seeds):
    H.assert_fuzz_clean("test_fuzz_varneltrees", fuzz_seeds, fuzz_calls)


def test_fixed_regressions():
    H.assert_regressions_clean("test_fuzz_varneltrees")
