#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

// Weighted median of a set of values with the weighted mean absolute deviation about it.
struct WeightedMedianResult {
  double median = 0.0;
  double mae = 0.0;
  double totalWeight = 0.0;
};

// Impurities are summed over outputs (one inner vector per output), never averaged.
double entropyImpurity(const std::vector<std::vector<double>>& classWeights);
double giniImpurity(const std::vector<std::vector<double>>& classWeights);
// sums[o] = {sum w*y, sum w*y*y}; totalWeight is the weight the sums cover.
double squaredErrorImpurity(const std::vector<std::vector<double>>& sums, double totalWeight);

WeightedMedianResult weightedMedianAndMae(const std::vector<float>& values,
                                          const std::vector<float>& weights);
// values ascending, weights aligned with them.
WeightedMedianResult weightedMedianAndMaeSorted(const std::vector<float>& values,
                                                const std::vector<float>& weights);

// One output's share of the impurities above, added to the running total of the outputs
// before it. The nested forms above and the splitters that keep their statistics in flat
// arrays both go through these, so the two agree to the last bit.
namespace impurity_terms {

inline double sumOf(const double* values, std::size_t count) {
  double total = 0.0;
  for (std::size_t i = 0; i < count; ++i) total += values[i];
  return total;
}

inline double addEntropy(double h, const double* classWeights, std::size_t classes) {
  if (classes == 0) return h;
  const double w = sumOf(classWeights, classes);
  if (w <= 0.0) return h;  // NaN goes on
  for (std::size_t i = 0; i < classes; ++i) {
    const double c = classWeights[i];
    if (c <= 0.0) continue;  // NaN goes on
    const double p = c / w;
    h = h - std::log2(p) * p;
  }
  return h;
}

inline double addGini(double g, const double* classWeights, std::size_t classes) {
  if (classes == 0) return g;
  const double w = sumOf(classWeights, classes);
  if (w <= 0.0) return g;
  double s = 0.0;
  for (std::size_t i = 0; i < classes; ++i) {
    const double c = classWeights[i];
    s += (c / w) * (c / w);
  }
  return g + (1.0 - s);
}

// a = sum w*y, b = sum w*y*y over a range of weight w > 0.
inline double addSquaredError(double e, double a, double b, double w) {
  const double m = a / w;
  const double term = ((b - (m + m) * a) + (m * w) * m) / w;
  return e + term;
}

}  // namespace impurity_terms
