#pragma once

#include <armadillo>
#include <vector>

#include "discretizers/impurity.hpp"
#include "discretizers/univariate_splitters.hpp"

// Univariate splitter for float targets under squared error: the statistics of a range are
// [sum w*y, sum w*y*y] per output, in double (flat: two doubles per output, end to end).
class SquaredErrorSplitter final : public Splitter<std::vector<double>, std::vector<float>> {
 public:
  static constexpr bool kLeavesNeedWeight = true;  // the mean of no weight is undefined
  static constexpr bool kFlatStatistics = true;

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
  // moveSample on flat statistics.
  void moveSampleFlat(double* right, double* left, arma::uword position) const {
    const double w = static_cast<double>(sortedWeights[position]);
    if (outputs == 1) {  // the common case, without the per-output loop
      const double y = static_cast<double>(targetData[position]);
      const double e = y * w;
      right[0] -= e;
      left[0] += e;
      right[1] -= e * y;
      left[1] += e * y;
      return;
    }
    const float* column = targetData + position * outputs;
    for (arma::uword o = 0; o < outputs; ++o) {
      const double y = static_cast<double>(column[o]);
      const double e = y * w;
      right[2 * o] -= e;
      left[2 * o] += e;
      right[2 * o + 1] -= e * y;
      left[2 * o + 1] += e * y;
    }
  }
  // impurity of flat statistics of a range of weight w (its rangeWeight).
  double flatImpurity(const double* stats, double w) const {
    if (w <= 0.0) return 0.0;
    if (outputs == 1) return impurity_terms::addSquaredError(0.0, stats[0], stats[1], w);
    double e = 0.0;
    for (arma::uword o = 0; o < outputs; ++o) {
      e = impurity_terms::addSquaredError(e, stats[2 * o], stats[2 * o + 1], w);
    }
    return e;
  }

 private:
  const arma::Mat<float>& targets;
  arma::uword outputs;
  const float* targetData;
};
