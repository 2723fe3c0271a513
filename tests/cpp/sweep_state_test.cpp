#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "refine/classification_zel_adapter.hpp"
#include "refine/regression_zel_adapter.hpp"
#include "refine/sweep_state.hpp"
#include "tests/cpp/refine_fixtures.hpp"

namespace {

using arma::uword;
using namespace refine_fixtures;

// Root on row 0 at 0.5 over samples at 0 and 1 (row 0) with two leaves.
ClassificationVarnelTree smallTree() {
  ClassificationVarnelTree tree = newClassifier({2});
  addNode(tree, splitNode(0, 0, 0, thresholdRouter(0, 0.5f), {0, 1, 0}, 2), {1, 2});
  addNode(tree, leafNode(1, 1));
  addNode(tree, leafNode(2, 1));
  tree.classCounts = {countsPredicting({0}, {2}), countsPredicting({0}, {2}),
                      countsPredicting({1}, {2})};
  return tree;
}

// Two states compare equal exactly when a sweep would do the same from either: a router is
// judged by the bins it gives the refinement samples, every value by its bits.
TEST(SweepState, EqualExactlyWhenASweepCannotTellThemApart) {
  const arma::Mat<float> X = {{0.0f, 1.0f, kNaN}};
  const arma::Mat<uword> y = {{0, 1, 0}};
  const arma::Row<float> w(3, arma::fill::ones);
  using Change = std::function<void(ClassificationVarnelTree&)>;
  const Change none = [](ClassificationVarnelTree&) {};
  struct Case {
    const char* name;
    Change change;  // to the second tree
    bool same;
    Change both = [](ClassificationVarnelTree&) {};  // to both trees, before the change
  };
  const Case cases[] = {
      {"nothing changed", none, true},
      {"an equal router, another object",
       [](ClassificationVarnelTree& t) { t.nodes[0].innerDiscretizer = thresholdRouter(0, 0.5f); },
       true},
      {"another threshold between the same samples",
       [](ClassificationVarnelTree& t) { t.nodes[0].innerDiscretizer = thresholdRouter(0, 0.75f); },
       true},
      {"a threshold that moves a sample",
       [](ClassificationVarnelTree& t) { t.nodes[0].innerDiscretizer = thresholdRouter(0, 1.5f); },
       false},
      {"a router that reads another row",
       [](ClassificationVarnelTree& t) { t.nodes[0].routingFeatures = {1}; }, false},
      {"another bin map", [](ClassificationVarnelTree& t) { t.nodes[0].binToPartition = {0, 1, 1}; },
       false},
      {"a leaf count of -0.0 for 0.0",
       [](ClassificationVarnelTree& t) { t.classCounts[1][0][1] = -0.0; }, false,
       [](ClassificationVarnelTree& t) { t.classCounts[1][0][1] = 0.0; }},
      {"a node statistic one bit apart",
       [](ClassificationVarnelTree& t) {
         t.nodes[0].impurity = std::nextafter(t.nodes[0].impurity, 1.0);
       },
       false},
      {"the same NaN in a bin weight of both", none, true,
       [](ClassificationVarnelTree& t) {
         t.nodes[0].binWeights = {std::numeric_limits<double>::quiet_NaN()};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClassificationVarnelTree before = smallTree();
    ClassificationVarnelTree after = smallTree();
    after.nodes[0].innerDiscretizer = before.nodes[0].innerDiscretizer;
    c.both(before);
    c.both(after);
    c.change(after);
    zel::ClassificationZelAdapter first(before, X, y, w);
    zel::ClassificationZelAdapter second(after, X, y, w);
    EXPECT_EQ(zel::SweepState::of(second).sameAs(zel::SweepState::of(first), X), c.same);
  }
}

// A router that refuses a sample is never taken for another one: a sweep reaching the sample
// would fail on it, and might not on the other.
TEST(SweepState, RoutersThatRefuseASampleAreNotCompared) {
  const arma::Mat<float> X = {{0.0f, 1.0f}};
  const arma::Mat<uword> y = {{0, 1}};
  const arma::Row<float> w(2, arma::fill::ones);
  ClassificationVarnelTree before = smallTree();
  ClassificationVarnelTree after = smallTree();
  // Both read a row X lacks, so routing throws for every sample.
  before.nodes[0].routingFeatures = {3};
  after.nodes[0].routingFeatures = {3};
  zel::ClassificationZelAdapter first(before, X, y, w);
  zel::ClassificationZelAdapter second(after, X, y, w);
  EXPECT_FALSE(zel::SweepState::of(second).sameAs(zel::SweepState::of(first), X));
  // The same object needs no routing.
  after.nodes[0].innerDiscretizer = before.nodes[0].innerDiscretizer;
  EXPECT_TRUE(zel::SweepState::of(second).sameAs(zel::SweepState::of(first), X));
}

// Regression leaves keep their values and statistics outside the nodes; each is compared.
TEST(SweepState, RegressionLeafValuesAndStatisticsCount) {
  const arma::Mat<float> X = {{0.0f, 1.0f}};
  const arma::Mat<float> y = {{0.0f, 1.0f}};
  const arma::Row<float> w(2, arma::fill::ones);
  const auto make = [] {
    RegressionVarnelTree tree = newRegressor(SquaredError);
    addNode(tree, splitNode(0, 0, 0, thresholdRouter(0, 0.5f), {0, 1, 0}, 2), {1, 2});
    addNode(tree, leafNode(1, 1));
    addNode(tree, leafNode(2, 1));
    tree.leafPredictions = {{0.5}, {0.0}, {1.0}};
    tree.leafRegressionStats = {{}, {0.0f, 0.0f}, {1.0f, 1.0f}};
    tree.leafNumSamples = {2, 1, 1};
    return tree;
  };
  const std::function<void(RegressionVarnelTree&)> changes[] = {
      [](RegressionVarnelTree& t) { t.leafPredictions[2][0] = std::nextafter(1.0, 2.0); },
      [](RegressionVarnelTree& t) { t.leafRegressionStats[1][1] = -0.0f; },
      [](RegressionVarnelTree& t) { t.leafNumSamples[1] = 2; },
  };
  for (const auto& change : changes) {
    RegressionVarnelTree before = make();
    RegressionVarnelTree after = make();
    after.nodes[0].innerDiscretizer = before.nodes[0].innerDiscretizer;
    zel::RegressionZelAdapter first(before, X, y, w);
    zel::RegressionZelAdapter second(after, X, y, w);
    EXPECT_TRUE(zel::SweepState::of(second).sameAs(zel::SweepState::of(first), X));
    change(after);
    EXPECT_FALSE(zel::SweepState::of(second).sameAs(zel::SweepState::of(first), X));
  }
}

}  // namespace
