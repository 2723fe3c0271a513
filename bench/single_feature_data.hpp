#pragma once

#include <algorithm>
#include <cmath>
#include <random>

#include <armadillo>

// The seeded data of the C++ router benchmarks: one feature, its labels, targets and weights.

inline double unitDraw(std::mt19937_64& gen) {
  return static_cast<double>(gen() >> 11) * 0x1p-53;
}

struct SingleFeatureData {
  arma::Mat<float> X;
  arma::Mat<arma::uword> labels;
  arma::Mat<float> targets;
  arma::Mat<float> zeroInflated;  // empty unless asked for
  arma::Row<float> weights;
};

// One feature with a share of missing values; labels and targets follow it with noise.
// Zero-inflated targets take draws of their own, so asking for them changes the weights that
// follow.
inline SingleFeatureData makeSingleFeatureData(arma::uword n, bool withZeroInflated,
                                               double missing = 0.01) {
  std::mt19937_64 gen(12345);
  SingleFeatureData d;
  d.X.set_size(1, n);
  d.labels.set_size(1, n);
  d.targets.set_size(1, n);
  if (withZeroInflated) d.zeroInflated.set_size(1, n);
  d.weights.set_size(n);
  for (arma::uword i = 0; i < n; ++i) {
    const double x = 10.0 * unitDraw(gen);
    d.X(0, i) = unitDraw(gen) < missing ? std::nanf("") : static_cast<float>(x);
    const double signal = std::sin(x) + 0.3 * x;
    d.labels(0, i) = static_cast<arma::uword>(std::clamp(signal + unitDraw(gen), 0.0, 3.999));
    d.targets(0, i) = static_cast<float>(signal + 0.5 * (unitDraw(gen) - 0.5));
    if (withZeroInflated) {
      d.zeroInflated(0, i) = unitDraw(gen) < 0.9 ? 0.0f : static_cast<float>(3.0 * unitDraw(gen));
    }
    d.weights(i) = static_cast<float>(0.5 + unitDraw(gen));
  }
  return d;
}
