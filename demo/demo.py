"""Inner discretizers on real data bundled with scikit-learn, next to a scikit-learn tree.

Each discretizer is trained on a training split; its bins' predictions are then applied to
the held-out split through transform, and compared with a DecisionTree of the same leaf
budget on the same columns.
"""

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes, load_wine
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import Discretizers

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


if __name__ == "__main__":
    univariate_classification()
    categorical_classification()
    univariate_regression()
