"""Times of Varnel trees against scikit-learn's decision trees on the cases of the speed targets.

One run prints three Markdown tables, single-threaded, each time the best of a few repeats
(fewer for the slow cases), all data seeded (20 continuous features, two noisy classes or a
noisy nonlinear target):

1. defaults (only outer_max_leaf_nodes=64): fit time of ClassificationVarnelTree (gini) and
   RegressionVarnelTree (squared_error) against fully grown DecisionTreeClassifier() and
   DecisionTreeRegressor(), at several sizes, with the growth factor per doubling of n;
2. small routers (num_partitions=2, inner_max_leaf_nodes=2, 64 leaves): fit time of gini and
   squared_error at 1e5 rows and absolute_error at 2e4 rows against CART with
   max_leaf_nodes=64;
3. predict on 1e5 rows of a 64-leaf small-router tree against scikit-learn's predict.

Not a test. Run:

    .venv/bin/python bench/bench_targets.py [--quick] [--sizes 10000 20000 40000 100000]
        [--small-n 100000] [--mae-n 20000] [--predict-n 100000] [--repeats 3]
        [--sections defaults small predict]

--quick skips the 1e5 size of section 1 and uses fewer repeats for the slow cases.
"""

from bench_timing import best_time, use_one_thread

# Before numpy and scikit-learn are imported: one thread on both sides.
use_one_thread()

import argparse  # noqa: E402
import math  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor  # noqa: E402

import VarnelTrees  # noqa: E402
from bench_data import continuous_features  # noqa: E402

FEATURES = 20
LEAVES = 64
SMALL_ROUTERS = dict(num_partitions=2, inner_max_leaf_nodes=2)
# Fits slower than this many seconds are not repeated.
SLOW_SECONDS = 20.0


def make_data(n, seed=0):
    """Float32 X of n rows, labels of two noisy classes and a noisy float32 target."""
    rng = np.random.default_rng(seed)
    X = rng.normal(0.0, 1.0, size=(n, FEATURES)).astype(np.float32)
    signal = (np.sin(2.0 * X[:, 0]) + 0.5 * X[:, 1] * X[:, 2] + 0.3 * X[:, 3]
              - 0.4 * np.abs(X[:, 4]) + 0.2 * X[:, 5] ** 2)
    labels = (signal + rng.normal(0.0, 0.5, n) > 0.0).astype(np.uint64)
    targets = (signal + rng.normal(0.0, 0.3, n)).astype(np.float32)
    return X, labels, targets


def features_of(X):
    return continuous_features(X.shape[1])


def ours(criterion, **options):
    if criterion in ("gini", "entropy"):
        return VarnelTrees.ClassificationVarnelTree(criterion, num_classes=2, **options)
    return VarnelTrees.RegressionVarnelTree(criterion, **options)


def theirs(criterion, **options):
    if criterion in ("gini", "entropy"):
        return DecisionTreeClassifier(criterion=criterion, random_state=0, **options)
    return DecisionTreeRegressor(criterion=criterion, random_state=0, **options)


def target_of(criterion, labels, targets):
    return labels if criterion in ("gini", "entropy") else targets


def fit_times(criterion, X, y, our_options, their_options, repeats):
    """(our fit time, their fit time, our fitted model, their fitted model)."""
    model, reference = ours(criterion, **our_options), theirs(criterion, **their_options)
    features = features_of(X)
    t_ours = best_time(lambda: model.fit(X, y, features=features), repeats, SLOW_SECONDS)
    t_theirs = best_time(lambda: reference.fit(X, y), repeats, SLOW_SECONDS)
    return t_ours, t_theirs, model, reference


def per_doubling(times, sizes):
    """Growth factor of the time per doubling of n between neighbouring sizes."""
    out = ["-"]
    for i in range(1, len(sizes)):
        doublings = math.log2(sizes[i] / sizes[i - 1])
        out.append(f"{(times[i] / times[i - 1]) ** (1.0 / doublings):.2f}")
    return out


def section_defaults(args):
    print("\n### Defaults (outer_max_leaf_nodes=64) vs fully grown scikit-learn trees\n")
    print("| criterion | n | leaves | ours (s) | x per doubling | sklearn (s) "
          "| x per doubling | ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for criterion in ("gini", "squared_error"):
        rows = []
        for n in args.sizes:
            X, labels, targets = make_data(n)
            repeats = args.repeats if n <= 20_000 else args.slow_repeats
            t_ours, t_theirs, model, _ = fit_times(
                criterion, X, target_of(criterion, labels, targets),
                dict(outer_max_leaf_nodes=LEAVES), {}, repeats)
            rows.append((n, model.num_leaves, t_ours, t_theirs))
        ours_growth = per_doubling([r[2] for r in rows], args.sizes)
        theirs_growth = per_doubling([r[3] for r in rows], args.sizes)
        for (n, leaves, t_ours, t_theirs), g_ours, g_theirs in zip(rows, ours_growth,
                                                                    theirs_growth):
            print(f"| {criterion} | {n} | {leaves} | {t_ours:.4f} | {g_ours} | {t_theirs:.4f} "
                  f"| {g_theirs} | {t_ours / t_theirs:.2f} |", flush=True)


def section_small(args):
    print("\n### Small routers (num_partitions=2, inner_max_leaf_nodes=2), 64 leaves, "
          "vs CART with max_leaf_nodes=64\n")
    print("| criterion | n | leaves | ours (s) | sklearn (s) | ratio |")
    print("|---|---:|---:|---:|---:|---:|")
    for criterion, n in (("gini", args.small_n), ("squared_error", args.small_n),
                         ("absolute_error", args.mae_n)):
        X, labels, targets = make_data(n)
        t_ours, t_theirs, model, _ = fit_times(
            criterion, X, target_of(criterion, labels, targets),
            dict(outer_max_leaf_nodes=LEAVES, **SMALL_ROUTERS), dict(max_leaf_nodes=LEAVES),
            args.slow_repeats)
        print(f"| {criterion} | {n} | {model.num_leaves} | {t_ours:.4f} | {t_theirs:.4f} "
              f"| {t_ours / t_theirs:.2f} |", flush=True)


def section_predict(args):
    print(f"\n### predict on {args.predict_n} rows of a 64-leaf small-router tree "
          "(fitted on the same rows)\n")
    print("| criterion | n | leaves | ours (s) | sklearn (s) | ratio |")
    print("|---|---:|---:|---:|---:|---:|")
    X, labels, targets = make_data(args.predict_n)
    for criterion in ("gini", "squared_error"):
        y = target_of(criterion, labels, targets)
        model = ours(criterion, outer_max_leaf_nodes=LEAVES, **SMALL_ROUTERS)
        model.fit(X, y, features=features_of(X))
        reference = theirs(criterion, max_leaf_nodes=LEAVES).fit(X, y)
        t_ours = best_time(lambda: model.predict(X), args.predict_repeats, SLOW_SECONDS)
        t_theirs = best_time(lambda: reference.predict(X), args.predict_repeats, SLOW_SECONDS)
        print(f"| {criterion} | {args.predict_n} | {model.num_leaves} | {t_ours:.5f} "
              f"| {t_theirs:.5f} | {t_ours / t_theirs:.2f} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+",
                        default=[10_000, 20_000, 40_000, 100_000],
                        help="sizes of section 1 (ascending)")
    parser.add_argument("--small-n", type=int, default=100_000)
    parser.add_argument("--mae-n", type=int, default=20_000)
    parser.add_argument("--predict-n", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=3, help="repeats of the quick fits")
    parser.add_argument("--slow-repeats", type=int, default=2, help="repeats of the slow fits")
    parser.add_argument("--predict-repeats", type=int, default=15)
    parser.add_argument("--quick", action="store_true",
                        help="section 1 without 1e5 and one run of each slow fit")
    parser.add_argument("--sections", nargs="+", default=["defaults", "small", "predict"],
                        choices=["defaults", "small", "predict"])
    args = parser.parse_args()
    if args.quick:
        args.sizes = [n for n in args.sizes if n < 100_000] or args.sizes[:1]
        args.slow_repeats = 1
    args.sizes = sorted(args.sizes)
    print(f"{FEATURES} continuous features, single-threaded; times in seconds, best of "
          f"{args.repeats} ({args.slow_repeats} for slow fits, {args.predict_repeats} for "
          "predict); ratio = ours / scikit-learn")
    for section in args.sections:
        {"defaults": section_defaults, "small": section_small,
         "predict": section_predict}[section](args)


if __name__ == "__main__":
    main()
