#include "discretizers/absolute_error_splitter.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

AbsoluteErrorSplitter::AbsoluteErrorSplitter(const arma::Row<float>& sortedValues,
                                             const arma::Row<float>& sortedWeights,
                                             const arma::Mat<float>& targets)
    : Splitter(sortedValues, sortedWeights, targets.n_rows),
      targets(targets),
      outputs(targets.n_rows),
      emptyStatistics(targets.n_rows) {
  if (targets.n_cols != sortedValues.n_elem) {
    throw std::invalid_argument(
        "AbsoluteErrorSplitter: targets must have one column per position");
  }
  // The median trees address positions with 32-bit integers.
  if (sortedValues.n_elem > static_cast<arma::uword>(std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument("AbsoluteErrorSplitter: at most 2^31 - 1 samples are supported");
  }
  const arma::Row<float> weights(sortedWeights);
  medianTrees.reserve(outputs);
  for (arma::uword o = 0; o < outputs; ++o) {
    const arma::Row<float> row = targets.row(o);
    medianTrees.push_back(std::make_unique<WaveletTreeMAE>(row, weights));
  }
}

UnivariateSplitCandidate AbsoluteErrorSplitter::rootCandidate() {
  return rootOver(emptyStats());
}

std::vector<float> AbsoluteErrorSplitter::leafPrediction(const UnivariateSplitCandidate& candidate) {
  std::vector<float> prediction(outputs, 0.0f);
  if (candidate.end < candidate.start) return prediction;
  const auto start = static_cast<std::int32_t>(candidate.start);
  const auto end = static_cast<std::int32_t>(candidate.end);
  for (arma::uword o = 0; o < outputs; ++o) {
    prediction[o] = static_cast<float>(medianTrees[o]->medianQuery(start, end).median);
  }
  return prediction;
}

double AbsoluteErrorSplitter::candidateImpurity(const UnivariateSplitCandidate& candidate) {
  return impurity(emptyStats(), candidate.start, candidate.end);
}

double AbsoluteErrorSplitter::impurity(const Statistics&, arma::uword start, arma::uword end) const {
  if (end < start) return 0.0;
  const auto s = static_cast<std::int32_t>(start);
  const auto e = static_cast<std::int32_t>(end);
  double total = 0.0;
  for (arma::uword o = 0; o < outputs; ++o) {
    total += medianTrees[o]->medianQuery(s, e).meanAbsoluteDeviation;
  }
  return total;
}
