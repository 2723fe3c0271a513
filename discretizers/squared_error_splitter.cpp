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
  if (targets.n_rows != numOutputs || targets.n_cols != sortedValues.n_elem) {
    throw std::invalid_argument(
        "SquaredErrorSplitter: targets must have numOutputs rows and one column per position");
  }
}

UnivariateSplitCandidate SquaredErrorSplitter::rootCandidate() {
  const arma::uword n = sortedValues.n_elem;
  Statistics stats = emptyStats();
  const float* w = sortedWeights.memptr();
  for (arma::uword p = 0; p < n; ++p) {
    const float* column = targetData + p * outputs;
    const double weight = static_cast<double>(w[p]);
    for (arma::uword o = 0; o < outputs; ++o) {
      const double y = static_cast<double>(column[o]);
      const double e = y * weight;
      stats[o][0] += e;
      stats[o][1] += e * y;
    }
  }

  const UnivariateSplitCandidate root = rootOver(stats);
  partitionStatsCache[0][n - 1] = std::move(stats);
  return root;
}

std::vector<float> SquaredErrorSplitter::leafPrediction(const UnivariateSplitCandidate& candidate) {
  if (candidate.weight <= 0.0) {
    throw std::runtime_error("Not possible to have a partition of weight 0 for a decision tree");
  }
  const Statistics& stats = partitionStats(candidate);
  std::vector<float> prediction(outputs);
  for (arma::uword o = 0; o < outputs; ++o) {
    prediction[o] = static_cast<float>(stats[o][0] / candidate.weight);
  }
  return prediction;
}

double SquaredErrorSplitter::impurity(const Statistics& stats, arma::uword start,
                                      arma::uword end) const {
  return squaredErrorImpurity(stats, rangeWeight(start, end));
}
