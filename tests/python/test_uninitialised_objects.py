"""Objects whose __init__ never ran (cls.__new__(cls)): every member refuses them clearly.

The binding layer would hand such an object's members unconstructed memory, so the calls run
in a child process: a crash fails the tests of that class instead of the whole run.
"""

import json
import subprocess
import sys
import textwrap

import pytest

import Discretizers as D
import VarnelTrees as V

# Each call: member name -> statement on `obj` (X, y, F and Z are defined in the child).
TREE_CALLS = {
    "fit": "obj.fit(X, y, features=F)",
    "predict": "obj.predict(X)",
    "predict_proba": "obj.predict_proba(X)",
    "num_leaves": "obj.num_leaves",
    "num_nodes": "obj.num_nodes",
    "n_outputs": "obj.n_outputs",
    "classes_per_output": "obj.classes_per_output",
    "is_fitted": "obj.is_fitted",
    "has_pair_nodes": "obj.has_pair_nodes",
    "feature_importance": "obj.feature_importance",
    "leaf_regression_stats": "obj.leaf_regression_stats",
    "leaf_num_samples": "obj.leaf_num_samples",
    "tree_export": "obj.tree_export()",
    "Zelmorin": "Z.Zelmorin(obj, X, y)",
}
DISCRETIZER_CALLS = {
    "Train": "obj.Train(X, [0], y, 2) if 'Classification' in name else obj.Train(X, [0], y)",
    "getLeafNodeWeights": "obj.getLeafNodeWeights()",
    "transform": "obj.transform(X)",
    "getInSampleDiscretizations": "obj.getInSampleDiscretizations()",
    "getBinPredictions": "obj.getBinPredictions()",
    "numLeaves": "obj.numLeaves",
    "numLeaves setter": "obj.numLeaves = 3",
}
CLASSES = {
    "ClassificationVarnelTree": ("VarnelTrees", TREE_CALLS),
    "RegressionVarnelTree": ("VarnelTrees", TREE_CALLS),
    "UnivariateClassificationDiscretizer": ("Discretizers", DISCRETIZER_CALLS),
    "UnivariateRegressionDiscretizer": ("Discretizers", DISCRETIZER_CALLS),
    "CategoricalClassificationDiscretizer": ("Discretizers", DISCRETIZER_CALLS),
    "CategoricalRegressionDiscretizer": ("Discretizers", DISCRETIZER_CALLS),
}

CHILD = textwrap.dedent("""
    import json, sys
    import numpy as np
    import Discretizers, VarnelTrees
    import Zelmorin as Z
    module, name, calls = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    cls = getattr(sys.modules[module], name)
    Sub = type("Sub", (cls,), {})  # a Python subclass is refused alike
    X = np.arange(8, dtype=np.float32).reshape(4, 2)
    y = np.array([0, 1, 0, 1], dtype=np.float32 if "Regression" in name else np.uint64)
    F = [{"type": "continuous", "indices": [0]}]
    results = {}
    for member, statement in calls.items():
        for kind in (cls, Sub):
            obj = kind.__new__(kind)
            print("calling", member, file=sys.stderr, flush=True)
            try:
                exec(statement)
                outcome = ["returned", ""]
            except Exception as error:
                outcome = [type(error).__name__, str(error)]
            results.setdefault(member, []).append(outcome)
    print(json.dumps(results))
""")


def _calls(name):
    module, calls = CLASSES[name]
    cls = getattr(sys.modules[module], name)
    return {m: s for m, s in calls.items() if m.split()[0] in dir(cls) or m == "Zelmorin"}


@pytest.fixture(scope="module")
def outcomes():
    """Per class, the outcome of every call, run in one child process per class."""
    results = {}
    for name, (module, _) in CLASSES.items():
        run = subprocess.run([sys.executable, "-c", CHILD, module, name, json.dumps(_calls(name))],
                             capture_output=True, text=True)
        if run.returncode != 0:
            last = run.stderr.strip().splitlines()[-1:] or [""]
            results[name] = f"child crashed with code {run.returncode} after '{last[0]}'"
        else:
            results[name] = json.loads(run.stdout.strip().splitlines()[-1])
    return results


CASES = [(name, member) for name in CLASSES for member in _calls(name)]


def test_the_table_covers_every_member():
    for name, (module, _) in CLASSES.items():
        cls = getattr(sys.modules[module], name)
        public = {m for m in vars(cls) if not m.startswith("_")}
        assert public <= {m.split()[0] for m in _calls(name)}, name


@pytest.mark.parametrize("name,member", CASES, ids=[f"{n}.{m}" for n, m in CASES])
def test_member_refuses_an_uninitialised_object(outcomes, name, member):
    assert isinstance(outcomes[name], dict), outcomes[name]
    for kind, message in outcomes[name][member]:
        assert (kind, message) == ("RuntimeError", f"{name}: the object was not initialised")


def test_initialised_objects_still_work():
    model = V.RegressionVarnelTree()
    assert model.num_nodes == 0
    discretizer = D.UnivariateRegressionDiscretizer()
    assert discretizer.numLeaves == 0
