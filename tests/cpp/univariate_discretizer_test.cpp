/*
 * Tests the univariate discretizers: the classification one with Gini or entropy splitting, and
 * the regression one with squared or absolute error. Each trains a tree on the single row
 * features(0) of X and turns its leaves into sorted thresholds ending in +inf. Finite values fall
 * into the first bin whose threshold is not below them, and every non-finite value goes to one
 * extra last bin. The helpers check what an untrained discretizer reports (expectNew), capture
 * every output to compare before and after a call (Snapshot), and check that the per-bin samples,
 * counts, weights and statistics agree with the training data and with transform
 * (expectConsistentBins).
 */
#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "discretizers/impurity.hpp"
#include "discretizers/univariate_discretizer.hpp"

namespace {

// Float values feed X; the double infinity is the last threshold of every trained discretizer.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Uvec = arma::Col<arma::uword>;
using Stats = std::vector<std::vector<double>>;
using GiniDiscretizer = UnivariateClassificationDiscretizer<GiniSplitter>;
using EntropyDiscretizer = UnivariateClassificationDiscretizer<EntropySplitter>;
using SquaredErrorDiscretizer = UnivariateRegressionDiscretizer<SquaredErrorSplitter>;
using AbsoluteErrorDiscretizer = UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>;

// An empty weight row gives every sample a weight of 1. For example, the small case's bins of 2
// samples each report a weight of 2.
const arma::Row<float> kNoWeights;

// Catches any std::exception, and fails the test if nothing is thrown. An exception not derived
// from std::exception passes through.
template <typename Call>
void expectThrowWithMessage(Call&& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// Puts the values on row 0, so this works only for discretizers trained on feature 0.
std::vector<arma::uword> binsOf(const InnerDiscretizerD& d, const std::vector<float>& values) {
  arma::Mat<float> X(1, values.size());
  for (std::size_t i = 0; i < values.size(); ++i) X(0, i) = values[i];
  Uvec bins;
  d.transform(X, bins);
  return arma::conv_to<std::vector<arma::uword>>::from(bins);
}

// Everything observable of a discretizer, to compare before and after a refused call.
template <typename D>
struct Snapshot {
  bool trained;
  arma::uword leaves;
  std::vector<double> thresholds;
  // The argument 9 is chosen to be recognisable: it becomes the entry for the non-finite bin.
  std::vector<arma::uword> initialMap;
  std::vector<std::vector<arma::uword>> indices;
  std::vector<double> weights;
  // Only the non-finite bin's statistics are kept.
  Stats lastStats;
  // Four probes spanning both finite bins of the small case plus NaN. These show whether transform
  // still sees the same thresholds.
  std::vector<arma::uword> bins;
  // Deduced because classification leaves predict class indices and regression leaves predict
  // floats.
  std::decay_t<decltype(std::declval<const D&>().leafPredictions())> predictions;

  explicit Snapshot(const D& d)
      : trained(d.isTrained()),
        leaves(d.numLeaves()),
        thresholds(d.thresholds()),
        initialMap(d.initialBinToPartition(9)),
        indices(d.binSampleIndices()),
        weights(d.binWeights()),
        lastStats(d.binStatistics().back()),
        bins(binsOf(d, {0.5f, 2.0f, 3.5f, kNaN})),
        predictions(d.leafPredictions()) {}

  bool operator==(const Snapshot& o) const {
    return trained == o.trained && leaves == o.leaves && thresholds == o.thresholds &&
           initialMap == o.initialMap && indices == o.indices && weights == o.weights &&
           lastStats == o.lastStats && bins == o.bins && predictions == o.predictions;
  }
};

template <typename D>
void expectNew(const D& d) {
  // Size-style accessors answer with 0 or empty, while the per-bin accessors and both routing
  // calls throw the same untrained message.
  EXPECT_FALSE(d.isTrained());
  EXPECT_EQ(d.numLeaves(), 0u);
  EXPECT_TRUE(d.initialBinToPartition(0).empty());
  EXPECT_TRUE(d.thresholds().empty());
  EXPECT_TRUE(d.leafPredictions().empty());
  const std::string untrained = "Cannot use discretizer outputs without first training it";
  expectThrowWithMessage([&] { d.binSampleIndices(); }, untrained);
  expectThrowWithMessage([&] { d.binSampleCounts(); }, untrained);
  expectThrowWithMessage([&] { d.binWeights(); }, untrained);
  expectThrowWithMessage([&] { d.binStatistics(); }, untrained);
  expectThrowWithMessage([&] { binsOf(d, {1.0f}); }, untrained);
  expectThrowWithMessage([&] { d.binForFeatureValues({1.0f}); }, untrained);
}

// Consistency of the per-bin results with the training data and with transform.
template <typename D>
void expectConsistentBins(const D& d, const arma::Mat<float>& X, arma::uword row,
                          const arma::Row<float>& w, const std::string& context) {
  ASSERT_TRUE(d.isTrained()) << context;
  const auto& indices = d.binSampleIndices();
  const auto& counts = d.binSampleCounts();
  const auto& weights = d.binWeights();
  // One bin per leaf plus the non-finite bin, so each per-leaf vector is one shorter.
  const arma::uword bins = indices.size();
  ASSERT_EQ(bins, d.numLeaves() + 1) << context;
  ASSERT_EQ(counts.size(), bins) << context;
  ASSERT_EQ(weights.size(), bins) << context;
  ASSERT_EQ(d.binStatistics().size(), bins) << context;
  ASSERT_EQ(d.thresholds().size(), bins - 1) << context;
  ASSERT_EQ(d.leafPredictions().size(), bins - 1) << context;
  EXPECT_EQ(d.thresholds().back(), kInf) << context;
  // Compares every consecutive pair, up to the last finite threshold against +inf.
  for (arma::uword b = 1; b + 1 < bins; ++b) {
    EXPECT_LT(d.thresholds()[b - 1], d.thresholds()[b]) << context;
  }

  Uvec assigned;
  d.transform(X, assigned);
  std::vector<int> seen(X.n_cols, 0);
  for (arma::uword b = 0; b < bins; ++b) {
    EXPECT_EQ(counts[b], indices[b].size()) << context;
    double weight = 0.0;
    for (arma::uword u : indices[b]) {
      ASSERT_LT(u, X.n_cols) << context;
      seen[u] += 1;
      // Uses a weight of 1 when the row is empty, matching training.
      weight += w.is_empty() ? 1.0 : w[u];
      EXPECT_EQ(assigned[u], b) << context << " sample " << u;
      // Only finite bins can be reached through binForFeatureValues; the last bin must hold only
      // non-finite values.
      if (b + 1 < bins) {
        EXPECT_EQ(d.binForFeatureValues({X(row, u)}), b) << context;
      } else {
        EXPECT_FALSE(std::isfinite(X(row, u))) << context;
      }
    }
    // A tolerance, because the discretizer may sum the weights in another order.
    EXPECT_NEAR(weights[b], weight, 1e-9) << context;
  }
  for (arma::uword u = 0; u < X.n_cols; ++u) EXPECT_EQ(seen[u], 1) << context << " sample " << u;
}

// The small classification case: values (1, 2, 3, 4), labels (0, 0, 1, 1).
struct SmallCase {
  arma::Mat<float> X{{1, 2, 3, 4}};
  arma::Mat<arma::uword> y{{0, 0, 1, 1}};
  Uvec features{0};
  std::vector<arma::uword> classes{2};

  // A maxLeafNodes of 0 means no leaf budget.
  template <typename D>
  void train(D& d, arma::uword maxLeafNodes = 0) const {
    d.train(X, features, y, classes, 1, 0.0, 0, maxLeafNodes, kNoWeights);
  }
};

}  // namespace

TEST(UnivariateDiscretizer, NewDiscretizerIsUntrained) {
  expectNew(GiniDiscretizer());
  expectNew(EntropyDiscretizer());
  expectNew(SquaredErrorDiscretizer());
  expectNew(AbsoluteErrorDiscretizer());
}

TEST(UnivariateDiscretizer, SmallClassificationCase) {
  const SmallCase c;
  GiniDiscretizer d;
  c.train(d);
  ASSERT_TRUE(d.isTrained());
  EXPECT_EQ(d.numLeaves(), 2u);
  // 2.5 is the midpoint between 2 and 3, the values that separate the labels.
  EXPECT_EQ(d.thresholds(), (std::vector<double>{2.5, kInf}));
  // 2.5 itself goes to bin 0, so the threshold is inclusive on the left. ±1e30 are finite and take
  // bins 0 and 1. NaN and ±inf take bin 2.
  EXPECT_EQ(binsOf(d, {2.5f, 2.6f, 1e30f, -1e30f, kNaN, kInfF, -kInfF}),
            (std::vector<arma::uword>{0, 1, 1, 0, 2, 2, 2}));
  // Only the first value decides: 2.6 gives bin 1 and the NaN after it is ignored.
  EXPECT_EQ(d.binForFeatureValues({2.6f, kNaN}), 1u);
  EXPECT_EQ(d.binForFeatureValues({-kInfF}), 2u);
  // The argument becomes the non-finite bin's partition. The finite bins follow the root split.
  EXPECT_EQ(d.initialBinToPartition(7), (std::vector<arma::uword>{0, 1, 7}));
  EXPECT_EQ(d.leafPredictions(),
            (std::vector<std::vector<arma::uword>>{{0}, {1}}));
  EXPECT_EQ(d.binSampleIndices(), (std::vector<std::vector<arma::uword>>{{0, 1}, {2, 3}, {}}));
  EXPECT_EQ(d.binSampleCounts(), (std::vector<arma::uword>{2, 2, 0}));
  EXPECT_EQ(d.binWeights(), (std::vector<double>{2, 2, 0}));
  // For each bin there is one vector per output, holding the weight of each class: 2 of class 0 in
  // bin 0, 2 of class 1 in bin 1, nothing in the non-finite bin.
  EXPECT_EQ(d.binStatistics(), (std::vector<Stats>{{{2, 0}}, {{0, 2}}, {{0, 0}}}));

  // Reached through InnerDiscretizerBase. The address check shows that both views return the same
  // stored vector.
  const UnivariateThresholds* asThresholds =
      dynamic_cast<const UnivariateThresholds*>(static_cast<const InnerDiscretizerBase*>(&d));
  ASSERT_NE(asThresholds, nullptr);
  EXPECT_EQ(&asThresholds->thresholds(), &d.thresholds());

  // A leaf budget of 1 leaves the root unsplit.
  GiniDiscretizer one;
  c.train(one, 1);
  EXPECT_EQ(one.numLeaves(), 1u);
  EXPECT_EQ(one.thresholds(), (std::vector<double>{kInf}));
  EXPECT_EQ(binsOf(one, {-5.0f, 100.0f, kNaN}), (std::vector<arma::uword>{0, 0, 1}));
  // With no root split there is no partition map to give.
  EXPECT_TRUE(one.initialBinToPartition(0).empty());
  EXPECT_EQ(one.binSampleCounts(), (std::vector<arma::uword>{4, 0}));
  EXPECT_EQ(one.leafPredictions(), (std::vector<std::vector<arma::uword>>{{0}}));
}

TEST(UnivariateDiscretizer, NonFiniteValuesGoToTheLastBin) {
  // Values (NaN, 5, -inf, 1, +inf) on row 1; row 0 is ignored.
  const arma::Mat<float> X{{9, 9, 9, 9, 9}, {kNaN, 5, -kInfF, 1, kInfF}};
  const arma::Row<float> w{1, 2, 3, 4, 0.5f};
  // Only the first entry is used, so row 1 is binned.
  const Uvec features{1, 0};

  GiniDiscretizer g;
  const arma::Mat<arma::uword> labels{{1, 0, 1, 1, 0}};
  g.train(X, features, labels, {3}, 1, 0.0, 0, 0, w);
  ASSERT_TRUE(g.isTrained());
  EXPECT_EQ(g.binSampleIndices().front(), (std::vector<arma::uword>{3}));
  EXPECT_EQ(g.binSampleIndices().back(), (std::vector<arma::uword>{0, 2, 4}));
  EXPECT_EQ(g.binSampleCounts().back(), 3u);
  // The non-finite bin holds samples 0, 2 and 4 with weights 1 + 3 + 0.5. Its classes are 1, 1 and
  // 0, giving class weights 0.5, 4, 0.
  EXPECT_EQ(g.binWeights().back(), 4.5);
  EXPECT_EQ(g.binStatistics().back(), (Stats{{0.5, 4.0, 0.0}}));
  // The midpoint of the only finite values, 1 and 5.
  EXPECT_EQ(g.thresholds(), (std::vector<double>{3.0, kInf}));
  EXPECT_EQ(g.initialBinToPartition(1), (std::vector<arma::uword>{0, 1, 1}));
  EXPECT_EQ(g.leafPredictions().size(), 2u);
  expectConsistentBins(g, X, 1, w, "gini");

  const arma::Mat<float> targets{{2, 4, 3, 1, 10}, {0, 0, 1, 0, 0}};
  SquaredErrorDiscretizer s;
  s.train(X, features, targets, 1, 0.0, 0, 0, w);
  // Per output, the non-finite bin holds the weighted sum of targets and the weighted sum of
  // squares. For row 0: 1·2 + 3·3 + 0.5·10 = 16 and 1·4 + 3·9 + 0.5·100 = 81.
  EXPECT_EQ(s.binStatistics().back(), (Stats{{2 + 9 + 5, 4 + 27 + 50}, {3, 3}}));
  EXPECT_EQ(s.binStatistics().front(), (Stats{{4, 4}, {0, 0}}));
  // Each leaf holds one finite sample, so it predicts that sample's targets per output.
  EXPECT_EQ(s.leafPredictions(), (std::vector<std::vector<float>>{{1, 0}, {4, 0}}));

  AbsoluteErrorDiscretizer a;
  a.train(X, features, targets, 1, 0.0, 0, 0, w);
  EXPECT_EQ(a.binStatistics().back(), (Stats{{16, 81}, {3, 3}}));
  // Absolute-error finite bins keep no sums, but the non-finite bin has the same sums as squared
  // error.
  EXPECT_EQ(a.binStatistics().front(), (Stats{{}, {}}));
  EXPECT_EQ(a.leafPredictions(), (std::vector<std::vector<float>>{{1, 0}, {4, 0}}));
  expectConsistentBins(a, X, 1, w, "absolute error");
}

TEST(UnivariateDiscretizer, AbsoluteErrorLeavesPredictWeightedMedians) {
  // Two clusters of values; the targets of the left one have weighted median 2.5 (tie rule).
  const arma::Mat<float> X{{1, 2, 10, 11, 12}};
  const arma::Mat<float> y{{2, 3, 50, 60, 70}};
  AbsoluteErrorDiscretizer d;
  // maxDepth is 1 here, so only the root can split.
  d.train(X, Uvec{0}, y, 1, 0.0, 1, 0, kNoWeights);
  ASSERT_EQ(d.numLeaves(), 2u);
  // The midpoint of 2 and 10, the gap between the clusters.
  EXPECT_EQ(d.thresholds(), (std::vector<double>{6.0, kInf}));
  EXPECT_EQ(d.leafPredictions(), (std::vector<std::vector<float>>{{2.5f}, {60.0f}}));
  EXPECT_EQ(d.binStatistics()[0], (Stats{{}}));
  EXPECT_EQ(d.binStatistics()[2], (Stats{{0, 0}}));
}

TEST(UnivariateDiscretizer, RandomDataGivesConsistentBinsForEveryCriterion) {
  std::mt19937_64 rng(5);
  for (int trial = 0; trial < 60; ++trial) {
    // n ranges from 1 to 80. Row 0 is never trained on.
    const arma::uword n = 1 + rng() % 80;
    arma::Mat<float> X(2, n);
    arma::Mat<arma::uword> labels(2, n);
    arma::Mat<float> targets(1, n);
    arma::Row<float> w(n);
    for (arma::uword i = 0; i < n; ++i) {
      X(0, i) = static_cast<float>(rng() % 1000);
      const auto r = rng() % 12;
      // About one value in twelve is NaN, one in twelve is +inf, and the rest are multiples of 1/3
      // from 0 to 14/3, so ties are common.
      X(1, i) = r == 0 ? kNaN : r == 1 ? kInfF : static_cast<float>(rng() % 15) / 3.0f;
      labels(0, i) = rng() % 4;
      labels(1, i) = rng() % 2;
      targets(0, i) = static_cast<float>(rng() % 100) / 7.0f;
      w[i] = 0.25f + static_cast<float>(rng() % 8);
    }
    // Every third trial runs unweighted.
    const arma::Row<float> weights = (trial % 3 == 0) ? arma::Row<float>() : w;
    // The minimum leaf size runs from 1 to 4, the depth from 0 (unlimited) to 2, and odd trials
    // have no leaf budget.
    const arma::uword minLeaf = 1 + trial % 4;
    const arma::uword maxDepth = trial % 3;
    const arma::uword maxLeafNodes = trial % 2 ? 0 : 2 + trial % 5;
    const std::string context = "trial " + std::to_string(trial);
    const Uvec features{1};

    GiniDiscretizer g;
    g.train(X, features, labels, {4, 2}, minLeaf, 0.0, maxDepth, maxLeafNodes, weights);
    EntropyDiscretizer e;
    e.train(X, features, labels, {4, 2}, minLeaf, 0.0, maxDepth, maxLeafNodes, weights);
    SquaredErrorDiscretizer s;
    s.train(X, features, targets, minLeaf, 0.0, maxDepth, maxLeafNodes, weights);
    AbsoluteErrorDiscretizer a;
    a.train(X, features, targets, minLeaf, 0.0, maxDepth, maxLeafNodes, weights);

    bool anyFinite = false;
    for (arma::uword i = 0; i < n; ++i) anyFinite = anyFinite || std::isfinite(X(1, i));
    // Only Gini's state is checked in this case.
    if (!anyFinite) {
      EXPECT_FALSE(g.isTrained()) << context;
      continue;
    }
    expectConsistentBins(g, X, 1, weights, "gini " + context);
    expectConsistentBins(e, X, 1, weights, "entropy " + context);
    expectConsistentBins(s, X, 1, weights, "squared error " + context);
    expectConsistentBins(a, X, 1, weights, "absolute error " + context);

    // The limits are checked on one classifier and one regressor.
    for (const InnerDiscretizerD* d : {static_cast<const InnerDiscretizerD*>(&g),
                                       static_cast<const InnerDiscretizerD*>(&s)}) {
      if (maxLeafNodes != 0) {
        EXPECT_LE(d->numLeaves(), maxLeafNodes) << context;
      }
      if (maxDepth == 1) {
        EXPECT_LE(d->numLeaves(), 2u) << context;
      }
      // A single leaf may hold fewer samples than minLeaf when n is small; the rule applies only
      // once a split happened.
      if (d->numLeaves() > 1) {
        for (arma::uword b = 0; b < d->numLeaves(); ++b) {
          EXPECT_GE(d->binSampleCounts()[b], minLeaf) << context;
        }
      }
    }
    // Leaf statistics are the class weights of the leaf's samples.
    for (arma::uword b = 0; b < g.numLeaves(); ++b) {
      Stats expected{std::vector<double>(4, 0.0), std::vector<double>(2, 0.0)};
      for (arma::uword u : g.binSampleIndices()[b]) {
        const double wu = weights.is_empty() ? 1.0 : weights[u];
        expected[0][labels(0, u)] += wu;
        expected[1][labels(1, u)] += wu;
      }
      for (int o = 0; o < 2; ++o) {
        for (std::size_t k = 0; k < expected[o].size(); ++k) {
          EXPECT_NEAR(g.binStatistics()[b][o][k], expected[o][k], 1e-9) << context;
        }
      }
    }
    // The root split of a tree grown without a budget separates the first bins from the rest.
    const std::vector<arma::uword> map = g.initialBinToPartition(5);
    if (g.numLeaves() > 1) {
      ASSERT_EQ(map.size(), g.numLeaves() + 1) << context;
      EXPECT_EQ(map.front(), 0u) << context;
      EXPECT_EQ(map[g.numLeaves() - 1], 1u) << context;
      EXPECT_EQ(map.back(), 5u) << context;
      for (arma::uword b = 1; b < g.numLeaves(); ++b) EXPECT_GE(map[b], map[b - 1]) << context;
    } else {
      EXPECT_TRUE(map.empty()) << context;
    }
  }
}

TEST(UnivariateDiscretizer, NoFiniteValueLeavesANewDiscretizerUntrained) {
  const arma::Mat<float> X{{kNaN, kInfF, -kInfF}};
  GiniDiscretizer g;
  // Having no finite value is not an error.
  EXPECT_NO_THROW(g.train(X, Uvec{0}, arma::Mat<arma::uword>{{0, 1, 0}}, {2}, 1, 0.0, 0, 0,
                          kNoWeights));
  expectNew(g);
  SquaredErrorDiscretizer s;
  // Zero columns behave the same way.
  EXPECT_NO_THROW(s.train(arma::Mat<float>(1, 0), Uvec{0}, arma::Mat<float>(1, 0), 1, 0.0, 0, 0,
                          kNoWeights));
  expectNew(s);
}

TEST(UnivariateDiscretizer, ErrorMessages) {
  const SmallCase c;
  GiniDiscretizer g;
  expectThrowWithMessage(
      [&] { g.train(c.X, c.features, arma::Mat<arma::uword>{{0, 1, 0}}, c.classes, 1, 0, 0, 0,
                    kNoWeights); },
      "y columns must equal X.n_cols");
  // With an empty feature list, features(0) hits Armadillo's bounds check.
  EXPECT_THROW(g.train(c.X, Uvec(), c.y, c.classes, 1, 0, 0, 0, kNoWeights), std::out_of_range);
  expectThrowWithMessage(
      [&] { g.train(c.X, Uvec(), c.y, c.classes, 1, 0, 0, 0, kNoWeights); },
      "Mat::operator(): index out of bounds");
  expectThrowWithMessage(
      [&] { g.train(c.X, Uvec{1}, c.y, c.classes, 1, 0, 0, 0, kNoWeights); },
      "features(0) must be < X.n_rows");
  expectThrowWithMessage(
      [&] { g.train(c.X, c.features, c.y, {2, 2}, 1, 0, 0, 0, kNoWeights); },
      "nClassesPerOutput length must equal y.n_rows");

  SquaredErrorDiscretizer s;
  const arma::Mat<float> targets{{1, 2, 3, 4}};
  expectThrowWithMessage(
      [&] { s.train(c.X, c.features, arma::Mat<float>(1, 3), 1, 0, 0, 0, kNoWeights); },
      "y columns must equal X.n_cols");
  expectThrowWithMessage(
      [&] { s.train(c.X, Uvec{3}, targets, 1, 0, 0, 0, kNoWeights); },
      "features(0) must be < X.n_rows");

  // Weights too short: a finite sample beyond them, or a non-finite one.
  expectThrowWithMessage(
      [&] { s.train(c.X, c.features, targets, 1, 0, 0, 0, arma::Row<float>{1, 1}); },
      "sample_weights index out of range for training sample order");
  // Both finite samples are covered by the two weights, but the NaN sample at index 2 is not, and
  // it is still refused.
  const arma::Mat<float> withNan{{1, 2, kNaN}};
  EXPECT_THROW(s.train(withNan, c.features, arma::Mat<float>{{1, 2, 3}}, 1, 0, 0, 0,
                       arma::Row<float>{1, 1}),
               std::out_of_range);
  // A squared-error leaf without weight.
  expectThrowWithMessage(
      [&] { s.train(c.X, c.features, targets, 1, 0, 0, 0, arma::Row<float>{0, 0, 0, 0}); },
      "Not possible to have a partition of weight 0 for a decision tree");
  // None of these attempts left s trained.
  expectNew(s);

  c.train(g);
  // Preset values show that a refused transform does not touch its output.
  Uvec bins{7, 7};
  expectThrowWithMessage([&] { g.transform(arma::Mat<float>(0, 3), bins); },
                         "Trained feature must be an index < X.n_rows");
  EXPECT_EQ(bins.n_elem, 2u);
  EXPECT_EQ(bins[0], 7u);
  expectThrowWithMessage([&] { g.binForFeatureValues({}); }, "featureValues is empty");
}

TEST(UnivariateDiscretizer, RefusedArgumentsLeaveATrainedDiscretizerAsItWas) {
  const SmallCase c;
  {
    GiniDiscretizer g;
    c.train(g);
    const Snapshot<GiniDiscretizer> before(g);
    // A label at or above its output's class count is refused before any use.
    const arma::Mat<arma::uword> badLabels{{0, 2, 1, 0}};
    EXPECT_THROW(g.train(c.X, c.features, badLabels, c.classes, 1, 0, 0, 0, kNoWeights),
                 std::invalid_argument);
    // Also when the sample carrying it has a non-finite value.
    const arma::Mat<float> nanX{{1, kNaN, 3, 4}};
    EXPECT_THROW(g.train(nanX, c.features, badLabels, c.classes, 1, 0, 0, 0, kNoWeights),
                 std::invalid_argument);
    // Five label columns for four samples.
    EXPECT_THROW(g.train(c.X, c.features, arma::Mat<arma::uword>(1, 5), c.classes, 1, 0, 0, 0,
                         kNoWeights),
                 std::invalid_argument);
    EXPECT_THROW(g.train(c.X, Uvec(), c.y, c.classes, 1, 0, 0, 0, kNoWeights), std::out_of_range);
    EXPECT_THROW(g.train(c.X, Uvec{4}, c.y, c.classes, 1, 0, 0, 0, kNoWeights),
                 std::invalid_argument);
    // No class counts at all.
    EXPECT_THROW(g.train(c.X, c.features, c.y, {}, 1, 0, 0, 0, kNoWeights), std::invalid_argument);
    EXPECT_TRUE(Snapshot<GiniDiscretizer>(g) == before);
  }
  // Non-finite regression targets are refused. The next two checks cover a trained and a new
  // discretizer.
  for (float bad : {kNaN, kInfF, -kInfF}) {
    SquaredErrorDiscretizer s;
    s.train(c.X, c.features, arma::Mat<float>{{1, 2, 3, 4}}, 1, 0, 0, 0, kNoWeights);
    const Snapshot<SquaredErrorDiscretizer> before(s);
    EXPECT_THROW(s.train(c.X, c.features, arma::Mat<float>{{1, bad, 3, 4}}, 1, 0, 0, 0, kNoWeights),
                 std::invalid_argument);
    EXPECT_TRUE(Snapshot<SquaredErrorDiscretizer>(s) == before);
    AbsoluteErrorDiscretizer a;
    EXPECT_THROW(a.train(c.X, c.features, arma::Mat<float>{{1, 2, 3, bad}}, 1, 0, 0, 0, kNoWeights),
                 std::invalid_argument);
    expectNew(a);
  }
}

// Unlike argument refusals, which keep the old model, these paths leave the discretizer untrained.
TEST(UnivariateDiscretizer, RetrainingThatBuildsNothingOrFailsLeavesNoStaleBins) {
  const SmallCase c;
  {
    // No finite value: the earlier bins are gone.
    GiniDiscretizer g;
    c.train(g);
    const arma::Mat<float> allNan{{kNaN, kNaN, kInfF, -kInfF}};
    g.train(allNan, c.features, c.y, c.classes, 1, 0, 0, 0, kNoWeights);
    expectNew(g);
  }
  {
    // Failure after the argument checks: weights that do not cover every sample.
    GiniDiscretizer g;
    c.train(g);
    // One weight for four samples.
    EXPECT_THROW(g.train(c.X, c.features, c.y, c.classes, 1, 0, 0, 0, arma::Row<float>{1}),
                 std::invalid_argument);
    expectNew(g);
  }
  {
    // Failure after the tree is built: without any weight the single leaf has no prediction.
    SquaredErrorDiscretizer s;
    s.train(c.X, c.features, arma::Mat<float>{{1, 2, 3, 4}}, 1, 0, 0, 0, kNoWeights);
    // With a minimum leaf size of 2 and all-zero weights, the single leaf has no weight.
    EXPECT_THROW(s.train(c.X, c.features, arma::Mat<float>{{0, 2, 5, 5}}, 2, 0, 0, 0,
                         arma::Row<float>{0, 0, 0, 0}),
                 std::runtime_error);
    expectNew(s);
    // A later successful training works as on a new discretizer.
    s.train(c.X, c.features, arma::Mat<float>{{1, 1, 5, 5}}, 1, 0, 0, 0, kNoWeights);
    EXPECT_EQ(s.thresholds(), (std::vector<double>{2.5, kInf}));
    // Thresholds and predictions come out as they would from a fresh start.
    EXPECT_EQ(s.leafPredictions(), (std::vector<std::vector<float>>{{1}, {5}}));
  }
}

TEST(UnivariateDiscretizer, SquaredErrorNeverSplitsOffSamplesWithoutWeight) {
  // Such a split gains nothing, and its weightless leaf would have no mean to predict. The
  // second case splits off a weightless sample whose target is so large that the rounding
  // of the other side's sums looks like a gain of about 1e17.
  struct Case {
    const char* name;
    arma::Row<float> values, targets, weights;
    arma::uword minLeafSize;
    std::vector<double> thresholds;
  };
  const std::vector<Case> cases = {
      {"the only split leaves one side without weight", {1, 2, 3, 4}, {0, 2, 5, 5}, {1, 1, 0, 0},
       2, {kInf}},
      {"rounding noise of huge targets", {2.4823694e-21f, 1.5943267e20f, 3.4028235e38f},
       {-3.5026392e16f, -888535296.0f, 1.4399796e26f}, {2.6801887f, 2.7380786f, 0.0f}, 1,
       {0.5 * double{2.4823694e-21f} + 0.5 * double{1.5943267e20f}, kInf}},
      {"weightless samples between weighted ones stay with a neighbour", {1, 2, 3, 4, 5},
       {0, 7, 7, 9, 9}, {1, 0, 0, 1, 1}, 1, {1.5, kInf}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SquaredErrorDiscretizer d;
    d.train(arma::Mat<float>(c.values), Uvec{0}, arma::Mat<float>(c.targets), c.minLeafSize, 0,
            0, 0, c.weights);
    EXPECT_EQ(d.thresholds(), c.thresholds);
    const std::vector<double>& weights = d.binWeights();
    // The non-finite bin is excluded; here it is empty.
    for (std::size_t b = 0; b + 1 < weights.size(); ++b) EXPECT_GT(weights[b], 0.0) << "bin " << b;
  }
}

TEST(UnivariateDiscretizer, LeafBudgetGrowsTheLargestGainFirst) {
  // After the root split (between 4 and 10) both sides can split; the right one gains far
  // more. Without a budget both split; with a budget of 3 only the right one does, although
  // a depth-first growth would have taken the left one first.
  const arma::Mat<float> X{{1, 2, 3, 4, 10, 11, 12, 13}};
  const arma::Mat<float> y{{0, 0, 1, 1, 100, 100, 200, 200}};
  SquaredErrorDiscretizer all;
  all.train(X, Uvec{0}, y, 1, 0.0, 0, 0, kNoWeights);
  // Depth-first growth splits both sides of 7.0.
  EXPECT_EQ(all.thresholds(), (std::vector<double>{2.5, 7.0, 11.5, kInf}));
  // Bins 0 and 1 lie left of the root split at 7.0. The non-finite bin takes the argument 0.
  EXPECT_EQ(all.initialBinToPartition(0), (std::vector<arma::uword>{0, 0, 1, 1, 0}));

  SquaredErrorDiscretizer budget;
  budget.train(X, Uvec{0}, y, 1, 0.0, 0, 3, kNoWeights);
  EXPECT_EQ(budget.thresholds(), (std::vector<double>{7.0, 11.5, kInf}));
  EXPECT_EQ(budget.initialBinToPartition(1), (std::vector<arma::uword>{0, 1, 1, 1}));
  // The left side, targets 0, 0, 1 and 1, stays one leaf with mean 0.5.
  EXPECT_EQ(budget.leafPredictions(), (std::vector<std::vector<float>>{{0.5f}, {100}, {200}}));
  EXPECT_EQ(budget.binSampleCounts(), (std::vector<arma::uword>{4, 2, 2, 0}));
}

TEST(UnivariateDiscretizer, MoveAndCopyKeepTheBins) {
  const SmallCase c;
  GiniDiscretizer source;
  c.train(source);
  const Snapshot<GiniDiscretizer> expected(source);
  GiniDiscretizer copy(source);
  EXPECT_TRUE(Snapshot<GiniDiscretizer>(copy) == expected);
  GiniDiscretizer target;
  // Move-assigned into a new discretizer.
  target = std::move(source);
  EXPECT_TRUE(Snapshot<GiniDiscretizer>(target) == expected);
}

TEST(UnivariateDiscretizer, NearlyConstantTargetsMeetTheGainSlack) {
  // Targets 0 and d on values 1 and 2 have impurity d^2 / 4 and a split that gains all of
  // it, so d = 2^-25 puts a node exactly at the slack of 2^-52 and d = 2^-24 just above it.
  const float atSlack = std::ldexp(1.0f, -25);
  const float above = std::ldexp(1.0f, -24);  // impurity and gain 2^-50
  struct Case {
    std::string name;
    std::vector<float> values;
    std::vector<float> targets;
    double minGain;
    arma::uword leaves;
  };
  const std::vector<Case> cases = {
      {"root impurity at the slack is not split", {1, 2}, {0, atSlack}, 0.0, 1},
      {"root impurity above the slack is split", {1, 2}, {0, above}, 0.0, 2},
      {"gain short of minGain by the slack", {1, 2}, {0, above}, 0x1p-50 + 0x1p-52, 2},
      {"gain short of minGain by more", {1, 2}, {0, above}, 0x1p-50 + 0x1p-51, 1},
      {"child impurity at the slack stays a leaf", {1, 2, 3}, {1, 0, atSlack}, 0.0, 2},
  };
  for (const Case& c : cases) {
    // 0 grows depth-first and 8 grows best-first; both must give the same leaf count.
    for (const arma::uword maxLeafNodes : {arma::uword{0}, arma::uword{8}}) {
      SCOPED_TRACE(c.name + (maxLeafNodes == 0 ? ", depth-first" : ", best-first"));
      const arma::Mat<float> X(arma::Row<float>(c.values));
      const arma::Mat<float> y(arma::Row<float>(c.targets));
      SquaredErrorDiscretizer d;
      d.train(X, Uvec{0}, y, 1, c.minGain, 0, maxLeafNodes, kNoWeights);
      EXPECT_EQ(d.numLeaves(), c.leaves);
    }
  }
}

TEST(UnivariateDiscretizer, BinsKeepFreshSumsOfWeightsFarApartInMagnitude) {
  // The threshold scan takes a right side's class weights as its node's weights minus the
  // moved samples; with weights from 1e-40 to 1e38 that difference can come out negative.
  // The bins keep the class weights and weights of their own samples, summed in bin order.
  std::mt19937_64 rng(14);
  const auto exponent = [&rng] {
    // The top 53 bits times 2^-53 are uniform in [0, 1).
    return -40.0 + 78.0 * static_cast<double>(rng() >> 11) * 0x1p-53;  // uniform in [-40, 38)
  };
  for (int trial = 0; trial < 100; ++trial) {
    const arma::uword n = 4 + rng() % 30;
    arma::Mat<float> X(1, n);
    arma::Mat<arma::uword> labels(2, n);
    arma::Mat<float> targets(1, n);
    arma::Row<float> w(n);
    for (arma::uword i = 0; i < n; ++i) {
      X(0, i) = static_cast<float>(rng() % 50);
      labels(0, i) = rng() % 3;
      labels(1, i) = rng() % 2;
      targets(0, i) = static_cast<float>(rng() % 100) / 7.0f;
      // About a tenth of the weights are zero; the rest span about 78 decades.
      w[i] = rng() % 10 == 0 ? 0.0f : static_cast<float>(std::pow(10.0, exponent()));
    }
    const arma::uword maxLeafNodes = trial % 2 ? 0 : 2 + trial % 5;
    const std::string context = "trial " + std::to_string(trial);
    GiniDiscretizer g;
    g.train(X, Uvec{0}, labels, {3, 2}, 1, 0.0, 0, maxLeafNodes, w);
    EntropyDiscretizer e;
    e.train(X, Uvec{0}, labels, {3, 2}, 1, 0.0, 0, maxLeafNodes, w);
    SquaredErrorDiscretizer s;
    s.train(X, Uvec{0}, targets, 1, 0.0, 0, maxLeafNodes, w);

    for (const InnerDiscretizerD* d : {static_cast<const InnerDiscretizerD*>(&g),
                                       static_cast<const InnerDiscretizerD*>(&e),
                                       static_cast<const InnerDiscretizerD*>(&s)}) {
      for (arma::uword b = 0; b < d->numLeaves(); ++b) {
        double weight = 0.0;
        for (const arma::uword u : d->binSampleIndices()[b]) weight += w[u];
        // Exact equality, because the test sums the same floats into a double starting at 0, in
        // bin index order.
        EXPECT_EQ(d->binWeights()[b], weight) << context << " bin " << b;
      }
    }
    for (const InnerDiscretizerD* d : {static_cast<const InnerDiscretizerD*>(&g),
                                       static_cast<const InnerDiscretizerD*>(&e)}) {
      for (arma::uword b = 0; b < d->numLeaves(); ++b) {
        Stats expected{std::vector<double>(3, 0.0), std::vector<double>(2, 0.0)};
        for (const arma::uword u : d->binSampleIndices()[b]) {
          expected[0][labels(0, u)] += w[u];
          expected[1][labels(1, u)] += w[u];
        }
        EXPECT_EQ(d->binStatistics()[b], expected) << context << " bin " << b;
      }
    }
  }
}
