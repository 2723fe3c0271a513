"""Training time of the univariate discretizers against scikit-learn's decision trees.

Both sides learn a tree of at most 64 leaves over the same single feature with the same
criterion; each time is the best of a few repeats. Run:

    .venv/bin/python bench/bench_discretizers.py [--sizes 10000 100000 1000000] [--repeats 3]
"""

import argparse

import numpy as np
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import Discretizers
from bench_timing import best_time

MAX_LEAVES = 64


def make_data(n, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-3.0, 3.0, n).astype(np.float32)
    X = x[:, None]
    signal = np.sin(2.0 * x) + 0.3 * x
    labels = np.digitize(signal + rng.normal(0.0, 0.4, n), [-0.5, 0.5]).astype(np.uint64)
    targets = (signal + rng.normal(0.0, 0.3, n)).astype(np.float32)
    return X, labels, targets


def run_case(criterion, X, labels, targets, repeats):
    features = np.array([0], dtype=np.uint64)
    if criterion == "gini":
        ours = Discretizers.UnivariateClassificationDiscretizer(criterion)
        train = lambda: ours.Train(X, features, labels, 3, maxLeafNodes=MAX_LEAVES)  # noqa: E731
        theirs = DecisionTreeClassifier(criterion=criterion, max_leaf_nodes=MAX_LEAVES)
        fit = lambda: theirs.fit(X, labels)  # noqa: E731
    else:
        ours = Discretizers.UnivariateRegressionDiscretizer(criterion)
        train = lambda: ours.Train(X, features, targets, maxLeafNodes=MAX_LEAVES)  # noqa: E731
        theirs = DecisionTreeRegressor(criterion=criterion, max_leaf_nodes=MAX_LEAVES)
        fit = lambda: theirs.fit(X, targets)  # noqa: E731
    ours_s = best_time(train, repeats)
    theirs_s = best_time(fit, repeats)
    return ours_s, theirs_s, ours.numLeaves, theirs.get_n_leaves()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--criteria", nargs="+",
                        default=["gini", "squared_error", "absolute_error"])
    args = parser.parse_args()

    print(f"max leaves {MAX_LEAVES}, best of {args.repeats}")
    print(f"{'criterion':<15} {'n':>9} {'ours (s)':>10} {'sklearn (s)':>12} {'ratio':>7}"
          f" {'leaves':>9}")
    for n in args.sizes:
        X, labels, targets = make_data(n)
        for criterion in args.criteria:
            ours_s, theirs_s, our_leaves, their_leaves = run_case(
                criterion, X, labels, targets, args.repeats)
            print(f"{criterion:<15} {n:>9} {ours_s:>10.4f} {theirs_s:>12.4f}"
                  f" {ours_s / theirs_s:>7.2f} {our_leaves:>4}/{their_leaves:<4}", flush=True)


if __name__ == "__main__":
    main()
