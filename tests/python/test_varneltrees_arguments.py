"""Argument conversion of the VarnelTrees classes: checks, their order and their messages."""

import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import VarnelTrees as V
from argument_stand_ins import IndexObject, RefusingIndex, RefusingIterable
from varnel_data import continuous_features

C = V.ClassificationVarnelTree
R = V.RegressionVarnelTree

CAST_ERROR = "Unable to cast Python instance"

# (id, constructor, keywords, exception, message): the first failing check wins, in the order
# criterion, max_features, num_classes, then the model's own checks.
CONSTRUCTOR_ERRORS = [
    ("bad criterion before bad max_features", C,
     dict(criterion="GINI2", num_classes=2, max_features="nope"), ValueError,
     "criterion must be 'gini', 'entropy', or 'log_loss'; got 'GINI2'"),
    ("bad max_features before bool num_classes", C,
     dict(criterion=" Gini ", num_classes=True, max_features="Sqrt2"), ValueError,
     "max_features string must be 'sqrt' or 'log2'; got 'sqrt2'"),
    ("regression criterion quoted as passed", R, dict(criterion=" Gini "), ValueError,
     "criterion must be 'squared_error', 'mse', 'absolute_error', or 'mae'; got ' Gini '"),
    ("classification refuses a regression name", C, dict(criterion="mse", num_classes=2),
     ValueError, "criterion must be 'gini', 'entropy', or 'log_loss'; got 'mse'"),
    ("max_features bool", R, dict(max_features=True), ValueError, "max_features cannot be bool"),
    ("max_features negative", R, dict(max_features=-1), ValueError,
     "max_features int must be non-negative"),
    ("max_features zero fraction", R, dict(max_features=0.0), ValueError,
     "max_features float must satisfy 0 < max_features <= 1"),
    ("max_features above one", R, dict(max_features=1.5), ValueError,
     "max_features float must satisfy 0 < max_features <= 1"),
    ("max_features NaN", R, dict(max_features=float("nan")), ValueError,
     "max_features float must satisfy 0 < max_features <= 1"),
    ("max_features list", R, dict(max_features=[3]), ValueError,
     "max_features must be None, a non-negative int, a float in (0, 1], or the string "
     "'sqrt' / 'log2'"),
    ("max_features beyond int64", R, dict(max_features=2**63), RuntimeError, CAST_ERROR),
    # Only a TypeError of __index__ is a refusal of the value; other errors are the caller's.
    ("error of an int keyword's __index__ passes through", R,
     dict(num_partitions=RefusingIndex(ValueError("from __index__"))), ValueError,
     "from __index__"),
    ("num_classes bool", C, dict(num_classes=True), ValueError, "num_classes cannot be bool"),
    ("num_classes empty", C, dict(num_classes=[]), ValueError,
     "num_classes sequence must contain at least one output count"),
    ("num_classes float", C, dict(num_classes=2.5), ValueError,
     "num_classes must be an int or a sequence of ints"),
    ("num_classes float items", C, dict(num_classes=[2.0, 3.0]), RuntimeError, CAST_ERROR),
    ("num_classes digit string", C, dict(num_classes="23"), RuntimeError, CAST_ERROR),
    ("num_classes negative", C, dict(num_classes=-2), RuntimeError, CAST_ERROR),
    ("num_classes numpy float item", C, dict(num_classes=[np.float32(2.5)]), RuntimeError,
     CAST_ERROR),
    ("num_classes Decimal item", C, dict(num_classes=(2, Decimal(3))), RuntimeError, CAST_ERROR),
    ("num_classes Fraction", C, dict(num_classes=Fraction(5, 2)), ValueError,
     "num_classes must be an int or a sequence of ints"),
    ("bools inside num_classes count as ints", C, dict(num_classes=[True, 3]), ValueError,
     "ClassificationVarnelTree: each output must have >= 2 classes"),
    ("model checks gain before criterion-free checks", C,
     dict(num_classes=1, outer_min_gain_split=float("nan")), ValueError,
     "min_impurity_decrease must be finite and non-negative"),
    ("branching penalty", R, dict(branching_penalty=-1e-300), ValueError,
     "branching_penalty must be finite and non-negative"),
    ("class count before partitions", C, dict(num_classes=[2, 1], num_partitions=1), ValueError,
     "ClassificationVarnelTree: each output must have >= 2 classes"),
    ("classification partitions", C, dict(num_classes=2, num_partitions=1), ValueError,
     "ClassificationVarnelTree: numPartitions must be >= 2"),
    ("regression partitions", R, dict(num_partitions=0), ValueError,
     "RegressionVarnelTree: numPartitions must be >= 2"),
    ("pairwise penalty", R, dict(pairwise_penalty=float("inf")), ValueError,
     "pairwise_penalty must be finite and non-negative"),
]


@pytest.mark.parametrize("cls,kwargs,error,message", [c[1:] for c in CONSTRUCTOR_ERRORS],
                         ids=[c[0] for c in CONSTRUCTOR_ERRORS])
def test_constructor_errors(cls, kwargs, error, message):
    with pytest.raises(error) as info:
        cls(**kwargs)
    assert str(info.value).startswith(message)
    if error is ValueError:
        assert str(info.value) == message


ACCEPTED_CONSTRUCTIONS = [
    (C, dict(num_classes=(2, 3))),
    (C, dict(num_classes=np.array([2, 3]))),
    (C, dict(num_classes=np.uint8(4), criterion="  LOG_LOSS ")),
    (R, dict(criterion="friedman_mse", max_features=" SQRT ")),
    (R, dict(criterion=" MAE", max_features="log2", pairwise_penalty=-0.0)),
    (R, dict(max_features=np.int64(3), outer_min_gain_split=-0.0)),
    (R, dict(max_features=1.0, branching_penalty=1e-300)),
    (R, dict(max_features=0)),
]


@pytest.mark.parametrize("cls,kwargs", ACCEPTED_CONSTRUCTIONS)
def test_accepted_constructions_start_unfitted(cls, kwargs):
    model = cls(**kwargs)
    assert (model.is_fitted, model.num_nodes, model.num_leaves, model.n_outputs,
            model.has_pair_nodes) == (False, 0, 0, 1, False)
    if cls is C:
        assert model.classes_per_output == []
    else:
        assert model.leaf_regression_stats == [] and model.leaf_num_samples == []
    with pytest.raises(RuntimeError, match="^VarnelTree::featureImportance: model is not fitted$"):
        model.feature_importance
    with pytest.raises(RuntimeError, match="^tree_export: model is not fitted$"):
        model.tree_export()


@pytest.mark.parametrize("cls,method,message", [
    (C, "predict", "ClassificationVarnelTree::predict: model is not fitted"),
    (C, "predict_proba", "ClassificationVarnelTree::predictProba: model is not fitted"),
    (R, "predict", "RegressionVarnelTree::predict: model is not fitted"),
])
def test_prediction_before_fit(cls, method, message):
    model = cls(num_classes=2) if cls is C else cls()
    with pytest.raises(RuntimeError) as info:
        getattr(model, method)(np.zeros((3, 2), dtype=np.float32))
    assert str(info.value) == message


def _read_only(array):
    array = np.array(array)
    array.flags.writeable = False
    return array


N = 6
X_OK = np.arange(2 * N, dtype=np.float32).reshape(N, 2)
LABELS = np.array([0, 1, 0, 1, 1, 0], dtype=np.uint64)
TARGETS = np.linspace(0, 1, N).astype(np.float32)
FEATURES = continuous_features(2)
X_SHAPE = "X must be 2-D (n_samples, n_features); got ndim="
Y_SHAPE = "y must be 1-D (n_samples,) or 2-D (n_samples, n_outputs); got ndim="
COUNT = "y.shape[0] must equal X.shape[0] (number of samples)"

# (id, which model, X, y, sample_weight, features, exception, message), in check order:
# X, y, sample count, sample_weight, features.
FIT_ERRORS = [
    ("X 1-D", "both", X_OK[:, 0], None, None, FEATURES, ValueError, X_SHAPE + "1"),
    ("X 3-D before bad y", "both", X_OK[None], np.zeros((1, 1, 1)), None, None, ValueError,
     X_SHAPE + "3"),
    ("read-only float32 X", "both", _read_only(X_OK), None, None, FEATURES, ValueError,
     "array is not writeable"),
    ("y 0-d", "both", X_OK, np.array(1.0), None, FEATURES, ValueError, Y_SHAPE + "0"),
    ("y 3-D of wrong length", "both", X_OK, np.zeros((N + 1, 1, 1)), None, FEATURES, ValueError,
     Y_SHAPE + "3"),
    ("read-only float32 targets", "regression", X_OK, _read_only(TARGETS), None, FEATURES,
     ValueError, "array is not writeable"),
    ("y too short", "both", X_OK, "short", None, FEATURES, ValueError, COUNT),
    ("count before sample_weight", "both", X_OK, "short", np.ones((N, 1)), None, ValueError,
     COUNT),
    ("sample_weight 2-D", "both", X_OK, None, np.ones((N, 1)), FEATURES, ValueError,
     "sample_weight must be 1-D; got ndim=2"),
    ("sample_weight length", "both", X_OK, None, [1.0] * (N - 1), FEATURES, ValueError,
     "sample_weight length must equal X.shape[0]"),
    ("read-only float32 sample_weight", "both", X_OK, None, _read_only(np.ones(N, np.float32)),
     FEATURES, ValueError, "array is not writeable"),
    ("features None", "both", X_OK, None, None, None, ValueError, "features is required"),
    ("features tuple", "both", X_OK, None, None, tuple(FEATURES), ValueError,
     "features must be a list of feature dicts"),
    ("feature not a dict", "both", X_OK, None, None, [FEATURES[0], [0]], ValueError,
     "each feature must be a dict with 'type' and 'indices'"),
    ("feature without indices", "both", X_OK, None, None, [{"type": "continuous"}], ValueError,
     "each feature dict must contain 'type' and 'indices'"),
    ("feature type quoted as passed", "both", X_OK, None, None,
     [{"type": " Ordinal ", "indices": [0]}], ValueError,
     "feature type must be 'continuous' or 'categorical'; got ' Ordinal '"),
    ("feature type not a string", "both", X_OK, None, None, [{"type": 7, "indices": [0]}],
     ValueError, "feature type must be 'continuous' or 'categorical'; got '7'"),
    ("negative index", "both", X_OK, None, None, [{"type": "numeric", "indices": [-1]}],
     RuntimeError, CAST_ERROR),
    ("float index", "both", X_OK, None, None, [{"type": "numeric", "indices": [0.0]}],
     RuntimeError, CAST_ERROR),
    ("numpy float index", "both", X_OK, None, None,
     [{"type": "numeric", "indices": [np.float32(1.5)]}], RuntimeError, CAST_ERROR),
    ("Fraction index", "both", X_OK, None, None,
     [{"type": "numeric", "indices": [Fraction(1)]}], RuntimeError, CAST_ERROR),
    ("indices not iterable", "both", X_OK, None, None, [{"type": "numeric", "indices": 3}],
     TypeError, "'int' object is not iterable"),
]


def _models(which):
    if which in ("both", "classification"):
        yield C(num_classes=2), LABELS
    if which in ("both", "regression"):
        yield R(), TARGETS


def _state(model):
    state = (model.is_fitted, model.num_nodes, model.num_leaves, model.n_outputs)
    if isinstance(model, C):
        return state + (tuple(model.classes_per_output),)
    return state + (len(model.leaf_num_samples),)


@pytest.mark.parametrize("which,X,y,weight,features,error,message",
                         [c[1:] for c in FIT_ERRORS], ids=[c[0] for c in FIT_ERRORS])
def test_fit_argument_errors_leave_the_model_alone(which, X, y, weight, features, error,
                                                   message):
    for model, good_y in _models(which):
        if y is None:
            y_arg = good_y
        elif isinstance(y, str):  # one sample short
            y_arg = good_y[:-1]
        else:
            y_arg = y
        before = _state(model)
        with pytest.raises(error) as info:
            model.fit(X, y_arg, weight, features)
        assert str(info.value).startswith(message)
        assert _state(model) == before


LABEL_ERRORS = [
    (np.array([0, 1, 1, 0, -1, 1]), "class labels must be finite and non-negative; got -1"),
    (np.array([[0, 0], [1, -3]] * 3, dtype=np.int8),
     "class labels must be finite and non-negative; got -3"),
    (np.array([0, 1, 1, 0, 1, 1]) * 0.5, "class labels must be whole numbers; got 0.5"),
    (np.array([0, 1, 1, 0, 1.9, 1], dtype=np.float32),
     "class labels must be whole numbers; got 1.9"),
    (np.array([0, 1, 1, 2.0000001, 1, 1]),
     "class labels must be whole numbers; got 2.0000001"),
    (np.array([0, 1, 1, 0, Fraction(1, 2), 1], dtype=object),
     "class labels must be whole numbers; got 0.5"),
    (np.array([0, 1, np.nan, 1, 0, 1]), "class labels must be finite and non-negative; got nan"),
    (np.array([0, 1, 1, np.inf, 0, 1], dtype=np.float32),
     "class labels must be finite and non-negative; got inf"),
    (np.array([[0, -np.inf]] * N), "class labels must be finite and non-negative; got -inf"),
    (np.array([0, 1, 1, 0, -1.0, 1]), "class labels must be finite and non-negative; got -1"),
    (np.array([0, 1, 1, 0, -0.5, 1], dtype=np.float16),
     "class labels must be finite and non-negative; got -0.5"),
    (np.array([0, 1, 1, 0, 2.0**64, 1]), "class labels must be below 2**64; got 18446744073709551616"),
]


@pytest.mark.parametrize("y,message", LABEL_ERRORS)
def test_class_labels_without_an_unsigned_value_are_refused(y, message):
    model = C(num_classes=2)
    with pytest.raises(ValueError) as info:
        model.fit(X_OK, y, features=FEATURES)
    assert str(info.value) == message
    assert model.is_fitted is False


@pytest.mark.parametrize("y", [np.array([0, 1, 0, 1, 1, -0.0]), np.array([0, 1.0, 0, 1, 1, 0]),
                               np.array([0, 1, 0, 1, 1, 0], dtype=np.int8)])
def test_whole_labels_of_any_dtype_are_accepted(y):
    reference = C(num_classes=2)
    reference.fit(X_OK, LABELS, features=FEATURES)
    model = C(num_classes=2)
    model.fit(X_OK, y, features=FEATURES)
    assert model.tree_export() == reference.tree_export()


INT_KEYWORDS = ["num_partitions", "outer_min_leaf_size", "outer_max_depth",
                "outer_max_leaf_nodes", "inner_min_leaf_size", "inner_max_depth",
                "inner_max_leaf_nodes", "coordinate_descent_max_iters",
                "coordinate_descent_patience", "random_state", "pairwise_candidates"]
NOT_INTS = [np.float32(2.5), np.float64(3.0), Decimal("2.7"), Fraction(5, 2), 2.0, "3"]


@pytest.mark.parametrize("cls", [C, R])
@pytest.mark.parametrize("keyword", INT_KEYWORDS)
@pytest.mark.parametrize("value", NOT_INTS, ids=repr)
def test_int_keywords_refuse_other_numbers(cls, keyword, value):
    """Refused by the binding layer, not truncated to an int."""
    extra = dict(num_classes=2) if cls is C else {}
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        cls(**extra, **{keyword: value})


@pytest.mark.parametrize("value", [np.int64(3), np.uint8(3), IndexObject(3), 3])
def test_int_keywords_take_integer_index_objects(value):
    model = R(num_partitions=value, outer_max_leaf_nodes=value, random_state=value)
    X, y = np.arange(12, dtype=np.float32).reshape(6, 2), np.arange(6, dtype=np.float32)
    model.fit(X, y, features=FEATURES)
    assert model.num_leaves <= 3


@pytest.mark.parametrize("error", [MemoryError, KeyboardInterrupt, LookupError])
def test_errors_of_iterating_num_classes_pass_through(error):
    """Only 'not iterable' becomes the num_classes message."""
    with pytest.raises(error, match="from __iter__"):
        C(num_classes=RefusingIterable(error("from __iter__")))


# (id, X, y for the classifier, y for the regressor, sample_weight, message after "<class>::fit: ")
WEIGHT_TOTAL_ERRORS = [
    ("all-zero weights", X_OK, LABELS, TARGETS, np.zeros(N),
     "sample_weights must have a positive total (all 6 are 0)"),
    ("negative zeros", X_OK, LABELS, TARGETS, -np.zeros(N, np.float32),
     "sample_weights must have a positive total (all 6 are 0)"),
    ("X without samples", X_OK[:0], LABELS[:0], TARGETS[:0], None,
     "X must have at least one sample"),
    ("negative weight before the total", X_OK, LABELS, TARGETS, [0, 0, -1, 0, 0, 0],
     "sample_weights must be non-negative (sample 2 is not)"),
]


@pytest.mark.parametrize("X,labels,targets,weight,message", [c[1:] for c in WEIGHT_TOTAL_ERRORS],
                         ids=[c[0] for c in WEIGHT_TOTAL_ERRORS])
def test_fit_refuses_weights_without_a_positive_total(X, labels, targets, weight, message):
    for model, y in ((C(num_classes=2), labels), (R(), targets)):
        before = _state(model)
        with pytest.raises(ValueError) as info:
            model.fit(X, y, weight, FEATURES)
        assert str(info.value) == f"{type(model).__name__}::fit: {message}"
        assert _state(model) == before


@pytest.mark.parametrize("kwargs,message", [
    (dict(criterion="GİNİ"), "criterion must be 'gini', 'entropy', or 'log_loss'; got 'GİNİ'"),
    (dict(max_features=" SQRTÉ "), "max_features string must be 'sqrt' or 'log2'; got 'sqrtÉ'"),
])
def test_non_ascii_option_names_are_refused_with_their_text(kwargs, message):
    """Only ASCII letters are lower-cased, so the other characters stay intact."""
    with pytest.raises(ValueError) as info:
        C(num_classes=2, **kwargs)
    assert str(info.value) == message


def test_non_ascii_option_names_under_a_latin_1_locale():
    """A locale's tolower would break the UTF-8 bytes, and the message would not decode."""
    code = """
import locale, sys
for name in ("de_DE.ISO-8859-1", "en_US.ISO-8859-1", "de_DE", "en_US", "fr_FR.ISO-8859-1"):
    try:
        locale.setlocale(locale.LC_ALL, name)
        break
    except locale.Error:
        pass
else:
    sys.exit(77)
import VarnelTrees
try:
    VarnelTrees.RegressionVarnelTree(max_features="\u00c9t\u00e9")
except ValueError as error:
    print(error)
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if result.returncode == 77:
        pytest.skip("no Latin-1 locale on this machine")
    assert result.stdout.strip() == "max_features string must be 'sqrt' or 'log2'; got '\u00c9t\u00e9'"
