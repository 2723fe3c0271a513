/*
 * Exercises ShapeFunctionNode's candidate ordering, its makeLeaf reset, and the free routing
 * functions. Routing a new sample goes in two steps: gatherRoutingFeatureValues copies the rows
 * named in routingFeatures from one column of X, then routeValuesToPartition lets innerDiscretizer
 * pick a bin from those values and looks that bin up in binToPartition. Training samples skip the
 * discretizer: routeSamplesToPartitions reads the bins already stored in sampleBins. The tests
 * also fix which check fails first when several arguments are bad, so the order of those checks
 * must be kept.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "discretizers/univariate_discretizer.hpp"
#include "tests/cpp/thrown_message.hpp"
#include "trees/shape_function_node.hpp"

namespace {

// Sets only the fields the ordering tests vary. A logicalFeatures length of 1 or 2 is how the
// cases tell a univariate candidate from a pair.
ShapeFunctionNode candidate(double gain, arma::uword partitions, arma::uword features,
                            arma::uword id) {
  ShapeFunctionNode node;
  node.gain = gain;
  node.numPartitions = partitions;
  node.logicalFeatures.assign(features, 0);
  node.id = id;
  return node;
}

// A router over row 0 with bins {x <= 0.5, x > 0.5, non-finite}.
std::shared_ptr<InnerDiscretizerD> thresholdRouter() {
  // Labels split the samples at 0 and 1, so the single finite threshold falls at their midpoint,
  // 0.5. Non-finite values get the extra third bin.
  auto router = std::make_shared<UnivariateClassificationDiscretizer<GiniSplitter>>();
  arma::Mat<float> X = {{0.0f, 0.0f, 1.0f, 1.0f}};
  arma::Mat<arma::uword> y = {{0, 0, 1, 1}};
  // Uses feature row 0, one output with 2 classes, a minimum leaf size of 1, no gain floor, no
  // depth limit, no leaf budget and no weights.
  router->train(X, arma::Col<arma::uword>{0}, y, {2}, 1, 0.0, 0, 0, arma::Row<float>());
  return router;
}

}  // namespace

TEST(ShapeFunctionNode, CandidateOrderPrefersGainThenFewerPartitionsThenUnivariateThenLowerId) {
  struct Case {
    const char* name;
    ShapeFunctionNode better, worse;
  };
  // In each pair the worse node wins on every key after the one under test. For example, in
  // "higher gain" the better node has 4 partitions, a pair and id 9 against 2, a univariate and id
  // 0, so gain alone must decide.
  const std::vector<Case> cases = {
      {"higher gain", candidate(2.0, 4, 2, 9), candidate(1.0, 2, 1, 0)},
      {"fewer partitions", candidate(1.0, 2, 2, 9), candidate(1.0, 3, 1, 0)},
      {"univariate before pair", candidate(1.0, 2, 1, 9), candidate(1.0, 2, 2, 0)},
      {"lower id", candidate(1.0, 2, 1, 3), candidate(1.0, 2, 1, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.better > c.worse);
    EXPECT_TRUE(c.worse < c.better);
  }
  // Equal on all four keys compares equal.
  EXPECT_TRUE(candidate(1.0, 2, 1, 3) == candidate(1.0, 2, 1, 3));
}

TEST(ShapeFunctionNode, MakeLeafDropsTheSplitAndKeepsTheNode) {
  ShapeFunctionNode node = candidate(1.5, 3, 2, 7);
  node.depth = 2;
  node.impurity = 0.25;
  node.impurityDecrease = 0.5;
  node.isLeaf = false;
  node.feature = 4;
  node.pairCandidates.resize(1);
  node.sampleIndices = {1, 2, 3};
  node.sampleBins = {0, 1, 1};
  node.binClassCounts.resize(2);
  node.binStatistics.resize(2);
  node.binWeights = {1.0, 2.0};
  node.binSampleCounts = {1, 2};
  node.innerDiscretizer = thresholdRouter();
  // After this call the split data is cleared, while the node's place in the tree and its training
  // samples stay.
  node.makeLeaf();
  EXPECT_TRUE(node.isLeaf);
  EXPECT_EQ(node.gain, 0.0);
  EXPECT_EQ(node.impurityDecrease, 0.0);
  EXPECT_EQ(node.feature, 0u);
  EXPECT_TRUE(node.logicalFeatures.empty() && node.pairCandidates.empty() &&
              node.sampleBins.empty() && node.binClassCounts.empty() &&
              node.binStatistics.empty() && node.binWeights.empty() &&
              node.binSampleCounts.empty());
  EXPECT_EQ(node.innerDiscretizer, nullptr);
  EXPECT_EQ(node.depth, 2u);
  EXPECT_EQ(node.impurity, 0.25);
  EXPECT_EQ(node.id, 7u);
  EXPECT_EQ(node.numPartitions, 3u);
  EXPECT_EQ(node.sampleIndices.n_elem, 3u);
}

// Row 0 holds filler values. Routing reads only row 1, and the router reads the first gathered
// value. For example, 0.2 falls in bin 0, which maps to partition 1; 0.9 falls in bin 1 and NaN in
// bin 2, and both map to partition 0.
TEST(NodeRouting, GatherAndRouteOneSample) {
  ShapeFunctionNode node;
  node.routingFeatures = {1};
  node.binToPartition = {1, 0, 0};
  node.innerDiscretizer = thresholdRouter();
  const arma::Mat<float> X = {{9.0f, 9.0f, 9.0f}, {0.2f, 0.9f, NAN}};
  const std::vector<arma::uword> expected = {1, 0, 0};
  for (arma::uword s = 0; s < 3; ++s) {
    const std::vector<float> values = gatherRoutingFeatureValues(node, X, s);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(routeValuesToPartition(node, values), expected[s]);
  }
}

TEST(NodeRouting, ErrorsInCheckOrder) {
  const arma::Mat<float> X(2, 3, arma::fill::zeros);
  ShapeFunctionNode leaf;
  // An empty routing list is reported before the sample column is looked at.
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { gatherRoutingFeatureValues(leaf, X, 99); }),
            "routingFeatures is empty");
  ShapeFunctionNode node;
  node.routingFeatures = {0, 2};
  // Column 3 is past the 3 columns of X. This is reported even though feature index 2 is also out
  // of range, so the sample check comes first.
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { gatherRoutingFeatureValues(node, X, 3); }),
            "gatherRoutingFeatureValues: sample column out of range for X");
  // Column 2 is valid, but feature index 2 is not below the 2 rows of X.
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { gatherRoutingFeatureValues(node, X, 2); }),
            "gatherRoutingFeatureValues: routing feature index out of range for X");

  // With no discretizer and no bin map, the missing discretizer is reported.
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { routeValuesToPartition(node, {0.0f}); }),
            "innerDiscretizer is not set");
  node.innerDiscretizer = thresholdRouter();
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { routeValuesToPartition(node, {0.0f}); }),
            "binToPartition is empty");
  // NaN routes to bin 2, but the map has entries only for bins 0 and 1.
  node.binToPartition = {0, 1};  // no entry for the non-finite bin 2
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { routeValuesToPartition(node, {NAN}); }),
            "bin out of range");
}

// sampleBins runs parallel to sampleIndices. Each partition list keeps the samples in their
// original order, and there is one list per partition, even when a list is empty.
TEST(NodeRouting, SplitsTrainingSamplesByRecordedBins) {
  ShapeFunctionNode node;
  node.numPartitions = 2;
  node.sampleIndices = {7, 3, 5, 1};
  node.sampleBins = {0, 2, 1, 0};
  node.binToPartition = {0, 0, 0};
  std::vector<std::vector<arma::uword>> lists = routeSamplesToPartitions(node);
  EXPECT_EQ(lists, (std::vector<std::vector<arma::uword>>{{7, 3, 5, 1}, {}}));

  // Only bin 1 maps to partition 0, so sample 5 is alone there. Samples 7, 3 and 1, from bins 0
  // and 2, keep their order in partition 1.
  node.binToPartition = {1, 0, 1};
  lists = routeSamplesToPartitions(node);
  EXPECT_EQ(lists, (std::vector<std::vector<arma::uword>>{{5}, {7, 3, 1}}));

  struct Case {
    const char* name;
    std::vector<arma::uword> bins, map;
    const char* message;
  };
  // The length case has 2 bins for 4 samples. The bin case has bin 3 past a 3-entry map. The
  // partition case maps to partition 2, which is not below numPartitions = 2.
  const std::vector<Case> errors = {
      {"length", {0, 1}, {0, 1, 0}, "routeSamplesToPartitions: sampleBins length mismatch"},
      {"bin", {0, 3, 1, 0}, {0, 1, 0}, "routeSamplesToPartitions: bin id out of range"},
      {"partition", {0, 2, 1, 0}, {0, 1, 2}, "routeSamplesToPartitions: partition out of range"},
  };
  for (const Case& c : errors) {
    SCOPED_TRACE(c.name);
    node.sampleBins = c.bins;
    node.binToPartition = c.map;
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { routeSamplesToPartitions(node); }),
              c.message);
  }
}
