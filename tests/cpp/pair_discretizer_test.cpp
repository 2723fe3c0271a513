#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cpp/thrown_message.hpp"
#include "discretizers/impurity.hpp"
#include "discretizers/pair_discretizer.hpp"
#include "discretizers/pair_split_search.hpp"

namespace {

using arma::uword;
using Rows = arma::Col<uword>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

FeatureInfo continuous(uword row) { return {Continuous, Rows{row}}; }
FeatureInfo categorical(std::initializer_list<uword> rows) { return {Categorical, Rows(rows)}; }

// The values of routingRows() for column i of X.
std::vector<float> routingValues(const PairDiscretizerLayout& d, const arma::Mat<float>& X, uword i) {
  std::vector<float> v;
  for (const uword r : d.routingRows()) v.push_back(X(r, i));
  return v;
}

// Every training sample is in exactly one bin, and both routing paths send it there.
void expectTrainingSamplesRouteToTheirBins(const PairDiscretizerLayout& d, const arma::Mat<float>& X,
                                           const arma::Row<float>& w) {
  ASSERT_TRUE(d.isTrained());
  const auto& indices = d.binSampleIndices();
  const auto& counts = d.binSampleCounts();
  const auto& weights = d.binWeights();
  ASSERT_EQ(indices.size(), d.numLeaves());
  ASSERT_EQ(counts.size(), d.numLeaves());
  ASSERT_EQ(weights.size(), d.numLeaves());
  ASSERT_EQ(d.binStatistics().size(), d.numLeaves());
  uword leafNodes = 0;
  for (uword i = 0; i < d.nodes().size(); ++i) {
    const PairCartNode& n = d.nodes()[i];
    if (n.isLeaf) {
      EXPECT_EQ(n.bin, leafNodes++);
      continue;
    }
    EXPECT_GT(n.left, i);
    EXPECT_GT(n.right, n.left);
    EXPECT_TRUE(n.missing == n.left || n.missing == n.right || n.missing == n.right + 1);
  }
  EXPECT_EQ(leafNodes, d.numLeaves());

  arma::Col<uword> bins;
  d.transform(X, bins);
  ASSERT_EQ(bins.n_elem, X.n_cols);
  std::vector<int> seen(X.n_cols, 0);
  for (uword b = 0; b < indices.size(); ++b) {
    EXPECT_EQ(counts[b], indices[b].size());
    double total = 0.0;
    for (const uword s : indices[b]) {
      ++seen[s];
      total += w.is_empty() ? 1.0 : static_cast<double>(w[s]);
      EXPECT_EQ(bins[s], b) << "sample " << s;
      EXPECT_EQ(d.binForFeatureValues(routingValues(d, X, s)), b) << "sample " << s;
    }
    EXPECT_EQ(weights[b], total);
  }
  for (uword s = 0; s < X.n_cols; ++s) EXPECT_EQ(seen[s], 1) << "sample " << s;
}

// Rows: 0 continuous (duplicates, NaN, +-inf), 1-3 indicators (none, one or several set, NaN,
// exactly 0.5), 4 continuous, 5-6 indicators.
arma::Mat<float> mixedData(uword n, std::mt19937_64& gen) {
  arma::Mat<float> X(7, n, arma::fill::zeros);
  auto roll = [&](int k) { return static_cast<int>(gen() % k); };
  for (uword i = 0; i < n; ++i) {
    for (const uword r : {uword{0}, uword{4}}) {
      const int kind = roll(20);
      X(r, i) = kind == 0 ? kNaN : kind == 1 ? kInf : kind == 2 ? -kInf : static_cast<float>(roll(30)) / 4.0f;
    }
    for (const uword r : {uword{1}, uword{2}, uword{3}, uword{5}, uword{6}}) {
      const int kind = roll(12);
      X(r, i) = kind < 4 ? 1.0f : kind == 4 ? 0.5f : kind == 5 ? 0.4999999f : kind == 6 ? kNaN : 0.0f;
    }
  }
  return X;
}

}  // namespace

TEST(PairDiscretizer, ConstructionChecksAxesAndRegressionCriterion) {
  struct Case {
    std::function<void()> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[] { PairClassificationDiscretizer(Gini, FeatureInfo{Categorical, Rows{}}, continuous(0)); },
       "pair CART logical features cannot be empty"},
      // emptiness of either axis is checked before the column count of the other
      {[] { PairRegressionDiscretizer(SquaredError, FeatureInfo{Continuous, Rows{0, 1}}, FeatureInfo{Continuous, Rows{}}); },
       "pair CART logical features cannot be empty"},
      {[] { PairClassificationDiscretizer(Gini, continuous(0), FeatureInfo{Continuous, Rows{1, 2}}); },
       "pair CART continuous logical features require one column"},
      {[] { PairRegressionDiscretizer(Gini, continuous(0), continuous(1)); },
       "pair CART requires a regression criterion"},
      {[] { PairRegressionDiscretizer(static_cast<LearningCriterion>(3), continuous(0), continuous(1)); },
       "pair CART requires a regression criterion"},
  };
  for (const auto& c : cases) EXPECT_EQ(thrownMessage(c.make), c.message);

  // The classification criterion is checked by training only.
  PairClassificationDiscretizer d(SquaredError, categorical({4, 2}), continuous(7));
  EXPECT_EQ(d.routingRows().n_elem, 3u);
  EXPECT_EQ(d.routingRows()[0], 4u);
  EXPECT_EQ(d.routingRows()[2], 7u);
  EXPECT_EQ(d.axisOffsets()[1], 2u);
  EXPECT_EQ(d.axisOffsets()[2], 3u);
  EXPECT_EQ(d.criterion(), SquaredError);
  EXPECT_FALSE(d.isTrained());
  EXPECT_EQ(d.numLeaves(), 0u);
  EXPECT_TRUE(d.initialBinToPartition(0).empty());
  EXPECT_TRUE(d.nodes().empty());
  const std::string untrained = "Cannot use discretizer outputs without first training it";
  arma::Col<uword> bins;
  EXPECT_EQ(thrownMessage([&] { d.transform(arma::Mat<float>(8, 2, arma::fill::zeros), bins); }), untrained);
  EXPECT_EQ(thrownMessage([&] { d.binForFeatureValues({0, 0, 0}); }), untrained);
  EXPECT_EQ(thrownMessage([&] { d.binForFeatureValues({0}); }), untrained);  // trained check first
  EXPECT_EQ(thrownMessage([&] { d.binSampleIndices(); }), untrained);
}

TEST(PairDiscretizer, FailedTrainingLeavesItUntrainedWithTheCheckMessages) {
  const arma::Mat<float> X = {{1, 2, 3, 4}, {0, 1, 0, 1}};
  const arma::Mat<uword> labels = {{0, 0, 1, 1}};
  const arma::Mat<float> targets = {{0, 0, 1, 1}};
  const Rows features = {0, 1};
  const arma::Row<float> noWeights;
  const std::string shapes = "invalid pair CART training shapes";

  PairClassificationDiscretizer cls(Gini, continuous(0), categorical({1}));
  PairClassificationDiscretizer badCriterion(SquaredError, continuous(0), categorical({1}));
  PairClassificationDiscretizer outOfRange(Gini, continuous(0), categorical({2}));
  PairRegressionDiscretizer reg(AbsoluteError, continuous(0), categorical({1}));

  struct Case {
    std::function<void()> train;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { cls.train(X, Rows{0}, labels, {2}, 1, 0, 0, 0, noWeights); }, shapes},
      {[&] { cls.train(X, features, arma::Mat<uword>{{0, 1, 1}}, {2}, 1, 0, 0, 0, noWeights); }, shapes},
      {[&] { cls.train(X, features, labels, {2, 2}, 1, 0, 0, 0, noWeights); }, shapes},
      {[&] { cls.train(X, features, labels, {2}, 1, 0, 0, 0, arma::Row<float>{1, 1}); },
       "pair CART sample weight length mismatch"},
      {[&] { outOfRange.train(X, features, labels, {2}, 1, 0, 0, 0, noWeights); }, "pair CART feature out of range"},
      {[&] { badCriterion.train(X, features, labels, {2}, 1, 0, 0, 0, noWeights); },
       "pair CART requires a classification criterion"},
      // the shape check comes before the criterion check
      {[&] { badCriterion.train(X, Rows{0}, labels, {2}, 1, 0, 0, 0, noWeights); }, shapes},
      {[&] { reg.train(X, features, arma::Mat<float>{{0, 1, 1}}, 1, 0, 0, 0, noWeights); }, shapes},
      {[&] { reg.train(X, features, targets, 1, 0, 0, 0, arma::Row<float>{1, 1, 1, 1, 1}); },
       "pair CART sample weight length mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(thrownMessage(c.train), c.message);

  // Labels at or above the class count and non-finite targets are refused, after the checks
  // above and before any use.
  EXPECT_EQ(thrownMessage([&] { cls.train(X, features, arma::Mat<uword>{{0, 1, 2, 1}}, {2}, 1, 0, 0, 0, noWeights); }),
            "class label 2 of sample 2 (output 0) must be < numClasses 2");
  EXPECT_EQ(thrownMessage([&] { cls.train(X, Rows{0}, arma::Mat<uword>{{0, 1, 2, 1}}, {2}, 1, 0, 0, 0, noWeights); }),
            shapes);
  for (const float bad : {kNaN, kInf, -kInf}) {
    arma::Mat<float> y = targets;
    y(0, 3) = bad;
    EXPECT_THROW(reg.train(X, features, y, 1, 0, 0, 0, noWeights), std::invalid_argument);
  }

  // A failure after a successful training resets everything.
  cls.train(X, features, labels, {2}, 1, 0, 0, 0, noWeights);
  reg.train(X, features, targets, 1, 0, 0, 0, noWeights);
  ASSERT_TRUE(cls.isTrained() && reg.isTrained());
  ASSERT_GT(cls.numLeaves(), 1u);
  EXPECT_THROW(cls.train(X, features, labels, {2}, 1, 0, 0, 0, arma::Row<float>{1}), std::invalid_argument);
  arma::Mat<float> nanTargets = targets;
  nanTargets(0, 0) = kNaN;
  EXPECT_THROW(reg.train(X, features, nanTargets, 1, 0, 0, 0, noWeights), std::invalid_argument);
  for (const PairDiscretizerLayout* d : {static_cast<const PairDiscretizerLayout*>(&cls),
                                         static_cast<const PairDiscretizerLayout*>(&reg)}) {
    EXPECT_FALSE(d->isTrained());
    EXPECT_EQ(d->numLeaves(), 0u);
    EXPECT_TRUE(d->nodes().empty());
    EXPECT_TRUE(d->initialBinToPartition(1).empty());
    arma::Col<uword> bins;
    EXPECT_EQ(thrownMessage([&] { d->transform(X, bins); }), "Cannot use discretizer outputs without first training it");
  }
}

TEST(PairDiscretizer, RoutingErrors) {
  const arma::Mat<float> X = {{1, 2, 3, 4}, {0, 1, 0, 1}};
  PairClassificationDiscretizer d(Gini, continuous(0), categorical({1}));
  d.train(X, Rows{0, 1}, arma::Mat<uword>{{0, 0, 1, 1}}, {2}, 1, 0, 0, 0, {});
  const std::string wrongLength = "pair router values do not match routing features";
  EXPECT_EQ(thrownMessage([&] { d.binForFeatureValues({1}); }), wrongLength);
  EXPECT_EQ(thrownMessage([&] { d.binForFeatureValues({1, 0, 0}); }), wrongLength);
  // X without the routing rows: the matrix library's bounds check.
  arma::Col<uword> bins;
  EXPECT_THROW(d.transform(arma::Mat<float>(1, 3, arma::fill::zeros), bins), std::out_of_range);
}

TEST(PairDiscretizer, EveryTrainingSampleRoutesToItsBin) {
  std::mt19937_64 gen(11);
  const uword n = 300;
  const arma::Mat<float> X = mixedData(n, gen);
  arma::Mat<uword> labels(2, n);
  arma::Mat<float> targets(2, n);
  arma::Row<float> w(n);
  for (uword i = 0; i < n; ++i) {
    labels(0, i) = gen() % 3;
    labels(1, i) = gen() % 2;
    targets(0, i) = static_cast<float>(gen() % 1000) / 37.0f;
    targets(1, i) = static_cast<float>(gen() % 7);
    w[i] = (gen() % 5 == 0) ? 0.0f : static_cast<float>(1 + gen() % 4) / 2.0f;
  }
  const std::vector<std::pair<FeatureInfo, FeatureInfo>> pairs = {
      {continuous(0), continuous(4)},
      {categorical({1, 2, 3}), continuous(0)},
      {continuous(4), categorical({5, 6})},
      {categorical({1, 2, 3}), categorical({5, 6})},
      {continuous(0), continuous(0)},             // the same row twice
      {categorical({2, 1}), categorical({1, 5})},  // rows shared between axes
  };
  struct Growth {
    uword minLeafSize, maxDepth, maxLeafNodes;
  };
  const std::vector<Growth> growths = {{1, 0, 0}, {5, 3, 0}, {2, 0, 7}, {0, 0, 0}, {1, 2, 40}};
  for (const auto& [a, b] : pairs) {
    for (const Growth& g : growths) {
      for (const bool weighted : {false, true}) {
        const arma::Row<float> weights = weighted ? w : arma::Row<float>();
        for (const LearningCriterion c : {Gini, Entropy}) {
          PairClassificationDiscretizer d(c, a, b);
          d.train(X, d.routingRows(), labels, {3, 2}, g.minLeafSize, 0.0, g.maxDepth, g.maxLeafNodes, weights);
          SCOPED_TRACE("classification " + std::to_string(c) + " leaves " + std::to_string(d.numLeaves()));
          expectTrainingSamplesRouteToTheirBins(d, X, weights);
          EXPECT_GT(d.numLeaves(), 1u);
          if (g.maxLeafNodes != 0) {
            EXPECT_LE(d.numLeaves(), 2 * g.maxLeafNodes - 1);
          }
        }
        for (const LearningCriterion c : {SquaredError, AbsoluteError}) {
          PairRegressionDiscretizer d(c, a, b);
          d.train(X, d.routingRows(), targets, g.minLeafSize, 0.0, g.maxDepth, g.maxLeafNodes, weights);
          SCOPED_TRACE("regression " + std::to_string(c) + " leaves " + std::to_string(d.numLeaves()));
          expectTrainingSamplesRouteToTheirBins(d, X, weights);
          EXPECT_GT(d.numLeaves(), 1u);
        }
      }
    }
  }
}

TEST(PairDiscretizer, ThresholdIsTheMidpointAndNeighboursNeedASinglePrecisionGap) {
  // Axis 1 has no indicator set anywhere, so it never offers a split.
  const arma::Mat<float> X = {{1, 1, 3, 3}, {0, 0, 0, 0}};
  const arma::Mat<uword> y = {{0, 0, 1, 1}};
  PairClassificationDiscretizer d(Gini, continuous(0), categorical({1}));
  d.train(X, Rows{0, 1}, y, {2}, 1, 0.0, 0, 0, {});
  ASSERT_EQ(d.nodes().size(), 3u);
  EXPECT_EQ(d.nodes()[0].threshold, 2.0);
  EXPECT_EQ(d.nodes()[0].splitKind, 0);
  EXPECT_EQ(d.nodes()[0].featureSlot, 0u);
  EXPECT_EQ(d.binForFeatureValues({2.0f, 0}), 0u);  // <= threshold goes left
  EXPECT_EQ(d.binForFeatureValues({std::nextafter(2.0f, 3.0f), 0}), 1u);

  // 1 + 2^-23 is the next float after 1, and 1 + 1e-7 in single precision already equals it.
  const float next = std::nextafter(1.0f, 2.0f);
  d.train(arma::Mat<float>{{1, 1, next, next}, {0, 0, 0, 0}}, Rows{0, 1}, y, {2}, 1, 0.0, 0, 0, {});
  EXPECT_EQ(d.numLeaves(), 1u);
  EXPECT_EQ(d.binSampleIndices()[0].size(), 4u);
}

TEST(PairDiscretizer, ThresholdOfNeighboursAFewUlpsApartIsTheDoubleMidpoint) {
  // Near 1000 a float step is 2^-14, far above the 1e-7 gap; the midpoint of two neighbours
  // needs one more bit than a float has.
  const float step = std::ldexp(1.0f, -14);
  struct Case {
    std::string name;
    float lo;
    float hi;
    double threshold;
  };
  const std::vector<Case> cases = {
      {"neighbours from an even float", 1000.0f, 1000.0f + step, 1000.0 + std::ldexp(1.0, -15)},
      // Rounded to a float, this midpoint would become hi and send hi to the left.
      {"neighbours from an odd float", 1000.0f + step, 1000.0f + 2 * step,
       1000.0 + 3 * std::ldexp(1.0, -15)},
      {"two steps apart", 1000.0f, 1000.0f + 2 * step, 1000.0 + std::ldexp(1.0, -14)},
      {"across zero", -3.0f, 5.0f, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Axis 1 has no indicator set anywhere, so it never offers a split.
    const arma::Mat<float> X = {{c.lo, c.lo, c.hi, c.hi}, {0, 0, 0, 0}};
    const arma::Mat<uword> y = {{0, 0, 1, 1}};
    PairClassificationDiscretizer d(Gini, continuous(0), categorical({1}));
    d.train(X, Rows{0, 1}, y, {2}, 1, 0.0, 0, 0, {});
    ASSERT_EQ(d.nodes().size(), 3u);
    EXPECT_EQ(d.nodes()[0].threshold, c.threshold);
    EXPECT_EQ(d.binForFeatureValues({c.lo, 0}), 0u);
    EXPECT_EQ(d.binForFeatureValues({c.hi, 0}), 1u);
    expectTrainingSamplesRouteToTheirBins(d, X, {});
  }
}

TEST(PairDiscretizer, MaxDepthBoundsEveryLeaf) {
  // Alternating labels along one row: every node below the bound still has a useful split.
  const uword n = 32;
  arma::Mat<float> X(2, n, arma::fill::zeros);
  arma::Mat<uword> y(1, n);
  for (uword i = 0; i < n; ++i) {
    X(0, i) = static_cast<float>(i);
    y(0, i) = i % 2;
  }
  for (const uword maxLeafNodes : {uword{0}, uword{1000}}) {
    for (const uword maxDepth : {uword{1}, uword{2}, uword{3}, uword{0}}) {
      SCOPED_TRACE("maxLeafNodes " + std::to_string(maxLeafNodes) + ", maxDepth " +
                   std::to_string(maxDepth));
      PairClassificationDiscretizer d(Gini, continuous(0), categorical({1}));
      d.train(X, Rows{0, 1}, y, {2}, 1, 0.0, maxDepth, maxLeafNodes, {});
      const std::vector<PairCartNode>& nodes = d.nodes();
      std::vector<uword> depth(nodes.size(), 0);
      uword deepest = 0;
      for (uword i = 0; i < nodes.size(); ++i) {
        if (nodes[i].isLeaf) {
          deepest = std::max(deepest, depth[i]);
          continue;
        }
        depth[nodes[i].left] = depth[nodes[i].right] = depth[nodes[i].missing] = depth[i] + 1;
      }
      if (maxDepth == 0) {
        EXPECT_EQ(d.numLeaves(), n);  // unbounded: every sample ends alone
      } else {
        EXPECT_EQ(deepest, maxDepth);
        EXPECT_LE(d.numLeaves(), uword{1} << maxDepth);
      }
    }
  }
}

TEST(PairDiscretizer, SplitsAndGainsCountOnlyBeyondTheSlack) {
  // Axis 1 has no indicator set anywhere, so only axis 0 (values 1, 2, 3) offers splits.
  const arma::Mat<float> X = {{1, 2, 3}, {0, 0, 0}};
  const double slack = 0x1p-52;

  // Targets (0, 0, d): the boundary at 1.5 leaves weighted impurity d^2 / 6 and the one at
  // 2.5 leaves 0; the later boundary must improve by more than the slack to be chosen.
  struct SplitCase {
    float d;
    double threshold;
  };
  for (const SplitCase& c : {SplitCase{std::ldexp(1.0f, -25), 1.5},
                             SplitCase{std::ldexp(1.0f, -24), 2.5}}) {
    SCOPED_TRACE(c.d);
    PairRegressionDiscretizer d(SquaredError, continuous(0), categorical({1}));
    d.train(X, Rows{0, 1}, arma::Mat<float>{{0, 0, c.d}}, 1, 0.0, 1, 0, {});
    ASSERT_EQ(d.nodes().size(), 3u);
    EXPECT_EQ(d.nodes()[0].threshold, c.threshold);
  }

  // One class only: every split gains 0, and 0 plus the slack must reach minGain.
  struct GainCase {
    double minGain;
    bool split;
  };
  const std::vector<GainCase> gains = {
      {0.0, true}, {slack, true}, {std::nextafter(slack, 1.0), false}, {2 * slack, false}};
  for (const GainCase& c : gains) {
    for (const uword maxLeafNodes : {uword{0}, uword{4}}) {
      SCOPED_TRACE("minGain " + ::testing::PrintToString(c.minGain) + ", maxLeafNodes " +
                   std::to_string(maxLeafNodes));
      PairClassificationDiscretizer d(Gini, continuous(0), categorical({1}));
      d.train(X, Rows{0, 1}, arma::Mat<uword>(1, 3, arma::fill::zeros), {2}, 1, c.minGain, 1,
              maxLeafNodes, {});
      EXPECT_EQ(d.numLeaves(), c.split ? 2u : 1u);
    }
  }
}

TEST(PairDiscretizer, MissingChildPlacement) {
  // Regression targets 0/10 along x; children are pure, so minGain 1e-9 stops after one split.
  auto train = [](const std::vector<float>& x, const std::vector<float>& t) {
    auto d = std::make_unique<PairRegressionDiscretizer>(SquaredError, continuous(0), categorical({1}));
    arma::Mat<float> X(2, x.size(), arma::fill::zeros);
    X.row(0) = arma::Row<float>(x);
    d->train(X, Rows{0, 1}, arma::Mat<float>(arma::Row<float>(t)), 1, 1e-9, 0, 0, {});
    return d;
  };
  const float nan = kNaN;

  // More samples on the right: unseen non-finite values go right.
  auto d = train({1, 2, 3, 4, 5}, {0, 0, 10, 10, 10});
  ASSERT_EQ(d->nodes().size(), 3u);
  EXPECT_EQ(d->nodes()[0].missing, d->nodes()[0].right);
  EXPECT_EQ(d->binForFeatureValues({nan, 0}), 1u);
  EXPECT_EQ(d->binForFeatureValues({-kInf, 0}), 1u);
  // Equal counts: left.
  d = train({1, 2, 3, 4}, {0, 0, 10, 10});
  EXPECT_EQ(d->nodes()[0].missing, d->nodes()[0].left);
  EXPECT_EQ(d->binForFeatureValues({kInf, 0}), 0u);
  // More on the left: left.
  d = train({1, 2, 3, 4, 5}, {0, 0, 0, 10, 10});
  EXPECT_EQ(d->nodes()[0].missing, d->nodes()[0].left);
  // Non-finite training values: a separate child after the right one.
  d = train({nan, 1, kInf, 2, 3, -kInf}, {5, 0, 5, 0, 10, 5});
  ASSERT_EQ(d->nodes().size(), 4u);
  EXPECT_EQ(d->nodes()[0].missing, 3u);
  EXPECT_EQ(d->binSampleIndices()[2], (std::vector<uword>{0, 2, 5}));
  EXPECT_EQ(d->binForFeatureValues({nan, 0}), 2u);
  EXPECT_EQ(d->binForFeatureValues({1.5f, 0}), 0u);
  EXPECT_EQ(d->binForFeatureValues({7.0f, 0}), 1u);
  EXPECT_EQ(d->initialBinToPartition(5), (std::vector<uword>{0, 1, 5}));
}

namespace {

// Axis 0: x = 1..8 with labels 0 1 0 1 | 2 3 2 3, plus two samples with x NaN (labels 0, 1).
// Axis 1: one indicator, set only on the NaN samples, so it never offers a split. The best root
// split is 4|5; both halves then have the same structure, hence equal gains.
struct SymmetricData {
  arma::Mat<float> X = {{1, 2, 3, 4, 5, 6, 7, 8, kNaN, kNaN}, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1}};
  arma::Mat<uword> y = {{0, 1, 0, 1, 2, 3, 2, 3, 0, 1}};
  PairClassificationDiscretizer d{Gini, continuous(0), categorical({1})};
  void train(uword maxLeafNodes) { d.train(X, Rows{0, 1}, y, {4}, 1, 1e-9, 0, maxLeafNodes, {}); }
  uword binOf(uword sample) const {
    return d.binForFeatureValues({X(0, sample), X(1, sample)});
  }
};

}  // namespace

TEST(PairDiscretizer, DepthFirstNumbersLeftThenRightThenMissingSubtrees) {
  SymmetricData data;
  data.train(0);
  const auto& nodes = data.d.nodes();
  // root -> 1, 2, 3 (missing leaf); 1 -> 4 {x=1}, 5; 5 -> 6 {2}, 7; 7 -> 8, 9; then 2 -> 10, 11 ...
  ASSERT_EQ(nodes.size(), 16u);
  EXPECT_EQ(nodes[0].threshold, 4.5);
  EXPECT_EQ(nodes[0].missing, 3u);
  EXPECT_TRUE(nodes[3].isLeaf);
  EXPECT_EQ(nodes[1].left, 4u);
  EXPECT_EQ(nodes[2].left, 10u);
  // Bins follow node order: the missing leaf first, then x = 1 .. 8.
  EXPECT_EQ(data.binOf(8), 0u);
  EXPECT_EQ(data.binOf(9), 0u);
  for (uword s = 0; s < 8; ++s) EXPECT_EQ(data.binOf(s), s + 1) << "x = " << s + 1;
  expectTrainingSamplesRouteToTheirBins(data.d, data.X, {});
  EXPECT_EQ(data.d.initialBinToPartition(7), (std::vector<uword>{7, 0, 0, 0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(data.d.initialBinToPartition(1), (std::vector<uword>{1, 0, 0, 0, 0, 1, 1, 1, 1}));
}

TEST(PairDiscretizer, BestFirstPrefersLargerGainThenLowerNodeIndex) {
  SymmetricData data;
  // Budget 3: the root split (3 children) and one more; nodes 1 and 2 tie, node 1 wins.
  data.train(3);
  const auto& nodes = data.d.nodes();
  ASSERT_EQ(nodes.size(), 6u);
  EXPECT_FALSE(nodes[1].isLeaf);
  EXPECT_TRUE(nodes[2].isLeaf);
  EXPECT_EQ(data.d.numLeaves(), 4u);
  // Bins in node order: node 2 (x 5..8), node 3 (missing), node 4 (x 1), node 5 (x 2..4).
  EXPECT_EQ(data.binOf(5), 0u);
  EXPECT_EQ(data.binOf(8), 1u);
  EXPECT_EQ(data.binOf(0), 2u);
  EXPECT_EQ(data.binOf(2), 3u);
  expectTrainingSamplesRouteToTheirBins(data.d, data.X, {});

  // Budget 1: the root stays the only bin.
  data.train(1);
  EXPECT_EQ(data.d.numLeaves(), 1u);
  EXPECT_EQ(data.d.binSampleCounts()[0], 10u);
  EXPECT_TRUE(data.d.initialBinToPartition(0).empty());

  // An unbounded budget grows the same tree as depth-first, in another node order.
  data.train(1000);
  EXPECT_EQ(data.d.numLeaves(), 9u);
  expectTrainingSamplesRouteToTheirBins(data.d, data.X, {});
}

TEST(PairDiscretizer, BestFirstBudgetCountsSplitsSoMissingChildrenAddLeaves) {
  // Root splits x at 2|3 with the x-NaN samples missing; that missing node splits z with a
  // z-NaN sample missing again. The pure nodes have zero gain and stay leaves.
  const arma::Mat<float> X = {{1, 2, 3, 4, kNaN, kNaN, kNaN}, {0, 0, 0, 0, 1, 2, kNaN}};
  const arma::Mat<uword> y = {{0, 0, 1, 1, 0, 1, 0}};
  PairClassificationDiscretizer d(Gini, continuous(0), continuous(1));
  d.train(X, Rows{0, 1}, y, {2}, 1, 1e-9, 0, 3, {});
  ASSERT_EQ(d.numLeaves(), 5u);
  EXPECT_EQ(d.nodes()[0].missing, 3u);
  EXPECT_EQ(d.nodes()[3].featureSlot, 1u);
  EXPECT_EQ(d.nodes()[3].threshold, 1.5);
  EXPECT_EQ(d.nodes()[3].missing, 6u);
  EXPECT_EQ(d.binSampleIndices(), (std::vector<std::vector<uword>>{{0, 1}, {2, 3}, {4}, {5}, {6}}));
  expectTrainingSamplesRouteToTheirBins(d, X, {});
  EXPECT_EQ(d.initialBinToPartition(0), (std::vector<uword>{0, 1, 0, 0, 0}));
  EXPECT_EQ(d.initialBinToPartition(1), (std::vector<uword>{0, 1, 1, 1, 1}));
}

TEST(PairDiscretizer, NaNGainSplitsDepthFirstButIsNeverKeptBestFirst) {
  // A NaN weight makes the root weight NaN, so every gain is NaN (not 0). Axis 1 has no
  // indicator set and never offers a split.
  const arma::Mat<float> X = {{1, 2, 3, 4}, {0, 0, 0, 0}};
  const arma::Mat<uword> y = {{0, 0, 1, 1}};
  const arma::Row<float> w = {1, kNaN, 1, 1};
  PairClassificationDiscretizer d(Gini, continuous(0), categorical({1}));

  d.train(X, Rows{0, 1}, y, {2}, 1, 1.0, 0, 0, w);
  EXPECT_EQ(d.numLeaves(), 4u);  // a NaN gain does not stop depth-first growth, whatever minGain
  EXPECT_EQ(d.nodes()[0].threshold, 1.5);

  d.train(X, Rows{0, 1}, y, {2}, 1, 0.0, 0, 3, w);
  EXPECT_EQ(d.numLeaves(), 1u);  // best-first keeps only gains with gain + 2^-52 >= minGain
}

TEST(PairDiscretizer, CategoricalByContinuous) {
  // Axis 0: categories A, B, C in rows 0-2 (two samples each, labels 0, 1, 0) and four samples
  // with no category. Axis 1 (row 3): NaN for A, B, C; 1, 2, 10, 11 for the others.
  const arma::Mat<float> X = {{1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
                              {0, 0, 1, 1, 0, 0, 0, 0, kNaN, 0},
                              {0, 0, 0, 0, 1, 1, 0, 0, 0, 0.4999f},
                              {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, 1, 2, 10, 11}};
  const arma::Mat<uword> y = {{0, 0, 1, 1, 0, 0, 1, 1, 0, 0}};
  PairClassificationDiscretizer d(Entropy, categorical({0, 1, 2}), continuous(3));
  d.train(X, d.routingRows(), y, {2}, 1, 1e-9, 0, 0, {});
  const auto& nodes = d.nodes();
  ASSERT_EQ(nodes.size(), 6u);
  // Row 1 (category B) separates the labels of A, B, C; the no-category samples go missing.
  EXPECT_EQ(nodes[0].featureSlot, 0u);
  EXPECT_EQ(nodes[0].splitKind, 1);
  EXPECT_EQ(nodes[0].splitRow, 1u);
  EXPECT_EQ(nodes[0].threshold, 0.5);
  EXPECT_EQ(nodes[0].missing, 3u);
  // The missing subtree splits on the continuous axis; equal sides, so its missing is left.
  EXPECT_EQ(nodes[3].featureSlot, 1u);
  EXPECT_EQ(nodes[3].splitKind, 0);
  EXPECT_EQ(nodes[3].splitRow, 3u);
  EXPECT_EQ(nodes[3].threshold, 6.0);
  EXPECT_EQ(nodes[3].missing, nodes[3].left);
  expectTrainingSamplesRouteToTheirBins(d, X, {});
  EXPECT_EQ(d.binForFeatureValues({0, 0, 1, kNaN}), 0u);      // C
  EXPECT_EQ(d.binForFeatureValues({1, 1, 0, 0}), 1u);         // A and B set: row 1 decides
  EXPECT_EQ(d.binForFeatureValues({kNaN, 0.5f, kNaN, 0}), 1u);  // 0.5 counts as set
  EXPECT_EQ(d.binForFeatureValues({0, 0, 0, 1}), 2u);
  EXPECT_EQ(d.binForFeatureValues({0, 0, 0, 100}), 3u);
  EXPECT_EQ(d.binForFeatureValues({0, 0.4999f, 0, kNaN}), 2u);  // no category, no value
}

TEST(PairDiscretizer, CategoricalSplitsNeedTwoNonEmptyChildrenSoGrowthEndsWithMinLeafSizeZero) {
  // Two single-indicator axes. With minLeafSize 0 an indicator set on every present sample of
  // a node without missing samples would split the node into a copy of itself with zero gain.
  const arma::Mat<float> X = {{1, 1, 0, 0}, {1, 0, 1, 0}};
  const arma::Mat<uword> y = {{0, 1, 1, 0}};
  PairClassificationDiscretizer d(Gini, categorical({0}), categorical({1}));
  d.train(X, Rows{0, 1}, y, {2}, 0, 0.0, 0, 0, {});
  // root: axis 0 -> {} | {s0, s1} | missing {s2, s3}; each side then splits on axis 1.
  EXPECT_EQ(d.binSampleIndices(),
            (std::vector<std::vector<uword>>{{}, {}, {0}, {1}, {}, {2}, {3}}));
  EXPECT_EQ(d.nodes()[0].featureSlot, 0u);
  EXPECT_EQ(d.nodes()[2].featureSlot, 1u);
  EXPECT_EQ(d.nodes()[3].featureSlot, 1u);
  expectTrainingSamplesRouteToTheirBins(d, X, {});

  PairRegressionDiscretizer r(SquaredError, categorical({0}), categorical({1}));
  r.train(arma::Mat<float>{{1, 1, 1}, {1, 1, 1}}, Rows{0, 1}, arma::Mat<float>{{3, 3, 3}}, 0, 0.0, 0, 0, {});
  EXPECT_EQ(r.numLeaves(), 1u);
}

TEST(PairDiscretizer, DeepDepthFirstTreeNeedsNoCallStack) {
  // A pure node is split while minGain is 0, peeling one sample at a time: a chain as deep as
  // the sample count. Grown on a thread with a 128 KiB stack, which a recursion of this depth
  // would overflow.
  struct Run {
    uword n = 4000;
    uword depth = 0;
    uword leaves = 0;
    std::string error;
  } run;
  auto body = [](void* arg) -> void* {
    Run& r = *static_cast<Run*>(arg);
    try {
      arma::Mat<float> X(2, r.n, arma::fill::zeros);
      for (uword i = 0; i < r.n; ++i) X(0, i) = static_cast<float>(i);
      PairClassificationDiscretizer d(Gini, continuous(0), categorical({1}));
      d.train(X, Rows{0, 1}, arma::Mat<uword>(1, r.n, arma::fill::zeros), {1}, 1, 0.0, 0, 0, {});
      std::vector<uword> depth(d.nodes().size(), 0);
      for (uword i = 0; i < d.nodes().size(); ++i) {
        const PairCartNode& node = d.nodes()[i];
        if (node.isLeaf) continue;
        depth[node.left] = depth[node.right] = depth[i] + 1;
      }
      r.depth = *std::max_element(depth.begin(), depth.end());
      r.leaves = d.numLeaves();
    } catch (const std::exception& e) {
      r.error = e.what();
    }
    return nullptr;
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, body, &run), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.leaves, run.n);
  EXPECT_EQ(run.depth, run.n - 1);
}

TEST(PairDiscretizer, HundredThousandDistinctValuesDepthFirst) {
  const uword n = 100000;
  std::mt19937_64 gen(3);
  arma::Mat<float> X(2, n);
  arma::Mat<uword> y(1, n);
  for (uword i = 0; i < n; ++i) {
    X(0, i) = static_cast<float>(i) * 0.5f;
    X(1, i) = static_cast<float>(gen() % 1000);
    y(0, i) = (i / 7 + gen() % 2) % 3;
  }
  PairClassificationDiscretizer d(Gini, continuous(0), continuous(1));
  d.train(X, Rows{0, 1}, y, {3}, 1, 0.0, 0, 0, {});
  EXPECT_EQ(d.numLeaves(), n);  // zero-gain splits go on down to single samples
  arma::Col<uword> bins;
  d.transform(X, bins);
  for (uword b = 0; b < d.numLeaves(); ++b) {
    ASSERT_EQ(d.binSampleIndices()[b].size(), 1u);
    ASSERT_EQ(bins[d.binSampleIndices()[b][0]], b);
  }
}

// --- The regression split search against a from-scratch evaluation of every candidate ---------

namespace {

struct Expected {
  bool found = false;
  uword slot = 0, row = 0;
  double threshold = 0.0, gain = 0.0;
  std::vector<uword> left, right, missing;
};

double fromScratchImpurity(const std::vector<uword>& samples, const arma::Mat<float>& y,
                           const arma::Row<float>& w, LearningCriterion c, double* weight) {
  double W = 0.0;
  for (const uword s : samples) W += w[s];
  if (weight) *weight = W;
  if (samples.empty()) return 0.0;
  if (c == SquaredError) {
    std::vector<std::vector<double>> sums(y.n_rows, std::vector<double>(2, 0.0));
    for (const uword s : samples) {
      for (uword o = 0; o < y.n_rows; ++o) {
        const double wy = static_cast<double>(w[s]) * static_cast<double>(y(o, s));
        sums[o][0] += wy;
        sums[o][1] += wy * static_cast<double>(y(o, s));
      }
    }
    return squaredErrorImpurity(sums, W);
  }
  double total = 0.0;
  for (uword o = 0; o < y.n_rows; ++o) {
    std::vector<float> v, ws;
    for (const uword s : samples) {
      v.push_back(y(o, s));
      ws.push_back(w[s]);
    }
    total += weightedMedianAndMae(v, ws).mae;
  }
  return total;
}

Expected fromScratchSplit(const arma::Mat<float>& X, const std::array<FeatureInfo, 2>& axes,
                          const arma::Mat<float>& y, const arma::Row<float>& w, LearningCriterion c,
                          uword minLeafSize, const std::vector<uword>& samples, double rootWeight) {
  double nodeWeight = 0.0;
  const double nodeImpurity = fromScratchImpurity(samples, y, w, c, &nodeWeight);
  Expected best;
  double bestS = std::numeric_limits<double>::infinity();
  for (uword axis = 0; axis < 2; ++axis) {
    const FeatureInfo& f = axes[axis];
    std::vector<uword> present, missing;
    for (const uword s : samples) {
      bool isPresent = false;
      if (f.kind == Continuous) {
        isPresent = std::isfinite(X(f.columns[0], s));
      } else {
        for (const uword r : f.columns) isPresent = isPresent || X(r, s) >= 0.5f;
      }
      (isPresent ? present : missing).push_back(s);
    }
    double Wm = 0.0;
    const double Im = fromScratchImpurity(missing, y, w, c, &Wm);
    auto consider = [&](const std::vector<uword>& left, const std::vector<uword>& right, uword row,
                        double threshold) {
      double WL = 0.0, WR = 0.0;
      const double IL = fromScratchImpurity(left, y, w, c, &WL);
      const double IR = fromScratchImpurity(right, y, w, c, &WR);
      const double S = nodeWeight > 0.0 ? (WL * IL + WR * IR + Wm * Im) / nodeWeight : 0.0;
      if (S < bestS - 0x1p-52 || std::isnan(S)) {
        bestS = S;
        best = {true, axis, row, threshold, 0.0, left, right, missing};
      }
    };
    if (f.kind != Continuous) {
      for (const uword r : f.columns) {
        std::vector<uword> left, right;
        for (const uword s : present) (X(r, s) >= 0.5f ? right : left).push_back(s);
        const int nonEmpty = !left.empty() + !right.empty() + !missing.empty();
        if (left.size() >= minLeafSize && right.size() >= minLeafSize && nonEmpty >= 2) {
          consider(left, right, r, 0.5);
        }
      }
      continue;
    }
    const uword r = f.columns[0];
    std::vector<uword> sorted = present;
    std::stable_sort(sorted.begin(), sorted.end(), [&](uword a, uword b) { return X(r, a) < X(r, b); });
    for (uword j = 1; j < sorted.size(); ++j) {
      const float lo = X(r, sorted[j - 1]);
      const float hi = X(r, sorted[j]);
      const float bound = lo + 1e-7f;
      if (j < minLeafSize || sorted.size() - j < minLeafSize || !(hi > bound)) continue;
      consider(std::vector<uword>(sorted.begin(), sorted.begin() + j),
               std::vector<uword>(sorted.begin() + j, sorted.end()), r, 0.5 * lo + 0.5 * double(hi));
    }
  }
  if (best.found) best.gain = rootWeight <= 0 ? 0.0 : (nodeWeight / rootWeight) * (nodeImpurity - bestS);
  return best;
}

}  // namespace

TEST(PairSplitSearch, RegressionMatchesFromScratchEvaluation) {
  std::mt19937_64 gen(5);
  const uword n = 160;
  const std::vector<std::array<FeatureInfo, 2>> axesList = {
      {continuous(0), continuous(4)},
      {categorical({1, 2, 3}), continuous(0)},
      {continuous(4), categorical({5, 6})},
  };
  int splitsCompared = 0;
  for (int trial = 0; trial < 24; ++trial) {
    const bool integral = trial % 2 == 0;  // exact sums: even ties must resolve identically
    const arma::Mat<float> X = mixedData(n, gen);
    arma::Mat<float> y(2, n);
    arma::Row<float> w(n);
    for (uword i = 0; i < n; ++i) {
      for (uword o = 0; o < 2; ++o) {
        y(o, i) = integral ? static_cast<float>(gen() % 9) : static_cast<float>(gen() % 100000) / 313.0f;
      }
      w[i] = gen() % 6 == 0 ? 0.0f
             : integral     ? static_cast<float>(1 + gen() % 3)
                            : static_cast<float>(1 + gen() % 1000) / 97.0f;
    }
    // A node: a random subset in random order.
    std::vector<uword> samples(n);
    std::iota(samples.begin(), samples.end(), uword{0});
    for (uword i = n; i > 1; --i) std::swap(samples[i - 1], samples[gen() % i]);
    samples.resize(n / 2 + gen() % (n / 2));
    const double rootWeight = arma::accu(arma::conv_to<arma::Row<double>>::from(w));

    for (const auto& axes : axesList) {
      for (const LearningCriterion c : {SquaredError, AbsoluteError}) {
        for (const uword minLeafSize : {uword{1}, uword{7}}) {
          PairRegressionSplitSearch search(X, axes, w, minLeafSize, y, c);
          PairCartTrainingNode node;
          node.samples = samples;
          search.summarize(node);
          double W = 0.0;
          EXPECT_NEAR(node.impurity, fromScratchImpurity(samples, y, w, c, &W), 1e-9);
          const PairCartSplit got = search.findBestSplit(node, rootWeight);
          const Expected want = fromScratchSplit(X, axes, y, w, c, minLeafSize, samples, rootWeight);
          SCOPED_TRACE("trial " + std::to_string(trial) + " criterion " + std::to_string(c));
          ASSERT_EQ(got.found, want.found);
          if (!want.found) continue;
          ++splitsCompared;
          EXPECT_EQ(got.featureSlot, want.slot);
          EXPECT_EQ(got.splitRow, want.row);
          EXPECT_EQ(got.threshold, want.threshold);
          EXPECT_EQ(got.left, want.left);
          EXPECT_EQ(got.right, want.right);
          EXPECT_EQ(got.missing, want.missing);
          EXPECT_NEAR(got.gain, want.gain, 1e-9 * std::max(1.0, std::fabs(want.gain)));
        }
      }
    }
  }
  EXPECT_GT(splitsCompared, 200);
}
