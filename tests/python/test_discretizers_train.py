"""Train: argument conversion, check order, messages, and what a failing call leaves behind."""

from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import Discretizers as D
from argument_stand_ins import IndexObject, RefusingIterable

CLASSIFIERS = [D.UnivariateClassificationDiscretizer, D.CategoricalClassificationDiscretizer]
REGRESSORS = [D.UnivariateRegressionDiscretizer, D.CategoricalRegressionDiscretizer]

X_MSG = "X must be a 2D numpy array with shape (N_samples, N_features)"
FEATURES_MSG = "features must be a 1D numpy array"
Y_MSG = "y must be a 1D (n_samples,) or 2D (n_samples, n_outputs) numpy array"
Y_LEN_MSG = "y length must match X.shape[0]"
BOOL_MSG = "numClasses cannot be bool"
NUM_CLASSES_MSG = "numClasses must be an int or a sequence of ints"
SEQ_LEN_MSG = "numClasses sequence length must match the number of outputs (y.shape[1])"
SW_RANK_MSG = "sample_weights must be a 1D numpy array"
SW_LEN_MSG = "sample_weights length must match X.shape[0]"
LABEL_SIGN_MSG = "class labels must be finite and non-negative; got "
LABEL_WHOLE_MSG = "class labels must be whole numbers; got "
# Weight messages name the class: <cls> stands for it.
SW_FINITE_MSG = "<cls>::Train: sample_weights must be finite (sample 2 is not)"
SW_SIGN_MSG = "<cls>::Train: sample_weights must be non-negative (sample 1 is not)"
SW_TOTAL_MSG = "<cls>::Train: sample_weights must have a positive total (all 6 are 0)"
NO_SAMPLES_MSG = "<cls>::Train: X must have at least one sample"
NO_SAMPLES = {"X": np.zeros((0, 3), np.float32)}


def good_args(cls):
    """Six samples; column 0 is numeric, columns 0-2 double as indicator rows."""
    categorical = cls in (D.CategoricalClassificationDiscretizer, D.CategoricalRegressionDiscretizer)
    X = np.array([[1, 0, 0], [1, 0, 0], [0, 1, 0], [0, 1, 0], [0, 0, 1], [0, 0, 1]],
                 dtype=np.float32)
    if not categorical:
        X[:, 0] = [1, 2, 3, 4, 5, 6]
    args = {"X": X, "features": np.array([0, 1, 2] if categorical else [0], dtype=np.uint64)}
    if cls in CLASSIFIERS:
        args.update(y=np.array([0, 0, 1, 1, 2, 2], dtype=np.uint64), numClasses=3)
    else:
        args.update(y=np.array([0.0, 0.0, 5.0, 5.0, 9.0, 9.0], dtype=np.float32))
    return args


def snapshot(d):
    probe = np.array([[0, 0, 0], [1, 0, 0], [2.5, 1, 0], [7, 0, 1], [np.nan, 0, 0]],
                     dtype=np.float32)
    return (d.numLeaves, d.getLeafNodeWeights(),
            [a.tolist() for a in d.getInSampleDiscretizations()],
            d.getBinPredictions().tolist(), d.transform(probe).tolist())


def trained(cls, **overrides):
    d = cls()
    args = good_args(cls)
    args.update(overrides)
    d.Train(**args)
    return d


# (overrides of the good arguments, exception, exact message or None)
CLASSIFICATION_FAILURES = [
    ({"X": np.zeros(6), "features": [[0]], "y": np.zeros((6, 1, 1))}, ValueError, X_MSG),
    ({"X": np.zeros((6, 3, 1)), "y": np.zeros(2)}, ValueError, X_MSG),
    ({"X": 1.0}, ValueError, X_MSG),
    ({"features": [[0]], "y": np.zeros((6, 1, 1)), "numClasses": True}, ValueError, FEATURES_MSG),
    ({"features": 0}, ValueError, FEATURES_MSG),
    ({"y": np.zeros((6, 1, 1)), "numClasses": True}, ValueError, Y_MSG),
    ({"y": 0}, ValueError, Y_MSG),
    ({"y": np.zeros(5), "numClasses": True}, ValueError, Y_LEN_MSG),
    ({"y": np.zeros((7, 2))}, ValueError, Y_LEN_MSG),
    ({"numClasses": True}, ValueError, BOOL_MSG),
    ({"numClasses": False, "sample_weight": 1.0}, ValueError, BOOL_MSG),
    ({"numClasses": 3.0}, ValueError, NUM_CLASSES_MSG),
    ({"numClasses": None}, ValueError, NUM_CLASSES_MSG),
    ({"numClasses": np.array(3)}, ValueError, NUM_CLASSES_MSG),
    ({"numClasses": [3, 3]}, ValueError, SEQ_LEN_MSG),
    ({"numClasses": [], "sample_weight": np.ones(2)}, ValueError, SEQ_LEN_MSG),
    ({"numClasses": [3.5]}, RuntimeError, "float"),
    ({"numClasses": "3"}, RuntimeError, "str"),
    ({"numClasses": [3, -1]}, RuntimeError, "int"),
    ({"numClasses": -1}, RuntimeError, "int"),
    ({"numClasses": 2**64}, RuntimeError, "int"),
    ({"sample_weight": 1.0}, ValueError, SW_RANK_MSG),
    ({"sample_weight": np.ones((6, 1))}, ValueError, SW_RANK_MSG),
    ({"sample_weight": np.ones(5)}, ValueError, SW_LEN_MSG),
    ({"sample_weight": ["a"] * 6}, ValueError, None),
    ({"sample_weight": [object()] * 6}, TypeError, None),
    ({"y": np.array([0, 0, 1, 1, 2, 3])}, ValueError, None),  # label at the class count
    # Label values: after y's shape, before numClasses; a signed or fractional label is not
    # cast to some other class first.
    ({"y": np.array([-1] * 5), "numClasses": True}, ValueError, Y_LEN_MSG),
    ({"y": np.array([0, 0, 1, 1, 2, -1]), "numClasses": True}, ValueError,
     LABEL_SIGN_MSG + "-1"),
    ({"y": [0, 0, 1, -2, 2, 2]}, ValueError, LABEL_SIGN_MSG + "-2"),
    ({"y": np.array([0, 0, 1, 1, 2, 2]) * 0.5}, ValueError, LABEL_WHOLE_MSG + "0.5"),
    ({"y": np.array([0, 0, 1, 1, 2, 1.9], np.float32)}, ValueError, LABEL_WHOLE_MSG + "1.9"),
    ({"y": np.array([0, 0, 1, np.nan, 2, 2])}, ValueError, LABEL_SIGN_MSG + "nan"),
    ({"y": np.array([[0, 0], [1, 1], [2, 2], [0, 0], [1, 1], [2, -np.inf]]),
      "numClasses": [3, 3]}, ValueError, LABEL_SIGN_MSG + "-inf"),
    ({"y": np.array([0, 0, 1, 1, 2, 2 ** 64], dtype=object)}, ValueError,
     "class labels must be below 2**64; got 18446744073709551616"),
    ({"numClasses": [np.float32(3)]}, RuntimeError, "float32"),
    ({"numClasses": [Decimal(3)]}, RuntimeError, "Decimal"),
    ({"numClasses": Fraction(3)}, ValueError, NUM_CLASSES_MSG),
    # Weight values, after their shape: the same checks and messages as a tree's fit.
    ({"sample_weight": [1, 1, np.nan, 1, 1, 1]}, ValueError, SW_FINITE_MSG),
    ({"sample_weight": [1, -1, np.inf, 1, 1, 1]}, ValueError, SW_FINITE_MSG),  # finite first
    ({"sample_weight": [1, -0.5, 1, 1, 1, 1]}, ValueError, SW_SIGN_MSG),
    ({"sample_weight": np.zeros(6)}, ValueError, SW_TOTAL_MSG),
    ({**NO_SAMPLES, "y": np.zeros(0, np.uint64)}, ValueError, NO_SAMPLES_MSG),
    ({"numClasses": 2}, ValueError, None),
    ({"X": "abc"}, TypeError, None),
    ({"features": ["x"]}, TypeError, None),
    ({"minLeafSize": -1}, TypeError, None),
    ({"minLeafSize": 1.0}, TypeError, None),
    ({"maxDepth": None}, TypeError, None),
    ({"maxLeafNodes": "2"}, TypeError, None),
    ({"minGainSplit": "0"}, TypeError, None),
    # Int arguments take ints only: other numbers are not truncated.
    ({"minLeafSize": np.float32(2.5)}, TypeError, None),
    ({"maxDepth": Decimal("2.7")}, TypeError, None),
    ({"maxLeafNodes": Fraction(5, 2)}, TypeError, None),
    ({"maxLeafNodes": np.float64(3.0)}, TypeError, None),
]

REGRESSION_FAILURES = [
    ({"X": np.zeros(6), "features": [[0]], "y": np.zeros((6, 1, 1))}, ValueError, X_MSG),
    ({"features": [[0]], "y": np.zeros((6, 1, 1))}, ValueError, FEATURES_MSG),
    ({"y": np.zeros((6, 1, 1)), "sample_weight": 1.0}, ValueError, Y_MSG),
    ({"y": np.zeros(7), "sample_weight": 1.0}, ValueError, Y_LEN_MSG),
    ({"sample_weight": np.ones((1, 6))}, ValueError, SW_RANK_MSG),
    ({"sample_weight": np.ones(7)}, ValueError, SW_LEN_MSG),
    ({"sample_weight": ["1", "2", "x", "4", "5", "6"]}, ValueError, None),
    ({"y": np.array([0, 0, np.nan, 5, 9, 9])}, ValueError, None),  # non-finite target
    ({"y": np.array([0, 0, np.inf, 5, 9, 9])}, ValueError, None),
    ({"numClasses": 3}, TypeError, None),
    ({"y": ["a"] * 6}, TypeError, None),
    ({"sample_weight": [1, 1, np.nan, 1, 1, 1]}, ValueError, SW_FINITE_MSG),
    ({"sample_weight": [1, -0.5, 1, 1, 1, 1]}, ValueError, SW_SIGN_MSG),
    ({"sample_weight": np.zeros(6)}, ValueError, SW_TOTAL_MSG),
    ({**NO_SAMPLES, "y": np.zeros(0, np.float32)}, ValueError, NO_SAMPLES_MSG),
    ({"minLeafSize": np.float32(2.5)}, TypeError, None),
]


def _check_failure_keeps_training(cls, overrides, exc, message):
    d = trained(cls)
    before = snapshot(d)
    args = good_args(cls)
    args.update(overrides)
    with pytest.raises(exc) as info:
        d.Train(**args)
    if message is not None:
        message = message.replace("<cls>", cls.__name__)
    if message is not None and exc is ValueError:
        assert str(info.value) == message
    elif message is not None:
        assert message in str(info.value)
    assert snapshot(d) == before


@pytest.mark.parametrize("cls", CLASSIFIERS)
@pytest.mark.parametrize("overrides,exc,message", CLASSIFICATION_FAILURES)
def test_classification_failures_in_order_and_keep_earlier_training(cls, overrides, exc, message):
    _check_failure_keeps_training(cls, overrides, exc, message)


@pytest.mark.parametrize("cls", REGRESSORS)
@pytest.mark.parametrize("overrides,exc,message", REGRESSION_FAILURES)
def test_regression_failures_in_order_and_keep_earlier_training(cls, overrides, exc, message):
    _check_failure_keeps_training(cls, overrides, exc, message)


@pytest.mark.parametrize("cls", CLASSIFIERS)
def test_label_at_class_count_refused_on_new_object(cls):
    d = cls()
    args = good_args(cls)
    args["y"] = np.array([0, 0, 1, 1, 2, 7])
    with pytest.raises(ValueError):
        d.Train(**args)
    with pytest.raises(RuntimeError, match="without first training it"):
        d.getLeafNodeWeights()


def test_label_of_non_finite_sample_refused():
    d = D.UnivariateClassificationDiscretizer()
    X = np.array([[1], [2], [np.nan]], dtype=np.float32)
    with pytest.raises(ValueError):
        d.Train(X, [0], [0, 1, 5], 2)
    assert d.numLeaves == 0


def test_missing_num_classes_is_a_type_error():
    with pytest.raises(TypeError):
        D.UnivariateClassificationDiscretizer().Train(np.zeros((2, 1)), [0], [0, 1])


@pytest.mark.parametrize("cls", CLASSIFIERS + REGRESSORS)
def test_input_forms_give_the_same_training(cls):
    """Lists, other dtypes, any memory order or strides: the same matrices reach training."""
    reference = snapshot(trained(cls))
    args = good_args(cls)
    X, features, y = args["X"], args["features"], args["y"]
    padded = np.zeros((12, 6), dtype=np.float64)
    padded[::2, ::2] = X
    flipped = np.ascontiguousarray(X[::-1])[::-1]
    forms = [
        {"X": X.tolist(), "features": features.tolist(), "y": y.tolist()},
        {"X": X.astype(np.float64), "features": features.astype(np.int64),
         "y": y.astype(np.int32 if cls in CLASSIFIERS else np.float64)},
        {"X": np.asfortranarray(X)},
        {"X": padded[::2, ::2]},
        {"X": flipped},
        {"X": np.ascontiguousarray(X.T).T, "y": y[:, None]},
        {"X": tuple(map(tuple, X.tolist())), "features": tuple(features.tolist())},
    ]
    for form in forms:
        assert snapshot(trained(cls, **form)) == reference


@pytest.mark.parametrize("cls", CLASSIFIERS + REGRESSORS)
def test_two_d_targets_of_any_order_are_transposed_per_output(cls):
    args = good_args(cls)
    y2 = np.column_stack([args["y"], args["y"][::-1]])
    if cls in CLASSIFIERS:
        args["numClasses"] = [3, 3]
    reference = None
    for form in (y2, np.asfortranarray(y2), np.ascontiguousarray(y2.T).T, y2.tolist()):
        d = cls()
        d.Train(**dict(args, y=form))
        current = snapshot(d)
        reference = reference or current
        assert current == reference
        assert np.asarray(current[3]).shape[1] == 2


def test_float64_input_is_rounded_to_float32():
    d = D.UnivariateClassificationDiscretizer()
    d.Train(np.array([[1.0], [1.0 + 1e-12]]), [0], [0, 1], 2)
    assert d.numLeaves == 1  # the two values are one float32 value, so nothing to split


@pytest.mark.parametrize("num_classes", [3, np.int64(3), np.uint8(3), [3], (3,), np.array([3]),
                                         iter([3])])
def test_num_classes_forms(num_classes):
    d = D.UnivariateClassificationDiscretizer()
    d.Train(np.arange(6, dtype=np.float32)[:, None], [0], [0, 0, 1, 1, 2, 2], num_classes)
    assert d.numLeaves == 3


def test_num_classes_per_output():
    X = np.arange(6, dtype=np.float32)[:, None]
    y = np.array([[0, 0, 0], [0, 1, 1], [1, 1, 2], [1, 0, 3], [0, 1, 0], [1, 0, 1]])
    for counts in (4, [2, 2, 4], np.array([4, 4, 4])):
        D.UnivariateClassificationDiscretizer().Train(X, [0], y, counts)
    for counts in (3, [2, 2, 3], [4, 1, 4]):
        with pytest.raises(ValueError):
            D.UnivariateClassificationDiscretizer().Train(X, [0], y, counts)


def test_keywords_positions_and_defaults():
    X = np.arange(6, dtype=np.float32)[:, None]
    y = [0, 0, 1, 1, 2, 2]
    by_name = D.UnivariateClassificationDiscretizer(criterion="gini")
    by_name.Train(X=X, features=[0], y=y, numClasses=3, minLeafSize=1, minGainSplit=0,
                  maxDepth=0, maxLeafNodes=0, sample_weight=None)
    by_position = D.UnivariateClassificationDiscretizer("gini")
    by_position.Train(X, [0], y, 3, 1, 1e-07, 0, 0, np.ones(6))
    defaults = D.UnivariateClassificationDiscretizer()
    defaults.Train(X, [0], y, 3)
    assert snapshot(by_name) == snapshot(by_position) == snapshot(defaults)
    regression = D.UnivariateRegressionDiscretizer()
    regression.Train(X=X, features=[0], y=np.arange(6.0), minLeafSize=2, minGainSplit=0,
                     maxDepth=1, maxLeafNodes=np.uint64(5), sample_weight=[1] * 6)
    assert regression.numLeaves == 2


def test_growth_limits_reach_training():
    X = np.arange(8, dtype=np.float32)[:, None]
    y = np.arange(8) // 2
    leaves = {}
    for kwargs in ({}, {"maxLeafNodes": 3}, {"maxDepth": 1}, {"minLeafSize": 4},
                   {"minGainSplit": 10.0}):
        d = D.UnivariateClassificationDiscretizer()
        d.Train(X, [0], y, 4, **kwargs)
        leaves[tuple(kwargs)] = d.numLeaves
    assert leaves == {(): 4, ("maxLeafNodes",): 3, ("maxDepth",): 2, ("minLeafSize",): 2,
                      ("minGainSplit",): 1}


@pytest.mark.parametrize("cls", CLASSIFIERS + REGRESSORS)
def test_caller_arrays_are_not_modified(cls):
    args = good_args(cls)
    args["X"] = np.asfortranarray(args["X"].astype(np.float64))
    args["sample_weight"] = np.array([1, 2, 1, 2, 1, 2], dtype=np.float32)
    copies = {k: np.copy(v) for k, v in args.items() if isinstance(v, np.ndarray)}
    cls().Train(**args)
    for k, v in copies.items():
        np.testing.assert_array_equal(args[k], v)


@pytest.mark.parametrize("cls,features,exc,message", [
    (D.UnivariateClassificationDiscretizer, [3], ValueError, "features(0) must be < X.n_rows"),
    (D.UnivariateClassificationDiscretizer, [], IndexError, None),
    (D.CategoricalClassificationDiscretizer, [0, 3], ValueError,
     "feature index out of range for X"),
])
def test_feature_rows_outside_X_are_refused(cls, features, exc, message):
    d = trained(cls)
    before = snapshot(d)
    with pytest.raises(exc) as info:
        d.Train(**dict(good_args(cls), features=np.array(features, dtype=np.uint64)))
    if message is not None:
        assert str(info.value) == message
    assert snapshot(d) == before


@pytest.mark.parametrize("cls", CLASSIFIERS)
def test_whole_float_and_negative_zero_labels_are_the_integer_labels(cls):
    reference = snapshot(trained(cls))
    y = good_args(cls)["y"].astype(np.float64)
    assert snapshot(trained(cls, y=np.where(y == 0, -0.0, y))) == reference
    assert snapshot(trained(cls, y=y.astype(np.float32))) == reference


@pytest.mark.parametrize("cls", CLASSIFIERS + REGRESSORS)
def test_a_zero_weight_beside_positive_ones_is_accepted(cls):
    d = trained(cls, sample_weight=[0, 1, 1, 1, 1, 0])
    assert d.numLeaves >= 1


@pytest.mark.parametrize("value", [np.float32(2.0), Decimal(2), Fraction(2), 2.0])
def test_num_leaves_takes_ints_only(value):
    d = trained(D.UnivariateClassificationDiscretizer)
    with pytest.raises(TypeError):
        d.numLeaves = value
    assert d.numLeaves == 3
    d.numLeaves = np.int64(2)
    assert d.numLeaves == 2


@pytest.mark.parametrize("value", [np.int64(3), np.uint8(3), IndexObject(3), True])
def test_int_arguments_take_integer_index_objects(value):
    d = D.UnivariateClassificationDiscretizer()
    d.Train(np.arange(6, dtype=np.float32)[:, None], [0], [0, 0, 1, 1, 2, 2], 3,
            minLeafSize=value)
    assert d.numLeaves == (3 if value is True else 2)


@pytest.mark.parametrize("error", [MemoryError, KeyboardInterrupt, LookupError])
def test_errors_of_iterating_num_classes_pass_through(error):
    d = trained(D.CategoricalClassificationDiscretizer)
    before = snapshot(d)
    with pytest.raises(error):
        d.Train(**dict(good_args(D.CategoricalClassificationDiscretizer),
                       numClasses=RefusingIterable(error("from __iter__"))))
    assert snapshot(d) == before
