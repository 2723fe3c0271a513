/*
 * Computes impurities by folding per-output terms from impurity_terms, one output at a time, along
 * with the weighted median of a sample and its mean absolute deviation. weightedMedianAndMae
 * orders the sample by value and hands the reordered copies to weightedMedianAndMaeSorted. That
 * function requires ascending values and walks the cumulative weight until it passes half the
 * total.
 */
#include "discretizers/numeric_tolerances.hpp"
#include "discretizers/impurity.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

double entropyImpurity(const std::vector<std::vector<double>>& classWeights) {
  double h = 0.0;
  for (const auto& output : classWeights) {
    h = impurity_terms::addEntropy(h, output.data(), output.size());
  }
  return h;
}

double giniImpurity(const std::vector<std::vector<double>>& classWeights) {
  double g = 0.0;
  for (const auto& output : classWeights) {
    g = impurity_terms::addGini(g, output.data(), output.size());
  }
  return g;
}

double squaredErrorImpurity(const std::vector<std::vector<double>>& sums, double totalWeight) {
  const double w = totalWeight;
  // A non-positive total weight gives zero impurity before any term is computed.
  if (w <= 0.0) return 0.0;
  double e = 0.0;
  for (const auto& output : sums) {
    // Only the first two entries of each output are read, and outputs with fewer than two are
    // skipped.
    if (output.size() < 2) continue;
    e = impurity_terms::addSquaredError(e, output[0], output[1], w);
  }
  return e;
}

WeightedMedianResult weightedMedianAndMaeSorted(const std::vector<float>& values,
                                                const std::vector<float>& weights) {
  const std::size_t n = values.size();
  // Empty or mismatched input, like any negative weight below, returns all zeros.
  if (n == 0 || n != weights.size()) return {0.0, 0.0, 0.0};
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (weights[i] < 0.0f) return {0.0, 0.0, 0.0};
    total += static_cast<double>(weights[i]);
  }
  // A zero total returns zero median and error but still reports the total.
  if (total <= 0.0) return {0.0, 0.0, total};

  double weightedTotal = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    weightedTotal += static_cast<double>(values[i]) * static_cast<double>(weights[i]);
  }
  const double half = total * 0.5;

  double before = 0.0;      // weight strictly before position j
  double sumBefore = 0.0;   // sum of v*w strictly before position j
  std::size_t j = 0;
  bool found = false;
  for (; j < n; ++j) {
    const double w = static_cast<double>(weights[j]);
    // j becomes the first position whose cumulative weight exceeds half. With weights {1, 1, 2}
    // and half = 2, position 1 reaches exactly 2, which is not above half, so j = 2 with before =
    // 2.
    if (before + w > half) {
      found = true;
      break;
    }
    before += w;
    sumBefore += static_cast<double>(values[j]) * w;
  }
  if (!found) {  // only with NaN or infinite weights
    j = n - 1;
    before = total - static_cast<double>(weights[n - 1]);
    sumBefore = weightedTotal - static_cast<double>(values[n - 1]) * static_cast<double>(weights[n - 1]);
  }

  double median = static_cast<double>(values[j]);
  // When the weight before j equals half within kMedianHalfTolerance, the median is the midpoint
  // of values j - 1 and j. Values {1, 2, 3} with weights {1, 1, 2} give 2.5.
  if (j > 0 && std::fabs(before - half) <= kMedianHalfTolerance) {
    median = (static_cast<double>(values[j - 1]) + static_cast<double>(values[j])) * 0.5;
  }
  // The weighted sum of |v - median| splits at j: from j on, each value counts as its weighted sum
  // minus weight times median; before j, the reverse. In the example, (9 - 3 - 2 * 2.5) + (2.5 * 2
  // - 3) = 3, and 3 / 4 = 0.75.
  const double mae =
      (((weightedTotal - sumBefore) - (total - before) * median) + (median * before - sumBefore)) /
      total;
  return {median, mae, total};
}

WeightedMedianResult weightedMedianAndMae(const std::vector<float>& values,
                                          const std::vector<float>& weights) {
  const std::size_t n = values.size();
  if (n == 0 || n != weights.size()) return {0.0, 0.0, 0.0};
  // Sorting an index permutation keeps each weight paired with its value.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&values](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  std::vector<float> sortedValues(n);
  std::vector<float> sortedWeights(n);
  for (std::size_t i = 0; i < n; ++i) {
    sortedValues[i] = values[order[i]];
    sortedWeights[i] = weights[order[i]];
  }
  return weightedMedianAndMaeSorted(sortedValues, sortedWeights);
}
