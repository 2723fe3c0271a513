#pragma once

#include <armadillo>
#include <cstdint>
#include <utility>
#include <vector>

#include "discretizers/absolute_error_splitter.hpp"
#include "discretizers/classification_splitters.hpp"
#include "discretizers/inner_discretizer.hpp"
#include "discretizers/squared_error_splitter.hpp"
#include "discretizers/univariate_splitters.hpp"
#include "discretizers/univariate_thresholds.hpp"

// Sample order of one feature row: the finite values by ascending value, then the
// non-finite ones by ascending index.
struct FiniteFirstOrder {
  arma::Col<arma::uword> order;
  arma::uword finiteCount = 0;
};

// Router of one numeric feature: a threshold tree over one row of X. Bins are the leaves
// in ascending feature value, then one bin for every non-finite value (always present).
// S is one output's statistics vector, P the prediction of a leaf (one entry per output).
template <typename S, typename P>
class UnivariateDiscretizer : public UnivariateThresholds, public virtual InnerDiscretizer<S> {
 public:
  using Statistics = std::vector<S>;  // one entry per output

  static constexpr arma::uword kNoRootSplit = static_cast<arma::uword>(-1);

  arma::uword numLeaves() const override { return this->leafCount; }
  void transform(const arma::Mat<float>& X, arma::Col<arma::uword>& bins) const override;
  arma::uword binForFeatureValues(const std::vector<float>& values) const override;
  std::vector<arma::uword> initialBinToPartition(arma::uword lastBinPartition) const override;

  // Upper bound of every leaf, in bin order; strictly ascending, the last is +inf.
  const std::vector<double>& thresholds() const override { return perLeafThresholds; }
  // One prediction per leaf, in bin order; the non-finite bin has none.
  const std::vector<P>& leafPredictions() const { return perLeafPredictions; }

 protected:
  // Copy of one feature row. Armadillo's own row copy takes a reference to the first element
  // even when X has no column (undefined behaviour on its null storage), so an empty X gets
  // an empty row without it.
  static arma::Row<float> featureRow(const arma::Mat<float>& X, arma::uword row) {
    return X.n_cols == 0 ? arma::Row<float>() : arma::Row<float>(X.row(row));
  }
  static FiniteFirstOrder sortedOrderFiniteFirst(const arma::Row<float>& values);
  // Weight of every sample of order, or 1 each when sampleWeights is empty.
  static arma::Row<float> weightsInTrainingOrder(const arma::Col<arma::uword>& order,
                                                 const arma::Row<float>& sampleWeights);

  template <typename SplitterT>
  void buildTree(SplitterT& splitter, arma::uword minLeafSize, double minGain,
                 arma::uword maxDepth, arma::uword maxLeafNodes);
  void commitSplit(UnivariateSplitCandidate& parent,
                   std::vector<UnivariateSplitCandidate>& children);
  template <typename SplitterT>
  void processLeaves(const arma::Col<arma::uword>& finiteOrder, SplitterT& splitter);
  void appendNonFiniteBin();
  arma::uword nonFiniteBin() const;
  // Puts the non-finite samples of a training order into the non-finite bin, in order;
  // addStatistics(sample, weight) adds one sample to nonFiniteStatistics.
  template <typename AddStatistics>
  void collectNonFinite(const FiniteFirstOrder& sorted, const arma::Row<float>& sampleWeights,
                        AddStatistics&& addStatistics) {
    for (arma::uword p = sorted.finiteCount; p < sorted.order.n_elem; ++p) {
      const arma::uword u = sorted.order[p];
      const float w = sampleWeights.is_empty() ? 1.0f : sampleWeights(u);
      addStatistics(u, w);
      nonFiniteCount += 1;
      nonFiniteWeight += static_cast<double>(w);
      nonFiniteIndices.push_back(u);
    }
  }
  arma::uword binOfValue(float value, arma::uword nonFiniteBinIndex) const;

  // Back to a new discretizer's state, so that a training that stops early or fails never
  // leaves earlier bins reported as trained.
  void resetTraining();

  std::int32_t buildState = 0;  // 0 new, 1 tree built, 2 leaves processed into bins
  arma::uword trainedRow = 0;
  std::vector<P> perLeafPredictions;
  std::vector<double> perLeafThresholds;
  // The leaves of the inner tree. Ascending feature value (position) once the tree is built;
  // in creation order while it grows.
  std::vector<UnivariateSplitCandidate> leaves;
  // While the tree grows: the index in leaves of the leaf that begins at each position.
  std::vector<arma::uword> leafAtStart;
  arma::uword rootSplitPosition = kNoRootSplit;  // last position left of the root split
  Statistics nonFiniteStatistics;
  arma::uword nonFiniteCount = 0;
  double nonFiniteWeight = 0.0;
  std::vector<arma::uword> nonFiniteIndices;
};

// Univariate router trained on class labels with an EntropySplitter or a GiniSplitter.
template <typename SplitterT>
class UnivariateClassificationDiscretizer
    : public UnivariateDiscretizer<std::vector<double>, std::vector<arma::uword>>,
      public ClassificationDiscretizer {
 public:
  void train(const arma::Mat<float>& X, const arma::Col<arma::uword>& features,
             const arma::Mat<arma::uword>& y, const std::vector<arma::uword>& numClasses,
             arma::uword minLeafSize, double minGain, arma::uword maxDepth,
             arma::uword maxLeafNodes, const arma::Row<float>& sampleWeights) override;
};

// Univariate router trained on float targets with a SquaredErrorSplitter or an
// AbsoluteErrorSplitter.
template <typename SplitterT>
class UnivariateRegressionDiscretizer
    : public UnivariateDiscretizer<std::vector<double>, std::vector<float>>,
      public RegressionDiscretizer {
 public:
  void train(const arma::Mat<float>& X, const arma::Col<arma::uword>& features,
             const arma::Mat<float>& y, arma::uword minLeafSize, double minGain,
             arma::uword maxDepth, arma::uword maxLeafNodes,
             const arma::Row<float>& sampleWeights) override;
};

extern template class UnivariateDiscretizer<std::vector<double>, std::vector<arma::uword>>;
extern template class UnivariateDiscretizer<std::vector<double>, std::vector<float>>;
extern template class UnivariateDiscretizer<std::vector<double>, std::vector<double>>;
extern template class UnivariateClassificationDiscretizer<EntropySplitter>;
extern template class UnivariateClassificationDiscretizer<GiniSplitter>;
extern template class UnivariateRegressionDiscretizer<SquaredErrorSplitter>;
extern template class UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>;
