#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Estimates, with proven error bounds, of the absolute-error cost of every threshold of a
// position range, in O(1) amortised per threshold. The cost of threshold j of [start, end] is
// Wl * Il + Wr * Ir, the left side being start..j-1 and the right side j..end, where W is a
// side's weight and I the mean absolute deviation about its weighted median that the
// wavelet-tree median query computes; the estimate lies within the bound of that value as the
// splitter's threshold scan rounds it. A scan can then evaluate exactly only the thresholds
// whose bounds reach the best one: the others cannot win, whatever the rounding.
//
// Each side keeps its weighted median incrementally over the targets' ranks. The range's
// positions sorted by (target code, position) are kept per range, and a split range hands
// each side its part in the same order, so a range costs O(size) besides its thresholds.
// Ranges must therefore come as a tree: first [0, n-1], then only the two sides of a split
// of a range given before; any other range is refused.
//
// Outside the bounds' reach: a negative or non-finite weight (no bounds at all), and a side
// whose weighted median is not settled beyond rounding when weights round in their sums (that
// side's bound is infinite, so its threshold is evaluated exactly).
class AbsoluteErrorCostBounds {
 public:
  // Arrays in position order, n entries (the prefix sums n + 1), outliving this object:
  // targets and weights; codes, the rank of each target among the distinct targets (equal
  // targets share a code), all below distinctCount; weightPrefix and weightedValuePrefix, the
  // running sums from 0 of the weights and of target times weight, in double, as the median
  // queries take them. Targets must be finite.
  AbsoluteErrorCostBounds(const float* targets, const float* weights, const std::int32_t* codes,
                          std::int32_t distinctCount, std::size_t n, const double* weightPrefix,
                          const double* weightedValuePrefix);

  bool available() const { return boundable; }

  // Estimates the cost of every threshold of [start, end]: costs()[k] and slacks()[k], for
  // threshold j = start + 1 + k, satisfy |costs()[k] - (wl * il + wr * ir)| <= slacks()[k],
  // wl * il + wr * ir being the splitter's rounded products for one output. They stay valid
  // until the next call. False, with nothing estimated, when bounds are not available or the
  // range does not come as a tree.
  bool thresholdCosts(std::size_t start, std::size_t end);
  const double* costs() const { return cost.get(); }
  const double* slacks() const { return slack.get(); }

 private:
  bool followRange(std::size_t start, std::size_t end);
  void splitSegment(std::size_t segmentStart, std::size_t segmentEnd, std::size_t at);

  const float* targets;
  const float* weights;
  const double* weightPrefix;
  const double* weightedValuePrefix;
  std::size_t n;
  bool boundable = true;
  bool exactWeights = false;  // every weight sum, in any order, is exact

  // Error budget (see the .cpp): largest |target|, and the rounding allowed on a weight total
  // and on a target-times-weight total of any range.
  double largestTarget = 0.0;
  double weightTotal = 0.0;
  double weightedAbsTotal = 0.0;
  double weightTotalError = 0.0;
  double weightedSumError = 0.0;

  // byCode holds every position; each range given so far that was not split since has its
  // positions at [start, end] of it, sorted by (code, position). slotOf[p] is p's index in it.
  // Arrays of n entries are allocated once and left uninitialised where every entry is
  // written before it is read.
  std::unique_ptr<std::uint32_t[]> byCode;
  std::unique_ptr<std::uint32_t[]> slotOf;
  static constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
  std::vector<std::uint32_t> segmentEndAt;    // by segment start; kNone elsewhere
  std::vector<std::uint32_t> segmentStartAt;  // by segment end; kNone elsewhere

  // Scratch of one range, by rank within it, and the estimates by threshold.
  std::unique_ptr<double[]> rankWeight, rankProduct, rankTarget;
  std::unique_ptr<double[]> cost, slack;
  std::vector<std::uint64_t> leftBits, rightBits;
  std::vector<std::uint32_t> moved;
};
