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
// constructors only; a node keeps it collapsed to the two sides of one threshold, which the
// search below makes straight from the flat bins. Shared across modules inside
// shared_ptr<InnerDiscretizerD>: keep its linkage external.
class NumericFallbackDiscretizer
    : public UnivariateDiscretizer<std::vector<double>, std::vector<double>> {
 public:
  // The uncollapsed bins in flat form, one sort and a few arrays, from which the search picks
  // a threshold and the router is made: no list per bin.
  struct Bins {
    arma::uword row = 0;
    // Samples by position: the finite bins one after the other in ascending value, then the
    // non-finite samples. Bin b covers positions starts[b] .. starts[b+1]-1.
    arma::Col<arma::uword> order;
    std::vector<arma::uword> starts;  // leaves + 1 entries, the last = the finite count
    std::vector<double> thresholds;   // one per finite bin, ascending, the last +inf
    // Statistics of bin b (the non-finite bin is b = leaves) at b * width: output o's list at
    // offsets[o] .. offsets[o+1]-1. Summed sample by sample in order, in double.
    std::vector<std::size_t> offsets;
    std::vector<double> statistics;
    std::vector<double> weights;  // leaves + 1 entries

    arma::uword leaves() const { return starts.size() - 1; }
    std::size_t width() const { return offsets.back(); }
  };

  // Class labels y (one row per output). Per-bin statistics are class weights:
  // classesPerOutput[o] entries per output, 2 when classesPerOutput is empty. A non-empty
  // classesPerOutput needs one entry per output and every label below its entry.
  // sortedBy as for searchNumericFallbackBranching below.
  static Bins binsOf(const arma::Mat<float>& X, arma::uword row, const arma::Mat<arma::uword>& y,
                     const arma::Row<float>& weights,
                     const std::vector<arma::uword>& classesPerOutput,
                     const InnerDiscretizerD* sortedBy = nullptr);
  // Float targets y. Per-bin statistics are {sum w*y, sum (w*y)*y} per output, in double,
  // padded with zeros to classesPerOutput[o] entries when that list is given.
  static Bins binsOf(const arma::Mat<float>& X, arma::uword row, const arma::Mat<float>& y,
                     const arma::Row<float>& weights,
                     const std::vector<arma::uword>& classesPerOutput,
                     const InnerDiscretizerD* sortedBy = nullptr);

  // Every bin of binsOf(...) of the same arguments.
  NumericFallbackDiscretizer(const arma::Mat<float>& X, arma::uword row,
                             const arma::Mat<arma::uword>& y, const arma::Row<float>& weights,
                             const std::vector<arma::uword>& classesPerOutput);
  NumericFallbackDiscretizer(const arma::Mat<float>& X, arma::uword row,
                             const arma::Mat<float>& y, const arma::Row<float>& weights,
                             const std::vector<arma::uword>& classesPerOutput);
  // The router of these bins already collapsed to threshold index a: what collapseBins(a)
  // makes of the uncollapsed one, to the last bit.
  NumericFallbackDiscretizer(const Bins& bins, arma::uword a);
  ~NumericFallbackDiscretizer() override;

  // Keeps the two sides of threshold index a (bins below a, bins from a on) and the
  // non-finite bin; a single finite bin when a is 0 or at least the leaf count.
  void collapseBins(arma::uword a);

  // (0, 1, x) with two finite bins, else (0, x): the router is collapsed before it is asked.
  std::vector<arma::uword> initialBinToPartition(arma::uword lastBinPartition) const override;

 private:
  // Every one of the given bins.
  explicit NumericFallbackDiscretizer(const Bins& bins);
  // The sort and the runs of nearly equal values; the statistics are binsOf's part.
  static Bins sortedBins(const arma::Mat<float>& X, arma::uword row,
                         const std::vector<arma::uword>& statisticsLengths,
                         const InnerDiscretizerD* sortedBy);
  // The finite-first order of values read off the bins of a router trained on them; false
  // (order untouched) when the bins are not such an order.
  static bool orderFromBins(const InnerDiscretizerD& router, const arma::Row<float>& values,
                            FiniteFirstOrder& order);
  // Weights and statistics of every bin; addSample(stats, sample, weight) adds one sample to
  // one bin's flat statistics.
  template <typename AddSample>
  static void fillBinStatistics(Bins& bins, const arma::Row<float>& weights,
                                AddSample&& addSample);
  // Fields of one router bin per group of consecutive flat bins [from, to), summed in order.
  void appendBin(const Bins& bins, arma::uword from, arma::uword to);
};

// Builds the fallback router of row `row` of X, picks the threshold whose two-way split has
// the lowest branch-assignment objective with at least minLeafSize samples on each side
// (the non-finite bin joining either side), and returns the router collapsed to it.
// sortedBy, when given, is a univariate router trained on the same row of the same X: its
// bins one after the other are the sample order this router sorts into, so the row is not
// sorted again (it is when they are not a sorted order of the row).
// Class labels: criterion Entropy or Gini with the model's classesPerOutput.
std::shared_ptr<InnerDiscretizerD> searchNumericFallbackBranching(
    LearningCriterion criterion, const arma::Mat<float>& X, arma::uword row,
    const arma::Mat<arma::uword>& y, const arma::Row<float>& weights, arma::uword minLeafSize,
    const std::vector<arma::uword>& classesPerOutput,
    const InnerDiscretizerD* sortedBy = nullptr);
// Float targets: criterion SquaredError or AbsoluteError.
std::shared_ptr<InnerDiscretizerD> searchNumericFallbackBranching(
    LearningCriterion criterion, const arma::Mat<float>& X, arma::uword row,
    const arma::Mat<float>& y, const arma::Row<float>& weights, arma::uword minLeafSize,
    const InnerDiscretizerD* sortedBy = nullptr);
