"""Models shared by the VarnelTrees and Zelmorin fuzz tests: data they fit well, a probe to
predict on, and everything a caller can observe of a model."""

import numpy as np

import VarnelTrees as V
import fuzz_harness as H
from fuzz_inputs import BOUNDARY_SIZES, NAN, chance, pick, show_int

# Wider than any X the fuzz tests draw, so that every fitted tree can route it. Column values mix
# the ordinary with the non-finite and the indicator-like.
PROBE = np.random.default_rng(99).normal(size=(12, 10)).astype(np.float32)
PROBE[::3, 0] = np.nan
PROBE[1::4, 1] = np.inf
PROBE[:, 2:5] = (np.arange(36).reshape(12, 3) % 4 == 0)
PROBE[2, :] = -np.inf


def is_classifier(model):
    return isinstance(model, V.ClassificationVarnelTree)


def model_state(model):
    """Everything a caller can observe of a model."""
    reads = [lambda: model.is_fitted, lambda: model.num_nodes, lambda: model.num_leaves,
             lambda: model.n_outputs, lambda: model.has_pair_nodes,
             lambda: model.feature_importance, lambda: model.tree_export(),
             lambda: model.predict(PROBE)]
    if is_classifier(model):
        reads += [lambda: model.classes_per_output, lambda: model.predict_proba(PROBE)]
    else:
        reads += [lambda: model.leaf_regression_stats, lambda: model.leaf_num_samples]
    return tuple(H.observe(read) for read in reads)


def good_data(rng, n=24, d=6, outputs=1, classes=3, regression=False):
    """Columns 0, 1 and 5 continuous (0 with NaN), 2..4 one-hot with unset rows."""
    X = rng.normal(size=(n, d)).astype(np.float32)
    if d >= 5:
        X[:, 2:5] = 0.0
        category = rng.integers(0, 4, size=n)
        rows = np.flatnonzero(category < 3)
        X[rows, 2 + category[rows]] = 1.0
    if d >= 1:
        X[rng.random(n) < 0.15, 0] = np.nan
    if regression:
        y = (X[:, min(1, d - 1)].astype(np.float64)[:, None] * np.arange(1, outputs + 1)
             + rng.normal(0, 0.1, size=(n, outputs))) if d else rng.normal(size=(n, outputs))
        y = np.nan_to_num(y).astype(np.float32)
    else:
        y = rng.integers(0, classes, size=(n, outputs)).astype(np.uint64)
    return X, (y[:, 0] if outputs == 1 else y), good_features(d)


def good_features(d):
    if d >= 5:
        features = [{"type": "continuous", "indices": [0]}, {"type": "continuous", "indices": [1]},
                    {"type": "categorical", "indices": [2, 3, 4]}]
        return features + [{"type": "continuous", "indices": [j]} for j in range(5, d)]
    return [{"type": "continuous", "indices": [j]} for j in range(d)]


# Integer arguments of the tree classes. "num_classes list" is [3, size] for two outputs;
# "sweep bounds" puts both coordinate-descent bounds at the size, so that only convergence
# ends the descent.
TREE_INT_ARGUMENTS = ["num_partitions", "outer_min_leaf_size", "outer_max_depth",
                      "outer_max_leaf_nodes", "inner_min_leaf_size", "inner_max_depth",
                      "inner_max_leaf_nodes", "coordinate_descent_max_iters",
                      "coordinate_descent_patience", "sweep bounds", "random_state",
                      "pairwise_candidates", "max_features", "num_classes", "num_classes list"]


def boundary_tree(rng):
    """A tree with one integer argument at a boundary size and the others good, and data it can
    fit (with NaN in the continuous and the indicator columns): (label, make, X, y, features)."""
    classifier = chance(rng, 0.5)
    criterion = pick(rng, ["gini", "entropy"] if classifier else ["squared_error",
                                                                 "absolute_error"])
    arguments = TREE_INT_ARGUMENTS if classifier else TREE_INT_ARGUMENTS[:-2]
    argument, size = pick(rng, arguments), pick(rng, BOUNDARY_SIZES)
    keywords = dict(num_classes=3) if classifier else {}
    if chance(rng, 0.5):
        keywords["pairwise_candidates"] = 2
    outputs = 1
    if argument == "sweep bounds":
        keywords.update(coordinate_descent_max_iters=size, coordinate_descent_patience=size)
    elif argument == "num_classes list":
        keywords["num_classes"], outputs = [3, size], 2
    else:
        keywords[argument] = size
    n = pick(rng, [5, 12, 24, 40])
    X, y, features = good_data(rng, n=n, outputs=outputs, classes=3, regression=not classifier)
    X[rng.random(n) < 0.2, 2 + int(rng.integers(3))] = NAN
    cls = V.ClassificationVarnelTree if classifier else V.RegressionVarnelTree
    shown = ", ".join(f"{k}={show_int(v)}" for k, v in keywords.items())
    label = f"{cls.__name__}({criterion!r}, {shown}) n={n}"
    return label, lambda: cls(criterion, **keywords), X, y, features
