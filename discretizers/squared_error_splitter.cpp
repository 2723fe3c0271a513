/*
 * Computes squared-error statistics for a splitter over samples sorted by one feature: per output,
 * the weighted sum of targets and of squared targets, accumulated in double. The root fills the
 * partition cache's slot for the whole range, a leaf predicts its weighted target sum divided by
 * its weight, and impurity goes to the shared squared-error terms with the range's weight.
 */
#include "discretizers/squared_error_splitter.hpp"

#include <stdexcept>

#include "discretizers/impurity.hpp"

SquaredErrorSplitter::SquaredErrorSplitter(const arma::Row<float>& sortedValues,
                                           const arma::Row<float>& sortedWeights,
                                           arma::uword numOutputs, const arma::Mat<float>& targets)
    : Splitter(sortedValues, sortedWeights, numOutputs),
      targets(targets),
      outputs(numOutputs),
      targetData(targets.memptr()) {
  // A mismatched shape would let targetData + p * outputs read past the targets, so it is refused
  // before any layout is set.
  if (targets.n_rows != numOutputs || targets.n_cols != sortedValues.n_elem) {
    throw std::invalid_argument(
        "SquaredErrorSplitter: targets must have numOutputs rows and one column per position");
  }
  // Two doubles per output, the [sum w*y, sum w*y*y] pair indexed as 2*o and 2*o+1 below and in
  // moveSampleFlat.
  setStatisticsLayout(std::vector<arma::uword>(outputs, 2));
}

UnivariateSplitCandidate SquaredErrorSplitter::rootCandidate() {
  const arma::uword n = sortedValues.n_elem;
  double* stats = partitionCache.add(0, n - 1);
  const float* w = sortedWeights.memptr();
  for (arma::uword p = 0; p < n; ++p) {
    // Targets are column-major, so position p's outputs start at p * outputs.
    const float* column = targetData + p * outputs;
    const double weight = static_cast<double>(w[p]);
    for (arma::uword o = 0; o < outputs; ++o) {
      const double y = static_cast<double>(column[o]);
      const double e = y * weight;
      stats[2 * o] += e;
      stats[2 * o + 1] += e * y;
    }
  }
  UnivariateSplitCandidate root = rootOver(0.0);
  root.impurity = flatImpurity(stats, rangeWeight(0, n - 1));
  return root;
}

std::vector<float> SquaredErrorSplitter::leafPrediction(const UnivariateSplitCandidate& candidate) {
  if (candidate.weight <= 0.0) {
    throw std::runtime_error("Not possible to have a partition of weight 0 for a decision tree");
  }
  const double* stats = cachedPartition(candidate);
  std::vector<float> prediction(outputs);
  for (arma::uword o = 0; o < outputs; ++o) {
    // Weighted mean: weights 1 and 3 on targets 2 and 6 give (2 + 18) / 4 = 5.
    prediction[o] = static_cast<float>(stats[2 * o] / candidate.weight);
  }
  return prediction;
}

double SquaredErrorSplitter::impurity(const Statistics& stats, arma::uword start,
                                      arma::uword end) const {
  return squaredErrorImpurity(stats, rangeWeight(start, end));
}
