"""Inner discretizers and Varnel trees on real data bundled with scikit-learn, next to a
scikit-learn tree.

Each discretizer is trained on a training split; its bins' predictions are then applied to
the held-out split through transform, and compared with a DecisionTree of the same leaf
budget on the same columns. Then whole Varnel trees are fitted on the same data sets (one of
them with a categorical feature given as one-hot columns) and evaluated on held-out splits,
again next to a DecisionTree with the same leaf budget and minimum leaf size.
"""

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes, load_wine
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import Discretizers
import VarnelTrees
import Zelmorin

SEED = 0


def predict_with_bins(discretizer, X):
    """Bin of every sample, then that bin's prediction."""
    return discretizer.getBinPredictions()[discretizer.transform(X).astype(np.int64)]


def print_bins(discretizer, describe):
    predictions = discretizer.getBinPredictions()
    weights = discretizer.getLeafNodeWeights()
    for b, members in enumerate(discretizer.getInSampleDiscretizations()):
        if members.size == 0:
            continue
        prediction = predictions[b] if b < len(predictions) else "-"
        if isinstance(prediction, np.floating):
            prediction = f"{prediction:.1f}"
        print(f"  bin {b}: {describe(members):<34} n={members.size:<4} weight={weights[b]:<6g}"
              f" prediction={prediction}")


def univariate_classification():
    data = load_breast_cancer()
    column = list(data.feature_names).index("worst concave points")
    X_train, X_test, y_train, y_test = train_test_split(
        data.data[:, [column]], data.target, test_size=0.3, random_state=SEED,
        stratify=data.target)
    leaves = 4
    print(f"Breast cancer: malignant (0) / benign (1) from '{data.feature_names[column]}'"
          f" alone, {leaves} leaves")
    d = Discretizers.UnivariateClassificationDiscretizer("gini")
    d.Train(X_train, [0], y_train, 2, minLeafSize=5, maxLeafNodes=leaves)
    values = X_train[:, 0]
    print_bins(d, lambda m: f"values {values[m].min():.4f} .. {values[m].max():.4f}")
    ours = np.mean(predict_with_bins(d, X_test) == y_test)
    tree = DecisionTreeClassifier(max_leaf_nodes=leaves, min_samples_leaf=5, random_state=SEED)
    theirs = np.mean(tree.fit(X_train, y_train).predict(X_test) == y_test)
    print(f"  held-out accuracy: discretizer {ours:.3f}   scikit-learn tree {theirs:.3f}\n")


def categorical_classification():
    data = load_wine()
    column = list(data.feature_names).index("flavanoids")
    X_train, X_test, y_train, y_test = train_test_split(
        data.data[:, column], data.target, test_size=0.3, random_state=SEED,
        stratify=data.target)
    # The feature becomes a categorical one: its octile bin on the training split, one-hot.
    edges = np.quantile(X_train, np.linspace(0, 1, 9)[1:-1])
    categories = len(edges) + 1

    def one_hot(values):
        return np.eye(categories, dtype=np.float32)[np.digitize(values, edges)]

    leaves = 6
    print(f"Wine: cultivar (0-2) from octile bins of '{data.feature_names[column]}' one-hot"
          f" encoded, {leaves} leaves")
    d = Discretizers.CategoricalClassificationDiscretizer("entropy")
    d.Train(one_hot(X_train), np.arange(categories), y_train, 3, maxLeafNodes=leaves)
    train_bins = np.digitize(X_train, edges)
    print_bins(d, lambda m: "octiles " + ",".join(map(str, sorted(set(train_bins[m])))))
    ours = np.mean(predict_with_bins(d, one_hot(X_test)) == y_test)
    tree = DecisionTreeClassifier(criterion="entropy", max_leaf_nodes=leaves,
                                  random_state=SEED)
    theirs = np.mean(tree.fit(one_hot(X_train), y_train).predict(one_hot(X_test)) == y_test)
    print(f"  held-out accuracy: discretizer {ours:.3f}   scikit-learn tree {theirs:.3f}\n")


def univariate_regression():
    data = load_diabetes(scaled=False)
    column = list(data.feature_names).index("bmi")
    X_train, X_test, y_train, y_test = train_test_split(
        data.data[:, [column]], data.target, test_size=0.3, random_state=SEED)
    leaves = 4
    print(f"Diabetes: disease progression from 'bmi' alone, absolute error, {leaves} leaves")
    d = Discretizers.UnivariateRegressionDiscretizer("absolute_error")
    d.Train(X_train, [0], y_train, minLeafSize=10, maxLeafNodes=leaves)
    values = X_train[:, 0]
    print_bins(d, lambda m: f"bmi {values[m].min():.1f} .. {values[m].max():.1f}")
    ours = np.mean(np.abs(predict_with_bins(d, X_test) - y_test))
    tree = DecisionTreeRegressor(criterion="absolute_error", max_leaf_nodes=leaves,
                                 min_samples_leaf=10, random_state=SEED)
    theirs = np.mean(np.abs(tree.fit(X_train, y_train).predict(X_test) - y_test))
    print(f"  held-out MAE: discretizer {ours:.1f}   scikit-learn tree {theirs:.1f}\n")


def describe_router(node, names):
    """One line on what an exported internal node reads and how its bins go to children."""
    if node.get("routing_kind") == "pair":
        axes = " x ".join(names[a["columns"][0]].split("=")[0] for a in node["pair_axes"])
        what = f"pair router on {axes}, {len(node['pair_leaf_bins'])} bins"
    elif node["is_categorical"]:
        feature = names[node["features"][0]].split("=")[0]
        groups = ["{" + ",".join(names[c].split("=")[1] for c in members) + "}"
                  for members in node["bin_categories"] if members]
        what = f"categorical router on {feature}, bins " + " ".join(groups)
    else:
        cuts = ", ".join(f"{t:.4g}" for t in node["thresholds"][:-1])
        what = f"thresholds on {names[node['feature']]} at [{cuts}]"
    return f"{what} -> children {node['bin_to_partition']}"


def print_top_of_tree(model, column_names, feature_names):
    export = model.tree_export()
    root = export["nodes"][export["root_index"]]
    print(f"  last tree: {export['num_nodes']} nodes, {model.num_leaves} leaves; root: "
          f"{describe_router(root, column_names)}")
    importance = model.feature_importance
    top = np.argsort(importance)[::-1][:3]
    print("  its most important features: " + ", ".join(
        f"{feature_names[i]} ({importance[i]:.2f})" for i in top if importance[i] > 0))


# (label, keywords): a binary tree with two-bin routers (the shape of a CART), then wider
# nodes whose routers have up to three bins, then the options on top of those.
SHAPES = [
    ("2 children, 2-bin routers", dict(num_partitions=2, inner_max_leaf_nodes=2)),
    ("3 children, 3-bin routers", dict(num_partitions=3, inner_max_leaf_nodes=3)),
]


def varnel_breast_cancer():
    data = load_breast_cancer()
    X_train, X_test, y_train, y_test = train_test_split(
        data.data.astype(np.float32), data.target, test_size=0.3, random_state=SEED,
        stratify=data.target)
    names = list(data.feature_names)
    features = [{"type": "continuous", "indices": [j]} for j in range(len(names))]
    leaves, min_leaf = 8, 5
    print(f"Breast cancer, all 30 features, {leaves} leaves, at least {min_leaf} samples per"
          " leaf: held-out accuracy")
    shapes = SHAPES + [("3 children, 3-bin routers, max_features='sqrt'",
                        dict(SHAPES[1][1], max_features="sqrt"))]
    for label, shape in shapes:
        model = VarnelTrees.ClassificationVarnelTree(
            "gini", num_classes=2, outer_max_leaf_nodes=leaves, outer_min_leaf_size=min_leaf,
            inner_min_leaf_size=min_leaf, random_state=SEED, **shape)
        model.fit(X_train, y_train, features=features)
        print(f"  Varnel tree, {label:<46} {np.mean(model.predict(X_test) == y_test):.3f}")
    tree = DecisionTreeClassifier(max_leaf_nodes=leaves, min_samples_leaf=min_leaf,
                                  random_state=SEED)
    theirs = np.mean(tree.fit(X_train, y_train).predict(X_test) == y_test)
    print(f"  scikit-learn tree{'':<42} {theirs:.3f}")
    print_top_of_tree(model, names, names)
    print()


def wine_with_categorical_column():
    """Wine with 'color_intensity' turned into a categorical feature: its quintile on the
    whole data set, one-hot encoded in five indicator columns."""
    data = load_wine()
    names = list(data.feature_names)
    column = names.index("color_intensity")
    edges = np.quantile(data.data[:, column], [0.2, 0.4, 0.6, 0.8])
    one_hot = np.eye(5)[np.digitize(data.data[:, column], edges)]
    rest = [j for j in range(len(names)) if j != column]
    X = np.column_stack([data.data[:, rest], one_hot]).astype(np.float32)
    column_names = [names[j] for j in rest] + [f"color_intensity=q{k + 1}" for k in range(5)]
    features = [{"type": "continuous", "indices": [j]} for j in range(len(rest))]
    features.append({"type": "categorical", "indices": list(range(len(rest), len(rest) + 5))})
    feature_names = [names[j] for j in rest] + ["color_intensity (quintile)"]
    return X, data.target, features, column_names, feature_names


def varnel_wine():
    X, y, features, column_names, feature_names = wine_with_categorical_column()
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=0.3, random_state=SEED, stratify=y)
    leaves, min_leaf = 5, 3
    print(f"Wine: cultivar (0-2) from 12 continuous features and a categorical one (5 one-hot"
          f" columns), {leaves} leaves: held-out accuracy")
    shapes = SHAPES + [("3 children, 3-bin routers, pairwise_candidates=3",
                        dict(SHAPES[1][1], pairwise_candidates=3))]
    for label, shape in shapes:
        model = VarnelTrees.ClassificationVarnelTree(
            "entropy", num_classes=3, outer_max_leaf_nodes=leaves, outer_min_leaf_size=min_leaf,
            inner_min_leaf_size=min_leaf, random_state=SEED, **shape)
        model.fit(X_train, y_train, features=features)
        pairs = "  (pair routers used)" if model.has_pair_nodes else ""
        print(f"  Varnel tree, {label:<48} {np.mean(model.predict(X_test) == y_test):.3f}"
              f"{pairs}")
    tree = DecisionTreeClassifier(criterion="entropy", max_leaf_nodes=leaves,
                                  min_samples_leaf=min_leaf, random_state=SEED)
    theirs = np.mean(tree.fit(X_train, y_train).predict(X_test) == y_test)
    print(f"  scikit-learn tree{'':<44} {theirs:.3f}")
    print_top_of_tree(model, column_names, feature_names)
    print()


def r_squared(y, predicted):
    return 1.0 - np.sum((y - predicted) ** 2) / np.sum((y - np.mean(y)) ** 2)


def varnel_diabetes():
    data = load_diabetes(scaled=False)
    names = list(data.feature_names)
    sex = names.index("sex")  # coded 1 and 2: a categorical feature of two indicator columns
    rest = [j for j in range(len(names)) if j != sex]
    one_hot = np.column_stack([data.data[:, sex] == 1, data.data[:, sex] == 2])
    X = np.column_stack([data.data[:, rest], one_hot]).astype(np.float32)
    features = [{"type": "continuous", "indices": [j]} for j in range(len(rest))]
    features.append({"type": "categorical", "indices": [len(rest), len(rest) + 1]})
    column_names = [names[j] for j in rest] + ["sex=1", "sex=2"]
    X_train, X_test, y_train, y_test = train_test_split(
        X, data.target.astype(np.float32), test_size=0.3, random_state=SEED)
    leaves, min_leaf = 8, 10
    print(f"Diabetes: disease progression from 9 continuous features and 'sex' as a categorical"
          f" one, {leaves} leaves, at least {min_leaf} samples per leaf: held-out R^2")
    for criterion in ("squared_error", "absolute_error"):
        for label, shape in SHAPES:
            model = VarnelTrees.RegressionVarnelTree(
                criterion, outer_max_leaf_nodes=leaves, outer_min_leaf_size=min_leaf,
                inner_min_leaf_size=min_leaf, random_state=SEED, **shape)
            model.fit(X_train, y_train, features=features)
            print(f"  {criterion:<15} Varnel tree, {label:<26}"
                  f" {r_squared(y_test, model.predict(X_test)):6.3f}")
        tree = DecisionTreeRegressor(criterion=criterion, max_leaf_nodes=leaves,
                                     min_samples_leaf=min_leaf, random_state=SEED)
        theirs = r_squared(y_test, tree.fit(X_train, y_train).predict(X_test))
        print(f"  {criterion:<15} scikit-learn tree{'':<23} {theirs:6.3f}")
    print_top_of_tree(model, column_names, [names[j] for j in rest] + ["sex"])
    print()


def router_of(node):
    return [node.get(key) for key in ("features", "thresholds", "bin_to_partition",
                                       "pair_inner_tree", "bin_categories")]


def describe_refined_router(node, names):
    if len(set(node["bin_to_partition"])) == 1 and node["thresholds"] == [np.inf]:
        return f"every sample to partition {node['bin_to_partition'][0]}"
    return describe_router(node, names)


def zelmorin_breast_cancer():
    data = load_breast_cancer()
    names = list(data.feature_names)
    X_rest, X_test, y_rest, y_test = train_test_split(
        data.data.astype(np.float32), data.target, test_size=0.3, random_state=SEED,
        stratify=data.target)
    X_fit, X_refine, y_fit, y_refine = train_test_split(
        X_rest, y_rest, train_size=60, random_state=SEED, stratify=y_rest)
    features = [{"type": "continuous", "indices": [j]} for j in range(len(names))]
    print(f"Breast cancer: a Varnel tree fitted on {len(y_fit)} samples, then refined in place by"
          f" Zelmorin on {len(y_refine)} others (its shape stays, its routers may change)")
    # Routers of two leaves: the refinement scores routers on the data it trains them on, so
    # small routers keep it from fitting noise.
    model = VarnelTrees.ClassificationVarnelTree(
        "gini", num_classes=2, num_partitions=3, outer_max_leaf_nodes=6, outer_min_leaf_size=3,
        inner_max_leaf_nodes=2, inner_min_leaf_size=5, random_state=SEED)
    model.fit(X_fit, y_fit, features=features)
    before = model.tree_export()
    accuracy_before = np.mean(model.predict(X_test) == y_test)
    Zelmorin.Zelmorin(model, X_refine, y_refine, n_runs=10)
    after = model.tree_export()
    accuracy_after = np.mean(model.predict(X_test) == y_test)
    print(f"  held-out accuracy: fitted {accuracy_before:.3f}   refined {accuracy_after:.3f}")
    changed = 0
    for old, new in zip(before["nodes"], after["nodes"]):
        if old["is_leaf"] or router_of(old) == router_of(new):
            continue
        changed += 1
        print(f"  node {new['id']}: {describe_refined_router(old, names)}\n"
              f"       now {describe_refined_router(new, names)}")
    if changed == 0:
        print("  no router changed")
    print()


if __name__ == "__main__":
    univariate_classification()
    categorical_classification()
    univariate_regression()
    varnel_breast_cancer()
    varnel_wine()
    varnel_diabetes()
    zelmorin_breast_cancer()
