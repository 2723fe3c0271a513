"""A table of seeded fits whose results are recorded, so that work on speed can show it
changed no tree, no draw, no export and no prediction.

Each case is fitted, exported, applied to held-out rows (NaN and infinities included) and,
for some, refined by Zelmorin or trained as a lone discretizer; the results are reduced to
SHA-256 digests of their exact bytes and compared with `recorded_fits.json`.

    python tests/python/recorded_fits.py --record   # rewrite the recorded digests
    python tests/python/recorded_fits.py --dump DIR  # write every case's full results to DIR
"""

import hashlib
import json
import math
import os
import sys

import numpy as np

RECORD_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recorded_fits.json")


def _continuous(count):
    return [{"type": "continuous", "indices": [j]} for j in range(count)]


def _data(kind, n, seed, outputs=1):
    """Four continuous columns (one with NaN and infinities, one rounded to force ties) and a
    one-hot group of three columns with unset rows."""
    rng = np.random.default_rng(seed)
    x0 = rng.normal(size=n)
    x1 = np.round(rng.uniform(-2, 2, size=n), 1)              # many ties
    x2 = rng.exponential(size=n)
    x3 = rng.normal(size=n)
    x3[rng.random(n) < 0.12] = np.nan
    x3[rng.random(n) < 0.03] = np.inf
    category = rng.integers(0, 4, size=n)                       # 3 means "no category"
    one_hot = np.zeros((n, 3))
    rows = np.flatnonzero(category < 3)
    one_hot[rows, category[rows]] = 1.0
    X = np.column_stack([x0, x1, x2, x3, one_hot]).astype(np.float32)
    features = _continuous(4) + [{"type": "categorical", "indices": [4, 5, 6]}]
    signal = x0 + 0.7 * x1 * x2 - np.where(category == 1, 1.2, 0.0) + np.nan_to_num(x3, posinf=2)
    if kind == "classification":
        columns = [np.digitize(signal + rng.normal(0, 0.5 + k, n), [-0.6, 0.7]) for k in range(outputs)]
        y = np.column_stack(columns).astype(np.uint64)
    else:
        columns = [signal + rng.normal(0, 0.3, n) * (k + 1) for k in range(outputs)]
        y = np.column_stack(columns).astype(np.float32)
        y = np.round(y, 1)                                      # tied targets
    return X, (y[:, 0] if outputs == 1 else y), features


def _probe(n, seed):
    X, _, _ = _data("classification", n, seed + 1000)
    X[::17, 0] = np.nan
    X[::23, 2] = -np.inf
    return X


def _weights(kind, n, seed):
    rng = np.random.default_rng(seed + 7)
    if kind == "unit":
        return None
    if kind == "integer":
        return rng.integers(0, 4, size=n).astype(np.float32)    # zeros included
    return rng.uniform(0.1, 3.0, size=n).astype(np.float32)


CLS = "classification"
REG = "regression"

# (name, model kind, criterion, constructor keywords, n, outputs, weights, refine)
CASES = [
    ("gini-defaults", CLS, "gini", {}, 300, 1, "unit", False),
    ("entropy-defaults", CLS, "entropy", {}, 300, 1, "unit", False),
    ("gini-k3-small", CLS, "gini", dict(num_partitions=3, inner_max_leaf_nodes=3,
                                         outer_max_leaf_nodes=12), 400, 1, "real", True),
    ("entropy-k4-depth", CLS, "entropy", dict(num_partitions=4, inner_max_depth=3,
                                               outer_max_depth=3), 400, 1, "integer", False),
    ("gini-pairs", CLS, "gini", dict(num_partitions=3, pairwise_candidates=2,
                                      inner_max_leaf_nodes=4, outer_max_leaf_nodes=10),
     300, 1, "unit", True),
    ("entropy-maxfeat-sqrt", CLS, "entropy", dict(max_features="sqrt", random_state=7,
                                                   outer_max_leaf_nodes=16), 300, 1, "real", False),
    ("gini-maxfeat-frac", CLS, "gini", dict(max_features=0.6, num_partitions=3,
                                             inner_min_leaf_size=5), 300, 1, "unit", False),
    ("gini-two-outputs", CLS, "gini", dict(num_partitions=3, outer_max_leaf_nodes=10,
                                            inner_max_leaf_nodes=6), 300, 2, "integer", True),
    ("gini-penalties", CLS, "gini", dict(num_partitions=4, branching_penalty=0.01,
                                          pairwise_candidates=1, pairwise_penalty=0.02,
                                          outer_min_leaf_size=4), 300, 1, "unit", False),
    ("gini-cd-off", CLS, "gini", dict(num_partitions=3, coordinate_descent_max_iters=0),
     300, 1, "real", False),
    ("sq-defaults", REG, "squared_error", {}, 250, 1, "unit", False),
    ("sq-k3-small", REG, "squared_error", dict(num_partitions=3, inner_max_leaf_nodes=3,
                                               outer_max_leaf_nodes=16), 400, 1, "real", True),
    ("sq-k4-minleaf", REG, "squared_error", dict(num_partitions=4, inner_min_leaf_size=4,
                                                 outer_min_leaf_size=3), 300, 1, "integer", False),
    ("sq-pairs", REG, "squared_error", dict(num_partitions=2, pairwise_candidates=3,
                                            inner_max_leaf_nodes=4, outer_max_leaf_nodes=12),
     300, 1, "unit", True),
    ("sq-maxfeat-log2", REG, "squared_error", dict(max_features="log2", random_state=3,
                                                   num_partitions=3), 300, 1, "real", False),
    ("sq-two-outputs", REG, "squared_error", dict(num_partitions=3, outer_max_leaf_nodes=10,
                                                  inner_max_depth=3), 300, 2, "unit", True),
    ("sq-cd-short", REG, "squared_error", dict(num_partitions=4, coordinate_descent_max_iters=2,
                                               coordinate_descent_patience=1), 300, 1, "unit", False),
    ("mae-defaults", REG, "absolute_error", {}, 160, 1, "unit", False),
    ("mae-k3-small", REG, "absolute_error", dict(num_partitions=3, inner_max_leaf_nodes=3,
                                                 outer_max_leaf_nodes=12), 300, 1, "real", True),
    ("mae-pairs", REG, "absolute_error", dict(pairwise_candidates=2, inner_max_leaf_nodes=4,
                                              outer_max_leaf_nodes=8), 250, 1, "integer", False),
    ("gini-defaults-large", CLS, "gini", dict(outer_max_leaf_nodes=8), 3000, 1, "unit", False),
    ("sq-defaults-large", REG, "squared_error", dict(outer_max_leaf_nodes=8), 2000, 1, "real", False),
    ("mae-maxfeat", REG, "absolute_error", dict(max_features=2, num_partitions=3,
                                                inner_min_leaf_size=3), 250, 1, "unit", False),
]

# (name, module class, criterion, n, weights)
DISCRETIZER_CASES = [
    ("uni-gini", "UnivariateClassificationDiscretizer", "gini", 500, "unit"),
    ("uni-entropy", "UnivariateClassificationDiscretizer", "entropy", 500, "integer"),
    ("uni-sq", "UnivariateRegressionDiscretizer", "squared_error", 500, "real"),
    ("uni-mae", "UnivariateRegressionDiscretizer", "absolute_error", 400, "integer"),
    ("cat-gini", "CategoricalClassificationDiscretizer", "gini", 400, "real"),
    ("cat-sq", "CategoricalRegressionDiscretizer", "squared_error", 400, "unit"),
]


def _canonical(value, full=False):
    """Exact text of nested results: floats by their shortest exact repr, arrays by their bytes
    (or, with `full`, by their values, for reading a difference)."""
    if isinstance(value, np.ndarray):
        head = {"dtype": str(value.dtype), "shape": list(value.shape)}
        if full:
            return dict(head, values=_canonical(value.tolist(), full))
        return dict(head, sha256=hashlib.sha256(np.ascontiguousarray(value).tobytes()).hexdigest())
    if isinstance(value, dict):
        return {str(k): _canonical(v, full) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_canonical(v, full) for v in value]
    if isinstance(value, float):
        return repr(value)                      # NaN and infinities included
    return value


def _digest(value):
    text = json.dumps(_canonical(value), sort_keys=False, separators=(",", ":"))
    return hashlib.sha256(text.encode()).hexdigest()


def _full_text(value):
    return json.dumps(_canonical(value, full=True), sort_keys=False, indent=0)


def run_case(case):
    import VarnelTrees
    import Zelmorin

    name, kind, criterion, keywords, n, outputs, weights, refine = case
    seed = sum(map(ord, name))
    X, y, features = _data(kind, n, seed, outputs)
    if kind == CLS:
        model = VarnelTrees.ClassificationVarnelTree(criterion, num_classes=3, **keywords)
    else:
        model = VarnelTrees.RegressionVarnelTree(criterion, **keywords)
    model.fit(X, y, sample_weight=_weights(weights, n, seed), features=features)
    probe = _probe(150, seed)
    results = {"export": model.tree_export(), "importance": list(model.feature_importance),
               "predict": model.predict(probe)}
    if kind == CLS:
        proba = model.predict_proba(probe)
        results["proba"] = proba if outputs == 1 else list(proba)
    if refine:
        Xr, yr, _ = _data(kind, n, seed + 1, outputs)
        Zelmorin.Zelmorin(model, Xr, yr, sample_weight=_weights(weights, n, seed + 1), n_runs=3,
                          lambda_=0.001)
        results["refined_export"] = model.tree_export()
        results["refined_predict"] = model.predict(probe)
    return results


def run_discretizer_case(case):
    import Discretizers

    name, cls_name, criterion, n, weights = case
    seed = sum(map(ord, name))
    kind = CLS if "Classification" in cls_name else REG
    X, y, _ = _data(kind, n, seed)
    cls = getattr(Discretizers, cls_name)
    columns = np.array([4, 5, 6] if cls_name.startswith("Categorical") else [3], dtype=np.uint64)
    d = cls(criterion)
    w = _weights(weights, n, seed)
    if kind == CLS:
        d.Train(X, columns, y, 3, sample_weight=w)
    else:
        d.Train(X, columns, y, sample_weight=w)
    probe = _probe(150, seed)
    return {"leaves": d.numLeaves, "weights": d.getLeafNodeWeights(),
            "transform": d.transform(probe), "in_sample": d.getInSampleDiscretizations(),
            "predictions": d.getBinPredictions()}


def all_digests():
    digests = {}
    for case in CASES:
        digests[case[0]] = _digest(run_case(case))
    for case in DISCRETIZER_CASES:
        digests[case[0]] = _digest(run_discretizer_case(case))
    return digests


def main(argv):
    if argv[:1] == ["--record"]:
        with open(RECORD_PATH, "w") as f:
            json.dump(all_digests(), f, indent=1)
            f.write("\n")
        print(f"recorded {RECORD_PATH}")
    elif argv[:1] == ["--dump"] and len(argv) == 2:
        os.makedirs(argv[1], exist_ok=True)
        for case in CASES:
            with open(os.path.join(argv[1], case[0] + ".json"), "w") as f:
                f.write(_full_text(run_case(case)))
        for case in DISCRETIZER_CASES:
            with open(os.path.join(argv[1], case[0] + ".json"), "w") as f:
                f.write(_full_text(run_discretizer_case(case)))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
