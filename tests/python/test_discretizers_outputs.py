"""transform, the per-bin outputs and numLeaves of the four discretizer classes."""

import numpy as np
import pytest

import Discretizers as D

ALL = [D.UnivariateClassificationDiscretizer, D.UnivariateRegressionDiscretizer,
       D.CategoricalClassificationDiscretizer, D.CategoricalRegressionDiscretizer]
UNTRAINED_MSG = "Cannot use discretizer outputs without first training it"


def is_categorical(cls):
    return cls in (D.CategoricalClassificationDiscretizer, D.CategoricalRegressionDiscretizer)


def is_classification(cls):
    return cls in (D.UnivariateClassificationDiscretizer, D.CategoricalClassificationDiscretizer)


def three_leaf_discretizer(cls):
    """Six samples in three pure groups; column 0 numeric, columns 1-3 indicators."""
    X = np.array([[1, 1, 0, 0], [2, 1, 0, 0], [3, 0, 1, 0], [4, 0, 1, 0], [5, 0, 0, 1],
                  [6, 0, 0, 1]], dtype=np.float32)
    features = [1, 2, 3] if is_categorical(cls) else [0]
    d = cls()
    if is_classification(cls):
        d.Train(X, features, [0, 0, 1, 1, 2, 2], 3)
    else:
        d.Train(X, features, [0.0, 0.0, 5.0, 5.0, 9.0, 9.0])
    return d


@pytest.mark.parametrize("cls", ALL)
def test_new_object_has_no_outputs(cls):
    d = cls()
    assert d.numLeaves == 0
    for call in (lambda: d.transform(np.zeros((2, 4))), d.getLeafNodeWeights,
                 d.getInSampleDiscretizations, d.getBinPredictions):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == UNTRAINED_MSG


@pytest.mark.parametrize("cls", ALL)
def test_three_leaves_and_the_extra_last_bin(cls):
    d = three_leaf_discretizer(cls)
    assert d.numLeaves == 3
    assert d.getLeafNodeWeights() == [2.0, 2.0, 2.0, 0.0]
    assert all(type(w) is float for w in d.getLeafNodeWeights())
    bins = d.getInSampleDiscretizations()
    assert len(bins) == 4
    assert all(b.dtype == np.uint64 and b.ndim == 1 for b in bins)
    assert sorted(np.concatenate(bins).tolist()) == list(range(6))
    assert bins[3].size == 0
    predictions = d.getBinPredictions()
    assert predictions.ndim == 1
    assert predictions.dtype == (np.uint64 if is_classification(cls) else np.float32)
    # The univariate non-finite bin has no prediction; the categorical last bin has one.
    assert len(predictions) == (4 if is_categorical(cls) else 3)
    if is_categorical(cls):
        probe = np.array([[0, 1, 0, 0], [0, 0, 0, 0], [0, np.nan, 0.49999, 0],
                          [0, 0, 0, 0.5], [0, 0, 1, 0]], dtype=np.float32)
        assert d.transform(probe)[[1, 2]].tolist() == [3, 3]
    else:
        probe = np.array([[np.nan], [np.inf], [-np.inf], [-1e30], [1e30]], dtype=np.float32)
        assert d.transform(probe).tolist() == [3, 3, 3, 0, 2]
    out = d.transform(probe)
    assert out.dtype == np.uint64 and out.dtype.type is np.uint64 and out.shape == (5,)


def test_univariate_thresholds_through_transform():
    d = D.UnivariateClassificationDiscretizer()
    d.Train(np.array([[1], [2], [3], [4]], dtype=np.float32), [0], [0, 0, 1, 1], 2)
    values = np.array([[2.5], [2.6], [1e30], [np.nan], [np.inf], [-np.inf]], dtype=np.float32)
    assert d.transform(values).tolist() == [0, 1, 1, 2, 2, 2]
    assert d.getBinPredictions().tolist() == [0, 1]


def test_non_finite_training_values_fill_the_last_univariate_bin():
    d = D.UnivariateRegressionDiscretizer()
    X = np.array([[np.nan], [5], [np.inf], [1], [-np.inf]], dtype=np.float32)
    d.Train(X, [0], [1.0, 2.0, 3.0, 4.0, 5.0], sample_weight=[1, 2, 3, 4, 5])
    bins = d.getInSampleDiscretizations()
    assert bins[-1].tolist() == [0, 2, 4]
    assert d.getLeafNodeWeights()[-1] == 9.0
    assert sorted(np.concatenate(bins[:-1]).tolist()) == [1, 3]
    assert len(d.getBinPredictions()) == d.numLeaves == len(bins) - 1


def test_samples_without_an_indicator_fill_the_last_categorical_bin():
    X = np.array([[1, 0], [0, 1], [0, 0], [np.nan, 0.4], [0.5, 0], [0, 0.49]], dtype=np.float32)
    d = D.CategoricalRegressionDiscretizer()
    d.Train(X, [0, 1], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    bins = d.getInSampleDiscretizations()
    assert bins[-1].tolist() == [2, 3, 5]
    assert len(d.getBinPredictions()) == len(bins)
    assert d.getBinPredictions()[-1] == pytest.approx(13.0 / 3)


def test_all_samples_without_an_indicator():
    d = D.CategoricalClassificationDiscretizer()
    d.Train(np.zeros((4, 2), dtype=np.float32), [0, 1], [0, 1, 1, 1], 2)
    assert d.numLeaves == 1
    assert [b.tolist() for b in d.getInSampleDiscretizations()] == [[], [0, 1, 2, 3]]
    assert d.getBinPredictions().tolist() == [0, 1]  # an empty bin predicts class 0


def _reference_prediction(cls, y, w, members, n_classes):
    if is_classification(cls):
        return [int(np.argmax(np.bincount(y[members, o], weights=w[members], minlength=k)))
                if members.size else 0 for o, k in enumerate(n_classes)]
    if members.size == 0:
        return [0.0] * y.shape[1]
    return list(np.average(y[members].astype(np.float64), axis=0, weights=w[members]))


@pytest.mark.parametrize("cls", ALL)
@pytest.mark.parametrize("n_outputs", [1, 3])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_random_data_outputs_agree_with_brute_force(cls, n_outputs, seed):
    rng = np.random.default_rng(seed)
    n = 300
    n_classes = [3, 4, 2][:n_outputs]
    if is_categorical(cls):
        categories = rng.integers(0, 5, n)  # category 4 has no indicator column
        X = np.zeros((n, 6), dtype=np.float32)
        X[np.arange(n), 1 + categories] = 1.0
        X[categories == 4, 1:5] = np.where(rng.random((np.sum(categories == 4), 4)) < 0.3,
                                           np.nan, 0.25)
        features = [1, 2, 3, 4]
        no_indicator = np.flatnonzero(categories == 4)
    else:
        X = rng.normal(size=(n, 3)).astype(np.float32)
        X[rng.random(n) < 0.1, 1] = rng.choice([np.nan, np.inf, -np.inf])
        features = [1, 0]
        no_indicator = np.flatnonzero(~np.isfinite(X[:, 1]))
    if is_classification(cls):
        y = np.column_stack([rng.integers(0, k, n) for k in n_classes]).astype(np.uint64)
    else:
        y = rng.normal(size=(n, n_outputs)).astype(np.float32)
    w = rng.uniform(0.1, 2.0, n).astype(np.float32)
    y_arg = y[:, 0] if n_outputs == 1 else y
    d = cls()
    extra = [n_classes if n_outputs > 1 else n_classes[0]] if is_classification(cls) else []
    d.Train(X, features, y_arg, *extra, minLeafSize=5, maxLeafNodes=8, sample_weight=w)

    bins = d.getInSampleDiscretizations()
    weights = d.getLeafNodeWeights()
    predictions = d.getBinPredictions()
    assert 1 < d.numLeaves <= 8 and len(bins) == len(weights) == d.numLeaves + 1
    assert sorted(np.concatenate(bins).tolist()) == list(range(n))
    assert bins[-1].tolist() == no_indicator.tolist()  # in ascending sample order
    routed = d.transform(X)
    for b, members in enumerate(bins):
        assert (routed[members] == b).all()
        assert weights[b] == pytest.approx(float(np.sum(w[members].astype(np.float64))),
                                           rel=1e-9, abs=1e-9)
    rows = len(bins) if is_categorical(cls) else len(bins) - 1
    assert predictions.shape == ((rows,) if n_outputs == 1 else (rows, n_outputs))
    for b in range(rows):
        expected = _reference_prediction(cls, y, w, bins[b].astype(np.int64), n_classes)
        got = np.atleast_1d(predictions[b])
        if is_classification(cls):
            assert got.tolist() == expected
        else:
            np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5)
    if not is_categorical(cls):
        order = np.argsort(X[:, 1])
        finite = order[np.isfinite(X[order, 1])]
        assert (np.diff(routed[finite].astype(np.int64)) >= 0).all()


@pytest.mark.parametrize("cls", ALL)
def test_num_leaves_setter(cls):
    d = three_leaf_discretizer(cls)
    probe = np.array([[2, 1, 0, 0], [5, 0, 0, 1], [np.nan, 0, 0, 0]], dtype=np.float32)
    before = (d.getBinPredictions().tolist(), d.getLeafNodeWeights(),
              d.transform(probe).tolist(), [b.tolist() for b in d.getInSampleDiscretizations()])
    d.numLeaves = 7
    assert d.numLeaves == 7
    d.numLeaves = 2**64 - 1
    assert d.numLeaves == 2**64 - 1
    assert (d.getBinPredictions().tolist(), d.getLeafNodeWeights(),
            d.transform(probe).tolist(),
            [b.tolist() for b in d.getInSampleDiscretizations()]) == before
    for bad in (-1, 2.5, 2**64, "3", None):
        with pytest.raises(TypeError):
            d.numLeaves = bad
    assert d.numLeaves == 2**64 - 1
    fresh = cls()
    fresh.numLeaves = 5
    assert fresh.numLeaves == 5
    with pytest.raises(RuntimeError):
        fresh.getLeafNodeWeights()


@pytest.mark.parametrize("cls", ALL)
def test_training_again_restores_the_leaf_count(cls):
    d = three_leaf_discretizer(cls)
    d.numLeaves = 7
    X = np.array([[1, 1, 0], [2, 1, 0], [3, 0, 1], [4, 0, 1]], dtype=np.float32)
    features = [1, 2] if is_categorical(cls) else [0]
    if is_classification(cls):
        d.Train(X, features, [0, 0, 1, 1], 2)
    else:
        d.Train(X, features, [0.0, 0.0, 1.0, 1.0])
    assert d.numLeaves == 2


@pytest.mark.parametrize("cls", ALL)
def test_transform_shapes_and_errors(cls):
    d = three_leaf_discretizer(cls)
    wide = np.zeros((3, 10), dtype=np.float32)
    wide[:, 1] = 1
    out = d.transform(wide)
    assert out.shape == (3,) and out.dtype == np.uint64
    assert d.transform(np.zeros((0, 4))).shape == (0,)
    assert d.transform([[1, 1, 0, 0]]).shape == (1,)
    for bad in (np.zeros(4), np.zeros((1, 1, 4)), 3.0):
        with pytest.raises(ValueError) as info:
            d.transform(bad)
        assert str(info.value) == "X must be a 2D numpy array with shape (N_samples, N_features)"
    with pytest.raises(TypeError):
        d.transform("abc")
    narrow = np.zeros((2, 1), dtype=np.float32) if is_categorical(cls) else np.zeros((2, 0))
    if is_categorical(cls):
        with pytest.raises(IndexError):
            d.transform(narrow)
    else:
        with pytest.raises(ValueError) as info:
            d.transform(narrow)
        assert str(info.value) == "Trained feature must be an index < X.n_rows"


@pytest.mark.parametrize("cls", ALL)
def test_transform_accepts_any_layout(cls):
    d = three_leaf_discretizer(cls)
    rng = np.random.default_rng(5)
    X = rng.integers(0, 2, size=(40, 4)).astype(np.float64)
    X[:, 0] = rng.uniform(0, 7, 40)
    reference = d.transform(X.astype(np.float32))
    padded = np.zeros((80, 8))
    padded[::2, ::2] = X
    for form in (X, np.asfortranarray(X), padded[::2, ::2], X[::-1][::-1], X.tolist()):
        np.testing.assert_array_equal(d.transform(form), reference)


@pytest.mark.parametrize("cls", ALL)
def test_results_are_independent_copies(cls):
    X = np.array([[1, 1, 0, 0], [2, 1, 0, 0], [3, 0, 1, 0], [4, 0, 1, 0], [5, 0, 0, 1],
                  [6, 0, 0, 1]], dtype=np.float32)
    features = np.array([1, 2, 3] if is_categorical(cls) else [0], dtype=np.uint64)
    y = (np.array([0, 0, 1, 1, 2, 2], dtype=np.uint64) if is_classification(cls)
         else np.array([0, 0, 5, 5, 9, 9], dtype=np.float32))
    w = np.ones(6, dtype=np.float32)
    d = cls()
    if is_classification(cls):
        d.Train(X, features, y, 3, sample_weight=w)
    else:
        d.Train(X, features, y, sample_weight=w)

    def state():
        return (d.transform(X).tolist(), d.getLeafNodeWeights(),
                [b.tolist() for b in d.getInSampleDiscretizations()],
                d.getBinPredictions().tolist(), d.numLeaves)

    before = state()
    # Mutating the inputs after training changes nothing inside.
    X_before, features_before = X.copy(), features.copy()
    X[:] = 0
    y[:] = 1
    w[:] = 100
    features[:] = 0
    X[:] = X_before
    features[:] = features_before
    assert state() == before
    # Mutating every returned object changes nothing inside.
    out = d.transform(X)
    out[:] = 99
    weights = d.getLeafNodeWeights()
    weights[0] = -1.0
    weights.append(3.0)
    bins = d.getInSampleDiscretizations()
    bins[0][:] = 42
    bins.pop()
    predictions = d.getBinPredictions()
    predictions[:] = 7
    assert state() == before
    first, second = d.getInSampleDiscretizations(), d.getInSampleDiscretizations()
    assert not any(np.shares_memory(a, b) for a, b in zip(first, second))
    assert not np.shares_memory(d.getBinPredictions(), d.getBinPredictions())
    assert all(a.flags.owndata and a.flags.writeable for a in first)
    # A later training leaves objects returned before it alone.
    kept = d.getInSampleDiscretizations()
    kept_list = [a.copy() for a in kept]
    if is_classification(cls):
        d.Train(X, features, [1, 1, 1, 0, 0, 0], 3, maxLeafNodes=2)
    else:
        d.Train(X, features, [9, 9, 9, 0, 0, 0], maxLeafNodes=2)
    assert d.numLeaves == 2
    for a, b in zip(kept, kept_list):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("cls", [D.UnivariateRegressionDiscretizer,
                                 D.CategoricalRegressionDiscretizer])
def test_two_output_regression_predictions(cls):
    X = np.array([[1, 1, 0], [2, 1, 0], [3, 0, 1], [4, 0, 1]], dtype=np.float32)
    features = [1, 2] if is_categorical(cls) else [0]
    y = np.array([[0, 10], [0, 10], [4, -2], [4, -2]], dtype=np.float64)
    d = cls()
    d.Train(X, features, y)
    predictions = d.getBinPredictions()
    assert predictions.dtype == np.float32
    expected = [[0, 10], [4, -2]] + ([[0, 0]] if is_categorical(cls) else [])
    assert predictions.tolist() == expected
