/*
 * Keeps a growing set of ranked values in three Fenwick trees indexed by rank (summed weight,
 * summed weight times value, insert count), so the weighted median and mean absolute deviation can
 * be read after every insert. reset must come first: it binds the caller's ascending values and
 * sizes each tree to n + 1 slots, with slot 0 unused. result descends the weight tree to the
 * median rank and derives the deviation from the prefix sums it gathers on the way down.
 */
#include "discretizers/incremental_weighted_median.hpp"

#include <cmath>
#include <limits>

#include "discretizers/fenwick_descent.hpp"
#include "discretizers/numeric_tolerances.hpp"

void IncrementalWeightedMedian::reset(const float* valuesByRank, std::size_t n) {
  values = valuesByRank;
  length = n;
  topStep = fenwickTopStep(n);
  inserted = 0;
  hasNegative = false;
  hasNonFinite = false;
  totalWeight = 0.0;
  totalWeightedValue = 0.0;
  weightTree.assign(n + 1, 0.0);
  weightedValueTree.assign(n + 1, 0.0);
  countTree.assign(n + 1, 0);
}

void IncrementalWeightedMedian::insert(std::size_t rank, float weight) {
  ++inserted;
  if (weight < 0.0f) hasNegative = true;
  if (!std::isfinite(weight)) hasNonFinite = true;
  // Once such a weight is in, every later result is fixed; the trees are no longer read.
  if (hasNegative || hasNonFinite) return;
  const double w = static_cast<double>(weight);
  const double vw = static_cast<double>(values[rank]) * w;
  totalWeight += w;
  totalWeightedValue += vw;
  // Fenwick update. i & (~i + 1) is the lowest set bit of i, so rank 2 in a tree of length 8
  // touches slots 3, 4 and 8; ranks are 0-based and slots are 1-based.
  for (std::size_t i = rank + 1; i <= length; i += i & (~i + 1)) {
    weightTree[i] += w;
    weightedValueTree[i] += vw;
    countTree[i] += 1;
  }
}

std::size_t IncrementalWeightedMedian::rankOfKth(std::size_t k) const {
  return fenwickRankOfKth(countTree, length, topStep, k);
}

WeightedMedianResult IncrementalWeightedMedian::result() const {
  // A negative weight takes precedence over a non-finite one, so a set holding both gives zeros
  // rather than NaN.
  if (inserted == 0 || hasNegative) return {0.0, 0.0, 0.0};
  if (hasNonFinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, nan, nan};
  }
  const double total = totalWeight;
  if (total <= 0.0) return {0.0, 0.0, total};
  const double half = total * 0.5;

  // Largest prefix of ranks whose weight stays <= half; the next rank holds the median.
  std::size_t pos = 0;
  double before = 0.0;
  double sumBefore = 0.0;
  std::size_t countBefore = 0;
  // Binary-lifting descent. Weights here are non-negative, so pos ends as the largest prefix
  // length whose weight is <= half. Example: weights 1, 1, 2 at ranks 0..2 give half = 2, which
  // ends with pos = 2 and before = 2.
  for (std::size_t step = topStep; step != 0; step >>= 1) {
    const std::size_t next = pos + step;
    if (next <= length && before + weightTree[next] <= half) {
      pos = next;
      before += weightTree[next];
      sumBefore += weightedValueTree[next];
      countBefore += countTree[next];
    }
  }
  if (pos >= length) {
    // Rounding pushed the whole prefix under half: take the largest inserted value, as the
    // sorted scan does when it finds no crossing.
    pos = rankOfKth(inserted);
    before = 0.0;
    sumBefore = 0.0;
    countBefore = 0;
    for (std::size_t i = pos; i > 0; i -= i & (~i + 1)) {
      before += weightTree[i];
      sumBefore += weightedValueTree[i];
      countBefore += countTree[i];
    }
  }

  double median = static_cast<double>(values[pos]);
  // Tie case, continuing the example: before equals half and countBefore = 2, so lower is rank 1
  // and the median is (values[1] + values[2]) / 2.
  if (countBefore > 0 && std::fabs(before - half) <= kMedianHalfTolerance) {
    const std::size_t lower = rankOfKth(countBefore);
    median = (static_cast<double>(values[lower]) + static_cast<double>(values[pos])) * 0.5;
  }
  // Weight above the median times its distance, plus weight below times its distance, divided by
  // the total. With values 1, 2, 3 and weights 1, 1, 2: the median is 2.5, the part above is (9 -
  // 3) - 2 * 2.5 = 1, the part below is 2.5 * 2 - 3 = 2, and mae = 3 / 4 = 0.75.
  const double mae = (((totalWeightedValue - sumBefore) - (total - before) * median) +
                      (median * before - sumBefore)) /
                     total;
  return {median, mae, total};
}
