#pragma once

#include <armadillo>
#include <array>
#include <vector>

#include "discretizers/feature_info.hpp"
#include "discretizers/inner_discretizer.hpp"
#include "discretizers/learning_criterion.hpp"
#include "discretizers/pair_cart_node.hpp"

class PairSplitSearch;

// Layout and routing shared by the two pair discretizers: a small CART over two logical
// features (axes) whose nodes test one axis and send a sample left, right or, when the axis has
// no usable value, to a missing child. The leaves, in node order, are the bins.
class PairDiscretizerLayout : public virtual InnerDiscretizer<std::vector<double>> {
 public:
  LearningCriterion criterion() const { return trainingCriterion; }
  const std::array<FeatureInfo, 2>& axes() const { return axisFeatures; }
  // Rows of axis 0 followed by the rows of axis 1, duplicates kept: the rows of X routed on.
  const arma::Col<arma::uword>& routingRows() const { return routingRowList; }
  // Axis k occupies positions axisOffsets()[k] .. axisOffsets()[k+1]-1 of a routing-value vector.
  const std::array<arma::uword, 3>& axisOffsets() const { return axisOffsetList; }
  const std::vector<PairCartNode>& nodes() const { return cartNodes; }

  void transform(const arma::Mat<float>& X, arma::Col<arma::uword>& bins) const override;
  // values: one sample's values of routingRows(), in that order.
  arma::uword binForFeatureValues(const std::vector<float>& values) const override;
  std::vector<arma::uword> initialBinToPartition(arma::uword missingPartition) const override;

 protected:
  PairDiscretizerLayout(LearningCriterion criterion, FeatureInfo a, FeatureInfo b);

  // Back to untrained with no nodes; the first step of every training.
  void resetTraining();
  // Weight length and routing rows, checked after the shapes; returns the weights to use
  // (all ones for an empty sampleWeights).
  arma::Row<float> checkedWeights(const arma::Mat<float>& X,
                                  const arma::Row<float>& sampleWeights) const;
  // Grows the tree over every column of X and stores nodes and bins; marks the discretizer
  // trained.
  void growAndStore(PairSplitSearch& search, arma::uword sampleCount, double minGain,
                    arma::uword maxDepth, arma::uword maxLeafNodes);

 private:
  arma::uword routeValues(const float* values) const;

  LearningCriterion trainingCriterion;
  std::array<FeatureInfo, 2> axisFeatures;
  arma::Col<arma::uword> routingRowList;
  std::array<arma::uword, 3> axisOffsetList{};
  std::vector<PairCartNode> cartNodes;
};

class PairClassificationDiscretizer : public PairDiscretizerLayout,
                                      public ClassificationDiscretizer {
 public:
  // The criterion is checked by train, not here.
  PairClassificationDiscretizer(LearningCriterion criterion, FeatureInfo a, FeatureInfo b);

  void train(const arma::Mat<float>& X, const arma::Col<arma::uword>& features,
             const arma::Mat<arma::uword>& y, const std::vector<arma::uword>& numClasses,
             arma::uword minLeafSize, double minGain, arma::uword maxDepth,
             arma::uword maxLeafNodes, const arma::Row<float>& sampleWeights) override;
};

class PairRegressionDiscretizer : public PairDiscretizerLayout, public RegressionDiscretizer {
 public:
  PairRegressionDiscretizer(LearningCriterion criterion, FeatureInfo a, FeatureInfo b);

  void train(const arma::Mat<float>& X, const arma::Col<arma::uword>& features,
             const arma::Mat<float>& y, arma::uword minLeafSize, double minGain,
             arma::uword maxDepth, arma::uword maxLeafNodes,
             const arma::Row<float>& sampleWeights) override;
};
