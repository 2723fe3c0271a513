#pragma once

#include <armadillo>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "discretizers/numeric_tolerances.hpp"

// One node of a univariate inner tree: a contiguous range [start, end] of positions in
// feature-sorted order, with its best threshold split once one has been found.
struct UnivariateSplitCandidate {
  arma::uword depth = 0;
  arma::uword start = 0;
  arma::uword end = 0;
  arma::uword count = 0;
  double weight = 0.0;
  double impurity = 0.0;
  double gain = 0.0;
  double threshold = 0.0;
  double upperBound = std::numeric_limits<double>::infinity();
  arma::uword leftStart = 0;
  arma::uword leftEnd = 0;
  arma::uword rightStart = 0;
  arma::uword rightEnd = 0;
  arma::uword leftCount = 0;
  arma::uword rightCount = 0;
  double leftWeight = 0.0;
  double rightWeight = 0.0;
  double leftImpurity = 0.0;
  double rightImpurity = 0.0;
};

// Numeric work of one univariate training call over the finite samples sorted by feature
// value. S holds one output's statistics, Y is the prediction of a leaf (one entry per
// output). The referenced rows must outlive the splitter.
template <typename S, typename Y>
class Splitter {
 public:
  using Statistics = std::vector<S>;  // one entry per output
  using Prediction = Y;
  // Whether a leaf without weight has no prediction; the threshold scan then never makes one.
  static constexpr bool kLeavesNeedWeight = false;

  Splitter(const arma::Row<float>& sortedValues, const arma::Row<float>& sortedWeights,
           arma::uword numOutputs)
      : sortedValues(sortedValues), sortedWeights(sortedWeights), numOutputs(numOutputs) {
    if (sortedWeights.n_elem != sortedValues.n_elem) {
      throw std::invalid_argument("Splitter: sortedWeights length must equal sortedValues length");
    }
    weightPrefix.resize(sortedWeights.n_elem + 1);
    weightPrefix[0] = 0.0;
    const float* w = sortedWeights.memptr();
    for (arma::uword i = 0; i < sortedWeights.n_elem; ++i) {
      weightPrefix[i + 1] = weightPrefix[i] + static_cast<double>(w[i]);
    }
  }
  Splitter(const Splitter&) = delete;
  Splitter& operator=(const Splitter&) = delete;
  virtual ~Splitter() = default;

  virtual UnivariateSplitCandidate rootCandidate() = 0;
  virtual Y leafPrediction(const UnivariateSplitCandidate& candidate) = 0;
  virtual double candidateImpurity(const UnivariateSplitCandidate& candidate) {
    return impurity(partitionStats(candidate), candidate.start, candidate.end);
  }
  virtual double impurity(const Statistics& stats, arma::uword start, arma::uword end) const = 0;
  virtual bool findBestSplit(UnivariateSplitCandidate& candidate, arma::uword minLeafSize) {
    return scanBestSplit(*this, candidate, minLeafSize);
  }
  virtual const Statistics& partitionStats(const UnivariateSplitCandidate& candidate) {
    const auto byStart = partitionStatsCache.find(candidate.start);
    if (byStart != partitionStatsCache.end()) {
      const auto byEnd = byStart->second.find(candidate.end);
      if (byEnd != byStart->second.end()) return byEnd->second;
    }
    throw std::runtime_error("stats for the given split partition does not exist");
  }
  virtual Statistics emptyStats() const { return Statistics(numOutputs); }
  virtual void moveSample(Statistics& right, Statistics& left, arma::uword position) const = 0;

  // The two children of a split candidate: the right child first, the left child second.
  std::vector<UnivariateSplitCandidate> makeChildren(const UnivariateSplitCandidate& candidate) {
    const auto byStart = childStatsCache.find(candidate.start);
    if (byStart == childStatsCache.end() || byStart->second.count(candidate.end) == 0) {
      throw std::runtime_error("Cannot make children for a class that has not found a best split");
    }
    const std::pair<Statistics, Statistics>& sides = byStart->second.at(candidate.end);
    partitionStatsCache[candidate.leftStart][candidate.leftEnd] = sides.first;
    partitionStatsCache[candidate.rightStart][candidate.rightEnd] = sides.second;

    UnivariateSplitCandidate right;
    right.depth = candidate.depth + 1;
    right.start = candidate.rightStart;
    right.end = candidate.rightEnd;
    right.count = candidate.rightCount;
    right.weight = candidate.rightWeight;
    right.impurity = candidate.rightImpurity;
    right.upperBound = candidate.upperBound;

    UnivariateSplitCandidate left;
    left.depth = candidate.depth + 1;
    left.start = candidate.leftStart;
    left.end = candidate.leftEnd;
    left.count = candidate.leftCount;
    left.weight = candidate.leftWeight;
    left.impurity = candidate.leftImpurity;
    left.upperBound = candidate.threshold;

    return {right, left};
  }

  // Once the tree is built, what a leaf's bin keeps: its weight summed afresh over its
  // positions, since a prefix-sum difference can lose a small weight next to a large one.
  // The squared-error sums keep the running form the scan left them in: summed afresh they
  // differ in the last bits, which moves outer splits decided on near ties.
  virtual void settleLeaf(UnivariateSplitCandidate& leaf) {
    double weight = 0.0;
    const float* w = sortedWeights.memptr();
    for (arma::uword p = leaf.start; p <= leaf.end; ++p) weight += static_cast<double>(w[p]);
    leaf.weight = weight;
  }

 protected:
  // The threshold scan, written once. Concrete splitters are final and pass themselves, so
  // moveSample and impurity resolve statically in the per-position loop.
  template <typename Self>
  static bool scanBestSplit(Self& self, UnivariateSplitCandidate& c, arma::uword minLeafSize) {
    Statistics left = self.emptyStats();
    Statistics right = self.partitionStats(c);
    if (c.count < 2 * minLeafSize || c.weight <= 0.0) return false;

    const float* values = self.sortedValues.memptr();
    const double* prefix = self.weightPrefix.data();
    const arma::uword start = c.start;
    const arma::uword end = c.end;

    bool found = false;
    double best = -std::numeric_limits<double>::infinity();
    arma::uword bestJ = 0;
    double bestLo = 0.0, bestHi = 0.0, bestWl = 0.0, bestWr = 0.0, bestIl = 0.0, bestIr = 0.0;

    for (arma::uword j = start + 1; j <= end; ++j) {
      if (!std::isfinite(values[j])) break;
      self.moveSample(right, left, j - 1);
      const arma::uword nl = j - start;
      const arma::uword nr = end - j + 1;
      if (nl < minLeafSize) continue;
      if (nr < minLeafSize) break;

      const float lo = values[j - 1];
      const float hi = values[j];
      if (!std::isfinite(lo)) throw std::runtime_error("NaN value passed to findBestSplit");
      const float loPlusGap = lo + kThresholdGap;  // single precision on purpose
      if (hi <= loPlusGap) continue;

      const double wl = prefix[j] - prefix[start];
      const double wr = prefix[end + 1] - prefix[j];
      // Such a side gains nothing (its weighted impurity is 0 whatever rounding says), and a
      // leaf made from it would have nothing to predict from.
      if constexpr (Self::kLeavesNeedWeight) {
        if (!(wl > 0.0 && wr > 0.0)) continue;
      }
      const double il = self.impurity(left, start, j - 1);
      const double ir = self.impurity(right, j, end);
      const double score = -wr * ir - wl * il;
      if (score > best) {
        best = score;
        found = true;
        bestJ = j;
        bestLo = lo;
        bestHi = hi;
        bestWl = wl;
        bestWr = wr;
        bestIl = il;
        bestIr = ir;
      }
    }
    if (!found) return false;

    double threshold = 0.5 * bestLo + 0.5 * bestHi;
    if (threshold == bestHi || !std::isfinite(threshold)) threshold = bestLo;
    c.threshold = threshold;
    c.leftStart = start;
    c.leftEnd = bestJ - 1;
    c.leftCount = bestJ - start;
    c.leftWeight = bestWl;
    c.leftImpurity = bestIl;
    c.rightStart = bestJ;
    c.rightEnd = end;
    c.rightCount = end - bestJ + 1;
    c.rightWeight = bestWr;
    c.rightImpurity = bestIr;

    const double w = c.weight;
    const arma::uword n = self.sortedValues.n_elem;
    const double total = prefix[n];
    const double share =
        total > 0.0 ? w / total : static_cast<double>(c.count) / static_cast<double>(n);
    c.gain = share * (c.impurity - (bestWr / w * bestIr + bestWl / w * bestIl));

    // Replay the moves up to the chosen position: the sides come out exactly as the scan
    // had them there, without copying statistics at every improvement.
    Statistics bestLeft = self.emptyStats();
    Statistics bestRight = self.partitionStats(c);
    for (arma::uword p = start; p < bestJ; ++p) self.moveSample(bestRight, bestLeft, p);
    self.childStatsCache[start][end] = {std::move(bestLeft), std::move(bestRight)};
    return true;
  }

  // The node over every position, with the impurity of the given root statistics.
  UnivariateSplitCandidate rootOver(const Statistics& stats) const {
    const arma::uword n = sortedValues.n_elem;
    UnivariateSplitCandidate root;
    root.start = 0;
    root.end = n - 1;
    root.count = n;
    root.weight = weightPrefix[n] - weightPrefix[0];
    root.impurity = impurity(stats, 0, n - 1);
    return root;
  }

  // Sum of the weights of positions start..end (0 for an empty range).
  double rangeWeight(arma::uword start, arma::uword end) const {
    if (end < start) return 0.0;
    return weightPrefix[end + 1] - weightPrefix[start];
  }

  const arma::Row<float>& sortedValues;
  const arma::Row<float>& sortedWeights;
  arma::uword numOutputs;
  std::unordered_map<arma::uword, std::unordered_map<arma::uword, std::pair<Statistics, Statistics>>>
      childStatsCache;
  std::unordered_map<arma::uword, std::unordered_map<arma::uword, Statistics>> partitionStatsCache;
  std::vector<double> weightPrefix;  // n + 1 entries, in double
};

extern template class Splitter<std::vector<double>, std::vector<arma::uword>>;
extern template class Splitter<std::vector<double>, std::vector<float>>;
