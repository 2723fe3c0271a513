#include "discretizers/absolute_error_cost_bounds.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "discretizers/exact_sum_check.hpp"
#include "discretizers/numeric_tolerances.hpp"

// Error budget. u = 2^-53 is the rounding unit of double. A running sum over at most n terms
// is off by at most n * u times the sum of the magnitudes added, which no range exceeds the
// whole sequence's (weightTotal, weightedAbsTotal: the sums of w and of w * |y|). A median
// query's totals add at most 32 level terms, each the difference of two running sums, so
// every total it forms (range weight, weight or weighted sum below a code) is off by at most
// (64 n + 64) u times the whole sequence's magnitude, and so is the remainder of the half
// weight after its descent: kTotalErrorFactor * (n + 2) * u covers both. With that:
// - When every weight sum is exact (ExactSumCheck), the query's descent and its midpoint
//   rule decide exactly as in real arithmetic, so its median m minimises sum w * |y - x| up
//   to the midpoint rule's window (at most 2 * 1e-12 * max|y| more) and the midpoint's own
//   rounding.
// - Otherwise a side counts only when the weight below its median lies under half, and the
//   weight through it over half, by more than 1e-12 plus three such errors and the rounding
//   of the side's own running sums: then every comparison of the descent goes as in real
//   arithmetic, the midpoint rule cannot fire, and m is the exact minimiser. Through the
//   median as well as below it: a weight through it past half only by rounding may be half
//   or less, and the query then takes the next target, or the mean of m and that target.
// The deviation the query computes then lies within the errors of its six totals (times
// max|y| for the weights) plus the rounding of its seven operations of the exact minimum sum
// of w * |y - x|, which the estimate approximates from its own running sums.
namespace {

constexpr double kUnit = 0x1p-53;
constexpr double kTotalErrorFactor = 72.0;
// Upper bound of a sum of non-negative terms from its rounded value (n * u << 1e-3).
constexpr double kSumMargin = 1.001;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Weighted median of the present ranks of a range: rank `median` is present, the weight
// below it (below, belowSum: the sums of w and of w * y of the present ranks under it) is at
// most half the side's weight and the weight through it exceeds half, once settled. ops
// counts the additions into below and belowSum, which bound their rounding.
class MedianSide {
 public:
  MedianSide(std::uint64_t* bits, std::size_t words, const double* weight, const double* product)
      : bits(bits), words(words), weight(weight), product(product) {}

  void insert(std::int64_t r) {
    bits[r >> 6] |= std::uint64_t{1} << (r & 63);
    if (median < 0) {
      median = r;
      below = 0.0;
      belowSum = 0.0;
    } else if (r < median) {
      add(r);
    }
  }

  void erase(std::int64_t r) {
    bits[r >> 6] &= ~(std::uint64_t{1} << (r & 63));
    if (r < median) {
      subtract(r);
    } else if (r == median) {
      median = next(r);
      if (median < 0) {
        median = previous(r);
        if (median >= 0) {
          subtract(median);
        } else {
          below = 0.0;
          belowSum = 0.0;
        }
      }
    }
  }

  // Moves the median to satisfy the invariant for half. Without weight there is nothing to
  // settle (and walking the zero weights every time would cost quadratic time).
  void settle(double half) {
    if (median < 0 || !(half > 0.0)) return;
    while (below > half) {
      const std::int64_t r = previous(median);
      if (r < 0) break;
      median = r;
      subtract(r);
    }
    while (below + weight[median] <= half) {
      const std::int64_t r = next(median);
      if (r < 0) break;
      add(median);
      median = r;
    }
  }

  std::int64_t median = -1;
  double below = 0.0;
  double belowSum = 0.0;
  std::uint64_t ops = 0;

 private:
  void add(std::int64_t r) {
    below += weight[r];
    belowSum += product[r];
    ++ops;
  }
  void subtract(std::int64_t r) {
    below -= weight[r];
    belowSum -= product[r];
    ++ops;
  }
  // Smallest present rank above r, or -1.
  std::int64_t next(std::int64_t r) const {
    const std::uint64_t from = static_cast<std::uint64_t>(r) + 1;
    std::size_t w = from >> 6;
    if (w >= words) return -1;
    std::uint64_t word = bits[w] & (~std::uint64_t{0} << (from & 63));
    while (word == 0) {
      if (++w == words) return -1;
      word = bits[w];
    }
    return static_cast<std::int64_t>(w * 64 + std::countr_zero(word));
  }
  // Largest present rank below r, or -1.
  std::int64_t previous(std::int64_t r) const {
    if (r <= 0) return -1;
    const std::uint64_t to = static_cast<std::uint64_t>(r) - 1;
    std::size_t w = to >> 6;
    std::uint64_t word = bits[w] & (~std::uint64_t{0} >> (63 - (to & 63)));
    while (word == 0) {
      if (w == 0) return -1;
      word = bits[--w];
    }
    return static_cast<std::int64_t>(w * 64 + 63 - std::countl_zero(word));
  }

  std::uint64_t* bits;
  std::size_t words;
  const double* weight;
  const double* product;
};

}  // namespace

AbsoluteErrorCostBounds::AbsoluteErrorCostBounds(const float* targets, const float* weights,
                                                 const std::int32_t* codes,
                                                 std::int32_t distinctCount, std::size_t n,
                                                 const double* weightPrefix,
                                                 const double* weightedValuePrefix)
    : targets(targets),
      weights(weights),
      weightPrefix(weightPrefix),
      weightedValuePrefix(weightedValuePrefix),
      n(n) {
  ExactSumCheck weightCheck;
  for (std::size_t p = 0; p < n; ++p) {
    const double w = static_cast<double>(weights[p]);
    if (!(std::isfinite(w) && w >= 0.0)) {
      boundable = false;
      return;
    }
    weightCheck.add(w);
    weightTotal += w;
    weightedAbsTotal += w * std::fabs(static_cast<double>(targets[p]));
    largestTarget = std::max(largestTarget, std::fabs(static_cast<double>(targets[p])));
  }
  exactWeights = weightCheck.exact();
  weightTotal *= kSumMargin;
  weightedAbsTotal *= kSumMargin;
  const double perTotal = kTotalErrorFactor * (static_cast<double>(n) + 2.0) * kUnit;
  weightTotalError = exactWeights ? 0.0 : perTotal * weightTotal;
  weightedSumError = perTotal * weightedAbsTotal;

  // Positions by (code, position): a stable counting sort.
  std::vector<std::uint32_t> firstOfCode(static_cast<std::size_t>(distinctCount) + 1, 0);
  for (std::size_t p = 0; p < n; ++p) ++firstOfCode[static_cast<std::size_t>(codes[p]) + 1];
  for (std::size_t c = 1; c < firstOfCode.size(); ++c) firstOfCode[c] += firstOfCode[c - 1];
  byCode.reset(new std::uint32_t[n]);
  slotOf.reset(new std::uint32_t[n]);
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint32_t slot = firstOfCode[static_cast<std::size_t>(codes[p])]++;
    byCode[slot] = static_cast<std::uint32_t>(p);
    slotOf[p] = slot;
  }
  segmentEndAt.assign(n, kNone);
  segmentStartAt.assign(n, kNone);
  if (n > 0) {
    segmentEndAt[0] = static_cast<std::uint32_t>(n - 1);
    segmentStartAt[n - 1] = 0;
  }
  rankWeight.reset(new double[n]);
  rankProduct.reset(new double[n]);
  rankTarget.reset(new double[n]);
  cost.reset(new double[n]);
  slack.reset(new double[n]);
}

bool AbsoluteErrorCostBounds::followRange(std::size_t start, std::size_t end) {
  if (start > end || end >= n) return false;
  const std::uint32_t knownEnd = segmentEndAt[start];
  if (knownEnd == end) return true;
  if (knownEnd != kNone && knownEnd > end) {  // the left side of a known range
    splitSegment(start, knownEnd, end + 1);
    return true;
  }
  const std::uint32_t knownStart = segmentStartAt[end];
  if (knownEnd == kNone && knownStart != kNone && knownStart < start) {  // the right side
    splitSegment(knownStart, end, start);
    return true;
  }
  return false;
}

void AbsoluteErrorCostBounds::splitSegment(std::size_t segmentStart, std::size_t segmentEnd,
                                           std::size_t at) {
  // Stable partition by position: each side stays sorted by (code, position).
  moved.clear();
  std::size_t write = segmentStart;
  for (std::size_t slot = segmentStart; slot <= segmentEnd; ++slot) {
    const std::uint32_t p = byCode[slot];
    if (p < at) {
      byCode[write++] = p;
    } else {
      moved.push_back(p);
    }
  }
  std::copy(moved.begin(), moved.end(), byCode.get() + write);
  for (std::size_t slot = segmentStart; slot <= segmentEnd; ++slot) {
    slotOf[byCode[slot]] = static_cast<std::uint32_t>(slot);
  }
  segmentEndAt[segmentStart] = static_cast<std::uint32_t>(at - 1);
  segmentStartAt[at - 1] = static_cast<std::uint32_t>(segmentStart);
  segmentEndAt[at] = static_cast<std::uint32_t>(segmentEnd);
  segmentStartAt[segmentEnd] = static_cast<std::uint32_t>(at);
}

bool AbsoluteErrorCostBounds::thresholdCosts(std::size_t start, std::size_t end) {
  if (!boundable || !followRange(start, end)) return false;
  const std::size_t count = end - start + 1;
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t p = byCode[start + k];
    const double w = static_cast<double>(weights[p]);
    const double y = static_cast<double>(targets[p]);
    rankWeight[k] = w;
    rankProduct[k] = y * w;  // exact: a float times a float
    rankTarget[k] = y;
  }
  const std::size_t words = (count + 63) / 64;
  leftBits.assign(words, 0);
  rightBits.assign(words, ~std::uint64_t{0});
  if (count % 64 != 0) rightBits[words - 1] = (std::uint64_t{1} << (count % 64)) - 1;

  MedianSide left(leftBits.data(), words, rankWeight.get(), rankProduct.get());
  MedianSide right(rightBits.data(), words, rankWeight.get(), rankProduct.get());
  right.median = 0;
  right.settle(0.5 * (weightPrefix[end + 1] - weightPrefix[start]));

  // The slack grows with a few magnitudes of a side; one slack from their largest values
  // over the range serves every threshold, and the loop only keeps those maxima.
  struct Extent {
    double weight = 0.0, sum = 0.0, median = 0.0, medianWeight = 0.0, below = 0.0, cost = 0.0;
    double ops = 0.0;
  } most;
  // One side's cost W * I given the side's weight and weighted sum exactly as the median query
  // forms them; infinite when its median is not settled beyond rounding.
  auto sideCost = [this, &most](const MedianSide& side, double w, double s) -> double {
    if (!(w > 0.0)) return 0.0;  // the query returns 0, and so does the product
    const double m = rankTarget[static_cast<std::size_t>(side.median)];
    const double ops = static_cast<double>(side.ops) + 1.0;
    if (!exactWeights) {
      const double half = 0.5 * w;
      const double margin =
          kMedianHalfTolerance + 3.0 * weightTotalError + ops * kUnit * weightTotal;
      const double through = side.below + rankWeight[static_cast<std::size_t>(side.median)];
      if (!(half - side.below > margin && through - half > margin)) return kInfinity;
    }
    const double cost = (s - m * w) + 2.0 * (m * side.below - side.belowSum);
    const double am = std::fabs(m);
    most.weight = std::max(most.weight, w);
    most.sum = std::max(most.sum, std::fabs(s));
    most.median = std::max(most.median, am);
    most.medianWeight = std::max(most.medianWeight, am * w);
    most.below = std::max(most.below, am * side.below + std::fabs(side.belowSum));
    most.cost = std::max(most.cost, std::fabs(cost));
    most.ops = std::max(most.ops, ops);
    return cost;
  };

  for (std::size_t j = start + 1; j <= end; ++j) {
    const auto r = static_cast<std::int64_t>(slotOf[j - 1] - start);
    left.insert(r);
    right.erase(r);
    const double wl = weightPrefix[j] - weightPrefix[start];
    const double wr = weightPrefix[end + 1] - weightPrefix[j];
    left.settle(0.5 * wl);
    right.settle(0.5 * wr);
    const double l = sideCost(left, wl, weightedValuePrefix[j] - weightedValuePrefix[start]);
    const double rr = sideCost(right, wr, weightedValuePrefix[end + 1] - weightedValuePrefix[j]);
    const std::size_t k = j - start - 1;
    const bool settled = l != kInfinity && rr != kInfinity;
    cost[k] = settled ? l + rr : 0.0;
    slack[k] = settled ? 0.0 : kInfinity;
  }

  // A side's cost is off the query's by the errors of the estimate's own sums and terms, of
  // the query's totals and operations, and (exact weights) of the midpoint rule's window.
  const double belowError = exactWeights ? 0.0 : most.ops * kUnit * weightTotal;
  const double belowSumError = most.ops * kUnit * weightedAbsTotal;
  const double estimateError = weightedSumError + most.median * weightTotalError +
                               2.0 * most.median * belowError + 2.0 * belowSumError +
                               6.0 * kUnit * (most.sum + most.medianWeight + 2.0 * most.below);
  const double magnitude = (most.weight + 3.0 * weightTotalError) * largestTarget +
                           weightedAbsTotal + 3.0 * weightedSumError;
  const double queryError = 3.0 * largestTarget * weightTotalError + 3.0 * weightedSumError +
                            16.0 * kUnit * magnitude + 3.0 * kUnit * most.cost;
  const double medianWindow = exactWeights ? 2.0 * kMedianHalfTolerance * largestTarget +
                                                 2.0 * kUnit * largestTarget * most.weight
                                           : 0.0;
  const double side = estimateError + queryError + medianWindow;
  // The splitter rounds each product and their sum; the estimate rounds its own sum.
  const double both = 1.01 * (2.0 * side) + 8.0 * kUnit * (2.0 * most.cost + 2.0 * side);
  for (std::size_t k = 0; k + 1 < count; ++k) slack[k] += both;
  return true;
}
