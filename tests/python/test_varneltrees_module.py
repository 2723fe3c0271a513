"""Import of the VarnelTrees module and registration of its two classes."""

import subprocess
import sys

import numpy as np
import pytest

import VarnelTrees as V

C = V.ClassificationVarnelTree
R = V.RegressionVarnelTree

CLASSIFICATION_MEMBERS = ["__init__", "fit", "predict", "predict_proba", "num_leaves",
                          "num_nodes", "n_outputs", "classes_per_output", "is_fitted",
                          "has_pair_nodes", "feature_importance", "tree_export"]
REGRESSION_MEMBERS = ["__init__", "fit", "predict", "num_leaves", "num_nodes", "n_outputs",
                      "is_fitted", "has_pair_nodes", "feature_importance",
                      "leaf_regression_stats", "leaf_num_samples", "tree_export"]
PROPERTIES = {"num_leaves", "num_nodes", "n_outputs", "classes_per_output", "is_fitted",
              "has_pair_nodes", "feature_importance", "leaf_regression_stats",
              "leaf_num_samples"}


def test_module_holds_its_docstring_and_the_two_classes():
    assert V.__doc__ == "Varnel Tree bindings (classification and regression)."
    assert [name for name in vars(V) if not name.startswith("_")] == [
        "ClassificationVarnelTree", "RegressionVarnelTree"]


@pytest.mark.parametrize("cls,members", [(C, CLASSIFICATION_MEMBERS), (R, REGRESSION_MEMBERS)])
def test_members_in_registration_order_and_properties_read_only(cls, members):
    assert [m for m in vars(cls) if not m.startswith("_") or m == "__init__"] == members
    for name in set(members) & PROPERTIES:
        prop = vars(cls)[name]
        assert isinstance(prop, property) and prop.fget is not None and prop.fset is None
    model = cls(num_classes=2) if cls is C else cls()
    with pytest.raises(AttributeError):
        model.num_nodes = 3
    with pytest.raises(AttributeError):
        model.extra = 1  # no per-instance dict


def _doc_body(member):
    """The docstring without the generated signature line."""
    parts = member.__doc__.split("\n", 2)
    return parts[2] if len(parts) == 3 else ""


DOCSTRINGS = [
    (C.fit, "Fit the routing tree. X is (n_samples, n_features) float32; y is uint class labels, "
            "1-D (n_samples,) or 2-D (n_samples, n_outputs). Optional sample_weight is 1-D "
            "float32."),
    (R.fit, "Fit the routing tree. X is (n_samples, n_features) float32; y is float32 targets, "
            "1-D (n_samples,) or 2-D (n_samples, n_outputs). Optional sample_weight is 1-D "
            "float32."),
    (C.predict, "Predict class labels for X (shape (n_samples, n_features)). Returns "
                "(n_samples,) for a single output or (n_samples, n_outputs) for multi-output."),
    (R.predict, "Predict targets for X. Returns (n_samples,) for a single output or "
                "(n_samples, n_outputs) for multi-output."),
    (C.predict_proba, "Predict class probabilities for X. Single output: a (n_samples, "
                      "n_classes) array. Multi-output: a list of such arrays, one per output."),
    (C.tree_export, "Return a flat snapshot of the fitted tree as a Python dict."),
    (R.tree_export, "Return a flat snapshot of the fitted tree as a Python dict."),
    (C.__init__, ""),
    (R.__init__, "Regression tree: inner bins are round-robin seeded. ``squared_error`` runs\n"
                 "coordinate descent and keeps the map only if branch MSE improves clearly vs "
                 "the seed;\notherwise the snapshot is restored and the branch objective is "
                 "rebuilt.\n``absolute_error`` / ``mae`` skip coordinate descent by default."),
]


@pytest.mark.parametrize("member,body", DOCSTRINGS)
def test_docstrings(member, body):
    assert _doc_body(member).rstrip("\n") == body


@pytest.mark.parametrize("cls", [C, R])
def test_feature_importance_docstring_and_annotations(cls):
    prop = vars(cls)["feature_importance"]
    assert prop.__doc__ == ("Normalized feature importances aligned with the features sequence "
                            "passed to fit. Available only after training.")
    assert prop.fget.__doc__.splitlines()[0].endswith("-> numpy.ndarray[numpy.float64]")
    assert "X: numpy.ndarray, y: numpy.ndarray, sample_weight: object = None, features: object" \
        in cls.fit.__doc__


def test_result_annotations_name_the_dtype():
    assert C.predict.__doc__.splitlines()[0].endswith("-> numpy.ndarray[numpy.uint64]")
    assert R.predict.__doc__.splitlines()[0].endswith("-> numpy.ndarray[numpy.float64]")
    assert C.predict_proba.__doc__.splitlines()[0].endswith("-> object")
    assert C.tree_export.__doc__.splitlines()[0].endswith("-> dict")
    assert vars(R)["leaf_num_samples"].fget.__doc__.splitlines()[0].endswith("-> list[int]")


def test_constructor_signature_shows_python_defaults():
    signature = C.__init__.__doc__.splitlines()[0]
    for text in ["criterion: str = 'gini'", "num_classes: object,", "= 2,", "= 1e-07,",
                 "random_state: ", "= 42,", "max_features: object = None",
                 "branching_penalty: ", "= 0.0)"]:
        assert text in signature
    assert "criterion: str = 'squared_error'" in R.__init__.__doc__


def test_both_modules_load_into_one_interpreter():
    code = "import Discretizers, VarnelTrees; VarnelTrees.RegressionVarnelTree(); print('ok')"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout.strip()
    assert out == "ok"


X2 = np.zeros((4, 2), dtype=np.float32)
FEATURES = [{"type": "continuous", "indices": [0]}]

# Calls the binding layer refuses before any body runs (TypeError), and calls it lets through.
ARITY = [
    ("classifier without arguments", lambda: C(), TypeError),
    ("classifier with a criterion only", lambda: C("gini"), TypeError),
    ("classifier with num_classes only", lambda: C(num_classes=2), None),
    ("classifier with num_classes after a criterion", lambda: C("entropy", 3), None),
    ("regressor without arguments", lambda: R(), None),
    ("regressor given num_classes", lambda: R(num_classes=2), TypeError),
    ("negative num_partitions", lambda: C(num_classes=2, num_partitions=-1), TypeError),
    ("float num_partitions", lambda: C(num_classes=2, num_partitions=2.0), TypeError),
    ("None random_state", lambda: R(random_state=None), TypeError),
    ("criterion not a string", lambda: R(criterion=2), TypeError),
    ("int for a float keyword", lambda: R(outer_min_gain_split=1), None),
    ("numpy int for an int keyword", lambda: R(num_partitions=np.int64(3)), None),
    ("fit without features", lambda: R().fit(X2, np.zeros(4, np.float32)), TypeError),
    ("fit with a list as X", lambda: R().fit([[0.0, 1.0]], np.zeros(1, np.float32),
                                             features=FEATURES), TypeError),
    ("fit with a list as y", lambda: C(num_classes=2).fit(X2, [0, 1, 0, 1],
                                                          features=FEATURES), TypeError),
    ("predict with a list", lambda: R().predict([[0.0]]), TypeError),
    ("predict_proba with None", lambda: C(num_classes=2).predict_proba(None), TypeError),
    ("regressor has no predict_proba", lambda: R().predict_proba(X2), AttributeError),
    ("regressor has no classes_per_output", lambda: R().classes_per_output, AttributeError),
    ("classifier has no leaf_num_samples", lambda: C(num_classes=2).leaf_num_samples,
     AttributeError),
    ("classifier has no leaf_regression_stats",
     lambda: C(num_classes=2).leaf_regression_stats, AttributeError),
]


@pytest.mark.parametrize("call,error", [case[1:] for case in ARITY],
                         ids=[case[0] for case in ARITY])
def test_binding_level_argument_checks(call, error):
    if error is None:
        call()
    else:
        with pytest.raises(error):
            call()


def test_python_subclass_is_allowed():
    class Mine(V.RegressionVarnelTree):
        pass

    assert Mine(random_state=3).is_fitted is False
