"""Fit time at the constructor's defaults (inner routers without a leaf limit) against
scikit-learn's fully grown decision trees.

Trees: 20 continuous features of noisy random data, at most 64 outer leaves, everything else
at its default. Routers: one lone univariate discretizer per criterion without a leaf limit,
against a fully grown scikit-learn tree on the same single feature. Each time is the best of a
few repeats; "x n/2" is the growth of our time from the previous size. Not a test. Run:

    .venv/bin/python bench/bench_default_fits.py [--trees-only | --routers-only] [--repeats 3]
"""

import argparse

import numpy as np
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import Discretizers
import VarnelTrees
from bench_data import continuous_features
from bench_timing import best_time

FEATURES = 20
OUTER_LEAVES = 64


def make_data(n, features, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, features)).astype(np.float32)
    labels = (X[:, 0] + rng.normal(size=n) > 0).astype(np.uint64)
    targets = (np.sin(X[:, 0]) + X[:, 1 % features] * X[:, 2 % features]
               + rng.normal(size=n)).astype(np.float32)
    return X, labels, targets


def tree_case(kind, n, repeats):
    X, labels, targets = make_data(n, FEATURES)
    features = continuous_features(FEATURES)
    if kind == "classification":
        ours = VarnelTrees.ClassificationVarnelTree(num_classes=2, outer_max_leaf_nodes=OUTER_LEAVES)
        theirs = DecisionTreeClassifier(random_state=0)
        y = labels
    else:
        ours = VarnelTrees.RegressionVarnelTree(outer_max_leaf_nodes=OUTER_LEAVES)
        theirs = DecisionTreeRegressor(random_state=0)
        y = targets
    ours_s = best_time(lambda: ours.fit(X, y, features=features), repeats)
    theirs_s = best_time(lambda: theirs.fit(X, y), repeats)
    return ours_s, theirs_s


def router_case(criterion, n, repeats):
    X, labels, targets = make_data(n, 3)
    X = np.ascontiguousarray(X[:, :1])
    column = np.array([0], dtype=np.uint64)
    if criterion in ("gini", "entropy"):
        ours = Discretizers.UnivariateClassificationDiscretizer(criterion)
        train = lambda: ours.Train(X, column, labels, 2)  # noqa: E731
        theirs = DecisionTreeClassifier(criterion=criterion, random_state=0)
        fit = lambda: theirs.fit(X, labels)  # noqa: E731
    else:
        ours = Discretizers.UnivariateRegressionDiscretizer(criterion)
        train = lambda: ours.Train(X, column, targets)  # noqa: E731
        theirs = DecisionTreeRegressor(criterion=criterion, random_state=0)
        fit = lambda: theirs.fit(X, targets)  # noqa: E731
    ours_s = best_time(train, repeats)
    theirs_s = best_time(fit, repeats)
    return ours_s, theirs_s, ours.numLeaves


def growth(previous, current):
    return f"{current / previous:>7.2f}" if previous else f"{'':>7}"


def run_trees(repeats):
    print(f"trees: {FEATURES} features, {OUTER_LEAVES} outer leaves, defaults otherwise;"
          f" best of {repeats}")
    print(f"{'kind':<15} {'n':>7} {'ours (s)':>9} {'sklearn (s)':>12} {'ratio':>7} {'x n/2':>7}")
    for kind, sizes in (("classification", [10_000, 20_000, 40_000]),
                        ("regression", [2_500, 5_000, 10_000])):
        previous = None
        for n in sizes:
            ours_s, theirs_s = tree_case(kind, n, repeats)
            print(f"{kind:<15} {n:>7} {ours_s:>9.3f} {theirs_s:>12.4f} {ours_s / theirs_s:>7.1f}"
                  f" {growth(previous, ours_s)}", flush=True)
            previous = ours_s


def run_routers(repeats):
    print(f"routers: one feature, no leaf limit; best of {repeats}")
    print(f"{'criterion':<15} {'n':>7} {'ours (s)':>9} {'sklearn (s)':>12} {'ratio':>7}"
          f" {'x n/2':>7} {'leaves':>7}")
    for criterion in ("gini", "entropy", "squared_error"):
        previous = None
        for n in (12_500, 25_000, 50_000, 100_000):
            ours_s, theirs_s, leaves = router_case(criterion, n, repeats)
            print(f"{criterion:<15} {n:>7} {ours_s:>9.4f} {theirs_s:>12.4f}"
                  f" {ours_s / theirs_s:>7.2f} {growth(previous, ours_s)} {leaves:>7}", flush=True)
            previous = ours_s


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    only = parser.add_mutually_exclusive_group()
    only.add_argument("--trees-only", action="store_true")
    only.add_argument("--routers-only", action="store_true")
    args = parser.parse_args()
    if not args.routers_only:
        run_trees(args.repeats)
    if not args.trees_only:
        run_routers(args.repeats)


if __name__ == "__main__":
    main()
