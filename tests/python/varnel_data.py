"""Data sets and a from-scratch router for the VarnelTrees tests.

`route_with_export` walks a sample down a tree using nothing but the dict that
`tree_export()` returns, so comparing it with `predict` checks that the export
describes every router completely.
"""

import math

import numpy as np


def continuous_features(count):
    return [{"type": "continuous", "indices": [j]} for j in range(count)]


def mixed_classification(n=240, seed=0, nan_fraction=0.15):
    """Columns: 0 continuous with NaN, 1 continuous, 2..5 one-hot of 4 categories (some rows
    with no category set). Labels depend on all three logical features."""
    rng = np.random.default_rng(seed)
    x0 = rng.normal(size=n)
    x1 = rng.uniform(-2, 2, size=n)
    category = rng.integers(0, 5, size=n)  # 4 means "no category"
    one_hot = np.zeros((n, 4))
    rows = np.flatnonzero(category < 4)
    one_hot[rows, category[rows]] = 1.0
    score = x0 + 0.8 * x1 + np.where(category == 1, 1.5, 0.0) - np.where(category == 3, 1.2, 0.0)
    missing = rng.random(n) < nan_fraction
    x0[missing] = np.nan
    score[missing] += 2.0  # the missing values carry signal of their own
    y = np.digitize(score + rng.normal(0, 0.3, n), [-0.5, 0.8]).astype(np.uint64)
    X = np.column_stack([x0, x1, one_hot]).astype(np.float32)
    features = [{"type": "continuous", "indices": [0]},
                {"type": "continuous", "indices": [1]},
                {"type": "categorical", "indices": [2, 3, 4, 5]}]
    return X, y, features


def mixed_regression(n=240, seed=1, outputs=1):
    X, _, features = mixed_classification(n, seed)
    rng = np.random.default_rng(seed + 100)
    x0 = np.nan_to_num(X[:, 0].astype(np.float64), nan=3.0)
    base = 2.0 * x0 - X[:, 1] + 3.0 * X[:, 3] - 2.0 * X[:, 5]
    columns = [base + rng.normal(0, 0.2, n) * (k + 1) + k for k in range(outputs)]
    y = np.column_stack(columns).astype(np.float32)
    return X, (y[:, 0] if outputs == 1 else y), features


def xor_classification(n=400, seed=2):
    """Two continuous features whose labels follow the XOR of their signs: no single feature
    separates the classes, a pair does."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, 2)).astype(np.float32)
    y = ((X[:, 0] > 0) ^ (X[:, 1] > 0)).astype(np.uint64)
    return X, y, continuous_features(2)


def xor_with_category(n=400, seed=3):
    """XOR of a continuous sign and a two-category indicator group (with unset rows)."""
    rng = np.random.default_rng(seed)
    x0 = rng.uniform(-1, 1, size=n)
    category = rng.integers(0, 3, size=n)  # 2 means "no category"
    one_hot = np.zeros((n, 2))
    rows = np.flatnonzero(category < 2)
    one_hot[rows, category[rows]] = 1.0
    y = ((x0 > 0) ^ (category == 1)).astype(np.uint64)
    X = np.column_stack([x0, one_hot]).astype(np.float32)
    features = [{"type": "continuous", "indices": [0]},
                {"type": "categorical", "indices": [1, 2]}]
    return X, y, features


def _pair_bin(node, x):
    axes = node["pair_axes"]
    records = node["pair_inner_tree"]
    record = records[0]
    while not record["is_leaf"]:
        axis = axes[record["axis"]]
        if axis["kind"] == "categorical":
            missing = not any(x[c] >= 0.5 for c in axis["columns"])
        else:
            missing = not math.isfinite(x[axis["columns"][0]])
        if missing:
            record = records[record["missing"]]
            continue
        value = x[record["feature"]]
        if record["kind"] == "categorical":
            goes_right = value >= 0.5
        else:
            goes_right = not value <= record["threshold"]
        record = records[record["right"] if goes_right else record["left"]]
    return record["bin"]


def _categorical_bin(node, x):
    columns = node["features"]
    set_columns = [c for c in columns if x[c] >= 0.5]
    categories = node["bin_categories"]
    if not set_columns:
        return len(categories) - 1  # the bin of samples with no indicator set
    assert len(set_columns) == 1, "one-hot data only"
    for b, members in enumerate(categories):
        if set_columns[0] in members:
            return b
    raise AssertionError(f"column {set_columns[0]} is in no bin")


def _threshold_bin(node, x):
    thresholds = node["thresholds"]
    value = x[node["features"][0]]
    if not math.isfinite(value):
        return len(thresholds)  # the non-finite bin follows the finite ones
    return int(np.searchsorted(np.asarray(thresholds), value, side="left"))


def router_bin(node, x):
    if node.get("routing_kind") == "pair":
        return _pair_bin(node, x)
    if node["is_categorical"]:
        return _categorical_bin(node, x)
    return _threshold_bin(node, x)


def route_with_export(export, x):
    """The leaf node dict that sample x (a sequence of Python floats) reaches."""
    nodes = export["nodes"]
    node = nodes[export["root_index"]]
    while not node["is_leaf"]:
        partition = node["bin_to_partition"][router_bin(node, x)]
        node = nodes[node["children"][partition]]
    return node


def predict_with_export(export, X):
    """Class labels (classification, first output) or values from the export alone."""
    rows = X.astype(np.float32).astype(np.float64).tolist()
    leaves = [route_with_export(export, row) for row in rows]
    if "class_counts" in leaves[0]:
        return np.array([[int(np.argmax(counts)) for counts in leaf["class_counts"]]
                         for leaf in leaves], dtype=np.uint64)
    return np.array([np.atleast_1d(leaf["value"]) for leaf in leaves], dtype=np.float64)
