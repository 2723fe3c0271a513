#pragma once

#include <armadillo>
#include <cstddef>
#include <vector>

#include "discretizers/impurity.hpp"
#include "discretizers/univariate_splitters.hpp"

// Univariate splitter over class labels: the statistics of a range are the summed sample
// weight of each class, per output (flat: the outputs' class weights end to end).
class ClassificationSplitter : public Splitter<std::vector<double>, std::vector<arma::uword>> {
 public:
  static constexpr bool kFlatStatistics = true;

  // labels: one row per output, one column per sorted position. Every label of output o
  // must be below nClassesPerOutput[o]; the constructor refuses any other.
  ClassificationSplitter(const arma::Row<float>& sortedValues, const arma::Row<float>& sortedWeights,
                         arma::uword numOutputs, const arma::Mat<arma::uword>& labels,
                         const std::vector<arma::uword>& nClassesPerOutput);

  UnivariateSplitCandidate rootCandidate() override;
  std::vector<arma::uword> leafPrediction(const UnivariateSplitCandidate& candidate) override;
  Statistics emptyStats() const override;
  // Class weights summed afresh as well: the scan leaves a right side as its node's weights
  // minus the moved samples, and with weights far apart in magnitude that difference keeps a
  // residue, down to a negative weight for a class whose samples weigh 1e-40.
  void settleLeaf(UnivariateSplitCandidate& leaf) override;

  void moveSample(Statistics& right, Statistics& left, arma::uword position) const override {
    const arma::uword* column = labelData + position * outputs;
    const double w = static_cast<double>(sortedWeights[position]);
    for (arma::uword o = 0; o < outputs; ++o) {
      const arma::uword c = column[o];
      left[o][c] += w;
      right[o][c] -= w;
    }
  }
  // moveSample on flat statistics.
  void moveSampleFlat(double* right, double* left, arma::uword position) const {
    const double w = static_cast<double>(sortedWeights[position]);
    if (outputs == 1) {  // the common case, without the per-output bookkeeping
      const arma::uword k = labelData[position];
      left[k] += w;
      right[k] -= w;
      return;
    }
    const arma::uword* column = labelData + position * outputs;
    for (arma::uword o = 0; o < outputs; ++o) {
      const arma::uword k = classOffsets[o] + column[o];
      left[k] += w;
      right[k] -= w;
    }
  }

 protected:
  // Sums the impurity terms of every output's class weights, in output order. One output of
  // two classes, the common case, gets the same sums with the class count known to the
  // compiler, which unrolls them.
  template <typename AddTerm>
  double sumOverOutputs(const double* stats, AddTerm addTerm) const {
    if (oneOutputTwoClasses) return addTerm(0.0, stats, 2);
    double total = 0.0;
    for (arma::uword o = 0; o < outputs; ++o) {
      total = addTerm(total, stats + classOffsets[o], nClassesPerOutput[o]);
    }
    return total;
  }

  const arma::Mat<arma::uword>& labels;
  std::vector<arma::uword> nClassesPerOutput;
  arma::uword outputs;
  const arma::uword* labelData;
  std::vector<arma::uword> classOffsets;  // where each output's classes start in flat statistics
  bool oneOutputTwoClasses = false;
};

class EntropySplitter final : public ClassificationSplitter {
 public:
  using ClassificationSplitter::ClassificationSplitter;

  double impurity(const Statistics& stats, arma::uword start, arma::uword end) const override;
  // impurity of flat statistics; class weights need no range weight.
  double flatImpurity(const double* stats, double) const {
    return sumOverOutputs(stats, [](double h, const double* weights, std::size_t classes) {
      return impurity_terms::addEntropy(h, weights, classes);
    });
  }
  bool findBestSplit(UnivariateSplitCandidate& candidate, arma::uword minLeafSize) override {
    return scanBestSplit(*this, candidate, minLeafSize);
  }
};

class GiniSplitter final : public ClassificationSplitter {
 public:
  using ClassificationSplitter::ClassificationSplitter;

  double impurity(const Statistics& stats, arma::uword start, arma::uword end) const override;
  double flatImpurity(const double* stats, double) const {
    return sumOverOutputs(stats, [](double g, const double* weights, std::size_t classes) {
      return impurity_terms::addGini(g, weights, classes);
    });
  }
  bool findBestSplit(UnivariateSplitCandidate& candidate, arma::uword minLeafSize) override {
    return scanBestSplit(*this, candidate, minLeafSize);
  }
};
