#pragma once

#include <armadillo>
#include <array>
#include <cstdint>
#include <vector>

#include "discretizers/feature_info.hpp"
#include "discretizers/incremental_weighted_median.hpp"
#include "discretizers/learning_criterion.hpp"
#include "discretizers/pair_cart_node.hpp"

// Finds the best split of one node of a pair discretizer's tree over its two axes. The base
// class divides the node's samples per axis, enumerates the candidate splits in order and keeps
// the best; the subclasses score the sides of the candidates for their kind of target.
// X, the weights and the targets are referenced, not copied, and must outlive the search.
// The caller has checked that every axis row is a row of X and every label is in range.
class PairSplitSearch {
 public:
  PairSplitSearch(const arma::Mat<float>& X, const std::array<FeatureInfo, 2>& axes,
                  const arma::Row<float>& weights, arma::uword minLeafSize);
  virtual ~PairSplitSearch() = default;

  // Statistics, weight and impurity of a node from its sample list.
  virtual void summarize(PairCartTrainingNode& node) = 0;

  // Best split of the node; rootWeight scales the gain.
  PairCartSplit findBestSplit(const PairCartTrainingNode& node, double rootWeight);

 protected:
  struct SideScores {
    double leftWeight = 0.0;
    double leftImpurity = 0.0;
    double rightWeight = 0.0;
    double rightImpurity = 0.0;
  };

  // Called once per node before any scoring.
  virtual void prepareNode(const std::vector<arma::uword>& samples) { (void)samples; }
  // Impurity of a list of samples whose weight is given.
  virtual double listImpurity(const std::vector<arma::uword>& samples, double weight) = 0;
  // Both sides of a categorical row's split.
  virtual SideScores scoreLists(const std::vector<arma::uword>& left,
                                const std::vector<arma::uword>& right) = 0;
  // Every boundary j (left = the first j of sorted) with isCandidate[j] set gets out[j].
  // nodeWeight and missingWeight are the weights of the node and of its missing samples.
  virtual void scoreBoundaries(const std::vector<arma::uword>& sorted,
                               const std::vector<unsigned char>& isCandidate, double nodeWeight,
                               double missingWeight, std::vector<SideScores>& out) = 0;

  double weightOf(arma::uword sample) const { return static_cast<double>(weightData[sample]); }

  const arma::Mat<float>& X;
  const float* weightData;
  arma::uword minLeafSize;

 private:
  struct AxisScratch {
    std::vector<arma::uword> present;
    std::vector<arma::uword> missing;
    std::vector<arma::uword> sorted;
    std::vector<float> sortedValues;
    std::vector<unsigned char> isCandidate;
    std::vector<SideScores> scores;
  };
  struct SortEntry {
    float value;
    arma::uword position;
  };

  void splitPresent(const std::vector<arma::uword>& samples, arma::uword axis);
  void splitByIndicator(const std::vector<arma::uword>& present, arma::uword row);

  const std::array<FeatureInfo, 2>& axes;
  AxisScratch scratch[2];
  std::vector<SortEntry> sortEntries;
  std::vector<arma::uword> leftList;
  std::vector<arma::uword> rightList;
};

// Class labels, Gini or Entropy. Class weights move incrementally along a continuous axis.
class PairClassificationSplitSearch : public PairSplitSearch {
 public:
  PairClassificationSplitSearch(const arma::Mat<float>& X, const std::array<FeatureInfo, 2>& axes,
                                const arma::Row<float>& weights, arma::uword minLeafSize,
                                const arma::Mat<arma::uword>& y,
                                const std::vector<arma::uword>& numClasses,
                                LearningCriterion criterion);

  void summarize(PairCartTrainingNode& node) override;

 protected:
  double listImpurity(const std::vector<arma::uword>& samples, double weight) override;
  SideScores scoreLists(const std::vector<arma::uword>& left,
                        const std::vector<arma::uword>& right) override;
  void scoreBoundaries(const std::vector<arma::uword>& sorted,
                       const std::vector<unsigned char>& isCandidate, double nodeWeight,
                       double missingWeight, std::vector<SideScores>& out) override;

 private:
  double impurityOf(const std::vector<std::vector<double>>& classWeights) const;
  // Zeroes stats and adds the samples' weights; returns their total weight.
  double accumulate(const std::vector<arma::uword>& samples,
                    std::vector<std::vector<double>>& stats) const;

  const arma::Mat<arma::uword>& y;
  std::vector<arma::uword> numClasses;
  LearningCriterion criterion;
  std::vector<std::vector<double>> leftStats;
  std::vector<std::vector<double>> rightStats;
};

// Float targets, SquaredError or AbsoluteError. A continuous axis is scored in O(n log n):
// running sums for SquaredError, Fenwick trees over target ranks for AbsoluteError, one pass
// from each end.
class PairRegressionSplitSearch : public PairSplitSearch {
 public:
  PairRegressionSplitSearch(const arma::Mat<float>& X, const std::array<FeatureInfo, 2>& axes,
                            const arma::Row<float>& weights, arma::uword minLeafSize,
                            const arma::Mat<float>& y, LearningCriterion criterion);

  void summarize(PairCartTrainingNode& node) override;

 protected:
  void prepareNode(const std::vector<arma::uword>& samples) override;
  double listImpurity(const std::vector<arma::uword>& samples, double weight) override;
  SideScores scoreLists(const std::vector<arma::uword>& left,
                        const std::vector<arma::uword>& right) override;
  void scoreBoundaries(const std::vector<arma::uword>& sorted,
                       const std::vector<unsigned char>& isCandidate, double nodeWeight,
                       double missingWeight, std::vector<SideScores>& out) override;

 private:
  // Zeroes sums and adds {w*y, (w*y)*y} per output; returns the total weight.
  double accumulate(const std::vector<arma::uword>& samples,
                    std::vector<std::vector<double>>& sums) const;
  // Sum over outputs of the mean absolute deviation about the weighted median.
  double absoluteErrorOf(const std::vector<arma::uword>& samples);
  void squaredErrorBoundaries(const std::vector<arma::uword>& sorted,
                              const std::vector<unsigned char>& isCandidate,
                              std::vector<SideScores>& out);
  void absoluteErrorBoundaries(const std::vector<arma::uword>& sorted,
                               const std::vector<unsigned char>& isCandidate,
                               std::vector<SideScores>& out);

  const arma::Mat<float>& y;
  LearningCriterion criterion;
  std::vector<std::vector<double>> leftSums;
  std::vector<std::vector<double>> rightSums;
  // AbsoluteError, per node: the node's samples ordered by each output's target.
  std::vector<std::vector<arma::uword>> targetOrder;
  std::vector<std::vector<float>> targetsByRank;
  std::vector<arma::uword> rankOf;           // indexed by sample, for the current output
  std::vector<unsigned char> sideOf;         // indexed by sample: 0 left, 1 right, 2 neither
  std::vector<float> valueBuffer[2];
  std::vector<float> weightBuffer[2];
  IncrementalWeightedMedian median;
};
