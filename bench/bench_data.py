"""Synthetic data that more than one benchmark script fits on."""

import numpy as np


def continuous_features(count):
    """The features argument of fit for count continuous columns."""
    return [{"type": "continuous", "indices": [j]} for j in range(count)]


def uniform_signal_data(n, features, seed=0, with_labels=True):
    """Float32 X of n rows uniform on [-3, 3], a nonlinear signal of its first four columns,
    three noisy classes of it (None without labels) and a noisy float32 target."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-3.0, 3.0, size=(n, features)).astype(np.float32)
    signal = np.sin(2.0 * X[:, 0]) + 0.5 * X[:, 1] * X[:, 2] + 0.3 * X[:, 3]
    labels = None
    if with_labels:  # drawn before the target's noise, which then differs
        labels = np.digitize(signal + rng.normal(0.0, 0.4, n), [-0.5, 0.5]).astype(np.uint64)
    targets = (signal + rng.normal(0.0, 0.3, n)).astype(np.float32)
    return X, labels, targets
