"""Fit time of absolute-error regression Varnel trees against scikit-learn.

Both sides grow a tree of at most 64 leaves on the same synthetic data (20 continuous
features, a nonlinear signal with noise), single-threaded. Two router shapes: "small" routers
(two children per node, inner trees of at most two leaves, the shape scikit-learn grows) and
the default inner settings (unbounded inner trees). Each time is the best of a few repeats.
Not a test: it prints a table of times and ratios. Run:

    .venv/bin/python bench/bench_absolute_error.py [--sizes 10000 20000] [--repeats 3]
"""

import argparse

from sklearn.tree import DecisionTreeRegressor

import VarnelTrees
from bench_data import continuous_features, uniform_signal_data
from bench_timing import best_time

MAX_LEAVES = 64
FEATURES = 20

SHAPES = {
    "small": dict(num_partitions=2, inner_max_leaf_nodes=2),
    "default": dict(),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 20_000])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--shapes", nargs="+", default=list(SHAPES), choices=list(SHAPES))
    args = parser.parse_args()
    print(f"{MAX_LEAVES} leaves at most, {FEATURES} features, best of {args.repeats};"
          " times in seconds, ratio = ours / scikit-learn")
    print(f"{'routers':<9}{'n':>8}{'leaves':>7}  {'fit ours':>9}{'sklearn':>9}{'ratio':>7}")
    for n in args.sizes:
        X, _, y = uniform_signal_data(n, FEATURES, with_labels=False)
        features = continuous_features(FEATURES)
        theirs = DecisionTreeRegressor(criterion="absolute_error", max_leaf_nodes=MAX_LEAVES)
        for shape in args.shapes:
            ours = VarnelTrees.RegressionVarnelTree(
                "absolute_error", outer_max_leaf_nodes=MAX_LEAVES, **SHAPES[shape])
            fit_ours = best_time(lambda: ours.fit(X, y, features=features), args.repeats)
            fit_theirs = best_time(lambda: theirs.fit(X, y), args.repeats)
            print(f"{shape:<9}{n:>8}{ours.num_leaves:>7}  {fit_ours:>9.3f}{fit_theirs:>9.3f}"
                  f"{fit_ours / fit_theirs:>7.2f}", flush=True)


if __name__ == "__main__":
    main()
