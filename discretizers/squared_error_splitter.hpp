#pragma once

#include <armadillo>
#include <vector>

#include "discretizers/univariate_splitters.hpp"

// Univariate splitter for float targets under squared error: the statistics of a range are
// [sum w*y, sum w*y*y] per output, in double.
class SquaredErrorSplitter final : public Splitter<std::vector<double>, std::vector<float>> {
 public:
  static constexpr bool kLeavesNeedWeight = true;  // the mean of no weight is undefined

  // targets: one row per output, one column per sorted position.
  SquaredErrorSplitter(const arma::Row<float>& sortedValues, const arma::Row<float>& sortedWeights,
                       arma::uword numOutputs, const arma::Mat<float>& targets);

  UnivariateSplitCandidate rootCandidate() override;
  std::vector<float> leafPrediction(const UnivariateSplitCandidate& candidate) override;
  double impurity(const Statistics& stats, arma::uword start, arma::uword end) const override;
  bool findBestSplit(UnivariateSplitCandidate& candidate, arma::uword minLeafSize) override {
    return scanBestSplit(*this, candidate, minLeafSize);
  }
  Statistics emptyStats() const override { return Statistics(outputs, std::vector<double>(2, 0.0)); }

  void moveSample(Statistics& right, Statistics& left, arma::uword position) const override {
    const float* column = targetData + position * outputs;
    const double w = static_cast<double>(sortedWeights[position]);
    for (arma::uword o = 0; o < outputs; ++o) {
      const double y = static_cast<double>(column[o]);
      const double e = y * w;
      right[o][0] -= e;
      left[o][0] += e;
      right[o][1] -= e * y;
      left[o][1] += e * y;
    }
  }

 private:
  const arma::Mat<float>& targets;
  arma::uword outputs;
  const float* targetData;
};
