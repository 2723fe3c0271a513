#pragma once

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
