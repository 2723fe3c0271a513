"""Seeded fuzzing of Zelmorin: refinement of fitted, unfitted and mismatched trees with
malformed or extreme data and settings.

The calls run in a child process (fuzz_harness.py), which checks each of them: success or a
clear Python error, no change to the tree when the call fails, inputs untouched, bounded time.
"""

import numpy as np

import VarnelTrees as V
import Zelmorin as Z
import fuzz_harness as H
from fuzz_inputs import (HUGE_INTS, NAN, INF, chance, class_labels, feature_matrix, float_param,
                         pick, regression_targets, sample_weights, show_int)
from fuzz_models import PROBE, boundary_tree, good_data, model_state

C = V.ClassificationVarnelTree
R = V.RegressionVarnelTree

# (name, model, keywords of good_data for its fit)
SUBJECTS = [
    ("classifier", lambda: C(num_classes=3, num_partitions=3, outer_max_leaf_nodes=6,
                             inner_max_leaf_nodes=3), dict()),
    ("pair classifier", lambda: C(num_classes=3, pairwise_candidates=2, inner_max_leaf_nodes=3,
                                  outer_max_leaf_nodes=5), dict()),
    ("two-output classifier", lambda: C("entropy", num_classes=[3, 2], outer_max_depth=2),
     dict(outputs=2, classes=2)),
    ("regressor", lambda: R(num_partitions=3, outer_max_leaf_nodes=6), dict(regression=True)),
    ("pair absolute-error regressor",
     lambda: R("mae", pairwise_candidates=2, inner_max_leaf_nodes=3, outer_max_leaf_nodes=5),
     dict(regression=True)),
    ("two-output regressor", lambda: R(outer_max_leaf_nodes=4),
     dict(regression=True, outputs=2)),
    ("narrow classifier", lambda: C(num_classes=3, outer_max_leaf_nodes=4), dict(d=2)),
    ("unfitted classifier", lambda: C(num_classes=3), None),
    ("unfitted regressor", lambda: R(), None),
]


def make_pool(rng):
    pool = []
    for name, make, data in SUBJECTS:
        model = make()
        if data is not None:
            X, y, features = good_data(rng, **data)
            model.fit(X, y, features=features)
        pool.append((name, model, data or {}))
    return pool


NOT_TREES = [None, {}, {"nodes": []}, 3, "tree", np.zeros(3), V.ClassificationVarnelTree, Z,
             object()]


def leading_length(value):
    try:
        return len(value)
    except TypeError:  # scalars, 0-d arrays
        return 0


def refine_case(rng, name, model, data):
    regression = isinstance(model, R)
    outputs = data.get("outputs", 1)
    if chance(rng, 0.5):  # data shaped like the fit's, refinement values drawn anew
        n = pick(rng, [1, 2, 5, 12, 24])
        X, y, _ = good_data(rng, n=n, d=data.get("d", 6), outputs=outputs,
                            classes=data.get("classes", 3), regression=regression)
        xl, yl = f"X=good({n})", "y=good"
        if chance(rng, 0.3):
            X, xl = feature_matrix(rng, n, X.shape[1], indicator_columns=(2, 3, 4))
    else:
        n = pick(rng, [0, 1, 2, 4, 9, 16])
        X, xl = feature_matrix(rng, n, pick(rng, [0, 1, 2, 4, 6, 6, 8]),
                               indicator_columns=(2, 3, 4))
        if regression:
            y, yl = regression_targets(rng, n, pick(rng, [outputs, outputs, 1, 2, 3]))
        else:
            y, yl = class_labels(rng, n, pick(rng, [2, 3, 3]), pick(rng, [outputs, outputs, 2]))
    w, wl = sample_weights(rng, leading_length(X))
    keywords = {}
    if chance(rng, 0.4):
        keywords["n_runs"] = pick(rng, [0, 1, 2, 3, 5, -1, 1.5, None] + HUGE_INTS)
    if chance(rng, 0.3):
        keywords["lambda_"] = pick(rng, [0.0, 0.01, 1.0, 1e6, -1.0, -1e300, NAN, INF, -INF, 1e300])
    if chance(rng, 0.3):
        keywords["zel_pair_scale"] = float_param(rng)
    tree = model
    if chance(rng, 0.05):
        tree = pick(rng, NOT_TREES)
        name = f"not a tree ({type(tree).__name__})"
    call = lambda: Z.Zelmorin(tree, X, y, sample_weight=w, **keywords)
    label = f"Zelmorin({name}) {xl} {yl} {wl} {keywords!r}"
    return H.Case(label, call, model, model_state, [X, y, w], check_still_predicts(model))


def check_still_predicts(model):
    """After a refinement the tree still routes every sample to a leaf of its own shape."""
    nodes_before = model.num_nodes if model.is_fitted else None

    def check(_result):
        assert model.num_nodes == nodes_before, "refinement changed the tree's shape"
        predictions = model.predict(PROBE)
        assert len(predictions) == len(PROBE)
    return check


def refit_case(rng, name, model, _data):
    """A refit with another width or output count: later refinements then bring data shaped
    for the tree as it was."""
    regression = isinstance(model, R)
    X, y, features = good_data(rng, n=pick(rng, [3, 12, 24]), d=pick(rng, [1, 2, 4, 6, 8]),
                               outputs=pick(rng, [1, 1, 2]), classes=3, regression=regression)
    return H.Case(f"{name}.fit {X.shape} {y.shape}",
                  lambda: model.fit(X, y, features=features), model, model_state, [X, y])


def boundary_case(rng, _name, _model, _data):
    """The refinement of a tree fitted with one integer argument at a boundary size."""
    label, make, X, y, features = boundary_tree(rng)
    n_runs = pick(rng, [None, 1, 10] + HUGE_INTS)
    keywords = {} if n_runs is None else dict(n_runs=n_runs)

    def call():
        tree = make()
        tree.fit(X, y, features=features)
        Z.Zelmorin(tree, X, y, **keywords)
        return tree.predict(PROBE)
    return H.Case(f"Zelmorin({label}) n_runs={show_int(n_runs)}", call, inputs=[X, y, features])


def make_case(rng, pool):
    name, model, data = pool[int(rng.integers(len(pool)))]
    roll = rng.random()
    op = refit_case if roll < 0.05 else boundary_case if roll < 0.25 else refine_case
    return op(rng, name, model, data)


def separable(n, seed):
    """Class 1 where column 0 is positive, for about 60% of the samples."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-0.8, 1.2, size=(n, 2)).astype(np.float32)
    return X, (X[:, 0] > 0).astype(np.uint64)


def refine_fixed(name, make_data, keywords, expected, model=None):
    def make(pool):
        tree = model() if model else next(m for n, m, _ in pool if n == name)
        X, y, w = make_data()
        call = lambda: Z.Zelmorin(tree, X, y, sample_weight=w, **keywords)
        return H.Case(f"Zelmorin({name}) {keywords!r}", call, tree, model_state, [X, y, w],
                      expected=expected)
    return make


def stump():
    X, y = separable(80, 0)
    tree = C(num_classes=2, outer_max_depth=1)
    tree.fit(X, y, features=[{"type": "continuous", "indices": [j]} for j in range(2)])
    return tree


def wide_stump():
    """A root that routes on column 5 of six."""
    rng = np.random.default_rng(2)
    X = rng.uniform(-1, 1, size=(80, 6)).astype(np.float32)
    tree = C(num_classes=2, outer_max_depth=1, inner_max_leaf_nodes=2)
    tree.fit(X, (X[:, 5] > 0).astype(np.uint64),
             features=[{"type": "continuous", "indices": [j]} for j in range(6)])
    return tree


# Inputs that once broke the rules, each checked like a fuzz call and against its expected
# outcome: (name, make(pool) -> Case).
REGRESSIONS = [
    # Under a huge lambda_ the root takes the router that sends everything to the majority
    # child; in the next sweep that router ties with itself, which counted as a change, so
    # the sweeps ran until n_runs.
    ("the same dummy again ends the sweeps",
     refine_fixed("stump", lambda: (*separable(80, 1), None), dict(n_runs=2**63, lambda_=1e6),
                  "ok", model=stump)),
    # With negative weights a strictly better score need not be a better tree: the sweeps
    # cycled until n_runs.
    ("negative weights",
     refine_fixed("regressor", lambda: (*good_data(np.random.default_rng(5), regression=True)[:2],
                                        np.linspace(-1, 2, 24).astype(np.float32)),
                  dict(n_runs=2**63),
                  (ValueError, "Zelmorin: sample_weights must be non-negative"))),
    # A router reading a column that X lacks failed the sweep after lower nodes had changed.
    ("X narrower than the routers",
     refine_fixed("wide stump", lambda: (*separable(40, 3), None), {},
                  (ValueError, "Zelmorin: X has 2 features, but the router at node 0 reads "
                               "column 5"), model=wide_stump)),
]


def test_fuzz(fuzz_calls, fuzz_seeds):
    H.assert_fuzz_clean("test_fuzz_zelmorin", fuzz_seeds, fuzz_calls)


def test_fixed_regressions():
    H.assert_regressions_clean("test_fuzz_zelmorin")
