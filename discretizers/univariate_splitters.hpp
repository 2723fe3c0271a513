#pragma once

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "discretizers/numeric_tolerances.hpp"
#include "discretizers/range_statistics_cache.hpp"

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
//
// Splitters that keep statistics (kFlatStatistics) lay the outputs' vectors end to end in
// flat arrays: the caches of ranges and the scan's running sides hold `width` doubles each,
// and the concrete splitter supplies moveSampleFlat and flatImpurity (statistics, range
// weight) over them. The nested Statistics forms of the interface are built from those
// arrays on request; both forms make the same operations in the same order.
template <typename S, typename Y>
class Splitter {
 public:
  using Statistics = std::vector<S>;  // one entry per output
  using Prediction = Y;
  // Whether a leaf without weight has no prediction; the threshold scan then never makes one.
  static constexpr bool kLeavesNeedWeight = false;
  // Whether the scan keeps running statistics (see above); without them the impurity of a
  // range comes from its positions alone.
  static constexpr bool kFlatStatistics = false;

  Splitter(const arma::Row<float>& sortedValues, const arma::Row<float>& sortedWeights,
           arma::uword numOutputs)
      : sortedValues(sortedValues),
        sortedWeights(sortedWeights),
        numOutputs(numOutputs),
        childCache(sortedValues.n_elem, 0),
        partitionCache(sortedValues.n_elem, 0) {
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
  // The cached statistics of the candidate's range. The reference stays valid until the
  // next call.
  virtual const Statistics& partitionStats(const UnivariateSplitCandidate& candidate) {
    const double* flat = cachedPartition(candidate);
    unpacked.resize(outputWidths.size());
    for (arma::uword o = 0; o < outputWidths.size(); ++o) {
      unpacked[o].assign(flat, flat + outputWidths[o]);
      flat += outputWidths[o];
    }
    return unpacked;
  }
  virtual Statistics emptyStats() const { return Statistics(numOutputs); }
  virtual void moveSample(Statistics& right, Statistics& left, arma::uword position) const = 0;

  // The two children of a split candidate: the right child first, the left child second.
  std::vector<UnivariateSplitCandidate> makeChildren(const UnivariateSplitCandidate& candidate) {
    const arma::uword entry = childCache.find(candidate.start, candidate.end);
    if (entry == RangeStatisticsCache::kNone) {
      throw std::runtime_error("Cannot make children for a class that has not found a best split");
    }
    const double* sides = childCache.valuesOf(entry);
    const arma::uword width = partitionCache.width();
    std::copy(sides, sides + width, partitionCache.add(candidate.leftStart, candidate.leftEnd));
    std::copy(sides + width, sides + 2 * width,
              partitionCache.add(candidate.rightStart, candidate.rightEnd));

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
  // Flat layout of the statistics: widths[o] doubles for output o, end to end. Splitters that
  // keep statistics call this from their constructor.
  void setStatisticsLayout(std::vector<arma::uword> widths) {
    // The scan keeps four layouts side by side; a total that would wrap (class counts near
    // 2^64) would make the layout too short for the indices written into it.
    constexpr arma::uword kWidest = std::numeric_limits<arma::uword>::max() / 4;
    arma::uword width = 0;
    for (const arma::uword w : widths) {
      if (w > kWidest - width) {
        throw std::length_error("Splitter: the statistics of all outputs are too wide to hold");
      }
      width += w;
    }
    outputWidths = std::move(widths);
    childCache.setWidth(2 * width);
    partitionCache.setWidth(width);
    scanSides.assign(4 * width, 0.0);
  }

  // The flat statistics of the candidate's range, or the error of a range never cached.
  const double* cachedPartition(const UnivariateSplitCandidate& candidate) const {
    const arma::uword entry = partitionCache.find(candidate.start, candidate.end);
    if (entry == RangeStatisticsCache::kNone) {
      throw std::runtime_error("stats for the given split partition does not exist");
    }
    return partitionCache.valuesOf(entry);
  }

  // The threshold a scan chose, with what it measured of the two sides.
  struct ThresholdChoice {
    arma::uword j = 0;  // first position of the right side
    double lo = 0.0, hi = 0.0, wl = 0.0, wr = 0.0, il = 0.0, ir = 0.0;
  };

  // The thresholds a scan of start..end scores, in order. Threshold j leaves start..j-1 on
  // the left and j..end on the right; both sides need leafSize positions (a minimum of 0
  // counts as 1), so j runs from first to last. A range too small for two such sides is not
  // walked at all. advance(j) is called for every j from start + 1 whose value is finite
  // (position j - 1 joins the left side); visit(j, lo, hi) then for the thresholds among
  // them whose values are far enough apart. A value that is not finite ends the scan.
  template <typename Advance, typename Visit>
  static void forEachThreshold(const float* values, arma::uword start, arma::uword end,
                               arma::uword minLeafSize, Advance&& advance, Visit&& visit) {
    const arma::uword leafSize = std::max<arma::uword>(minLeafSize, 1);
    // Halved, not doubled: leafSize may be near 2^64. Past this test neither bound wraps.
    if (end < start || (end - start + 1) / 2 < leafSize) return;
    const arma::uword first = start + leafSize;
    const arma::uword last = end + 1 - leafSize;
    for (arma::uword j = start + 1; j < first; ++j) {
      if (!std::isfinite(values[j])) return;
      advance(j);
    }
    for (arma::uword j = first; j <= last; ++j) {
      if (!std::isfinite(values[j])) break;
      advance(j);
      const float lo = values[j - 1];
      const float hi = values[j];
      if (!std::isfinite(lo)) throw std::runtime_error("NaN value passed to findBestSplit");
      const float loPlusGap = lo + kThresholdGap;  // single precision on purpose
      if (hi <= loPlusGap) continue;
      visit(j, lo, hi);
    }
  }

  // Writes the chosen threshold, the two sides and the gain into the candidate.
  void recordSplit(UnivariateSplitCandidate& c, const ThresholdChoice& best) const {
    double threshold = 0.5 * best.lo + 0.5 * best.hi;
    if (threshold == best.hi || !std::isfinite(threshold)) threshold = best.lo;
    c.threshold = threshold;
    c.leftStart = c.start;
    c.leftEnd = best.j - 1;
    c.leftCount = best.j - c.start;
    c.leftWeight = best.wl;
    c.leftImpurity = best.il;
    c.rightStart = best.j;
    c.rightEnd = c.end;
    c.rightCount = c.end - best.j + 1;
    c.rightWeight = best.wr;
    c.rightImpurity = best.ir;

    const double w = c.weight;
    const arma::uword n = sortedValues.n_elem;
    const double total = weightPrefix[n];
    const double share =
        total > 0.0 ? w / total : static_cast<double>(c.count) / static_cast<double>(n);
    c.gain = share * (c.impurity - (best.wr / w * best.ir + best.wl / w * best.il));
  }

  // The threshold scan, written once. Concrete splitters are final and pass themselves, so
  // moveSampleFlat and the impurities resolve statically in the per-position loop.
  template <typename Self>
  static bool scanBestSplit(Self& self, UnivariateSplitCandidate& c, arma::uword minLeafSize) {
    // The running sides and the copies of the best ones, in scratch reused by every scan.
    const arma::uword width = self.partitionCache.width();
    double* left = self.scanSides.data();
    double* right = left + width;
    double* bestLeft = right + width;
    double* bestRight = bestLeft + width;
    const Statistics* positionsOnly = nullptr;  // what a splitter without statistics is given
    if constexpr (Self::kFlatStatistics) {
      const double* node = self.cachedPartition(c);
      std::fill(left, left + width, 0.0);
      std::copy(node, node + width, right);
    } else {
      positionsOnly = &self.partitionStats(c);
    }
    // Halved, not doubled: minLeafSize may be near 2^64.
    if (c.count / 2 < minLeafSize || c.weight <= 0.0) return false;

    const float* values = self.sortedValues.memptr();
    const double* prefix = self.weightPrefix.data();
    const arma::uword start = c.start;
    const arma::uword end = c.end;

    bool found = false;
    double best = -std::numeric_limits<double>::infinity();
    ThresholdChoice choice;

    forEachThreshold(
        values, start, end, minLeafSize,
        [&]([[maybe_unused]] arma::uword j) {
          // Loop state after this: left holds positions start..j-1, right j..end.
          if constexpr (Self::kFlatStatistics) self.moveSampleFlat(right, left, j - 1);
        },
        [&](arma::uword j, float lo, float hi) {
          const double wl = prefix[j] - prefix[start];
          const double wr = prefix[end + 1] - prefix[j];
          // Such a side gains nothing (its weighted impurity is 0 whatever rounding says),
          // and a leaf made from it would have nothing to predict from.
          if constexpr (Self::kLeavesNeedWeight) {
            if (!(wl > 0.0 && wr > 0.0)) return;
          }
          double il, ir;
          if constexpr (Self::kFlatStatistics) {
            il = self.flatImpurity(left, wl);  // wl, wr: the sides' rangeWeight
            ir = self.flatImpurity(right, wr);
          } else {
            il = self.impurity(*positionsOnly, start, j - 1);
            ir = self.impurity(*positionsOnly, j, end);
          }
          const double score = -wr * ir - wl * il;
          if (score > best) {
            best = score;
            found = true;
            choice = {j, lo, hi, wl, wr, il, ir};
            if constexpr (Self::kFlatStatistics) {
              std::copy(left, left + width, bestLeft);
              std::copy(right, right + width, bestRight);
            }
          }
        });
    if (!found) return false;
    self.recordSplit(c, choice);

    // Recorded even without statistics: makeChildren asks whether a split was found.
    [[maybe_unused]] double* sides = self.childCache.add(start, end);  // [left, right]
    if constexpr (Self::kFlatStatistics) {
      std::copy(bestLeft, bestLeft + width, sides);
      std::copy(bestRight, bestRight + width, sides + width);
    }
    return true;
  }

  // The node over every position, with the given impurity.
  UnivariateSplitCandidate rootOver(double rootImpurity) const {
    const arma::uword n = sortedValues.n_elem;
    UnivariateSplitCandidate root;
    root.start = 0;
    root.end = n - 1;
    root.count = n;
    root.weight = weightPrefix[n] - weightPrefix[0];
    root.impurity = rootImpurity;
    return root;
  }
  // The node over every position, with the impurity of the given root statistics.
  UnivariateSplitCandidate rootOver(const Statistics& stats) const {
    return rootOver(impurity(stats, 0, sortedValues.n_elem - 1));
  }

  // Sum of the weights of positions start..end (0 for an empty range).
  double rangeWeight(arma::uword start, arma::uword end) const {
    if (end < start) return 0.0;
    return weightPrefix[end + 1] - weightPrefix[start];
  }

  const arma::Row<float>& sortedValues;
  const arma::Row<float>& sortedWeights;
  arma::uword numOutputs;
  std::vector<arma::uword> outputWidths;  // flat layout: doubles per output, end to end
  // Per candidate whose best split was found: [left, right] of that split, for makeChildren.
  RangeStatisticsCache childCache;
  // Per range made a node (the root by rootCandidate, children by makeChildren).
  RangeStatisticsCache partitionCache;
  std::vector<double> weightPrefix;  // n + 1 entries, in double
  std::vector<double> scanSides;     // 4 * width: the scan's sides and its best ones
  Statistics unpacked;               // what partitionStats last returned
};

extern template class Splitter<std::vector<double>, std::vector<arma::uword>>;
extern template class Splitter<std::vector<double>, std::vector<float>>;
