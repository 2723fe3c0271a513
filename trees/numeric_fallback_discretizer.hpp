#pragma once

#include <armadillo>
#include <memory>
#include <vector>

#include "discretizers/inner_discretizer.hpp"
#include "discretizers/learning_criterion.hpp"
#include "discretizers/univariate_discretizer.hpp"

// Second-chance router of one continuous feature at a tree node, for when its regular router
// gives no usable two-way map. Bins: one per run of nearly equal finite values in ascending
// order, then the non-finite bin (always present, possibly empty). It is trained by its
// constructor only; the search below collapses it to the two sides of one threshold before a
// node keeps it. Shared across modules inside shared_ptr<InnerDiscretizerD>: keep its linkage
// external.
class NumericFallbackDiscretizer
    : public UnivariateDiscretizer<std::vector<double>, std::vector<double>> {
 public:
  // Class labels y (one row per output). Per-bin statistics are class weights:
  // classesPerOutput[o] entries per output, 2 when classesPerOutput is empty. A non-empty
  // classesPerOutput needs one entry per output and every label below its entry.
  NumericFallbackDiscretizer(const arma::Mat<float>& X, arma::uword row,
                             const arma::Mat<arma::uword>& y, const arma::Row<float>& weights,
                             const std::vector<arma::uword>& classesPerOutput);
  // Float targets y. Per-bin statistics are {sum w*y, sum (w*y)*y} per output, in double,
  // padded with zeros to classesPerOutput[o] entries when that list is given.
  NumericFallbackDiscretizer(const arma::Mat<float>& X, arma::uword row,
                             const arma::Mat<float>& y, const arma::Row<float>& weights,
                             const std::vector<arma::uword>& classesPerOutput);
  ~NumericFallbackDiscretizer() override;

  // Keeps the two sides of threshold index a (bins below a, bins from a on) and the
  // non-finite bin; a single finite bin when a is 0 or at least the leaf count.
  void collapseBins(arma::uword a);

  // (0, 1, x) with two finite bins, else (0, x): the router is collapsed before it is asked.
  std::vector<arma::uword> initialBinToPartition(arma::uword lastBinPartition) const override;

 private:
  // Thresholds and per-bin sample lists; the statistics are the constructors' part.
  void buildBins(const arma::Mat<float>& X, arma::uword row);
  // Counts, weights and statistics of every bin; addSample(stats, sample, weight) adds one
  // sample to one bin's per-output statistics.
  template <typename AddSample>
  void fillBinStatistics(const arma::Row<float>& weights,
                         const std::vector<arma::uword>& statisticsLengths,
                         AddSample&& addSample);
};

// Builds the fallback router of row `row` of X, picks the threshold whose two-way split has
// the lowest branch-assignment objective with at least minLeafSize samples on each side
// (the non-finite bin joining either side), and returns the router collapsed to it.
// Class labels: criterion Entropy or Gini with the model's classesPerOutput.
std::shared_ptr<InnerDiscretizerD> searchNumericFallbackBranching(
    LearningCriterion criterion, const arma::Mat<float>& X, arma::uword row,
    const arma::Mat<arma::uword>& y, const arma::Row<float>& weights, arma::uword minLeafSize,
    const std::vector<arma::uword>& classesPerOutput);
// Float targets: criterion SquaredError or AbsoluteError.
std::shared_ptr<InnerDiscretizerD> searchNumericFallbackBranching(
    LearningCriterion criterion, const arma::Mat<float>& X, arma::uword row,
    const arma::Mat<float>& y, const arma::Row<float>& weights, arma::uword minLeafSize);
