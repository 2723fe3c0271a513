#include <gtest/gtest.h>

#include <armadillo>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "discretizers/absolute_error_splitter.hpp"
#include "discretizers/categorical_discretizer.hpp"
#include "discretizers/classification_splitters.hpp"
#include "discretizers/pair_discretizer.hpp"
#include "discretizers/squared_error_splitter.hpp"
#include "discretizers/univariate_discretizer.hpp"

// Caller-supplied sizes near the limits of 64-bit arithmetic: a minimum leaf size, a maximum
// depth or a leaf budget means what it says, never what it wraps to when doubled or added to
// a position.

namespace {

using arma::uword;
using Rows = arma::Col<uword>;

constexpr uword kMax = std::numeric_limits<uword>::max();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Around the 32-bit limits, the last exact double, and the values whose double or whose sum
// with a position wraps.
const std::vector<uword> kBoundarySizes = {
    (uword{1} << 31) - 1, uword{1} << 32,       (uword{1} << 53) + 1, (uword{1} << 63) - 1,
    uword{1} << 63,       (uword{1} << 63) + 1, kMax - 1,             kMax};

// 14 samples. Row 0 is numeric with NaN and infinities (11 finite values); rows 1-3 are the
// indicators of three categories, a sample of none, and a NaN where a sample has no category
// set (it counts as unset). Labels and targets follow both features, so that unlimited
// growth splits several times.
struct MixedData {
  arma::Mat<float> X;
  arma::Mat<uword> labels;
  arma::Mat<float> targets;
  arma::Mat<float> twoTargets;
  arma::Mat<float> probes;  // X with the numeric row moved between the training values

  MixedData() {
    const std::vector<float> values = {0.5f, 1, kNaN, 2, 3, 3, 4, kInf, 5, 6, 7, -1, 8, kNaN};
    const std::vector<int> category = {0, 0, 1, 1, 2, 1, -1, 2, 2, 0, 2, -1, 1, 0};
    const std::vector<uword> label = {0, 0, 1, 0, 1, 1, 1, 2, 1, 2, 2, 0, 2, 2};
    const std::vector<float> target = {1, 1.5f, 4, 2, 5, 5.5f, 6, 9, 6.5f, 9.5f, 10, 0, 11, 12};
    const uword n = values.size();
    X.zeros(4, n);
    labels.set_size(1, n);
    targets.set_size(1, n);
    twoTargets.set_size(2, n);
    for (uword s = 0; s < n; ++s) {
      X(0, s) = values[s];
      if (category[s] >= 0) X(1 + category[s], s) = 1.0f;
      labels(0, s) = label[s];
      targets(0, s) = target[s];
      twoTargets(0, s) = target[s];
      twoTargets(1, s) = static_cast<float>(s % 3);
    }
    X(3, 0) = kNaN;
    probes = X;
    probes.row(0) += 0.25f;
  }

  uword samples() const { return X.n_cols; }
};

struct Limits {
  uword minLeafSize = 1;
  uword maxDepth = 0;
  uword maxLeafNodes = 0;
};

// Everything a trained router reports.
struct Outcome {
  uword leaves = 0;
  std::vector<std::vector<uword>> indices;
  std::vector<uword> counts;
  std::vector<double> weights;
  std::vector<std::vector<std::vector<double>>> statistics;
  std::vector<uword> trainingBins;
  std::vector<uword> probeBins;

  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* out) {
  *out << o.leaves << " leaves; bins";
  for (const std::vector<uword>& bin : o.indices) {
    *out << " {";
    for (const uword s : bin) *out << ' ' << s;
    *out << " }";
  }
}

Outcome outcomeOf(const InnerDiscretizerD& d, const MixedData& data) {
  Outcome o;
  o.leaves = d.numLeaves();
  o.indices = d.binSampleIndices();
  o.counts = d.binSampleCounts();
  o.weights = d.binWeights();
  o.statistics = d.binStatistics();
  Rows bins;
  d.transform(data.X, bins);
  o.trainingBins = arma::conv_to<std::vector<uword>>::from(bins);
  d.transform(data.probes, bins);
  o.probeBins = arma::conv_to<std::vector<uword>>::from(bins);
  return o;
}

struct Trainer {
  std::string name;
  // Bins besides the leaves: the non-finite bin of a univariate router, the no-indicator bin
  // of a categorical one; a pair router has none.
  uword extraBins;
  std::function<Outcome(const MixedData&, const Limits&)> train;
};

template <typename D>
Trainer classifier(std::string name, uword extraBins, std::function<D()> make,
                   const Rows& features) {
  return {std::move(name), extraBins, [make, features](const MixedData& data, const Limits& l) {
            D d = make();
            d.train(data.X, features, data.labels, {3}, l.minLeafSize, 0.0, l.maxDepth,
                    l.maxLeafNodes, arma::Row<float>());
            return outcomeOf(d, data);
          }};
}

template <typename D>
Trainer regressor(std::string name, uword extraBins, std::function<D()> make,
                  const Rows& features, bool twoOutputs = false) {
  return {std::move(name), extraBins,
          [make, features, twoOutputs](const MixedData& data, const Limits& l) {
            D d = make();
            d.train(data.X, features, twoOutputs ? data.twoTargets : data.targets,
                    l.minLeafSize, 0.0, l.maxDepth, l.maxLeafNodes, arma::Row<float>());
            return outcomeOf(d, data);
          }};
}

FeatureInfo numericAxis() { return {Continuous, Rows{0}}; }
FeatureInfo categoryAxis() { return {Categorical, Rows{1, 2, 3}}; }

// Every router kind and criterion, over the numeric row, the category rows or both.
std::vector<Trainer> allTrainers() {
  const Rows numeric{0};
  const Rows categories{1, 2, 3};
  const Rows pair{0, 1, 2, 3};
  using Gini1 = UnivariateClassificationDiscretizer<GiniSplitter>;
  using Entropy1 = UnivariateClassificationDiscretizer<EntropySplitter>;
  using Squared1 = UnivariateRegressionDiscretizer<SquaredErrorSplitter>;
  using Absolute1 = UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>;
  auto categoricalClassifier = [](LearningCriterion c) {
    return std::function<CategoricalClassificationDiscretizer()>(
        [c] { return CategoricalClassificationDiscretizer(c); });
  };
  auto categoricalRegressor = [](LearningCriterion c) {
    return std::function<CategoricalRegressionDiscretizer()>(
        [c] { return CategoricalRegressionDiscretizer(c); });
  };
  auto pairClassifier = [](LearningCriterion c) {
    return std::function<PairClassificationDiscretizer()>(
        [c] { return PairClassificationDiscretizer(c, numericAxis(), categoryAxis()); });
  };
  auto pairRegressor = [](LearningCriterion c) {
    return std::function<PairRegressionDiscretizer()>(
        [c] { return PairRegressionDiscretizer(c, numericAxis(), categoryAxis()); });
  };
  return {
      classifier<Gini1>("univariate gini", 1, [] { return Gini1(); }, numeric),
      classifier<Entropy1>("univariate entropy", 1, [] { return Entropy1(); }, numeric),
      regressor<Squared1>("univariate squared error", 1, [] { return Squared1(); }, numeric),
      regressor<Absolute1>("univariate absolute error", 1, [] { return Absolute1(); }, numeric),
      // Two outputs: no cost bounds, every threshold goes through the full scan.
      regressor<Absolute1>("univariate absolute error, two outputs", 1,
                           [] { return Absolute1(); }, numeric, true),
      classifier("categorical gini", 1, categoricalClassifier(Gini), categories),
      classifier("categorical entropy", 1, categoricalClassifier(Entropy), categories),
      regressor("categorical squared error", 1, categoricalRegressor(SquaredError), categories),
      regressor("categorical absolute error", 1, categoricalRegressor(AbsoluteError),
                categories),
      classifier("pair gini", 0, pairClassifier(Gini), pair),
      classifier("pair entropy", 0, pairClassifier(Entropy), pair),
      regressor("pair squared error", 0, pairRegressor(SquaredError), pair),
      regressor("pair absolute error", 0, pairRegressor(AbsoluteError), pair),
  };
}

// The shared threshold walk of the univariate splitters, which must keep within its range
// whatever minimum it is given, not only behind its callers' tests.
struct ThresholdWalk : ClassificationSplitter {
  using ClassificationSplitter::forEachThreshold;
};

struct Walked {
  std::vector<uword> advanced;
  std::vector<uword> visited;
};

Walked walk(const std::vector<float>& values, uword start, uword end, uword minLeafSize) {
  Walked w;
  ThresholdWalk::forEachThreshold(
      values.data(), start, end, minLeafSize, [&](uword j) { w.advanced.push_back(j); },
      [&](uword j, float, float) { w.visited.push_back(j); });
  return w;
}

// Trains on 1..n (distinct values, unit weights) and checks, on the root and then on its
// children, that a minimum of half a node's count splits it with both sides that large while
// one more, or any boundary size, leaves it unsplit and unchanged.
template <typename S>
void expectHalfTheCountIsTheLargestMinimum(S& splitter, arma::uword n,
                                           std::function<bool(S&, UnivariateSplitCandidate&,
                                                              uword)> findBestSplit,
                                           const std::string& context) {
  std::vector<UnivariateSplitCandidate> nodes = {splitter.rootCandidate()};
  ASSERT_EQ(nodes[0].count, n) << context;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    UnivariateSplitCandidate node = nodes[k];
    const std::string where = context + " node " + std::to_string(node.start) + ".." +
                              std::to_string(node.end);
    const uword half = node.count / 2;
    if (half == 0) continue;
    for (const uword m : [&] {
           std::vector<uword> tooLarge = kBoundarySizes;
           tooLarge.push_back(half + 1);
           return tooLarge;
         }()) {
      UnivariateSplitCandidate unsplit = node;
      EXPECT_FALSE(findBestSplit(splitter, unsplit, m)) << where << " minimum " << m;
      EXPECT_EQ(unsplit.gain, node.gain) << where << " minimum " << m;
      EXPECT_EQ(unsplit.leftCount, node.leftCount) << where << " minimum " << m;
    }
    ASSERT_TRUE(findBestSplit(splitter, node, half)) << where;
    EXPECT_GE(node.leftCount, half) << where;
    EXPECT_GE(node.rightCount, half) << where;
    EXPECT_EQ(node.leftCount + node.rightCount, node.count) << where;
    if (node.count % 2 == 0) {
      EXPECT_EQ(node.leftCount, half) << where;
    }
    if (k == 0) {
      for (const UnivariateSplitCandidate& child : splitter.makeChildren(node)) {
        nodes.push_back(child);
      }
    }
  }
}

}  // namespace

TEST(BoundarySizes, ThresholdWalkStaysInsideItsRange) {
  // Positions 2..7 of ten finite values: six positions, so a side can hold at most three.
  const std::vector<float> values = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    uword minLeafSize;
    std::vector<uword> advanced;
    std::vector<uword> visited;
  };
  std::vector<Case> cases = {
      {0, {3, 4, 5, 6, 7}, {3, 4, 5, 6, 7}},  // a minimum of 0 counts as 1
      {1, {3, 4, 5, 6, 7}, {3, 4, 5, 6, 7}},
      {3, {3, 4, 5}, {5}},
      {4, {}, {}},
  };
  for (const uword size : kBoundarySizes) cases.push_back({size, {}, {}});
  for (const Case& c : cases) {
    const Walked w = walk(values, 2, 7, c.minLeafSize);
    EXPECT_EQ(w.advanced, c.advanced) << "minimum " << c.minLeafSize;
    EXPECT_EQ(w.visited, c.visited) << "minimum " << c.minLeafSize;
  }
  // One position has no threshold at all, whatever the minimum.
  for (const uword m : {uword{0}, uword{1}, kMax}) {
    const Walked w = walk(values, 9, 9, m);
    EXPECT_TRUE(w.advanced.empty() && w.visited.empty()) << "minimum " << m;
  }
}

TEST(BoundarySizes, SplittersSplitANodeOnlyWhenBothSidesCanHoldTheMinimum) {
  for (const uword n : {uword{8}, uword{9}, uword{2}, uword{3}}) {
    const arma::Row<float> values = arma::regspace<arma::Row<float>>(1, static_cast<double>(n));
    const arma::Row<float> weights(n, arma::fill::ones);
    arma::Mat<uword> labels(1, n);
    arma::Mat<float> targets(1, n);
    for (uword p = 0; p < n; ++p) {
      labels(0, p) = (p * 7) % 3;
      targets(0, p) = static_cast<float>((p * 5) % 4);
    }
    const std::string size = "n " + std::to_string(n);
    auto viaFindBestSplit = [](auto& s, UnivariateSplitCandidate& c, uword m) {
      return s.findBestSplit(c, m);
    };
    {
      GiniSplitter s(values, weights, 1, labels, {3});
      expectHalfTheCountIsTheLargestMinimum<GiniSplitter>(s, n, viaFindBestSplit, "gini " + size);
    }
    {
      EntropySplitter s(values, weights, 1, labels, {3});
      expectHalfTheCountIsTheLargestMinimum<EntropySplitter>(s, n, viaFindBestSplit,
                                                             "entropy " + size);
    }
    {
      SquaredErrorSplitter s(values, weights, 1, targets);
      expectHalfTheCountIsTheLargestMinimum<SquaredErrorSplitter>(s, n, viaFindBestSplit,
                                                                  "squared error " + size);
    }
    {
      // findBestSplit takes the bounded scan from three positions up.
      AbsoluteErrorSplitter s(values, weights, targets);
      expectHalfTheCountIsTheLargestMinimum<AbsoluteErrorSplitter>(s, n, viaFindBestSplit,
                                                                   "absolute error " + size);
    }
    {
      AbsoluteErrorSplitter s(values, weights, targets);
      expectHalfTheCountIsTheLargestMinimum<AbsoluteErrorSplitter>(
          s, n,
          [](AbsoluteErrorSplitter& a, UnivariateSplitCandidate& c, uword m) {
            return a.findBestSplitByFullScan(c, m);
          },
          "absolute error, full scan " + size);
    }
  }
}

TEST(BoundarySizes, TrainingWithAnySizeEndsAsTheLargestSizeThatDoesNotWrap) {
  const MixedData data;
  const uword n = data.samples();
  // Limits the data cannot reach: a minimum above half of every node, a depth and a leaf
  // budget beyond the number of samples.
  const uword aboveHalf = n;
  const uword unreachable = n + 1;
  for (const Trainer& t : allTrainers()) {
    SCOPED_TRACE(t.name);
    const Outcome grown = t.train(data, Limits{1, 0, 0});
    ASSERT_GE(grown.leaves, 3u) << "the data must split more than once for the checks to bite";
    ASSERT_EQ(t.train(data, Limits{1, unreachable, 0}), grown);
    const Outcome budgeted = t.train(data, Limits{1, 0, unreachable});
    ASSERT_EQ(budgeted.leaves, grown.leaves);
    const Outcome unsplit = t.train(data, Limits{aboveHalf, 0, 0});
    ASSERT_EQ(unsplit.leaves, 1u);
    ASSERT_EQ(unsplit.indices.size(), 1 + t.extraBins);

    for (const uword size : kBoundarySizes) {
      SCOPED_TRACE("size " + std::to_string(size));
      EXPECT_EQ(t.train(data, Limits{size, 0, 0}), unsplit);
      EXPECT_EQ(t.train(data, Limits{1, size, 0}), grown);
      EXPECT_EQ(t.train(data, Limits{1, 0, size}), budgeted);
      EXPECT_EQ(t.train(data, Limits{size, size, size}), unsplit);
    }
  }
}

TEST(BoundarySizes, ClassCountsWhoseTotalWouldWrapAreRefusedByTheSplitter) {
  // Labels below every count, so only the layout of the class weights can refuse them.
  const arma::Row<float> values{1, 2, 3, 4};
  const arma::Row<float> weights{1, 1, 1, 1};
  const arma::Mat<uword> labels{{0, 1, 0, 1}, {1, 0, 1, 1}};
  const std::vector<std::vector<uword>> tooWide = {
      {kMax, 2}, {2, kMax}, {uword{1} << 63, uword{1} << 63}, {uword{1} << 62, uword{1} << 62},
      {kMax / 2 + 1, kMax / 2 + 1}};
  for (const std::vector<uword>& counts : tooWide) {
    SCOPED_TRACE(std::to_string(counts[0]) + ", " + std::to_string(counts[1]));
    EXPECT_THROW(GiniSplitter(values, weights, 2, labels, counts), std::length_error);
    EXPECT_THROW(EntropySplitter(values, weights, 2, labels, counts), std::length_error);
  }
}
