#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "discretizers/absolute_error_cost_bounds.hpp"
#include "discretizers/absolute_error_splitter.hpp"
#include "discretizers/exact_sum_check.hpp"
#include "discretizers/wavelet_tree.hpp"

namespace {

enum TargetKind { Continuous, SmallIntegers, WideMagnitudes, ZeroInflated, AllEqual, kTargetKinds };
enum WeightKind { Unit, Integers, UniformFloats, WideWeights, Decimals, Quarters, kWeightKinds };

float magnitude(std::mt19937_64& rng) {
  const double exponent = std::uniform_real_distribution<double>(-30.0, 30.0)(rng);
  return static_cast<float>(std::pow(10.0, exponent));
}

float target(std::mt19937_64& rng, int kind) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  switch (kind) {
    case Continuous: return normal(rng);
    case SmallIntegers: return static_cast<float>(rng() % 5);
    case WideMagnitudes: return (rng() % 2 ? 1.0f : -1.0f) * magnitude(rng);
    case ZeroInflated: {
      const auto r = rng() % 10;
      if (r < 4) return 0.0f;
      if (r < 7) return -0.0f;
      return normal(rng);
    }
    default: return 2.5f;
  }
}

float weight(std::mt19937_64& rng, int kind) {
  switch (kind) {
    case Unit: return 1.0f;
    case Integers: return static_cast<float>(rng() % 4);
    case UniformFloats:
      return rng() % 10 == 0 ? 0.0f : std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
    case WideWeights: return rng() % 10 == 0 ? 0.0f : magnitude(rng);
    case Decimals: {
      constexpr float kDecimals[] = {0.1f, 0.2f, 0.3f, 0.7f};
      return kDecimals[rng() % 4];
    }
    default: return 0.25f * static_cast<float>(rng() % 5);
  }
}

struct Data {
  arma::Row<float> values, weights;
  arma::Mat<float> targets;
};

// Sorted feature values: few distinct ones (long ties, some closer than the threshold gap)
// or nearly all distinct.
Data randomData(std::mt19937_64& rng, arma::uword n, int targetKind, int weightKind) {
  Data d;
  d.values.set_size(n);
  d.weights.set_size(n);
  d.targets.set_size(1, n);
  const bool fewValues = rng() % 2 == 0;
  for (arma::uword p = 0; p < n; ++p) {
    float x = fewValues ? static_cast<float>(rng() % 12) : static_cast<float>(rng() % 100000);
    if (rng() % 10 == 0) x = std::nextafter(x, 1e9f);
    d.values[p] = x;
    d.weights[p] = weight(rng, weightKind);
    d.targets(0, p) = target(rng, targetKind);
  }
  d.values = arma::sort(d.values);
  return d;
}

void expectSameCandidate(const UnivariateSplitCandidate& a, const UnivariateSplitCandidate& b,
                         const std::string& context) {
  auto same = [](double x, double y) { return std::signbit(x) == std::signbit(y) && x == y; };
  EXPECT_EQ(a.start, b.start) << context;
  EXPECT_EQ(a.end, b.end) << context;
  EXPECT_TRUE(same(a.gain, b.gain)) << context << " gain " << a.gain << " vs " << b.gain;
  EXPECT_TRUE(same(a.threshold, b.threshold)) << context;
  EXPECT_EQ(a.leftEnd, b.leftEnd) << context;
  EXPECT_EQ(a.rightStart, b.rightStart) << context;
  EXPECT_EQ(a.leftCount, b.leftCount) << context;
  EXPECT_EQ(a.rightCount, b.rightCount) << context;
  EXPECT_TRUE(same(a.leftWeight, b.leftWeight)) << context;
  EXPECT_TRUE(same(a.rightWeight, b.rightWeight)) << context;
  EXPECT_TRUE(same(a.leftImpurity, b.leftImpurity)) << context;
  EXPECT_TRUE(same(a.rightImpurity, b.rightImpurity)) << context;
}

// Grows the whole inner tree with the bounded scan and checks every candidate against the
// full scan of a second splitter over the same data.
void expectBoundedScanMatchesFullScan(const Data& d, arma::uword minLeafSize,
                                      const std::string& context) {
  AbsoluteErrorSplitter bounded(d.values, d.weights, d.targets);
  AbsoluteErrorSplitter full(d.values, d.weights, d.targets);
  std::vector<UnivariateSplitCandidate> open{bounded.rootCandidate()};
  std::vector<UnivariateSplitCandidate> visited;
  while (!open.empty()) {
    UnivariateSplitCandidate a = open.back();
    open.pop_back();
    visited.push_back(a);
    UnivariateSplitCandidate b = a;
    const bool splitA = bounded.findBestSplit(a, minLeafSize);
    const bool splitB = full.findBestSplitByFullScan(b, minLeafSize);
    const std::string where = context + " range " + std::to_string(a.start) + ".." +
                              std::to_string(a.end);
    ASSERT_EQ(splitA, splitB) << where;
    expectSameCandidate(a, b, where);
    if (!splitA || a.leftEnd != b.leftEnd) continue;
    full.makeChildren(b);
    for (const UnivariateSplitCandidate& child : bounded.makeChildren(a)) open.push_back(child);
  }
  // Predictions, some of them from the medians the scans kept, once the tree is grown.
  for (const UnivariateSplitCandidate& c : visited) {
    const float a = bounded.leafPrediction(c)[0];
    const float b = full.leafPrediction(c)[0];
    EXPECT_TRUE(std::signbit(a) == std::signbit(b) && a == b)
        << context << " prediction " << c.start << ".." << c.end;
  }
}

// Prefix sums of the weights in double, n + 1 entries, as the splitter keeps them.
std::vector<double> weightPrefix(const arma::Row<float>& weights) {
  std::vector<double> prefix(weights.n_elem + 1, 0.0);
  for (arma::uword p = 0; p < weights.n_elem; ++p) prefix[p + 1] = prefix[p] + weights[p];
  return prefix;
}

// The bounds over every position of targets, from their median tree and weight prefix.
AbsoluteErrorCostBounds costBounds(const arma::Mat<float>& targets,
                                   const arma::Row<float>& weights, const WaveletTreeMAE& tree,
                                   const std::vector<double>& prefix) {
  return AbsoluteErrorCostBounds(targets.memptr(), weights.memptr(), tree.codes().data(),
                                 static_cast<std::int32_t>(tree.distinct().size()),
                                 weights.n_elem, prefix.data(), tree.weightedValueSums());
}

bool weightsRound(const arma::Row<float>& weights) {
  ExactSumCheck check;
  for (const float w : weights) check.add(w);
  return !check.exact();
}

// Whether the median a query returned is one of the targets of positions [start, end]: it is
// not when the query took the mean of two neighbours (a median on a half-weight boundary).
bool medianIsATarget(const arma::Mat<float>& targets, arma::uword start, arma::uword end,
                     double median) {
  for (arma::uword p = start; p <= end; ++p) {
    if (static_cast<double>(targets(0, p)) == median) return true;
  }
  return false;
}

// Checks the estimates of every threshold of [start, end], just computed by
// bounds.thresholdCosts(start, end), against the cost the splitter's scan takes from the median
// queries. When weights round in their sums an estimate rests on the side's median being the one
// the query takes, so an estimated side must not have its median on a half-weight boundary.
// Returns how many bounds are looser than 1e-6 of the cost.
int expectEstimatesHold(const arma::Mat<float>& targets, const arma::Row<float>& weights,
                        const WaveletTreeMAE& tree, const std::vector<double>& prefix,
                        const AbsoluteErrorCostBounds& bounds, arma::uword start, arma::uword end,
                        const std::string& context) {
  const bool rounding = weightsRound(weights);
  const double* cost = bounds.costs();
  const double* slack = bounds.slacks();
  int loose = 0;
  for (arma::uword j = start + 1; j <= end; ++j) {
    const arma::uword k = j - start - 1;
    const double wl = prefix[j] - prefix[start];
    const double wr = prefix[end + 1] - prefix[j];
    const MedianQueryResult left =
        tree.medianQuery(static_cast<std::int32_t>(start), static_cast<std::int32_t>(j - 1));
    const MedianQueryResult right =
        tree.medianQuery(static_cast<std::int32_t>(j), static_cast<std::int32_t>(end));
    const double exact = wr * right.meanAbsoluteDeviation + wl * left.meanAbsoluteDeviation;
    const std::string where = context + " threshold " + std::to_string(j);
    EXPECT_LE(std::abs(cost[k] - exact), slack[k]) << where;
    if (!(slack[k] <= 1e-6 * std::abs(exact))) ++loose;
    if (rounding && std::isfinite(slack[k])) {
      EXPECT_TRUE(!(wl > 0.0) || medianIsATarget(targets, start, j - 1, left.median))
          << where << ": left median " << left.median << " estimated";
      EXPECT_TRUE(!(wr > 0.0) || medianIsATarget(targets, j, end, right.median))
          << where << ": right median " << right.median << " estimated";
    }
  }
  return loose;
}

}  // namespace

TEST(AbsoluteErrorBoundedScan, MatchesTheFullScanOnAdversarialData) {
  std::mt19937_64 rng(2026);
  for (int targetKind = 0; targetKind < kTargetKinds; ++targetKind) {
    for (int weightKind = 0; weightKind < kWeightKinds; ++weightKind) {
      for (int trial = 0; trial < 6; ++trial) {
        const arma::uword n = trial == 5 ? 1500 : 16 + rng() % 300;
        const Data d = randomData(rng, n, targetKind, weightKind);
        const arma::uword minLeafSize = 1 + trial % 3 * 3;
        expectBoundedScanMatchesFullScan(d, minLeafSize,
                                         "targets " + std::to_string(targetKind) + " weights " +
                                             std::to_string(weightKind) + " trial " +
                                             std::to_string(trial));
      }
    }
  }
}

TEST(AbsoluteErrorBoundedScan, MedianOnAHalfWeightBoundaryMatchesTheFullScan) {
  // Weights whose running sums hit half the total exactly at many thresholds (midpoint
  // medians), and the same with one weight nudged so that they miss it by rounding.
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    const arma::uword n = 16 + 2 * (rng() % 60);
    Data d;
    d.values = arma::regspace<arma::Row<float>>(0, static_cast<double>(n - 1));
    d.weights.ones(n);
    d.targets.set_size(1, n);
    for (arma::uword p = 0; p < n; ++p) d.targets(0, p) = static_cast<float>(rng() % 6);
    if (trial % 2 == 1) d.weights[rng() % n] = 1.0f + 0x1p-20f;
    if (trial % 4 == 3) d.weights *= 0.1f;
    expectBoundedScanMatchesFullScan(d, 1, "trial " + std::to_string(trial));
  }
}

TEST(AbsoluteErrorCostBounds, BoundsHoldAndStayTightOnTypicalData) {
  std::mt19937_64 rng(11);
  for (int weightKind : {Unit, UniformFloats, WideWeights}) {
    const arma::uword n = 500;
    const Data d = randomData(rng, n, Continuous, weightKind);
    const WaveletTreeMAE tree(d.targets, d.weights);
    const std::vector<double> prefix = weightPrefix(d.weights);
    AbsoluteErrorCostBounds bounds = costBounds(d.targets, d.weights, tree, prefix);
    ASSERT_TRUE(bounds.available());
    ASSERT_TRUE(bounds.thresholdCosts(0, n - 1));
    const int loose = expectEstimatesHold(d.targets, d.weights, tree, prefix, bounds, 0, n - 1,
                                          "weights " + std::to_string(weightKind));
    // Only a side whose median sits on a half-weight boundary within rounding is left open.
    // Weights of every magnitude make the rounding budget (set by the largest) loose.
    if (weightKind != WideWeights) {
      EXPECT_LE(loose, 2) << "weights " << weightKind;
    }
  }
}

TEST(AbsoluteErrorCostBounds, EstimatesHoldWhereWeightSumsRound) {
  // Weights of 2^53 and 2^54 among small integers or weights of every magnitude: a running
  // sum past 2^53 rounds an odd addition to even, so each way of summing a side's weights
  // rounds differently. Checked on the root range and on both sides of a split of it.
  std::mt19937_64 rng(13);
  for (int targetKind = 0; targetKind < kTargetKinds; ++targetKind) {
    for (int trial = 0; trial < 8; ++trial) {
      const arma::uword n = 8 + rng() % 200;
      Data d = randomData(rng, n, targetKind, trial % 2 == 0 ? Integers : WideWeights);
      for (arma::uword p = 0; p < n; ++p) {
        if (rng() % 8 == 0) d.weights[p] = rng() % 2 == 0 ? 0x1p53f : 0x1p54f;
      }
      d.weights[rng() % n] = 0x1p53f;
      ASSERT_TRUE(weightsRound(d.weights));
      const WaveletTreeMAE tree(d.targets, d.weights);
      const std::vector<double> prefix = weightPrefix(d.weights);
      AbsoluteErrorCostBounds bounds = costBounds(d.targets, d.weights, tree, prefix);
      ASSERT_TRUE(bounds.available());
      const arma::uword split = 1 + rng() % (n - 1);
      const std::string context =
          "targets " + std::to_string(targetKind) + " trial " + std::to_string(trial);
      for (const auto& [start, end] : {std::pair<arma::uword, arma::uword>{0, n - 1},
                                       {split, n - 1},
                                       {0, split - 1}}) {
        if (end == start) continue;
        ASSERT_TRUE(bounds.thresholdCosts(start, end)) << context;
        expectEstimatesHold(d.targets, d.weights, tree, prefix, bounds, start, end,
                            context + " range " + std::to_string(start) + ".." +
                                std::to_string(end));
      }
    }
  }
}

TEST(AbsoluteErrorCostBounds, MedianOnHalfTheWeightWithinRoundingIsNotEstimated) {
  // Six positions whose exact weight up to target 3 is half the total (2^53 + 3 + 3 + 2^20
  // below and through it, 2^20 + 6 + 2^53 above), so the query's median is 3.5, the mean of 3
  // and 4. Adding the two weights of 3 one at a time onto 2^53 rounds both sums up to even,
  // which puts the weight through 3 two units past half: 3 looks settled, and an estimate
  // made from it would rest on a median the query does not take. A zero weight first (last)
  // makes the six the right side of the first threshold (the left side of the last). Scaled
  // by 2^-40, the two units (1.8e-12) only just pass the midpoint rule's tolerance of 1e-12:
  // that tolerance alone is no margin.
  struct Case {
    bool zeroFirst;
    int scaleExponent;
  };
  for (const Case c : {Case{true, 0}, Case{false, 0}, Case{true, -40}, Case{false, -40},
                       Case{true, 60}, Case{false, 60}}) {
    std::vector<float> weights = {3.0f, 3.0f, 0x1p20f, 0x1p20f + 6.0f, 0x1p53f, 0x1p53f};
    std::vector<float> targets = {1.0f, 2.0f, 3.0f, 4.0f, 0.0f, 5.0f};
    for (float& w : weights) w = std::ldexp(w, c.scaleExponent);
    weights.insert(c.zeroFirst ? weights.begin() : weights.end(), 0.0f);
    targets.insert(c.zeroFirst ? targets.begin() : targets.end(), 6.0f);
    const arma::uword n = weights.size();
    Data d;
    d.weights = arma::Row<float>(weights);
    d.targets = arma::Mat<float>(targets).t();
    const WaveletTreeMAE tree(d.targets, d.weights);
    const std::vector<double> prefix = weightPrefix(d.weights);
    const std::string context = std::string(c.zeroFirst ? "right" : "left") +
                                " side, scale 2^" + std::to_string(c.scaleExponent);
    const auto six = c.zeroFirst ? tree.medianQuery(1, 6) : tree.medianQuery(0, 5);
    ASSERT_EQ(six.median, 3.5) << context;

    AbsoluteErrorCostBounds bounds = costBounds(d.targets, d.weights, tree, prefix);
    ASSERT_TRUE(bounds.thresholdCosts(0, n - 1)) << context;
    expectEstimatesHold(d.targets, d.weights, tree, prefix, bounds, 0, n - 1, context);
  }
}

TEST(AbsoluteErrorCostBounds, RangesMustComeAsATree) {
  const arma::uword n = 40;
  std::mt19937_64 rng(3);
  const Data d = randomData(rng, n, Continuous, Unit);
  const WaveletTreeMAE tree(d.targets, d.weights);
  const std::vector<double> prefix = weightPrefix(d.weights);
  AbsoluteErrorCostBounds bounds = costBounds(d.targets, d.weights, tree, prefix);
  EXPECT_TRUE(bounds.thresholdCosts(0, n - 1));
  EXPECT_TRUE(bounds.thresholdCosts(10, n - 1));  // right side of a split at 10
  EXPECT_TRUE(bounds.thresholdCosts(0, 9));
  EXPECT_TRUE(bounds.thresholdCosts(0, 4));
  EXPECT_FALSE(bounds.thresholdCosts(3, 12));  // spans two ranges
  EXPECT_FALSE(bounds.thresholdCosts(0, n - 1));
  EXPECT_FALSE(bounds.thresholdCosts(2, 3));  // inside a range, touching no end
  EXPECT_FALSE(bounds.thresholdCosts(5, n));  // beyond the positions

  // Negative weights are outside the bounds' reach.
  arma::Row<float> negative = d.weights;
  negative[7] = -1.0f;
  const AbsoluteErrorCostBounds refused = costBounds(d.targets, negative, tree, prefix);
  EXPECT_FALSE(refused.available());
}

TEST(AbsoluteErrorBoundedScan, RangesOutsideTheTreeAndNegativeWeightsUseTheFullScan) {
  std::mt19937_64 rng(5);
  Data d = randomData(rng, 200, SmallIntegers, UniformFloats);
  AbsoluteErrorSplitter bounded(d.values, d.weights, d.targets);
  AbsoluteErrorSplitter full(d.values, d.weights, d.targets);
  for (const auto& [start, end] : {std::pair<arma::uword, arma::uword>{20, 150}, {0, 199}, {3, 60}}) {
    UnivariateSplitCandidate a = bounded.rootCandidate();
    a.start = start;
    a.end = end;
    a.count = end - start + 1;
    UnivariateSplitCandidate b = a;
    EXPECT_EQ(bounded.findBestSplit(a, 2), full.findBestSplitByFullScan(b, 2));
    expectSameCandidate(a, b, "range " + std::to_string(start));
  }
  d.weights[50] = -0.5f;
  expectBoundedScanMatchesFullScan(d, 1, "negative weight");
}
