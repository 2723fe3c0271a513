"""Integer arguments of the three modules at the top of the unsigned 64-bit range.

Every integer a caller passes (the tree keywords and class counts, Zelmorin's n_runs, the
discretizer sizes and class counts, the numLeaves setter) meets each of BOUNDARY_SIZES through
the calls that use it: construction, fit, predict, predict_proba and a refinement of the fitted
tree; Train, transform and the bin outputs. A size means what it says: a minimum leaf size above
half the samples leaves a node unsplit, a depth or leaf budget this large is no bound, sweep
counts this large still end. A class count whose class weights cannot be held is refused with
MemoryError (ValueError too from 2**63 on) and the object stays as it was. Any other failure
must be a clear Python error.

The cases run in child processes (this file is their program), so that a crash or a hang fails
the case and the call that caused it while the remaining cases still run. One group again (the
first case it runs is case 4 in the second line), from tests/python:

    python test_size_boundaries.py "ClassificationVarnelTree('gini') on 24 samples"
    python test_size_boundaries.py "UnivariateClassificationDiscretizer('gini')" --first 4
"""

import argparse
import concurrent.futures
import faulthandler
import json
import os
import subprocess
import sys
import time

import numpy as np

import Discretizers as D
import VarnelTrees as V
import Zelmorin as Z
import fuzz_harness as H
from fuzz_inputs import BOUNDARY_SIZES, show_int
from fuzz_models import model_state
from test_fuzz_discretizers import check_bins, discretizer_state, good_train_arguments
from varnel_data import mixed_classification, mixed_regression

C = V.ClassificationVarnelTree
R = V.RegressionVarnelTree

ALLOWED_ERRORS = (ValueError, TypeError, OverflowError, MemoryError, RuntimeError)
CAST_ERROR = "Unable to cast Python instance"
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
# Seconds one call may take: every call here works on a few dozen samples.
TIME_LIMIT = 15.0 if UNDER_ASAN else 5.0
# Under the address sanitizer there is no address-space limit (its shadow memory needs
# terabytes), so an oversized allocation would really be made; capped, it aborts the child.
ASAN_ALLOCATION_CAP = "max_allocation_size_mb=4096"
PARALLEL_CHILDREN = 4
# Larger than any count the data sets here can reach: a boundary size must act like it.
BEYOND_THE_DATA = 1000


# ---- what each argument must give ---------------------------------------------------------------

class SameAs:
    """The same results as the argument at `value`."""

    def __init__(self, value):
        self.value = value


ONE_LEAF = "one leaf"  # also the same results as BEYOND_THE_DATA
REPEATABLE = "repeatable"  # two fits with the same value give the same tree
ENDS = "ends"  # no comparison: the calls end in time with sound results
REFUSED = "refused"  # MemoryError, or from 2**63 on ValueError too; nothing changes

COORDINATE_DESCENT = ("coordinate_descent_max_iters", "coordinate_descent_patience")

TREE_ARGUMENTS = {
    "num_partitions": SameAs(BEYOND_THE_DATA),  # no node has that many bins
    "outer_min_leaf_size": ONE_LEAF,
    "outer_max_depth": SameAs(0),
    "outer_max_leaf_nodes": SameAs(0),
    "inner_min_leaf_size": SameAs(BEYOND_THE_DATA),
    "inner_max_depth": SameAs(0),
    # Not 0: a pair router grows depth first without a budget and best first with one.
    "inner_max_leaf_nodes": SameAs(BEYOND_THE_DATA),
    # The other sweep bound (10 sweeps, patience 5) ends the descent first.
    "coordinate_descent_max_iters": SameAs(2**20),
    "coordinate_descent_patience": SameAs(2**20),
    COORDINATE_DESCENT: ENDS,  # both at the value: nothing bounds the sweeps but convergence
    "random_state": REPEATABLE,
    "pairwise_candidates": SameAs(BEYOND_THE_DATA),  # more than the pairs of three features
    "max_features": SameAs(BEYOND_THE_DATA),  # a cast error from 2**63 on (int64 argument)
    "num_classes": REFUSED,
    "num_classes list": REFUSED,  # [3, value] for two outputs
    "n_runs": SameAs(BEYOND_THE_DATA),  # Zelmorin's; the sweeps stop when nothing changes
}

DISCRETIZER_ARGUMENTS = {
    "minLeafSize": ONE_LEAF,
    "maxDepth": SameAs(0),
    "maxLeafNodes": SameAs(0),
    "numClasses": REFUSED,
    "numClasses list": REFUSED,  # [3, value] for two outputs
    "numLeaves": "stored",  # the setter: read back as set, every output unchanged
}

CLASSIFIER_ONLY = ("num_classes", "num_classes list", "numClasses", "numClasses list")


# ---- data ---------------------------------------------------------------------------------------

class TreeSetup:
    """A model class and criterion, its data and the keywords every case of it starts from."""

    def __init__(self, cls, criterion, samples, seed, keywords):
        make = mixed_classification if cls is C else mixed_regression
        # Continuous features with NaN in the first, a categorical one with unset rows and NaN.
        X, self.y, self.features = make(n=samples, seed=seed)
        rng = np.random.default_rng(seed)
        self.X = X.copy()
        self.X[rng.random(samples) < 0.2, 2 + rng.integers(0, 4)] = np.nan
        self.cls, self.criterion = cls, criterion
        self.keywords = dict(keywords, num_classes=3) if cls is C else dict(keywords)
        self.name = (f"{cls.__name__}({criterion!r}) on {samples} samples"
                     + (" with pairs" if keywords.get("pairwise_candidates") else ""))


# Two data sets: a wrapped size check shows on some data and not on other.
TREE_SETUPS = [TreeSetup(cls, criterion, samples, seed, keywords)
               for cls, criteria in ((C, ("gini", "entropy")),
                                     (R, ("squared_error", "absolute_error")))
               for criterion in criteria
               for samples, seed, keywords in ((32, 3, dict(pairwise_candidates=2)), (24, 9, {}))]


def discretizer_arguments(cls):
    """Good Train arguments over 32 samples, with NaN and an infinity in the numeric column and
    a NaN in an indicator column."""
    args = good_train_arguments(np.random.default_rng(11), cls, n=32)
    args["X"][::7, 0] = np.nan
    args["X"][3, 0] = np.inf
    args["X"][5, 2] = np.nan
    return args


def two_outputs(y):
    return np.column_stack([y, y % 2]).astype(y.dtype)


# ---- one step of a case, in the child -----------------------------------------------------------

class CaseStopped(Exception):
    """A step failed in a way that leaves nothing for the next steps."""


class Steps:
    """Runs the calls of one case, each under a watchdog, and collects what broke the rules."""

    def __init__(self, index):
        self.index = index
        self.problems = []

    def call(self, what, call, refused=None, may_refuse=None):
        """The result of call(). A failure is a problem unless its type is in `refused` (the
        expected outcome) or `may_refuse`; success is a problem when `refused` is given. Returns
        (True, result) on success, (False, error) on an expected refusal; else stops the case."""
        _emit({"start": self.index, "step": what})
        faulthandler.dump_traceback_later(TIME_LIMIT, exit=True)
        start = time.perf_counter()
        try:
            result, error = call(), None
        except Exception as e:  # judged below
            result, error = None, e
        finally:
            faulthandler.cancel_dump_traceback_later()
        seconds = time.perf_counter() - start
        if seconds > TIME_LIMIT:
            self.problems.append(f"{what}: took {seconds:.1f} s")
        if error is None:
            if refused:
                self.problems.append(f"{what}: succeeded; expected "
                                     f"{' or '.join(t.__name__ for t in refused)}")
                raise CaseStopped
            return True, result
        name, message = type(error).__name__, str(error)
        if not isinstance(error, ALLOWED_ERRORS) or isinstance(error, SystemError):
            self.problems.append(f"{what}: raised {name}: {message[:200]}")
        elif not message.strip() or message.strip() in H.MEANINGLESS_MESSAGES:
            self.problems.append(f"{what}: {name} without a readable message: {message!r}")
        elif isinstance(error, tuple(refused or ()) + tuple(may_refuse or ())):
            return False, error
        else:
            self.problems.append(f"{what}: raised {name}: {message[:200]}")
        raise CaseStopped

    def check(self, what, condition):
        """Records `what` as a problem when condition() returns False or raises (an
        AssertionError gives the reason)."""
        _emit({"start": self.index, "step": f"check: {what}"})
        try:
            held = condition()
        except AssertionError as e:
            held, what = False, f"{what}: {e}"
        except Exception as e:  # a read that should have worked
            held, what = False, f"{what}: raised {type(e).__name__}: {str(e)[:200]}"
        if held is False:
            self.problems.append(what)


def refusal_types(value):
    return (MemoryError, ValueError) if value >= 2**63 else (MemoryError,)


def refused_up_front(error):
    """The allocator's own text means the count went as far as an allocation."""
    assert str(error) != "std::bad_alloc", "refused only by the failing allocation (std::bad_alloc)"


def _without_partition_count(export):
    # The keyword is part of the export; the tree itself is what must match.
    return {k: v for k, v in export.items() if k != "num_partitions"}


def describe(argument, value):
    if isinstance(argument, tuple):
        return " ".join(f"{a}={show_int(value)}" for a in argument)
    if argument.endswith(" list"):
        return f"{argument[:-5]}=[3, {show_int(value)}]"
    return f"{argument}={show_int(value)}"


# ---- tree cases ---------------------------------------------------------------------------------

def tree_keywords(setup, argument, value):
    keywords = dict(setup.keywords)
    if argument == COORDINATE_DESCENT:
        keywords.update(dict.fromkeys(COORDINATE_DESCENT, value))
    elif argument == "num_classes list":
        keywords["num_classes"] = [3, value]
    elif argument != "n_runs":
        keywords[argument] = value
    return keywords


def sound_predictions(setup, model):
    def check():
        labels = model.predict(setup.X)
        assert labels.shape == (len(setup.X),), f"predict gave shape {labels.shape}"
        if setup.cls is C:
            assert np.all(labels < 3), "a label beyond the class count"
            probabilities = model.predict_proba(setup.X)
            assert probabilities.shape == (len(setup.X), 3), \
                f"predict_proba gave shape {probabilities.shape}"
        else:
            assert np.all(np.isfinite(labels)), "a prediction is not finite"
    return check


def tree_pipeline(steps, setup, keywords, n_runs=None, tag=""):
    """Construction, fit, predict (and predict_proba), a refinement; the results to compare."""
    X, y = setup.X, setup.y
    _, model = steps.call(f"{tag}construct", lambda: setup.cls(setup.criterion, **keywords))
    steps.call(f"{tag}fit", lambda: model.fit(X, y, features=setup.features))
    results = {"fit": H.canonical(_without_partition_count(model.tree_export()))}
    _, results["predict"] = steps.call(f"{tag}predict", lambda: H.canonical(model.predict(X)))
    if setup.cls is C:
        _, results["predict_proba"] = steps.call(
            f"{tag}predict_proba", lambda: H.canonical(model.predict_proba(X)))
    steps.check(f"{tag}predictions", sound_predictions(setup, model))
    nodes = model.num_nodes
    run_keywords = {} if n_runs is None else dict(n_runs=n_runs)
    steps.call(f"{tag}Zelmorin", lambda: Z.Zelmorin(model, X, y, **run_keywords))
    steps.check(f"{tag}Zelmorin changed the tree's shape", lambda: model.num_nodes == nodes)
    steps.check(f"{tag}predictions after Zelmorin", sound_predictions(setup, model))
    results["Zelmorin"] = H.canonical(_without_partition_count(model.tree_export()))
    return model, results


def refused_class_count(steps, setup, keywords, value):
    """Construction may refuse the count; otherwise fit must, leaving the model unfitted."""
    y = setup.y if isinstance(keywords["num_classes"], int) else two_outputs(setup.y)
    built, model = steps.call("construct", lambda: setup.cls(setup.criterion, **keywords),
                              may_refuse=refusal_types(value))
    if not built:
        return steps.check("construct", lambda: refused_up_front(model))
    before = model_state(model)
    _, error = steps.call("fit", lambda: model.fit(setup.X, y, features=setup.features),
                          refused=refusal_types(value))
    steps.check("fit", lambda: refused_up_front(error))
    steps.check("the refused fit changed the model", lambda: model_state(model) == before)


def tree_case(setup, argument, value, references):
    def run(steps):
        keywords = tree_keywords(setup, argument, value)
        expected = TREE_ARGUMENTS[argument]
        if expected == REFUSED:
            return refused_class_count(steps, setup, keywords, value)
        if argument == "max_features" and value >= 2**63:
            _, error = steps.call("construct", lambda: setup.cls(setup.criterion, **keywords),
                                  refused=(RuntimeError,))
            return steps.check(f"construct: {error}", lambda: str(error).startswith(CAST_ERROR))
        n_runs = value if argument == "n_runs" else None
        model, results = tree_pipeline(steps, setup, keywords, n_runs)
        if expected == ONE_LEAF:
            steps.check(f"{model.num_leaves} leaves, expected 1", lambda: model.num_leaves == 1)
            expected = SameAs(BEYOND_THE_DATA)
        if expected == REPEATABLE:
            _, again = tree_pipeline(steps, setup, keywords, tag="second ")
            for key in results:
                steps.check(f"{key} differs between two fits", lambda: results[key] == again[key])
        elif isinstance(expected, SameAs):
            reference = describe(argument, expected.value)
            if reference not in references:
                references[reference] = tree_pipeline(
                    steps, setup, tree_keywords(setup, argument, expected.value),
                    expected.value if argument == "n_runs" else None, tag=f"{reference}: ")[1]
            for step, result in results.items():
                steps.check(f"{step} differs from {reference}",
                            lambda: result == references[reference][step])
    return f"{setup.name} {describe(argument, value)}", run


def tree_cases(setup):
    references = {}
    return [tree_case(setup, argument, value, references)
            for argument in TREE_ARGUMENTS
            if setup.cls is C or argument not in CLASSIFIER_ONLY
            for value in BOUNDARY_SIZES]


# ---- discretizer cases --------------------------------------------------------------------------

def discretizer_case(cls, criterion, argument, value, references):
    def trained(steps, tag, **overrides):
        d = cls(criterion)
        steps.call(f"{tag}Train", lambda: d.Train(**{**discretizer_arguments(cls), **overrides}))
        return d

    def run(steps):
        args = discretizer_arguments(cls)
        d = trained(steps, "earlier ")
        before = discretizer_state(d)
        expected = DISCRETIZER_ARGUMENTS[argument]
        if expected == REFUSED:
            counts = value if argument == "numClasses" else [3, value]
            y = args["y"] if argument == "numClasses" else two_outputs(args["y"])
            train = lambda: d.Train(**{**args, "y": y, "numClasses": counts})  # noqa: E731
            _, error = steps.call("Train", train, refused=refusal_types(value))
            steps.check("Train", lambda: refused_up_front(error))
            steps.check("the refused Train changed the discretizer",
                        lambda: discretizer_state(d) == before)
            return
        if expected == "stored":
            steps.call("numLeaves setter", lambda: setattr(d, "numLeaves", value))
            steps.check("numLeaves reads back another value", lambda: d.numLeaves == value)
            steps.check("the setter changed an output",
                        lambda: discretizer_state(d)[1:] == before[1:])
            return
        steps.call("Train", lambda: d.Train(**{**args, argument: value}))
        _, bins = steps.call("transform", lambda: d.transform(args["X"]))
        steps.check("transform", lambda: check_bins(d, len(args["X"]))(bins))
        steps.call("bin outputs", lambda: (d.getLeafNodeWeights(), d.getInSampleDiscretizations(),
                                           d.getBinPredictions()))
        steps.check("the bins do not hold each sample once", lambda: sorted(
            np.concatenate(d.getInSampleDiscretizations()).tolist()) == list(range(len(bins))))
        if expected == ONE_LEAF:
            steps.check(f"{d.numLeaves} leaves, expected 1", lambda: d.numLeaves == 1)
            expected = SameAs(BEYOND_THE_DATA)
        if expected.value not in references:
            references[expected.value] = discretizer_state(
                trained(steps, f"{argument}={expected.value}: ", **{argument: expected.value}))
        steps.check(f"the outputs differ from {argument}={expected.value}",
                    lambda: discretizer_state(d) == references[expected.value])
    return f"{cls.__name__}({criterion!r}) {describe(argument, value)}", run


def discretizer_cases(cls, criterion):
    classifier = cls in (D.UnivariateClassificationDiscretizer,
                         D.CategoricalClassificationDiscretizer)
    cases = []
    for argument in DISCRETIZER_ARGUMENTS:
        if argument in CLASSIFIER_ONLY and not classifier:
            continue
        references = {}
        cases += [discretizer_case(cls, criterion, argument, value, references)
                  for value in BOUNDARY_SIZES]
    return cases


# ---- groups: one child process each -------------------------------------------------------------

TREE_GROUPS = {setup.name: (tree_cases, setup) for setup in TREE_SETUPS}
DISCRETIZER_GROUPS = {f"{cls.__name__}({criterion!r})": (discretizer_cases, cls, criterion)
                      for cls, criteria in (
                          (D.UnivariateClassificationDiscretizer, ("gini", "entropy")),
                          (D.CategoricalClassificationDiscretizer, ("gini", "entropy")),
                          (D.UnivariateRegressionDiscretizer, ("squared_error", "absolute_error")),
                          (D.CategoricalRegressionDiscretizer, ("squared_error", "absolute_error")))
                      for criterion in criteria}
GROUPS = {**TREE_GROUPS, **DISCRETIZER_GROUPS}


def _emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def child_main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("group", choices=list(GROUPS))
    parser.add_argument("--first", type=int, default=0, help="the first case to run")
    args = parser.parse_args(argv)
    faulthandler.enable()
    H.limit_memory()
    make, *arguments = GROUPS[args.group]
    cases = make(*arguments)
    _emit({"cases": len(cases)})
    for index in range(args.first, len(cases)):
        label, run = cases[index]
        steps = Steps(index)
        _emit({"case": index, "label": label})
        try:
            run(steps)
        except CaseStopped:
            pass
        _emit({"done": index, "problems": steps.problems})
    return 0


# ---- the pytest side ----------------------------------------------------------------------------

HERE = os.path.dirname(os.path.abspath(__file__))


def _child_environment():
    env = dict(os.environ)
    if UNDER_ASAN:
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                     ASAN_ALLOCATION_CAP]))
    return env


def _death(returncode, stderr):
    """What ended a child early, with the lines of its error output that say why."""
    lines = stderr.strip().splitlines()
    if any(line.startswith("Timeout (") for line in lines):
        return f"hang: still running after {TIME_LIMIT:.0f} s", []
    outcome = (f"crash: killed by signal {-returncode}" if returncode < 0
               else f"crash: exit code {returncode}")
    markers = ("Fatal Python error", "ERROR: AddressSanitizer", "runtime error:", "SUMMARY:",
               "MemoryError", "Traceback")
    reasons = [line.strip()[:240] for line in lines if any(m in line for m in markers)]
    return outcome, (reasons or lines[-3:])[:4]


def run_group(group):
    """Runs the group's cases, a new child after each crash or hang; returns (cases, failures)."""
    failures, first, total = [], 0, None
    while True:
        command = [sys.executable, os.path.join(HERE, "test_size_boundaries.py"), group,
                   "--first", str(first)]
        child = subprocess.run(command, capture_output=True, text=True, cwd=HERE,
                               env=_child_environment(), timeout=900)
        labels, running = {}, None
        for line in child.stdout.splitlines():
            record = json.loads(line)
            if "cases" in record:
                total = record["cases"]
            elif "case" in record:
                labels[record["case"]] = record["label"]
                running = (record["case"], "start")
            elif "start" in record:
                running = (record["start"], record["step"])
            elif "done" in record:
                running = None
                if record["problems"]:
                    failures.append((labels[record["done"]], record["problems"]))
        if child.returncode == 0 and total is not None:
            return total, failures
        if running is None:
            raise AssertionError(f"{' '.join(command)} ended with code {child.returncode} "
                                 f"outside a case:\n{child.stderr[-3000:]}")
        index, step = running
        outcome, reasons = _death(child.returncode, child.stderr)
        failures.append((labels[index], [f"{step}: {outcome}"] + [f"  {r}" for r in reasons]))
        first = index + 1


def assert_groups_keep_the_rules(groups):
    with concurrent.futures.ThreadPoolExecutor(PARALLEL_CHILDREN) as pool:
        outcomes = list(pool.map(run_group, groups))
    failures = [f for _, group_failures in outcomes for f in group_failures]
    total = sum(cases for cases, _ in outcomes)
    if failures:
        lines = [f"{len(failures)} of {total} cases broke the rules "
                 f"(re-run one group: python tests/python/test_size_boundaries.py GROUP):"]
        for label, problems in failures:
            lines.append(f"- {label}")
            lines += [f"    {problem}" for problem in problems]
        raise AssertionError("\n".join(lines))


def test_tree_keywords_class_counts_and_refinement_runs():
    assert_groups_keep_the_rules(list(TREE_GROUPS))


def test_discretizer_sizes_class_counts_and_leaf_count():
    assert_groups_keep_the_rules(list(DISCRETIZER_GROUPS))


if __name__ == "__main__":
    sys.exit(child_main())
