"""Models shared by the VarnelTrees and Zelmorin fuzz tests: data they fit well, a probe to
predict on, and everything a caller can observe of a model."""

import numpy as np

import VarnelTrees as V
import fuzz_harness as H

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
