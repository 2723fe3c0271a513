"""Fit and predict time of Varnel trees against scikit-learn's decision trees.

Both sides grow a tree of at most 32 leaves on the same synthetic data (10 continuous
features, a nonlinear signal); each time is the best of a few repeats. Varnel trees run with k
children per node and routers of at most k bins: k = 2 is a binary tree of the shape
scikit-learn grows, k = 3 lets every node split three ways. Not a test: it prints a table of
times and ratios. Run:

    .venv/bin/python bench/bench_varneltrees.py [--sizes 10000 100000] [--repeats 3]
"""

import argparse

from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import VarnelTrees
from bench_data import continuous_features, uniform_signal_data
from bench_timing import best_time

MAX_LEAVES = 32
FEATURES = 10


def varnel_model(criterion, partitions):
    shape = dict(num_partitions=partitions, inner_max_leaf_nodes=partitions,
                 outer_max_leaf_nodes=MAX_LEAVES)
    if criterion in ("gini", "entropy"):
        return VarnelTrees.ClassificationVarnelTree(criterion, num_classes=3, **shape)
    return VarnelTrees.RegressionVarnelTree(criterion, **shape)


def sklearn_model(criterion):
    if criterion in ("gini", "entropy"):
        return DecisionTreeClassifier(criterion=criterion, max_leaf_nodes=MAX_LEAVES)
    return DecisionTreeRegressor(criterion=criterion, max_leaf_nodes=MAX_LEAVES)


def run_case(criterion, partitions, X, y, repeats):
    features = continuous_features(X.shape[1])
    ours = varnel_model(criterion, partitions)
    theirs = sklearn_model(criterion)
    fit_ours = best_time(lambda: ours.fit(X, y, features=features), repeats)
    fit_theirs = best_time(lambda: theirs.fit(X, y), repeats)
    predict_ours = best_time(lambda: ours.predict(X), repeats)
    predict_theirs = best_time(lambda: theirs.predict(X), repeats)
    return fit_ours, fit_theirs, predict_ours, predict_theirs, ours.num_leaves


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--criteria", nargs="+",
                        default=["gini", "entropy", "squared_error", "absolute_error"])
    parser.add_argument("--partitions", type=int, nargs="+", default=[2, 3])
    args = parser.parse_args()
    print(f"{MAX_LEAVES} leaves at most, {FEATURES} features, best of {args.repeats};"
          " times in seconds, ratio = ours / scikit-learn")
    print(f"{'criterion':<15}{'k':>2}{'n':>9}{'leaves':>7}  {'fit ours':>9}{'sklearn':>9}"
          f"{'ratio':>7}  {'predict ours':>12}{'sklearn':>9}{'ratio':>7}")
    for n in args.sizes:
        X, labels, targets = uniform_signal_data(n, FEATURES)
        for criterion in args.criteria:
            y = labels if criterion in ("gini", "entropy") else targets
            for k in args.partitions:
                fo, ft, po, pt, leaves = run_case(criterion, k, X, y, args.repeats)
                print(f"{criterion:<15}{k:>2}{n:>9}{leaves:>7}  {fo:>9.4f}{ft:>9.4f}"
                      f"{fo / ft:>7.2f}  {po:>12.4f}{pt:>9.4f}{po / pt:>7.2f}", flush=True)


if __name__ == "__main__":
    main()
