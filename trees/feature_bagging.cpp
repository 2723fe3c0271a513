/*
 * Builds the feature-subset choosers that split search calls, each returning a list of feature
 * positions. noFeatureBagging returns every position in input order. The factories turn the list
 * length n into a target count k (a fraction, log2, sqrt or a fixed cap) and hand it to
 * sampleFeatures, which returns a prefix of a shuffled copy. Every chooser returns an empty list
 * for empty input without touching rng.
 */
#include "trees/feature_bagging.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "trees/random_draws.hpp"

std::vector<arma::uword> noFeatureBagging(std::span<const arma::uword> positions,
                                          std::mt19937_64& /*rng*/) {
  return {positions.begin(), positions.end()};
}

std::vector<arma::uword> sampleFeatures(std::span<const arma::uword> positions,
                                        std::mt19937_64& rng, arma::uword k) {
  const arma::uword n = positions.size();
  if (n == 0) return {};
  // Clamps k to [1, n]: with n = 5, k = 0 becomes 1 and k = 9 becomes 5.
  k = std::max<arma::uword>(std::min(n, k), 1);
  std::vector<arma::uword> shuffled(positions.begin(), positions.end());
  // Keeping all n returns the input order unshuffled and leaves rng state unchanged.
  if (k >= n) return shuffled;
  // The whole list is shuffled before truncation, so every subset of size k can be chosen.
  shuffleFromFront(shuffled, rng);
  shuffled.resize(k);
  return shuffled;
}

FeatureBaggingFn makeFeatureBaggingFraction(double c) {
  return [c](std::span<const arma::uword> positions, std::mt19937_64& rng) {
    if (positions.empty()) return std::vector<arma::uword>{};
    // The check runs per call, not at construction; a NaN c also fails it because both comparisons
    // are false.
    if (!(c > 0.0 && c <= 1.0)) {
      throw std::invalid_argument("feature bagging fraction must satisfy 0 < c <= 1");
    }
    const arma::uword n = positions.size();
    // For example n = 10, c = 0.25 gives floor(2.5) = 2; n = 3, c = 0.2 gives 0, raised to 1
    // below.
    arma::uword k = static_cast<arma::uword>(std::floor(static_cast<double>(n) * c));
    k = std::max<arma::uword>(std::min(k, n), 1);
    return sampleFeatures(positions, rng, k);
  };
}

FeatureBaggingFn makeFeatureBaggingLog2() {
  return [](std::span<const arma::uword> positions, std::mt19937_64& rng) {
    if (positions.empty()) return std::vector<arma::uword>{};
    // For example n = 10 gives floor(3.32) = 3; n = 1 gives 0, raised to 1.
    const double wanted = std::floor(std::log2(static_cast<double>(positions.size())));
    return sampleFeatures(positions, rng, std::max<arma::uword>(wanted, 1));
  };
}

FeatureBaggingFn makeFeatureBaggingSqrt() {
  return [](std::span<const arma::uword> positions, std::mt19937_64& rng) {
    if (positions.empty()) return std::vector<arma::uword>{};
    // For example n = 10 gives floor(3.16) = 3.
    const double wanted = std::floor(std::sqrt(static_cast<double>(positions.size())));
    return sampleFeatures(positions, rng, std::max<arma::uword>(wanted, 1));
  };
}

FeatureBaggingFn makeFeatureBaggingCap(arma::uword cap) {
  return [cap](std::span<const arma::uword> positions, std::mt19937_64& rng) {
    if (positions.empty()) return std::vector<arma::uword>{};
    // A cap of 0 still yields one feature after the max below.
    const arma::uword k = std::min<arma::uword>(positions.size(), cap);
    return sampleFeatures(positions, rng, std::max<arma::uword>(k, 1));
  };
}
