"""tree_export(): layout of the snapshot, and routers rebuilt from it alone."""

import math

import numpy as np
import pytest

import VarnelTrees as V
from varnel_data import (continuous_features, mixed_classification, mixed_regression,
                         predict_with_export, xor_classification, xor_with_category)

C = V.ClassificationVarnelTree
R = V.RegressionVarnelTree

TOP_KEYS = {
    "classification": ["num_partitions", "num_nodes", "root_index", "num_classes", "num_outputs",
                       "classes_per_output", "criterion", "nodes"],
    "regression": ["num_partitions", "num_nodes", "root_index", "num_outputs", "criterion",
                   "nodes"],
}
LEAF_TAIL = ["feature", "features", "thresholds", "bin_to_partition", "bin_counts",
             "bin_sample_counts", "children"]
PAIR_KEYS = ["routing_kind", "pair_features", "pair_axes", "pair_inner_tree", "pair_leaf_bins"]


def _expected_node_keys(node, task):
    head = ["id", "depth", "is_leaf", "impurity"]
    head += ["class_counts", "n_samples"] if task == "classification" else ["value", "n_samples"]
    if node["is_leaf"]:
        return head + LEAF_TAIL
    keys = head + ["feature", "features"]
    pair = node.get("routing_kind") == "pair"
    if pair:
        keys += PAIR_KEYS
    keys += ["is_categorical", "thresholds"]
    if node["is_categorical"]:
        keys += ["bin_categories"]
    keys += ["bin_to_partition", "bin_counts", "bin_weights", "bin_sample_counts"]
    if not pair:
        keys += ["nan_prediction_partition"]
    return keys + ["children"]


def _check_layout(export, task):
    assert list(export) == TOP_KEYS[task]
    assert export["num_nodes"] == len(export["nodes"])
    for i, node in enumerate(export["nodes"]):
        assert list(node) == _expected_node_keys(node, task)
        assert node["id"] == i
        if node["is_leaf"]:
            assert node["feature"] is None
            assert all(node[k] == [] for k in LEAF_TAIL[1:])
            continue
        bins = len(node["bin_to_partition"])
        assert len(node["bin_weights"]) == bins == len(node["bin_sample_counts"])
        assert len(node["children"]) == max(node["bin_to_partition"]) + 1
        assert all(child > i for child in node["children"])
        features = node["features"]
        assert node["feature"] == (features[0] if len(features) == 1 else None)
        if "nan_prediction_partition" in node:
            assert node["nan_prediction_partition"] == node["bin_to_partition"][-1]


def _fit(cls, data, **kwargs):
    X, y, features = data
    model = cls(num_classes=int(np.max(y)) + 1, **kwargs) if cls is C else cls(**kwargs)
    model.fit(X, y, features=features)
    return model


def _kinds(export):
    kinds = set()
    for node in export["nodes"]:
        if node["is_leaf"]:
            continue
        if node.get("routing_kind") == "pair":
            kinds.add("pair")
            inner = [r for r in node["pair_inner_tree"] if not r["is_leaf"]]
            kinds.update("pair " + r["kind"] for r in inner)
        elif node["is_categorical"]:
            kinds.add("categorical")
        else:
            kinds.add("threshold")
            if node["bin_sample_counts"][-1] > 0:
                kinds.add("non-finite bin in use")
    return kinds


def _test_samples(X, features, seed=11):
    """Training rows, plus new rows: continuous values moved between and beyond the training
    values, NaN and infinities in every continuous column, and rows with no indicator set."""
    rng = np.random.default_rng(seed)
    continuous = [f["indices"][0] for f in features if f["type"] == "continuous"]
    indicators = [c for f in features if f["type"] == "categorical" for c in f["indices"]]
    extra = X[rng.integers(0, len(X), 60)].copy()
    extra[:20, continuous] += rng.normal(0, 0.5, size=(20, len(continuous))).astype(np.float32)
    extra[20:26, continuous] = np.nan
    extra[26:32, continuous] = np.inf
    extra[32:38, continuous] = -np.inf
    for k, column in enumerate(continuous):
        extra[40 + 3 * k:43 + 3 * k, column] = np.nan
    extra[50:55, indicators] = 0.0
    return np.vstack([X, extra]).astype(np.float32)


# (id, task, data, keywords, router kinds the tree must contain)
REBUILD_CASES = [
    ("classification: threshold with NaN and categorical", "classification",
     mixed_classification,
     dict(num_partitions=3, outer_max_leaf_nodes=12, inner_max_leaf_nodes=3),
     {"threshold", "categorical", "non-finite bin in use"}),
    # Inner trees that may not split leave every continuous feature to the numeric fallback
    # router: one threshold, then the non-finite bin.
    ("classification: numeric fallback routers", "classification", mixed_classification,
     dict(inner_min_leaf_size=1000, outer_max_leaf_nodes=10),
     {"threshold", "categorical", "non-finite bin in use"}),
    ("classification: pair of continuous features", "classification", xor_classification,
     dict(pairwise_candidates=1, outer_max_leaf_nodes=8, inner_max_depth=2),
     {"pair", "pair continuous", "threshold"}),
    ("classification: pair with a categorical axis", "classification", xor_with_category,
     dict(pairwise_candidates=1, outer_max_leaf_nodes=8, inner_max_leaf_nodes=4),
     {"pair", "pair categorical"}),
    ("regression: squared error", "regression", mixed_regression,
     dict(num_partitions=3, outer_max_leaf_nodes=12, inner_max_leaf_nodes=3),
     {"threshold", "categorical"}),
    ("regression: absolute error", "regression", mixed_regression,
     dict(criterion="absolute_error", outer_max_leaf_nodes=10, inner_max_leaf_nodes=3),
     {"threshold", "categorical"}),
    ("regression: numeric fallback routers", "regression", mixed_regression,
     dict(inner_min_leaf_size=1000, outer_max_leaf_nodes=10), {"threshold", "categorical"}),
    ("regression: pair router", "regression",
     lambda: (lambda X, y, f: (X, y.astype(np.float32) * 3.0, f))(*xor_with_category()),
     dict(pairwise_candidates=1, outer_max_leaf_nodes=8, inner_max_leaf_nodes=4), {"pair"}),
]


@pytest.mark.parametrize("task,make_data,kwargs,kinds", [c[1:] for c in REBUILD_CASES],
                         ids=[c[0] for c in REBUILD_CASES])
def test_routers_rebuilt_from_the_export_reproduce_predict(task, make_data, kwargs, kinds):
    X, y, features = make_data()
    model = _fit(C if task == "classification" else R, (X, y, features), **kwargs)
    export = model.tree_export()
    _check_layout(export, task)
    assert kinds <= _kinds(export)
    assert model.has_pair_nodes == ("pair" in _kinds(export))
    if kwargs.get("inner_min_leaf_size") == 1000:
        assert all(len(n["thresholds"]) <= 2 for n in export["nodes"] if n["thresholds"])
    samples = _test_samples(X, features)
    ours = predict_with_export(export, samples)
    theirs = model.predict(samples).reshape(len(samples), -1)
    np.testing.assert_array_equal(ours, theirs)


def test_pair_node_layout():
    model = _fit(C, xor_with_category(), pairwise_candidates=1, outer_max_leaf_nodes=8,
                 inner_max_leaf_nodes=4)
    pairs = [n for n in model.tree_export()["nodes"] if n.get("routing_kind") == "pair"]
    assert pairs
    for node in pairs:
        assert node["is_categorical"] is False and node["thresholds"] == []
        assert node["feature"] is None and node["features"] == [0, 1, 2]
        assert node["pair_features"] == [0, 1]
        assert node["pair_axes"] == [
            {"logical_feature": 0, "kind": "continuous", "columns": [0], "categories": [],
             "catchall": None},
            {"logical_feature": 1, "kind": "categorical", "columns": [1, 2],
             "categories": [1, 2], "catchall": "missing"},
        ]
        records = node["pair_inner_tree"]
        assert [r["id"] for r in records] == list(range(len(records)))
        assert node["pair_leaf_bins"] == [r["bin"] for r in records if r["is_leaf"]]
        assert sorted(node["pair_leaf_bins"]) == list(range(len(node["bin_to_partition"])))
        for r in records:
            if r["is_leaf"]:
                assert list(r) == ["id", "is_leaf", "bin"]
                continue
            assert list(r) == ["id", "is_leaf", "feature", "axis", "kind", "threshold",
                               "category", "left", "right", "missing"]
            if r["kind"] == "categorical":
                assert r["threshold"] is None and r["category"] == r["feature"]
                assert r["axis"] == 1
            else:
                assert isinstance(r["threshold"], float) and r["category"] is None
                assert r["axis"] == 0 and r["feature"] == 0


def test_single_leaf_tree():
    X, y, features = mixed_classification(n=50)
    model = _fit(C, (X, y, features), outer_max_depth=0, outer_min_leaf_size=50)
    export = model.tree_export()
    assert export["num_nodes"] == 1 and model.num_leaves == 1
    (leaf,) = export["nodes"]
    assert leaf["is_leaf"] is True and leaf["feature"] is None and leaf["children"] == []
    counts = np.bincount(y.astype(np.int64), minlength=3).astype(float).tolist()
    assert leaf["class_counts"] == [counts] and leaf["n_samples"] == 50
    assert model.feature_importance.tolist() == [0.0, 0.0, 0.0]


def test_classification_top_level_and_counts():
    X, y, features = mixed_classification(n=120)
    ys = np.column_stack([y % 2, y, (y + 1) % 2])
    model = C(" Entropy", (2, 3, 2), num_partitions=3, outer_max_leaf_nodes=6)
    model.fit(X, ys, features=features)
    export = model.tree_export()
    _check_layout(export, "classification")
    assert export["num_classes"] == export["classes_per_output"] == [2, 3, 2]
    assert (export["num_partitions"], export["root_index"], export["num_outputs"],
            export["criterion"]) == (3, 0, 3, " Entropy")
    nodes = export["nodes"]
    root = nodes[0]
    assert [len(c) for c in root["class_counts"]] == [2, 3, 2]
    assert root["n_samples"] == 120
    for node in nodes:
        if node["is_leaf"]:
            continue
        # With unit weights a node's count is its number of training samples, split by bin.
        assert node["n_samples"] == sum(node["bin_sample_counts"])
        assert [sum(nodes[c]["n_samples"] for c in node["children"])] == [node["n_samples"]]
        assert len(node["bin_counts"]) == len(node["bin_to_partition"])
        assert all(len(per_output) == 3 for per_output in node["bin_counts"])


@pytest.mark.parametrize("scale,expected_root", [(2.5, 300), (0.1, 12), (1e30, 0)])
def test_classification_n_samples_is_the_rounded_first_output_weight(scale, expected_root):
    X, y, features = mixed_classification(n=120)
    model = C(num_classes=3, outer_max_leaf_nodes=4)
    model.fit(X, y, np.full(120, scale, dtype=np.float32), features)
    root = model.tree_export()["nodes"][0]
    # Weight sums beyond the range of a 64-bit count are reported as 0.
    assert root["n_samples"] == expected_root
    assert sum(root["class_counts"][0]) == pytest.approx(120 * float(np.float32(scale)))


@pytest.mark.parametrize("outputs", [1, 2])
def test_regression_values_and_counts(outputs):
    X, y, features = mixed_regression(n=120, outputs=outputs)
    model = R(outer_max_leaf_nodes=6)
    model.fit(X, y, features=features)
    export = model.tree_export()
    _check_layout(export, "regression")
    stats = model.leaf_regression_stats
    counts = model.leaf_num_samples
    for i, node in enumerate(export["nodes"]):
        if not node["is_leaf"]:
            assert node["value"] is None
            assert node["n_samples"] == sum(node["bin_sample_counts"])
            assert all(len(per_output) == outputs and all(len(s) == 2 for s in per_output)
                       for per_output in node["bin_counts"])
            continue
        assert node["n_samples"] == counts[i]
        if outputs == 1:
            assert isinstance(node["value"], float)
            assert node["value"] == pytest.approx(stats[i][0] / counts[i], rel=1e-5)
        else:
            assert isinstance(node["value"], list) and len(node["value"]) == 2
    leaves = [n for n in export["nodes"] if n["is_leaf"]]
    predicted = model.predict(X)
    assert {tuple(np.atleast_1d(v)) for v in predicted.reshape(len(X), -1).tolist()} <= {
        tuple(np.atleast_1d(n["value"])) for n in leaves}


def test_absolute_error_internal_nodes_keep_no_bin_statistics():
    model = _fit(R, mixed_regression(n=120), criterion="mae", outer_max_leaf_nodes=4)
    internal = [n for n in model.tree_export()["nodes"] if not n["is_leaf"]]
    assert internal and all(n["bin_counts"] == [] for n in internal)


def test_threshold_and_categorical_router_details():
    model = _fit(C, mixed_classification(), num_partitions=3, outer_max_leaf_nodes=12,
                 inner_max_leaf_nodes=3)
    for node in model.tree_export()["nodes"]:
        if node["is_leaf"] or node.get("routing_kind") == "pair":
            continue
        if node["is_categorical"]:
            assert node["thresholds"] == [] and node["feature"] is None
            assert node["features"] == [2, 3, 4, 5]
            members = [c for entry in node["bin_categories"] for c in entry]
            assert len(members) == len(set(members)) and set(members) <= {2, 3, 4, 5}
            assert len(node["bin_categories"]) == len(node["bin_to_partition"])
        else:
            thresholds = node["thresholds"]
            assert thresholds[-1] == math.inf
            assert thresholds == sorted(set(thresholds))
            assert len(node["bin_to_partition"]) == len(thresholds) + 1


def test_export_is_a_snapshot():
    model = _fit(C, mixed_classification(n=100), outer_max_leaf_nodes=5)
    first = model.tree_export()
    first["nodes"][0]["children"].append(99)
    first["nodes"].clear()
    assert model.tree_export() != first
    assert model.tree_export() == model.tree_export()


def test_export_of_a_tree_grown_on_continuous_features_only():
    X, y, _ = xor_classification(n=200)
    model = _fit(C, (X, y, continuous_features(2)), outer_max_leaf_nodes=6)
    export = model.tree_export()
    _check_layout(export, "classification")
    np.testing.assert_array_equal(predict_with_export(export, X)[:, 0], model.predict(X))
