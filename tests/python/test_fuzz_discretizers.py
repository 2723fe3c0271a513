"""Seeded fuzzing of the Discretizers classes: construction, Train, transform, the per-bin
outputs and the numLeaves property.

The calls run in a child process (fuzz_harness.py), which checks each of them: success or a
clear Python error, no change to a discretizer when its call fails, inputs untouched, bounded
time.
"""

import numpy as np

import Discretizers as D
import fuzz_harness as H
from fuzz_inputs import (BOUNDARY_SIZES, HUGE_INTS, NAN, chance, class_labels, column_index,
                         feature_matrix, float_param, pick, regression_targets, sample_weights,
                         show_int, size_param, unusual_array)

CLASSIFIERS = (D.UnivariateClassificationDiscretizer, D.CategoricalClassificationDiscretizer)
CATEGORICAL = (D.CategoricalClassificationDiscretizer, D.CategoricalRegressionDiscretizer)

# Wider than any X drawn below; indicator-like columns 1..4, a mix of the rest.
PROBE = np.random.default_rng(98).normal(size=(10, 9)).astype(np.float32)
PROBE[:, 1:5] = (np.arange(40).reshape(10, 4) % 3 == 0)
PROBE[::4, 0] = np.nan
PROBE[1, :] = np.inf
PROBE[2, 1:5] = np.nan


def discretizer_state(d):
    reads = [lambda: d.numLeaves, d.getLeafNodeWeights, d.getInSampleDiscretizations,
             d.getBinPredictions, lambda: d.transform(PROBE)]
    return tuple(H.observe(read) for read in reads)


def good_train_arguments(rng, cls, n=16):
    X = rng.normal(size=(n, 6)).astype(np.float32)
    category = rng.integers(0, 5, size=n)
    X[:, 1:5] = 0.0
    rows = np.flatnonzero(category < 4)
    X[rows, 1 + category[rows]] = 1.0
    features = np.array([1, 2, 3, 4] if cls in CATEGORICAL else [0], dtype=np.uint64)
    if cls in CLASSIFIERS:
        y = rng.integers(0, 3, size=n).astype(np.uint64)
        return dict(X=X, features=features, y=y, numClasses=3)
    return dict(X=X, features=features, y=rng.normal(size=n).astype(np.float32))


ALL = [D.UnivariateClassificationDiscretizer, D.UnivariateRegressionDiscretizer,
       D.CategoricalClassificationDiscretizer, D.CategoricalRegressionDiscretizer]
CRITERIA = {True: ["gini", "entropy", " Log_Loss "], False: ["squared_error", "absolute_error"]}


def make_pool(rng):
    pool = []
    for cls in ALL:
        for criterion in CRITERIA[cls in CLASSIFIERS]:
            d = cls(criterion)
            if chance(rng, 0.75):
                d.Train(**good_train_arguments(rng, cls))
            pool.append((f"{cls.__name__}({criterion!r})", d))
    return pool


def feature_indices(rng, d, categorical):
    """The features argument: good column indices for an X with d columns, or not."""
    roll = rng.random()
    if roll < 0.55:
        count = int(rng.integers(1, 5)) if categorical else 1
        columns = [int(rng.integers(d)) for _ in range(count)] if d else [0]
        return np.array(columns, dtype=np.uint64), f"features={columns}"
    if roll < 0.8:
        columns = [column_index(rng, d) for _ in range(int(rng.integers(1, 4)))]
        if all(isinstance(c, int) and not isinstance(c, bool) for c in columns):
            dtype = pick(rng, [np.int64, np.uint64, np.float64])
            with np.errstate(all="ignore"):
                try:
                    array = np.array(columns).astype(dtype)
                except OverflowError:
                    array = np.array(columns, dtype=object)
            return array, f"features={columns}:{np.dtype(dtype).name}"
        return columns, f"features=list {columns!r}"
    if roll < 0.9:
        return pick(rng, [np.zeros(0, np.uint64), np.zeros((1, 1), np.uint64), 0, [],
                          np.array([0, 0, 0], np.uint64), np.array([-1.5]), np.array([np.nan]),
                          np.array([np.inf, 0])]), "features=odd"
    value, name = unusual_array(rng, 2)
    return value, f"features={name}"


NUM_CLASSES = [3, 3, 2, 4, [3], [3, 3], 0, 1, 2**40, 2**64 - 1, 2**64, -1, True, 2.5, None, "3",
               np.int64(3), np.uint8(3), (3, 3, 3), [], [2, -1], range(2, 5), 10**4, NAN,
               [3, NAN]]


def train_case(rng, name, d):
    cls = type(d)
    n = pick(rng, [0, 1, 2, 3, 6, 12, 25])
    width = pick(rng, [0, 1, 2, 5, 6, 8])
    X, xl = feature_matrix(rng, n, width, indicator_columns=(1, 2, 3, 4))
    features, fl = feature_indices(rng, width, cls in CATEGORICAL)
    outputs = pick(rng, [1, 1, 1, 2, 3])
    if cls in CLASSIFIERS:
        y, yl = class_labels(rng, n, 3, outputs)
    else:
        y, yl = regression_targets(rng, n, outputs)
    w, wl = sample_weights(rng, n)
    keywords = dict(X=X, features=features, y=y, sample_weight=w)
    label = f"{name}.Train {xl} {fl} {yl} {wl}"
    if cls in CLASSIFIERS:
        keywords["numClasses"] = pick(rng, NUM_CLASSES) if chance(rng, 0.3) else 3
        label += f" numClasses={keywords['numClasses']!r}"
    for key in ("minLeafSize", "maxDepth", "maxLeafNodes"):
        if chance(rng, 0.2):
            keywords[key] = size_param(rng)
            label += f" {key}={keywords[key]!r}"
    if chance(rng, 0.2):
        keywords["minGainSplit"] = float_param(rng)
        label += f" minGainSplit={keywords['minGainSplit']!r}"
    return H.Case(label, lambda: d.Train(**keywords), d, discretizer_state,
                  [X, features, y, w, keywords.get("numClasses")])


def check_bins(d, n):
    bins = len(d.getLeafNodeWeights())

    def check(result):
        assert result.dtype == np.uint64 and result.shape == (n,), (result.dtype, result.shape)
        assert np.all(result < bins), f"bin id beyond the {bins} bins"
    return check


def transform_case(rng, name, d):
    n = pick(rng, [0, 1, 3, 8])
    X, xl = feature_matrix(rng, n, pick(rng, [0, 1, 3, 5, 9, 9]), indicator_columns=(1, 2, 3, 4))
    try:
        check = check_bins(d, n) if isinstance(X, np.ndarray) and X.ndim == 2 else None
    except RuntimeError:  # not trained: the call is expected to fail
        check = None
    return H.Case(f"{name}.transform {xl}", lambda: d.transform(X), d, discretizer_state, [X],
                  check)


def leaves_case(rng, name, d):
    value = pick(rng, [0, 1, 7, -1, 2.5, None, "3", 2**64 - 1, 2**64, True, np.int64(2)] +
                 HUGE_INTS)

    def call():
        d.numLeaves = value
        return d.getBinPredictions()  # unaffected by the stored count
    # The call may fail after the count has changed (an untrained discretizer has no
    # predictions), so only the outputs are compared.
    return H.Case(f"{name}.numLeaves = {value!r}", call, d, lambda s: discretizer_state(s)[1:])


def read_case(rng, name, d):
    what = pick(rng, ["getLeafNodeWeights", "getInSampleDiscretizations", "getBinPredictions"])
    return H.Case(f"{name}.{what}", getattr(d, what), d, discretizer_state)


def construct_case(rng, _name, _d):
    cls = pick(rng, ALL)
    criterion = pick(rng, ["gini", " ENTROPY", "log_loss", "mse", "MAE ", "friedman_mse", "",
                           "gini\x00", None, 3, b"gini", "absolute_error", "squared_error"])

    def call():
        d = cls(criterion)
        arguments = good_train_arguments(np.random.default_rng(7), cls)
        d.Train(**arguments)
        return d.transform(PROBE)
    return H.Case(f"{cls.__name__}({criterion!r}) then Train", call)


def boundary_case(rng, name, d):
    """Good data (NaN in the numeric and an indicator column) with one integer argument at a
    boundary size: "numClasses list" is [3, size] for two outputs."""
    cls = type(d)
    n = pick(rng, [6, 16, 32])
    args = good_train_arguments(rng, cls, n=n)
    args["X"][rng.random(n) < 0.2, 0] = NAN
    args["X"][rng.random(n) < 0.1, 1 + int(rng.integers(4))] = NAN
    arguments = ["minLeafSize", "maxDepth", "maxLeafNodes"]
    if cls in CLASSIFIERS:
        arguments += ["numClasses", "numClasses list"]
    argument, size = pick(rng, arguments), pick(rng, BOUNDARY_SIZES)
    if argument == "numClasses list":
        args["y"] = np.column_stack([args["y"], args["y"] % 2])
        args["numClasses"] = [3, size]
    else:
        args[argument] = size

    def call():
        d.Train(**args)
        return d.transform(args["X"])

    def check(bins):
        assert np.all(bins < len(d.getLeafNodeWeights())), "bin id beyond the bins"
        assert sum(len(b) for b in d.getInSampleDiscretizations()) == n
    shown = show_int(args["numClasses"]) if argument == "numClasses list" else show_int(size)
    return H.Case(f"{name}.Train n={n} {argument.split()[0]}={shown}", call, d, discretizer_state,
                  list(args.values()), check)


def make_case(rng, pool):
    name, d = pool[int(rng.integers(len(pool)))]
    op = pick(rng, [train_case] * 10 + [transform_case] * 4 + [leaves_case, read_case,
                                                               construct_case] +
              [boundary_case] * 4)
    return op(rng, name, d)


def retrain_case(name, arguments, expected):
    def make(pool):
        d = next(d for n, d in pool if n == name)
        if d.numLeaves == 0:  # make sure there is a training to keep
            d.Train(**good_train_arguments(np.random.default_rng(3), type(d)))
        return H.Case(f"{name}.Train {arguments!r}", lambda: d.Train(**arguments), d,
                      discretizer_state, list(arguments.values()), expected=expected)
    return make


ONE_COLUMN = np.array([[1], [2], [3], [4]], dtype=np.float32)
FIRST = np.array([0], dtype=np.uint64)

# Inputs that once broke the rules, each checked like a fuzz call and against its expected
# outcome: (name, make(pool) -> Case).
REGRESSIONS = [
    # A training that failed after its argument checks left the discretizer untrained, its
    # earlier bins gone. (The weight reaches only the sample without a finite value, so the
    # arguments pass and the threshold tree fails.)
    ("a failed training keeps the earlier one",
     retrain_case("UnivariateRegressionDiscretizer('squared_error')",
                  dict(X=np.array([[1], [2], [3], [np.nan]], np.float32), features=FIRST,
                       y=np.arange(4, dtype=np.float32),
                       sample_weight=np.array([0, 0, 0, 1], np.float32)),
                  (RuntimeError, "Not possible to have a partition of weight 0"))),
    ("all-zero weights are refused before the earlier training is touched",
     retrain_case("UnivariateRegressionDiscretizer('squared_error')",
                  dict(X=ONE_COLUMN, features=FIRST, y=np.arange(4, dtype=np.float32),
                       sample_weight=np.zeros(4, np.float32)),
                  (ValueError, "UnivariateRegressionDiscretizer::Train: sample_weights must "
                               "have a positive total (all 4 are 0)"))),
    ("class counts beyond memory keep the earlier training",
     retrain_case("CategoricalClassificationDiscretizer('gini')",
                  dict(X=np.eye(4, dtype=np.float32), features=np.arange(4, dtype=np.uint64),
                       y=np.array([0, 1, 0, 1], np.uint64), numClasses=2**40),
                  ((MemoryError, ValueError), ""))),
    # The rounding of huge targets made splitting off a weightless sample look like a gain;
    # its leaf then had no mean to predict.
    ("no weightless leaf beside huge targets",
     retrain_case("UnivariateRegressionDiscretizer('squared_error')",
                  dict(X=np.array([[2.4823694e-21], [1.5943267e20], [3.4028235e38]], np.float32),
                       features=FIRST,
                       y=np.array([-3.5026392e16, -888535296.0, 1.4399796e26], np.float32),
                       sample_weight=np.array([2.6801887, 2.7380786, 0.0], np.float32)),
                  "ok")),
]


def test_fuzz(fuzz_calls, fuzz_seeds):
    H.assert_fuzz_clean("test_fuzz_discretizers", fuzz_seeds, fuzz_calls)


def test_fixed_regressions():
    H.assert_regressions_clean("test_fuzz_discretizers")
