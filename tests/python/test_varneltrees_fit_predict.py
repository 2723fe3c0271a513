"""fit, predict and predict_proba through the bindings: input layouts, result layouts,
reproducibility, and what a refused fit leaves behind."""

import numpy as np
import pytest

import VarnelTrees as V
from varnel_data import continuous_features, mixed_classification, mixed_regression

C = V.ClassificationVarnelTree
R = V.RegressionVarnelTree


class Tagged(np.ndarray):
    """An ndarray subclass: accepted, and converted to a plain array on the way in."""


def _strided(a):
    """The same values as a non-contiguous view into a larger buffer."""
    a = np.asarray(a)
    big = np.zeros((a.shape[0] * 2,) + tuple(3 * s for s in a.shape[1:]), dtype=a.dtype)
    index = (slice(None, None, 2),) + tuple(slice(None, None, 3) for _ in a.shape[1:])
    big[index] = a
    return big[index]


def _read_only(a):
    a = np.array(a)
    a.flags.writeable = False
    return a


X_LAYOUTS = {
    "C float32": lambda X: np.ascontiguousarray(X, dtype=np.float32),
    "F float32": lambda X: np.asfortranarray(X, dtype=np.float32),
    "float64": lambda X: X.astype(np.float64),
    "read-only float64": lambda X: _read_only(X.astype(np.float64)),
    "strided float32": _strided,
    "big-endian float32": lambda X: X.astype(">f4"),
    "subclass": lambda X: X.view(Tagged),
}


@pytest.mark.parametrize("layout", list(X_LAYOUTS))
@pytest.mark.parametrize("task", ["classification", "regression"])
def test_x_layouts_give_identical_trees_and_predictions(task, layout):
    if task == "classification":
        X, y, features = mixed_classification(n=160)
        make = lambda: C(num_classes=3, outer_max_leaf_nodes=8)  # noqa: E731
    else:
        X, y, features = mixed_regression(n=160)
        make = lambda: R(outer_max_leaf_nodes=8)  # noqa: E731
    reference = make()
    reference.fit(X, y, features=features)
    model = make()
    converted = X_LAYOUTS[layout](X)
    model.fit(converted, y, None, features)
    assert model.tree_export() == reference.tree_export()
    np.testing.assert_array_equal(model.predict(converted), reference.predict(X))
    if task == "classification":
        np.testing.assert_array_equal(model.predict_proba(converted), reference.predict_proba(X))


Y_LAYOUTS = [
    ("classification", lambda y: y.astype(np.int32)),
    ("classification", lambda y: y.astype(np.float64)),  # whole floats are exact labels
    ("classification", lambda y: _strided(y)),
    ("classification", lambda y: _read_only(y)),
    ("regression", lambda y: y.astype(np.float64)),
    ("regression", lambda y: _strided(y)),
    ("regression", lambda y: _read_only(y.astype(np.float64))),
]


@pytest.mark.parametrize("task,convert", Y_LAYOUTS)
def test_y_layouts_give_identical_trees(task, convert):
    if task == "classification":
        X, y, features = mixed_classification(n=160)
        make = lambda: C(num_classes=3, outer_max_leaf_nodes=6)  # noqa: E731
    else:
        X, y, features = mixed_regression(n=160)
        make = lambda: R(outer_max_leaf_nodes=6)  # noqa: E731
    reference = make()
    reference.fit(X, y, features=features)
    model = make()
    model.fit(X, convert(y), features=features)
    assert model.tree_export() == reference.tree_export()


WEIGHTS = {
    "None": None,
    "ones as a list": [1] * 160,
    "ones as float64": np.ones(160),
    "ones strided": _strided(np.ones(160, dtype=np.float32)),
}


@pytest.mark.parametrize("weights", list(WEIGHTS))
def test_unit_weight_forms_match_no_weights(weights):
    X, y, features = mixed_regression(n=160)
    reference = R(outer_max_leaf_nodes=6)
    reference.fit(X, y, features=features)
    model = R(outer_max_leaf_nodes=6)
    model.fit(X, y, WEIGHTS[weights], features)
    assert model.tree_export() == reference.tree_export()


def test_inputs_are_never_modified():
    X, y, features = mixed_classification(n=120)
    weights = np.linspace(0.5, 2.0, 120).astype(np.float32)
    Xr, yr, _ = mixed_regression(n=120, outputs=2)
    originals = [a.copy() for a in (X, y, weights, Xr, yr)]
    classifier = C(num_classes=3, outer_max_leaf_nodes=5)
    classifier.fit(X, y, weights, features)
    classifier.predict(X)
    classifier.predict_proba(X)
    regressor = R(outer_max_leaf_nodes=5)
    regressor.fit(Xr, yr, weights, features)
    regressor.predict(Xr)
    for before, after in zip(originals, (X, y, weights, Xr, yr)):
        np.testing.assert_array_equal(before, after)
    assert features == mixed_classification(n=120)[2]


def _outputs(y, count):
    return y if count == 1 else np.column_stack([(y + k) % 3 for k in range(count)])


@pytest.mark.parametrize("outputs", [1, 3])
def test_classification_result_layouts(outputs):
    X, y, features = mixed_classification(n=90)
    model = C(num_classes=[3] * outputs if outputs > 1 else 3, outer_max_leaf_nodes=4)
    model.fit(X, _outputs(y, outputs), features=features)
    labels = model.predict(X[:7])
    assert labels.dtype == np.uint64 and labels.flags.c_contiguous and labels.flags.writeable
    assert labels.shape == ((7,) if outputs == 1 else (7, outputs))
    proba = model.predict_proba(X[:7])
    per_output = [proba] if outputs == 1 else proba
    assert isinstance(proba, np.ndarray if outputs == 1 else list)
    assert len(per_output) == outputs
    for k, p in enumerate(per_output):
        assert p.dtype == np.float32 and p.shape == (7, 3) and p.flags.c_contiguous
        np.testing.assert_allclose(p.sum(axis=1), 1.0, rtol=1e-6)
        # The most probable class is the predicted one (ties go to the lower class).
        np.testing.assert_array_equal(np.argmax(p, axis=1), labels.reshape(7, -1)[:, k])
    assert model.n_outputs == outputs and model.classes_per_output == [3] * outputs


def test_proba_of_two_outputs_with_their_own_class_counts():
    X, y, features = mixed_classification(n=90)
    model = C(num_classes=(3, 5), outer_max_leaf_nodes=4)
    model.fit(X, np.column_stack([y, (y * 2) % 5]), features=features)
    proba = model.predict_proba(X[:4])
    assert [p.shape for p in proba] == [(4, 3), (4, 5)]
    assert model.classes_per_output == [3, 5]


@pytest.mark.parametrize("outputs", [1, 2])
def test_regression_result_layouts(outputs):
    X, y, features = mixed_regression(n=90, outputs=outputs)
    model = R(outer_max_leaf_nodes=4)
    model.fit(X, y, features=features)
    values = model.predict(X[:5])
    assert values.dtype == np.float64 and values.flags.c_contiguous
    assert values.shape == ((5,) if outputs == 1 else (5, outputs))
    assert model.n_outputs == outputs
    assert len(model.leaf_num_samples) == model.num_nodes
    assert len(model.leaf_regression_stats) == model.num_nodes
    assert all(len(stats) == 2 * outputs for stats in model.leaf_regression_stats)


def test_refit_with_other_outputs_and_features_replaces_the_shape_properties():
    X, y, features = mixed_classification(n=90)
    model = C(num_classes=3, outer_max_leaf_nodes=4)
    model.fit(X, _outputs(y, 3), features=features)
    assert (model.n_outputs, model.classes_per_output) == (3, [3, 3, 3])
    assert model.feature_importance.shape == (3,)
    model.fit(X, y, features=features[:2])
    assert (model.n_outputs, model.classes_per_output) == (1, [3])
    importance = model.feature_importance
    assert importance.dtype == np.float64 and importance.shape == (2,)
    assert model.num_leaves > 1 and importance.sum() == pytest.approx(1.0)


def _export_without_criterion(model):
    export = model.tree_export()
    del export["criterion"]
    return export


# Spellings that select the same criterion grow the same tree; the export keeps the spelling.
CRITERION_SPELLINGS = [
    (C, ["gini", " GINI ", "Gini\t"]),
    (C, ["entropy", "log_loss", " Log_Loss"]),
    (R, ["squared_error", "mse", " MSE", "friedman_mse"]),
    (R, ["absolute_error", "mae", "  MAE "]),
]


@pytest.mark.parametrize("cls,spellings", CRITERION_SPELLINGS)
def test_criterion_spellings(cls, spellings):
    if cls is C:
        X, y, features = mixed_classification(n=120)
    else:
        X, y, features = mixed_regression(n=120)
    exports = []
    for name in spellings:
        model = cls(name, 3, outer_max_leaf_nodes=5) if cls is C else cls(
            name, outer_max_leaf_nodes=5)
        model.fit(X, y, features=features)
        assert model.tree_export()["criterion"] == name
        exports.append(_export_without_criterion(model))
    assert all(e == exports[0] for e in exports)


def test_gini_and_entropy_grow_different_trees():
    X, y, features = mixed_classification(n=120)
    trees = []
    for name in ("gini", "entropy"):
        model = C(name, 3, outer_max_leaf_nodes=5)
        model.fit(X, y, features=features)
        trees.append([node["impurity"] for node in model.tree_export()["nodes"]])
    assert trees[0] != trees[1]


def _nine_features(n=150, seed=5):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 9)).astype(np.float32)
    y = np.digitize(X @ np.linspace(1.0, 0.2, 9) + rng.normal(0, 0.5, n), [-1, 1])
    return X, y.astype(np.uint64), continuous_features(9)


# With nine features these values keep the same number of features per node, and so draw the
# same features: sqrt(9) = log2(9) rounded down = 3 = floor(9 * 0.34).
BAGGING_GROUPS = [
    ["sqrt", " SQRT ", "log2", 3, np.int64(3), 0.34],
    [None, 0, 1.0, 9, 20],
]


def test_max_features_values_select_the_documented_bagging():
    X, y, features = _nine_features()
    groups = []
    for group in BAGGING_GROUPS:
        exports = []
        for value in group:
            model = C(num_classes=3, max_features=value, outer_max_leaf_nodes=8)
            model.fit(X, y, features=features)
            exports.append(model.tree_export())
        assert all(e == exports[0] for e in exports), group
        groups.append(exports[0])
    assert groups[0] != groups[1]


@pytest.mark.parametrize("cls", [C, R])
def test_same_seed_gives_equal_exports(cls):
    X, y, features = _nine_features()
    if cls is R:
        y = y.astype(np.float32) + X[:, 0]
    exports = {}
    for seed in (7, 7, 8, 9, 10):
        model = cls(num_classes=3, max_features="sqrt", random_state=seed,
                    outer_max_leaf_nodes=8) if cls is C else cls(
            max_features="sqrt", random_state=seed, outer_max_leaf_nodes=8)
        model.fit(X, y, features=features)
        first = model.tree_export()
        model.fit(X, y, features=features)  # the generator is reseeded at every fit
        assert model.tree_export() == first
        exports.setdefault(seed, []).append(first)
    assert exports[7][0] == exports[7][1]
    assert any(exports[s][0] != exports[7][0] for s in (8, 9, 10))


def test_whole_float_labels_are_the_integer_labels():
    X, y, features = mixed_classification(n=90)
    reference = C(num_classes=3, outer_max_leaf_nodes=4)
    reference.fit(X, y, features=features)
    model = C(num_classes=3, outer_max_leaf_nodes=4)
    model.fit(X, y.astype(np.float32), features=features)
    assert model.tree_export() == reference.tree_export()
    model.fit(X, np.where(y == 0, -0.0, y.astype(np.float64)), features=features)
    assert model.tree_export() == reference.tree_export()
    # A fraction is refused, not dropped: y * 0.5 would otherwise train on other classes.
    with pytest.raises(ValueError, match="whole numbers; got 0.5"):
        model.fit(X, y * 0.5, features=features)
    assert model.tree_export() == reference.tree_export()


# Refused fits of a fitted model: the previous tree stays, unchanged and usable.
REFUSED_FITS = [
    ("bad X", lambda X, y, f: (X[:, 0], y, None, f), ValueError),
    ("sample count", lambda X, y, f: (X, y[:-1], None, f), ValueError),
    ("bad features", lambda X, y, f: (X, y, None, [{"type": "x", "indices": [0]}]), ValueError),
    ("label above its class count", lambda X, y, f: (X, np.where(y == 2, 3, y), None, f),
     ValueError),
    ("NaN label", lambda X, y, f: (X, np.where(y == 2, np.nan, y), None, f), ValueError),
    ("non-finite weight", lambda X, y, f: (X, y, np.r_[np.inf, np.ones(len(y) - 1)], f),
     ValueError),
    ("all-zero weights", lambda X, y, f: (X, y, np.zeros(len(y)), f), ValueError),
    ("no samples", lambda X, y, f: (X[:0], y[:0], None, f), ValueError),
    ("fractional label", lambda X, y, f: (X, y * 0.5, None, f), ValueError),
    ("negative label", lambda X, y, f: (X, y.astype(np.int64) - 1, None, f), ValueError),
    ("feature column beyond X", lambda X, y, f: (X, y, None, f + [{"type": "continuous",
                                                                  "indices": [99]}]),
     ValueError),
    ("categorical feature without columns", lambda X, y, f: (
        X, y, None, f + [{"type": "categorical", "indices": []}]), ValueError),
]


@pytest.mark.parametrize("make_args,error", [c[1:] for c in REFUSED_FITS],
                         ids=[c[0] for c in REFUSED_FITS])
def test_refused_fit_keeps_the_fitted_tree(make_args, error):
    X, y, features = mixed_classification(n=90)
    model = C(num_classes=3, outer_max_leaf_nodes=4)
    model.fit(X, y, features=features)
    export = model.tree_export()
    predictions = model.predict(X)
    with pytest.raises(error):
        model.fit(*make_args(X, y, features))
    assert model.is_fitted
    assert model.tree_export() == export
    np.testing.assert_array_equal(model.predict(X), predictions)


def test_regression_refuses_non_finite_targets_and_keeps_its_tree():
    X, y, features = mixed_regression(n=90)
    model = R(outer_max_leaf_nodes=4)
    model.fit(X, y, features=features)
    export = model.tree_export()
    for bad in (np.nan, np.inf):
        with pytest.raises(ValueError):
            model.fit(X, np.r_[y[:-1], bad].astype(np.float32), features=features)
        assert model.tree_export() == export


def test_prediction_reads_only_the_routing_columns():
    """Predict takes X with more columns than fit saw, and gives the same results."""
    X, y, features = mixed_classification(n=90)
    model = C(num_classes=3, outer_max_leaf_nodes=6)
    model.fit(X, y, features=features)
    wider = np.column_stack([X, np.full((len(X), 2), 1e9, dtype=np.float32)])
    np.testing.assert_array_equal(model.predict(wider), model.predict(X))
    assert model.predict(X[:0]).shape == (0,)


def _weights_far_apart(rng, n):
    """Float32 weights from 1e-40 to 1e38, a few of them zero."""
    w = (10.0 ** rng.uniform(-40, 38, size=n)).astype(np.float32)
    w[rng.random(n) < 0.1] = 0
    return w


def test_weights_far_apart_in_magnitude_leave_no_negative_count_weight_or_probability():
    """A class weight of 1e-40 next to 1e38 once came out of the threshold scan as -4e17 in a
    router's bin and in the leaf it fed, and predict_proba returned -5.6e-12."""
    for seed in range(40):
        rng = np.random.default_rng(seed)
        X = rng.normal(size=(16, 3)).astype(np.float32)
        w = _weights_far_apart(rng, 16)
        y = rng.integers(0, 2, size=16).astype(np.uint64)
        model = C(num_classes=2, outer_max_leaf_nodes=4, inner_max_leaf_nodes=4)
        model.fit(X, y, w, continuous_features(3))
        for node in model.tree_export()["nodes"]:
            assert min(node["class_counts"][0]) >= 0, (seed, node)
            assert all(c >= 0 for b in node["bin_counts"] for c in b[0]), (seed, node)
            assert all(b >= 0 for b in node.get("bin_weights", [])), (seed, node)
        assert model.predict_proba(X).min() >= 0, seed


def test_threshold_scan_reaches_the_split_before_the_last_finite_bin():
    """Without coordinate descent the root's own two-way map (1 | 2 3) leaves a side below
    the outer minimum leaf size; the threshold scan's last split, every bin but the last
    finite one on the left, is the one that fits."""
    X = np.array([[0], [1], [2], [3], [3], [3]], dtype=np.float32)
    y = np.array([100, 0, 0, 0, 0, 1], dtype=np.float32)
    model = R(outer_min_leaf_size=3, coordinate_descent_max_iters=0, random_state=0)
    model.fit(X, y, features=continuous_features(1))
    root = model.tree_export()["nodes"][0]
    assert root["thresholds"] == [0.5, 2.5, np.inf]
    assert root["bin_to_partition"] == [0, 0, 1, 0]


def test_squared_error_node_weight_is_summed_in_double_below_the_root():
    """Each half's weights .1 .7 .3 .9 sum to 2 in float32 but not in double, which shows in
    the impurity of both depth-1 nodes."""
    X = np.arange(8, dtype=np.float32).reshape(-1, 1)
    y = np.array([0, 1, 2, 3, 10, 11, 12, 13], dtype=np.float32)
    w = np.array([.1, .7, .3, .9, .1, .7, .3, .9], dtype=np.float32)
    model = R(num_partitions=2, outer_max_depth=2, inner_max_leaf_nodes=2)
    model.fit(X, y, w, continuous_features(1))
    nodes = model.tree_export()["nodes"]
    assert [n["impurity"] for n in nodes if n["depth"] == 1] == [0.9999999962747097] * 2
