#pragma once

#include <armadillo>
#include <stdexcept>
#include <vector>

#include "discretizers/feature_info.hpp"

// Polymorphic root of every router; routers are recovered from it by dynamic_cast.
class InnerDiscretizerBase {
 public:
  InnerDiscretizerBase() = default;
  InnerDiscretizerBase(const InnerDiscretizerBase&) = default;
  InnerDiscretizerBase(InnerDiscretizerBase&&) = default;
  InnerDiscretizerBase& operator=(const InnerDiscretizerBase&) = default;
  virtual ~InnerDiscretizerBase() = default;
};

// State and read-side interface shared by every trained router. S is the statistics
// vector of one output (always std::vector<double>).
template <typename S>
class InnerDiscretizer : public InnerDiscretizerBase {
 public:
  using Statistics = S;
  using BinIndexLists = std::vector<std::vector<arma::uword>>;
  using BinCounts = std::vector<arma::uword>;
  using BinWeights = std::vector<double>;
  using BinStatistics = std::vector<std::vector<S>>;  // [bin][output][k]

  InnerDiscretizer() = default;
  InnerDiscretizer(const InnerDiscretizer&) = default;
  InnerDiscretizer(InnerDiscretizer&&) = default;
  // No move assignment on purpose: this is a virtual base, and a derived class's defaulted
  // assignment may assign it once per inheritance path. A second move from the already
  // moved-from source would leave it empty; a copy is safe to repeat.
  InnerDiscretizer& operator=(const InnerDiscretizer&) = default;
  virtual ~InnerDiscretizer() = default;

  virtual arma::uword numLeaves() const { return leafCount; }
  virtual bool isTrained() const { return trainedState == 1; }
  virtual void transform(const arma::Mat<float>& X, arma::Col<arma::uword>& bins) const = 0;
  virtual arma::uword binForFeatureValues(const std::vector<float>& values) const = 0;
  virtual std::vector<arma::uword> initialBinToPartition(arma::uword lastBinPartition) const {
    (void)lastBinPartition;
    return {};
  }
  virtual BinIndexLists& binSampleIndices() {
    requireTrained();
    return perBinSampleIndices;
  }
  virtual const BinIndexLists& binSampleIndices() const {
    requireTrained();
    return perBinSampleIndices;
  }
  virtual BinCounts& binSampleCounts() {
    requireTrained();
    return perBinSampleCounts;
  }
  virtual const BinCounts& binSampleCounts() const {
    requireTrained();
    return perBinSampleCounts;
  }
  virtual BinWeights& binWeights() {
    requireTrained();
    return perBinWeights;
  }
  virtual const BinWeights& binWeights() const {
    requireTrained();
    return perBinWeights;
  }

  BinStatistics& binStatistics() {
    requireTrained();
    return perBinStatistics;
  }
  const BinStatistics& binStatistics() const {
    requireTrained();
    return perBinStatistics;
  }

  // The leaf count is a plain field: the Discretizers module may overwrite it, which
  // changes no bin.
  void setNumLeaves(arma::uword count) { leafCount = count; }

 protected:
  void requireTrained() const {
    if (trainedState != 1) {
      throw std::runtime_error("Cannot use discretizer outputs without first training it");
    }
  }

  // Back to the state of a new discretizer: untrained, no bins, no leaves.
  void resetBins() {
    trainedState = 0;
    perBinSampleIndices.clear();
    perBinSampleCounts.clear();
    perBinWeights.clear();
    perBinStatistics.clear();
    leafCount = 0;
  }

  int trainedState = 0;
  BinIndexLists perBinSampleIndices;
  BinCounts perBinSampleCounts;
  BinWeights perBinWeights;
  BinStatistics perBinStatistics;
  arma::uword leafCount = 0;
};

extern template class InnerDiscretizer<std::vector<double>>;

using InnerDiscretizerD = InnerDiscretizer<std::vector<double>>;

// Training interface for class labels (one row of y per output).
class ClassificationDiscretizer : public virtual InnerDiscretizer<std::vector<double>> {
 public:
  virtual void train(const arma::Mat<float>& X, const arma::Col<arma::uword>& features,
                     const arma::Mat<arma::uword>& y, const std::vector<arma::uword>& numClasses,
                     arma::uword minLeafSize, double minGain, arma::uword maxDepth,
                     arma::uword maxLeafNodes, const arma::Row<float>& sampleWeights) = 0;

  // Trains on the rows of one logical feature.
  void trainOnFeature(const arma::Mat<float>& X, const FeatureInfo& feature,
                      const arma::Mat<arma::uword>& y, const std::vector<arma::uword>& numClasses,
                      arma::uword minLeafSize, double minGain, arma::uword maxDepth,
                      arma::uword maxLeafNodes, const arma::Row<float>& sampleWeights);
};

// Training interface for float targets (one row of y per output).
class RegressionDiscretizer : public virtual InnerDiscretizer<std::vector<double>> {
 public:
  virtual void train(const arma::Mat<float>& X, const arma::Col<arma::uword>& features,
                     const arma::Mat<float>& y, arma::uword minLeafSize, double minGain,
                     arma::uword maxDepth, arma::uword maxLeafNodes,
                     const arma::Row<float>& sampleWeights) = 0;

  void trainOnFeature(const arma::Mat<float>& X, const FeatureInfo& feature,
                      const arma::Mat<float>& y, arma::uword minLeafSize, double minGain,
                      arma::uword maxDepth, arma::uword maxLeafNodes,
                      const arma::Row<float>& sampleWeights);
};
