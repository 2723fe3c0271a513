#pragma once

#include <armadillo>
#include <vector>

#include "discretizers/univariate_splitters.hpp"

// Univariate splitter over class labels: the statistics of a range are the summed sample
// weight of each class, per output.
class ClassificationSplitter : public Splitter<std::vector<double>, std::vector<arma::uword>> {
 public:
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

 protected:
  const arma::Mat<arma::uword>& labels;
  std::vector<arma::uword> nClassesPerOutput;
  arma::uword outputs;
  const arma::uword* labelData;
};

class EntropySplitter final : public ClassificationSplitter {
 public:
  using ClassificationSplitter::ClassificationSplitter;

  double impurity(const Statistics& stats, arma::uword start, arma::uword end) const override;
  bool findBestSplit(UnivariateSplitCandidate& candidate, arma::uword minLeafSize) override {
    return scanBestSplit(*this, candidate, minLeafSize);
  }
};

class GiniSplitter final : public ClassificationSplitter {
 public:
  using ClassificationSplitter::ClassificationSplitter;

  double impurity(const Statistics& stats, arma::uword start, arma::uword end) const override;
  bool findBestSplit(UnivariateSplitCandidate& candidate, arma::uword minLeafSize) override {
    return scanBestSplit(*this, candidate, minLeafSize);
  }
};
