/*
 * Tests RoutingTable and floatAtOrBelow against the tree's own node-by-node routing. A table is
 * built once per model and row count and then walked over groups of samples. Each walk must stop
 * on the path pathByNodeRouting gives for that sample, after passing only covered nodes, at the
 * first node the table does not cover. Further tests check the float rounding behind the threshold
 * compares, which damaged node setups lose coverage, and how walk rejects bad arguments.
 */
#include "trees/routing_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <armadillo>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/cpp/fake_router.hpp"
#include "tests/cpp/prediction_fixtures.hpp"
#include "tests/cpp/refine_fixtures.hpp"
#include "tests/cpp/thrown_message.hpp"
#include "trees/numeric_fallback_discretizer.hpp"

namespace {

using arma::uword;
using prediction_fixtures::kInf;
using prediction_fixtures::pathByNodeRouting;

// Walks every sample of X through the table in groups of uneven sizes.
std::vector<RoutingTable::Stop> walkAll(const RoutingTable& table, const arma::Mat<float>& X) {
  std::vector<RoutingTable::Stop> stops(X.n_cols);
  // Group sizes run 1, 4, 13, 40, 121 and so on, since first advances by the old count before
  // count grows. For 500 columns the groups cover 1+4+13+40+121 = 179 samples, and the next size
  // of 364 is cut to 321.
  for (uword first = 0, count = 1; first < X.n_cols; first += count, count = count * 3 + 1) {
    // Clamp so the last group ends exactly at X.n_cols, because walk rejects groups that reach
    // past X.
    count = std::min(count, X.n_cols - first);
    // Each group writes into its own slice of stops, so stops[s] always belongs to sample s
    // whichever group held it.
    table.walk(X, first, count, stops.data() + first);
  }
  return stops;
}

// Every walk stops on the path of node routing, after passing only covered nodes, at the
// first node the table does not cover.
void expectStopsOnTheWayOfNodeRouting(const VarnelTree& model, const arma::Mat<float>& X) {
  const RoutingTable table(model, X.n_rows);
  const std::vector<RoutingTable::Stop> stops = walkAll(table, X);
  for (uword s = 0; s < X.n_cols; ++s) {
    const std::vector<uword> path = pathByNodeRouting(model, X, s);
    // ASSERT rather than EXPECT, because the next line indexes path with steps.
    ASSERT_LT(stops[s].steps, path.size()) << "sample " << s;
    ASSERT_EQ(stops[s].position, path[stops[s].steps]) << "sample " << s;
    EXPECT_FALSE(table.covers(stops[s].position)) << "sample " << s;
    // Every node before the stop must be covered, so the walk stopped only where coverage ended.
    for (uword i = 0; i < stops[s].steps; ++i) EXPECT_TRUE(table.covers(path[i]));
  }
}

}  // namespace

// floatAtOrBelow(t) must give the largest float f with f <= t, so that the float compare y <= f
// matches the double compare y <= t for every float y.
TEST(RoutingTable, FloatAtOrBelowAgreesWithTheDoubleCompareForNeighbouringFloats) {
  const double fmax = FLT_MAX;
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> thresholds = {
      0.0, -0.0, 1.0, -1.0, 0.1, -0.1, 1.0 + 0x1p-30, 1.0 - 0x1p-30,
      1.0 + 0x1p-24,                                     // halfway between 1 and its successor
      1.5 + 0x1p-60, 2.5, 1e-45, -1e-45, 1e-40, 5e-324, -5e-324, FLT_MIN, -FLT_MIN,
      fmax, -fmax, std::nextafter(fmax, inf), std::nextafter(-fmax, -inf), fmax * 1.5,
      -fmax * 1.5, 1e300, -1e300, inf, -inf};
  // A fixed seed makes the random thresholds the same on every run.
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> exponent(-140.0, 130.0);
  for (int i = 0; i < 2000; ++i) {
    // gen() >> 11 keeps 53 random bits, and scaling by 0x1p-53 gives a value in [0, 1).
    // Multiplying by 2 to a power between -140 and 130 spreads values from the subnormal floats to
    // beyond FLT_MAX, and the sign is random.
    const double t = static_cast<double>(gen() >> 11) * 0x1p-53 * std::exp2(exponent(gen)) *
                     (gen() % 2 == 0 ? 1.0 : -1.0);
    thresholds.push_back(t);
    // Midpoints of neighbouring floats, as the fallback router places thresholds.
    const float f = prediction_fixtures::nearestFloat(t);
    thresholds.push_back(0.5 * static_cast<double>(f) +
                         0.5 * static_cast<double>(std::nextafter(f, HUGE_VALF)));
  }
  for (const double t : thresholds) {
    SCOPED_TRACE(testing::Message() << "t = " << t);
    // SCOPED_TRACE above reports t with any failure in this iteration.
    const float f = floatAtOrBelow(t);
    // The largest float at or below t.
    ASSERT_LE(static_cast<double>(f), t);
    // When f is +infinity, no float lies above it, so the upper bound is not checked.
    if (f != HUGE_VALF) {
      EXPECT_GT(static_cast<double>(std::nextafter(f, HUGE_VALF)), t);
    }
    // The compares agree at f, its neighbours and the float nearest to t.
    for (float x : prediction_fixtures::floatsAround(t)) {
      // Each probe x is also tested one float up and one float down, so both sides of the boundary
      // near t are covered.
      for (float y : {x, std::nextafter(x, HUGE_VALF), std::nextafter(x, -HUGE_VALF)}) {
        EXPECT_EQ(static_cast<double>(y) <= t, y <= f) << "x = " << y;
      }
    }
  }
}

// The fitted cases come from prediction_fixtures and are probed with 500 samples each. One table
// per model also gives coverage counts for each router kind.
TEST(RoutingTable, WalksStopOnTheWayOfNodeRoutingInFittedTrees) {
  std::mt19937_64 gen(17);
  uword covered = 0;
  uword fallbacks = 0;
  uword otherKinds = 0;
  for (const prediction_fixtures::TreeCase& c : prediction_fixtures::treeCases()) {
    SCOPED_TRACE(c.name);
    const auto model = prediction_fixtures::fitCase(c, prediction_fixtures::draw(400, 2, gen));
    const arma::Mat<float> X = prediction_fixtures::probeX(*model, 500, gen);
    expectStopsOnTheWayOfNodeRouting(*model, X);
    const RoutingTable table(*model, X.n_rows);
    // Leaves are skipped, so the counters count inner nodes only.
    for (uword i = 0; i < model->nodes.size(); ++i) {
      const ShapeFunctionNode& node = model->nodes[i];
      if (node.isLeaf) continue;
      covered += table.covers(i) ? 1 : 0;
      // typeid matches NumericFallbackDiscretizer exactly and not its subclasses. The dynamic_cast
      // on the next line counts routers that are not UnivariateThresholds or derived from it.
      fallbacks += typeid(*node.innerDiscretizer) == typeid(NumericFallbackDiscretizer) ? 1 : 0;
      otherKinds += dynamic_cast<const UnivariateThresholds*>(node.innerDiscretizer.get()) ? 0 : 1;
    }
  }
  // The cases reach every kind of router.
  EXPECT_GT(covered, 0u);
  EXPECT_GT(fallbacks, 0u);
  EXPECT_GT(otherKinds, 0u);
}

TEST(RoutingTable, WalksStopOnTheWayOfNodeRoutingInRandomTrees) {
  // Routers of many bins sent to random children: long cut lists, searched past eight cuts.
  std::mt19937_64 gen(23);
  for (uword children : {2, 3, 5}) {
    SCOPED_TRACE(testing::Message() << children << " children");
    std::normal_distribution<float> normal(0.0f, 1.0f);
    arma::Mat<float> trainX(3, 60);
    for (float& v : trainX) v = normal(gen);
    // A fresh model is grown for each child count, so trees of different arity do not mix.
    ClassificationVarnelTree model = refine_fixtures::newClassifier({2});
    refine_fixtures::growRandomTree(model, trainX, 3, children, gen);
    expectStopsOnTheWayOfNodeRouting(model, prediction_fixtures::probeX(model, 400, gen));
  }
}

TEST(RoutingTable, CoversOnlyNodesWhoseStepCannotFail) {
  // Root 0 reads row 1 (threshold 0.5): bins 0 and 1 to children 1 and 2, non-finite to 1.
  // Node 2 reads row 0 and has leaves 3 and 4.
  const auto fixedTree = [] {
    ClassificationVarnelTree model = refine_fixtures::newClassifier({2});
    refine_fixtures::addNode(
        model, refine_fixtures::splitNode(0, 0, 1, refine_fixtures::thresholdRouter(1, 0.5f),
                                          {0, 1, 0}, 2),
        {1, 2});
    refine_fixtures::addNode(model, refine_fixtures::leafNode(1, 1));
    refine_fixtures::addNode(
        model, refine_fixtures::splitNode(2, 1, 0, refine_fixtures::thresholdRouter(0, 0.0f),
                                          {0, 1, 1}, 2),
        {3, 4});
    refine_fixtures::addNode(model, refine_fixtures::leafNode(3, 2));
    refine_fixtures::addNode(model, refine_fixtures::leafNode(4, 2));
    return model;
  };
  // breakRoot damages only node 0. numRows is both the row count the table is built for and the
  // row count of the probe X.
  struct Case {
    const char* name;
    std::function<void(VarnelTree&)> breakRoot;
    uword numRows;
  };
  const std::vector<Case> cases = {
      {"X lacks the row", [](VarnelTree&) {}, 1},
      {"X lacks a later routing row", [](VarnelTree& m) { m.nodes[0].routingFeatures = {1, 2}; },
       2},
      {"no routing rows", [](VarnelTree& m) { m.nodes[0].routingFeatures.clear(); }, 2},
      {"no router", [](VarnelTree& m) { m.nodes[0].innerDiscretizer.reset(); }, 2},
      {"empty map", [](VarnelTree& m) { m.nodes[0].binToPartition.clear(); }, 2},
      {"map without the non-finite bin",
       [](VarnelTree& m) { m.nodes[0].binToPartition.pop_back(); }, 2},
      {"partition without child", [](VarnelTree& m) { m.nodes[0].binToPartition[1] = 2; }, 2},
      {"child past the nodes", [](VarnelTree& m) { m.childIndices[0] = {1, 5}; }, 2},
      {"child before its parent", [](VarnelTree& m) { m.childIndices[0] = {1, 0}; }, 2},
      {"untrained router",
       [](VarnelTree& m) {
         m.nodes[0].innerDiscretizer =
             std::make_shared<UnivariateClassificationDiscretizer<GiniSplitter>>();
       },
       2},
      {"another router kind",
       [](VarnelTree& m) {
         m.nodes[0].innerDiscretizer = std::make_shared<FakeRouter>(std::vector<float>{0.5f});
       },
       2},
      {"a leaf", [](VarnelTree& m) { m.nodes[0].makeLeaf(); }, 2},
  };
  {
    const ClassificationVarnelTree model = fixedTree();
    // The undamaged tree: both inner nodes are covered, while leaf 1 and index 5, past the five
    // nodes, are not.
    const RoutingTable table(model, 2);
    EXPECT_TRUE(table.covers(0));
    EXPECT_TRUE(table.covers(2));
    EXPECT_FALSE(table.covers(1));
    EXPECT_FALSE(table.covers(5));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClassificationVarnelTree model = fixedTree();
    c.breakRoot(model);
    const RoutingTable table(model, c.numRows);
    EXPECT_FALSE(table.covers(0));
    // Node 2 reads row 0, which both row counts provide. It therefore stays covered when the root
    // is damaged or X lacks row 1.
    EXPECT_EQ(table.covers(2), c.numRows > 0);
    // Walks stop at the root at once.
    const arma::Mat<float> X(c.numRows, 3, arma::fill::zeros);
    std::vector<RoutingTable::Stop> stops(3);
    table.walk(X, 0, 3, stops.data());
    for (const RoutingTable::Stop& stop : stops) {
      EXPECT_EQ(stop.position, 0u);
      EXPECT_EQ(stop.steps, 0u);
    }
  }
  // Child lists that are not one per node cover nothing.
  ClassificationVarnelTree model = fixedTree();
  // Five nodes but only four child lists.
  model.childIndices.pop_back();
  EXPECT_FALSE(RoutingTable(model, 2).covers(2));
}

TEST(RoutingTable, WalkRefusesAnotherRowCountOrSamplesPastX) {
  ClassificationVarnelTree model = refine_fixtures::newClassifier({2});
  // A one-leaf tree is enough, because only argument checks are exercised.
  refine_fixtures::addNode(model, refine_fixtures::leafNode(0, 0));
  const RoutingTable table(model, 2);
  std::vector<RoutingTable::Stop> stops(4);
  // X has 3 rows, but the table was built for 2.
  EXPECT_EQ(thrownMessage<std::invalid_argument>(
                [&] { table.walk(arma::Mat<float>(3, 4), 0, 1, stops.data()); }),
            "RoutingTable::walk: X has another row count than the table");
  // Samples 2 to 4 would need column 4, but X has only columns 0 to 3.
  EXPECT_EQ(thrownMessage<std::invalid_argument>(
                [&] { table.walk(arma::Mat<float>(2, 4), 2, 3, stops.data()); }),
            "RoutingTable::walk: samples out of range for X");
}
