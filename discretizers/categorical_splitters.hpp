#pragma once

#include <armadillo>
#include <cstdint>
#include <vector>

#include "discretizers/learning_criterion.hpp"

// Impurity and summed weight of one side of a split.
struct CategoricalSideMeasure {
  double impurity = 0.0;
  double weight = 0.0;
};

// Both sides of one candidate split of a node.
struct CategoricalSplitMeasure {
  CategoricalSideMeasure set;   // the subset
  CategoricalSideMeasure rest;  // the node's other samples
};

// Statistics provider of one categorical training call. It only refers to the caller's data,
// which must outlive it. S is the statistics vector of one output, P one bin's prediction.
template <typename S, typename P>
class CategoricalSplitter {
 public:
  virtual ~CategoricalSplitter() = default;

  virtual P leafPrediction(const std::vector<arma::uword>& samples) const = 0;
  virtual double impurity(const std::vector<arma::uword>& samples) const = 0;
  virtual std::vector<S> leafStats(const std::vector<arma::uword>& samples) const = 0;
  // impurity() and weightSum() of samples without excluded (a subsequence of samples), in one
  // pass and without building that list. Same arithmetic in the same order.
  virtual CategoricalSideMeasure measureComplement(
      const std::vector<arma::uword>& samples, const std::vector<arma::uword>& excluded) const = 0;

  // Candidate splits of one node: beginSplits(samples), then measureSplit(subset) for subsets
  // of it. samples must stay alive and unchanged until the next beginSplits.
  virtual void beginSplits(const std::vector<arma::uword>& samples) const { splitNode = &samples; }
  // {measureComplement(subset, {}), measureComplement(samples, subset)} for the samples of the
  // last beginSplits; subset is a subsequence of them. std::logic_error without beginSplits.
  virtual CategoricalSplitMeasure measureSplit(const std::vector<arma::uword>& subset) const;

  // Sum of the samples' weights in double, in list order.
  double weightSum(const std::vector<arma::uword>& samples) const {
    double total = 0.0;
    for (const arma::uword s : samples) total += static_cast<double>(weights(s));
    return total;
  }

 protected:
  CategoricalSplitter(const arma::Mat<float>& X, const arma::Row<float>& weights,
                      const std::vector<arma::uword>& rows)
      : X(X), weights(weights), rows(rows) {}

  // Weights and targets are read through bounds-checked access: a splitter built over data
  // that does not cover the discretizer's samples fails with std::out_of_range, never reads
  // outside its matrices.
  const arma::Mat<float>& X;
  const arma::Row<float>& weights;
  const std::vector<arma::uword>& rows;
  mutable const std::vector<arma::uword>* splitNode = nullptr;
};

extern template class CategoricalSplitter<std::vector<double>, std::vector<arma::uword>>;
extern template class CategoricalSplitter<std::vector<double>, std::vector<float>>;

// Class labels, Entropy or Gini. Refuses labels at or above their output's class count, which
// have no slot in the class-weight vectors.
class CategoricalClassificationSplitter
    : public CategoricalSplitter<std::vector<double>, std::vector<arma::uword>> {
 public:
  CategoricalClassificationSplitter(const arma::Mat<float>& X, const arma::Row<float>& weights,
                                    const std::vector<arma::uword>& rows,
                                    const arma::Mat<arma::uword>& y,
                                    const std::vector<arma::uword>& numClasses,
                                    LearningCriterion criterion);

  std::vector<arma::uword> leafPrediction(const std::vector<arma::uword>& samples) const override;
  double impurity(const std::vector<arma::uword>& samples) const override;
  std::vector<std::vector<double>> leafStats(const std::vector<arma::uword>& samples) const override;
  CategoricalSideMeasure measureComplement(const std::vector<arma::uword>& samples,
                                           const std::vector<arma::uword>& excluded) const override;

  // Summed weight of every class, one vector per output.
  std::vector<std::vector<double>> classWeights(const std::vector<arma::uword>& samples) const;

 private:
  const arma::Mat<arma::uword>& labels;
  std::vector<arma::uword> classCounts;
  arma::uword numOutputs;
  int criterion;
};

// Float targets, SquaredError or AbsoluteError. Refuses non-finite targets, which would make
// the median sort undefined.
class CategoricalRegressionSplitter
    : public CategoricalSplitter<std::vector<double>, std::vector<float>> {
 public:
  CategoricalRegressionSplitter(const arma::Mat<float>& X, const arma::Row<float>& weights,
                                const std::vector<arma::uword>& rows, const arma::Mat<float>& y,
                                LearningCriterion criterion);

  std::vector<float> leafPrediction(const std::vector<arma::uword>& samples) const override;
  double impurity(const std::vector<arma::uword>& samples) const override;
  std::vector<std::vector<double>> leafStats(const std::vector<arma::uword>& samples) const override;
  CategoricalSideMeasure measureComplement(const std::vector<arma::uword>& samples,
                                           const std::vector<arma::uword>& excluded) const override;
  // AbsoluteError: the node's samples are kept in target order per output, so that each
  // candidate split costs one linear pass per output instead of two sorts.
  void beginSplits(const std::vector<arma::uword>& samples) const override;
  CategoricalSplitMeasure measureSplit(const std::vector<arma::uword>& subset) const override;

 private:
  // One sample of the prepared node in the target order of one output.
  struct SortedEntry {
    float value;
    float weight;
    std::uint32_t position;  // in the node's sample list
  };

  // Sorts every sample of the targets by each output once per splitter.
  void sortAllSamples() const;
  // The mae of weightedMedianAndMae of each side of the marked split for one output's target
  // order: index 1 the subset, 0 the rest. A side not measured gets 0.
  void sideDeviations(const std::vector<SortedEntry>& entries, const bool (&measured)[2],
                      double (&mae)[2]) const;

  // Gathers output o's targets and the weights of the samples into the scratch buffers.
  void gatherOutput(const std::vector<arma::uword>& samples,
                    const std::vector<arma::uword>& excluded, arma::uword o) const;

  const arma::Mat<float>& targets;
  arma::uword numOutputs;
  int criterion;
  // Reused between calls so that the median path allocates once per training, not per call.
  mutable std::vector<float> scratchValues;
  mutable std::vector<float> scratchWeights;

  mutable bool sortedNodeReady = false;                          // for the node of beginSplits
  mutable std::vector<std::vector<std::uint32_t>> sampleOrder;   // per output, all samples
  mutable std::vector<std::vector<SortedEntry>> nodeOrder;       // per output, node samples
  // Per sample id: the stamp of the last node that held it (high half), its position there.
  mutable std::vector<std::uint64_t> nodeSlot;
  mutable std::uint64_t nodeStamp = 0;
  mutable std::vector<unsigned char> inSubset;                   // per node position
};
