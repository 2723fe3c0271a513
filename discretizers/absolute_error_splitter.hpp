#pragma once

#include <armadillo>
#include <memory>
#include <optional>
#include <vector>

#include "discretizers/absolute_error_cost_bounds.hpp"
#include "discretizers/target_ranks.hpp"
#include "discretizers/univariate_splitters.hpp"
#include "discretizers/wavelet_tree.hpp"

// Univariate splitter for float targets under absolute error. It keeps no statistics: the
// weighted median and mean absolute deviation of any range come from one wavelet tree per
// output, so a threshold scan needs no sort.
class AbsoluteErrorSplitter final : public Splitter<std::vector<double>, std::vector<float>> {
 public:
  // targets: one row per output, one column per sorted position (fewer than 2^31 columns).
  AbsoluteErrorSplitter(const arma::Row<float>& sortedValues, const arma::Row<float>& sortedWeights,
                        const arma::Mat<float>& targets);
  // The same, with the targets' ranks known ahead: position p's targets are those of column
  // samples[p] of the ranked sample set.
  AbsoluteErrorSplitter(const arma::Row<float>& sortedValues, const arma::Row<float>& sortedWeights,
                        const arma::Mat<float>& targets, const TargetRanks& ranks,
                        const arma::Col<arma::uword>& samples);

  UnivariateSplitCandidate rootCandidate() override;
  std::vector<float> leafPrediction(const UnivariateSplitCandidate& candidate) override;
  double candidateImpurity(const UnivariateSplitCandidate& candidate) override;
  double impurity(const Statistics& stats, arma::uword start, arma::uword end) const override;
  bool findBestSplit(UnivariateSplitCandidate& candidate, arma::uword minLeafSize) override;
  const Statistics& partitionStats(const UnivariateSplitCandidate&) override {
    return emptyStatistics;
  }
  Statistics emptyStats() const override { return Statistics(outputs); }
  void moveSample(Statistics&, Statistics&, arma::uword) const override {}

  // The threshold scan that evaluates every threshold with the median trees; findBestSplit
  // gives the same result, evaluating only the thresholds that bounds cannot rule out.
  bool findBestSplitByFullScan(UnivariateSplitCandidate& candidate, arma::uword minLeafSize) {
    return scanBestSplit(*this, candidate, minLeafSize);
  }

 private:
  void checkSizes() const;
  void prepareBounds();
  bool boundedScan(UnivariateSplitCandidate& candidate, arma::uword minLeafSize);

  const arma::Mat<float>& targets;
  arma::uword outputs;
  std::vector<std::unique_ptr<WaveletTreeMAE>> medianTrees;  // one per output
  const Statistics emptyStatistics;
  // One output only: cost bounds of the thresholds.
  std::optional<AbsoluteErrorCostBounds> costBounds;
  // The medians of the sides of the splits chosen so far, as the scans that chose them
  // queried them: a left side by its end, a right side by its start (the inner tree's left
  // children have distinct ends, its right children distinct starts). otherEnd is the side's
  // other end.
  struct SideMedian {
    arma::uword otherEnd = static_cast<arma::uword>(-1);
    float median = 0.0f;
  };
  std::vector<SideMedian> leftSideMedians, rightSideMedians;
};
