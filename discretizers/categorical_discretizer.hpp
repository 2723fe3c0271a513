#pragma once

#include <armadillo>
#include <cstdint>
#include <map>
#include <vector>

#include "discretizers/categorical_splitters.hpp"
#include "discretizers/inner_discretizer.hpp"
#include "discretizers/learning_criterion.hpp"

// One node of the categorical chain. An inner node sends the samples that have splitRow set
// to setBin and the others on to elseChild.
struct CategoricalInnerNode {
  bool isLeaf = true;
  arma::uword leafBin = 0;
  arma::uword splitRow = 0;
  arma::uword elseChild = 0;
  arma::uword setBin = 0;
};

struct CategoricalLeaf {
  std::vector<arma::uword> samples;
};

// A node of the chain while it grows; the frontier orders candidates by gain.
struct CategoricalSplitCandidate {
  arma::uword depth = 0;
  arma::uword nodeId = 0;
  std::vector<arma::uword> samples;
  std::vector<arma::uword> remainingRows;
  arma::uword count = 0;
  double weight = 0.0;
  double impurity = 0.0;
  double gain = 0.0;
  arma::uword bestRow = 0;
  std::vector<arma::uword> setSamples;
  std::vector<arma::uword> elseSamples;
  CategoricalSplitMeasure bestMeasure;  // of setSamples and elseSamples, for the children
  bool terminal = false;  // a set side, never split again
};

// Router over one categorical feature given as indicator rows of X (set from 0.5 up). The
// inner tree is a chain: each inner node peels the samples of one row off into a bin of
// their own. The last bin always holds the samples with no indicator set at all.
template <typename S, typename P>
class CategoricalDiscretizer : public virtual InnerDiscretizer<S> {
 public:
  using Splitter = CategoricalSplitter<S, P>;

  void transform(const arma::Mat<float>& X, arma::Col<arma::uword>& bins) const override;
  // values are given in the order of featureIndices().
  arma::uword binForFeatureValues(const std::vector<float>& values) const override;
  std::vector<arma::uword> initialBinToPartition(arma::uword lastBinPartition) const override;

  // At most one split, chosen by the lowest weighted child impurity; used as a second chance
  // when the full chain gives no usable split. The splitter must cover X's columns.
  void trainOneSplit(const arma::Mat<float>& X, const std::vector<arma::uword>& rows,
                     Splitter& splitter, arma::uword minLeafSize);

  const std::vector<arma::uword>& featureIndices() const { return featureIndexList; }
  // One prediction per bin, the no-indicator bin included.
  const std::vector<P>& binPredictions() const { return perBinPredictions; }
  const std::vector<CategoricalInnerNode>& chainNodes() const { return nodes; }

 protected:
  CategoricalDiscretizer() = default;
  // Copy only: a move must take the virtual base exactly once, which the concrete classes do
  // through moveDiscretizerFrom.
  CategoricalDiscretizer(const CategoricalDiscretizer&) = default;
  CategoricalDiscretizer& operator=(const CategoricalDiscretizer&) = default;

  // Every row must lie inside X: std::invalid_argument "feature index out of range for X".
  static void requireRowsInX(const arma::Mat<float>& X, const arma::Col<arma::uword>& features);
  // The weights training uses: the caller's, or ones when none were given.
  // std::invalid_argument when the length does not match X.
  static const arma::Row<float>& resolveWeights(const arma::Mat<float>& X,
                                                const arma::Row<float>& sampleWeights,
                                                arma::Row<float>& onesStorage);

  // Full training once every argument has been checked.
  void trainChecked(const arma::Mat<float>& X, const std::vector<arma::uword>& rows,
                    Splitter& splitter, arma::uword minLeafSize, double minGain,
                    arma::uword maxDepth, arma::uword maxLeafNodes);

  void buildTree(const arma::Mat<float>& X, Splitter& splitter, arma::uword minLeafSize,
                 double minGain, arma::uword maxDepth, arma::uword maxLeafNodes);
  void processLeaves(const arma::Mat<float>& X, Splitter& splitter);

  // Takes over every field of other, including the shared InnerDiscretizer state, and leaves
  // other untrained. The virtual base is moved exactly once here, which the implicit move
  // assignment of a class with a virtual base does not guarantee.
  void moveDiscretizerFrom(CategoricalDiscretizer& other) noexcept;

  int fitState = 0;  // 0 nothing built, 1 chain built, 2 bins made
  std::vector<arma::uword> featureIndexList;
  std::vector<P> perBinPredictions;
  std::vector<CategoricalInnerNode> nodes;
  std::vector<CategoricalLeaf> leaves;
  std::map<arma::uword, CategoricalSplitCandidate> openCandidates;

 private:
  CategoricalSplitCandidate makeRootCandidate(const arma::Mat<float>& X,
                                              const Splitter& splitter) const;
  bool findBestSplit(const arma::Mat<float>& X, const Splitter& splitter,
                     CategoricalSplitCandidate& candidate, arma::uword minLeafSize) const;
  std::vector<CategoricalSplitCandidate> makeChildren(CategoricalSplitCandidate& candidate) const;
  void commitSplit(const arma::Mat<float>& X, const Splitter& splitter,
                   CategoricalSplitCandidate& candidate,
                   std::vector<CategoricalSplitCandidate>& children, arma::uword minLeafSize,
                   arma::uword maxDepth);
  void makeLeaf(CategoricalSplitCandidate& candidate);
  void appendBin(std::vector<arma::uword>&& samples, const Splitter& splitter);
  // Position of every inner node's row in featureIndexList, so routing one sample does not
  // search the list at every node.
  void indexSplitPositions();
  void resetForTraining();

  // The growth loop asks again for the split that commitSplit (or the root test) just found
  // for the same candidate; the answer is remembered here instead of searched twice.
  bool memoValid = false;
  arma::uword memoNodeId = 0;
  bool memoFound = false;

  std::vector<arma::uword> splitPositions;  // per node; no position for leaves
};

extern template class CategoricalDiscretizer<std::vector<double>, std::vector<arma::uword>>;
extern template class CategoricalDiscretizer<std::vector<double>, std::vector<float>>;

class CategoricalClassificationDiscretizer
    : public CategoricalDiscretizer<std::vector<double>, std::vector<arma::uword>>,
      public ClassificationDiscretizer {
 public:
  explicit CategoricalClassificationDiscretizer(LearningCriterion criterion);
  CategoricalClassificationDiscretizer(const CategoricalClassificationDiscretizer&) = default;
  CategoricalClassificationDiscretizer(CategoricalClassificationDiscretizer&& other) noexcept;
  CategoricalClassificationDiscretizer& operator=(const CategoricalClassificationDiscretizer&) =
      default;
  CategoricalClassificationDiscretizer& operator=(
      CategoricalClassificationDiscretizer&& other) noexcept;

  void train(const arma::Mat<float>& X, const arma::Col<arma::uword>& features,
             const arma::Mat<arma::uword>& y, const std::vector<arma::uword>& numClasses,
             arma::uword minLeafSize, double minGain, arma::uword maxDepth,
             arma::uword maxLeafNodes, const arma::Row<float>& sampleWeights) override;

  LearningCriterion criterion() const { return learningCriterion; }

 private:
  LearningCriterion learningCriterion;
};

class CategoricalRegressionDiscretizer
    : public CategoricalDiscretizer<std::vector<double>, std::vector<float>>,
      public RegressionDiscretizer {
 public:
  explicit CategoricalRegressionDiscretizer(LearningCriterion criterion);
  CategoricalRegressionDiscretizer(const CategoricalRegressionDiscretizer&) = default;
  CategoricalRegressionDiscretizer(CategoricalRegressionDiscretizer&& other) noexcept;
  CategoricalRegressionDiscretizer& operator=(const CategoricalRegressionDiscretizer&) = default;
  CategoricalRegressionDiscretizer& operator=(CategoricalRegressionDiscretizer&& other) noexcept;

  void train(const arma::Mat<float>& X, const arma::Col<arma::uword>& features,
             const arma::Mat<float>& y, arma::uword minLeafSize, double minGain,
             arma::uword maxDepth, arma::uword maxLeafNodes,
             const arma::Row<float>& sampleWeights) override;

  LearningCriterion criterion() const { return learningCriterion; }

 private:
  LearningCriterion learningCriterion;
};
