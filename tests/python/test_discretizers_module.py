"""Import of the Discretizers module and construction of its four classes."""


import numpy as np
import pytest

import Discretizers as D

CLASS_NAMES = [
    "UnivariateClassificationDiscretizer",
    "UnivariateRegressionDiscretizer",
    "CategoricalClassificationDiscretizer",
    "CategoricalRegressionDiscretizer",
]
MEMBERS = ["__init__", "Train", "getLeafNodeWeights", "transform",
           "getInSampleDiscretizations", "getBinPredictions", "numLeaves"]


def test_module_exposes_the_four_classes_in_registration_order():
    assert D.__doc__ is None
    public = [name for name in vars(D) if not name.startswith("_")]
    assert public == CLASS_NAMES


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_members_in_registration_order(name):
    cls = getattr(D, name)
    own = [m for m in vars(cls) if m in MEMBERS]
    assert own == MEMBERS
    assert isinstance(vars(cls)["numLeaves"], property)


# (class, criterion given, criterion in force)
CRITERIA = [
    (D.UnivariateClassificationDiscretizer, None, "gini"),
    (D.UnivariateClassificationDiscretizer, "gini", "gini"),
    (D.UnivariateClassificationDiscretizer, "  Log_Loss \t", "entropy"),
    (D.UnivariateClassificationDiscretizer, "ENTROPY", "entropy"),
    (D.CategoricalClassificationDiscretizer, None, "gini"),
    (D.CategoricalClassificationDiscretizer, " Gini", "gini"),
    (D.CategoricalClassificationDiscretizer, "log_loss", "entropy"),
    (D.CategoricalClassificationDiscretizer, "Entropy ", "entropy"),
    (D.UnivariateRegressionDiscretizer, None, "squared_error"),
    (D.UnivariateRegressionDiscretizer, "MSE", "squared_error"),
    (D.UnivariateRegressionDiscretizer, " mae", "absolute_error"),
    (D.UnivariateRegressionDiscretizer, "Absolute_Error", "absolute_error"),
    (D.CategoricalRegressionDiscretizer, None, "squared_error"),
    (D.CategoricalRegressionDiscretizer, "squared_error", "squared_error"),
    (D.CategoricalRegressionDiscretizer, "absolute_error", "absolute_error"),
    (D.CategoricalRegressionDiscretizer, "MAE", "absolute_error"),
]


def _construct(cls, criterion):
    if criterion is None:
        return cls()
    cls(criterion)  # by position as well
    return cls(criterion=criterion)


def _stump_first_side(labels, criterion):
    """Size of the left side of the best two-leaf split of labels taken in order."""
    def impurity(part):
        p = np.bincount(part, minlength=3) / len(part)
        if criterion == "gini":
            return 1.0 - np.sum(p * p)
        p = p[p > 0]
        return -np.sum(p * np.log2(p))
    scores = [len(labels[:j]) * impurity(labels[:j]) + len(labels[j:]) * impurity(labels[j:])
              for j in range(1, len(labels))]
    return 1 + int(np.argmin(scores))


def _categorical_first_row(categories, labels, criterion):
    """Indicator row that the first split of a categorical chain tests."""
    def impurity(part):
        if len(part) == 0:
            return 0.0
        p = np.bincount(part, minlength=3) / len(part)
        if criterion == "gini":
            return 1.0 - np.sum(p * p)
        p = p[p > 0]
        return -np.sum(p * np.log2(p))
    gains = []
    for row in range(3):
        inside = labels[categories == row]
        outside = labels[categories != row]
        gains.append(impurity(labels) - (len(inside) * impurity(inside)
                                         + len(outside) * impurity(outside)) / len(labels))
    return int(np.argmax(gains))


@pytest.mark.parametrize("cls,criterion,expected", CRITERIA)
def test_criterion_name_selects_the_splitting_rule(cls, criterion, expected):
    d = _construct(cls, criterion)
    assert d.numLeaves == 0
    if cls is D.UnivariateClassificationDiscretizer:
        # Gini and entropy place the best stump of these labels at different positions.
        labels = np.array([2, 2, 0, 0, 2, 1, 1, 0])
        assert _stump_first_side(labels, "gini") != _stump_first_side(labels, "entropy")
        X = np.arange(8, dtype=np.float32)[:, None]
        d.Train(X, [0], labels, 3, maxLeafNodes=2)
        assert len(d.getInSampleDiscretizations()[0]) == _stump_first_side(labels, expected)
    elif cls is D.CategoricalClassificationDiscretizer:
        categories = np.array([1, 1, 0, 1, 2, 2, 0, 1])
        labels = np.array([2, 0, 0, 0, 0, 2, 0, 0])
        rows = [_categorical_first_row(categories, labels, c) for c in ("gini", "entropy")]
        assert rows[0] != rows[1]
        X = np.eye(3, dtype=np.float32)[categories]
        d.Train(X, [0, 1, 2], labels, 3, maxLeafNodes=2)
        first_bin = d.getInSampleDiscretizations()[0]
        expected_row = _categorical_first_row(categories, labels, expected)
        np.testing.assert_array_equal(first_bin, np.flatnonzero(categories == expected_row))
    else:
        # One leaf: the prediction is the mean (squared error) or the median (absolute error).
        X = np.ones((3, 1), dtype=np.float32)
        d.Train(X, [0], np.array([0.0, 0.0, 9.0]), maxLeafNodes=1)
        assert d.getBinPredictions()[0] == (3.0 if expected == "squared_error" else 0.0)


BAD_CRITERIA = [
    (D.UnivariateRegressionDiscretizer, "friedman_mse",
     "criterion must be 'squared_error' or 'absolute_error' (got 'friedman_mse')"),
    (D.CategoricalRegressionDiscretizer, " Gini ",
     "criterion must be 'squared_error' or 'absolute_error' (got 'gini')"),
    (D.CategoricalClassificationDiscretizer, "  Foo  ",
     "criterion must be 'gini', 'entropy', or 'log_loss' (got 'foo')"),
    (D.UnivariateClassificationDiscretizer, "",
     "criterion must be 'gini', 'entropy', or 'log_loss' (got '')"),
    (D.UnivariateClassificationDiscretizer, "mse",
     "criterion must be 'gini', 'entropy', or 'log_loss' (got 'mse')"),
]


@pytest.mark.parametrize("cls,criterion,message", BAD_CRITERIA)
def test_unknown_criterion_is_refused(cls, criterion, message):
    with pytest.raises(ValueError) as info:
        cls(criterion)
    assert str(info.value) == message


@pytest.mark.parametrize("name", CLASS_NAMES)
@pytest.mark.parametrize("criterion", [3, None, 1.5])
def test_criterion_must_be_a_string(name, criterion):
    with pytest.raises(TypeError):
        getattr(D, name)(criterion)
