/*
 * Tests the classification and regression zel adapters, which turn a split node of a fitted tree
 * into a routing problem. For each sample the adapters record a reward per child, the "good"
 * children as labels, training columns and weights per label, and a default child. The tests also
 * check that refreshLeaves recomputes leaf class counts or predictions from per-node sample lists
 * given by computeNodeSamples. installRouter must fill bin counts and statistics from a node's
 * samples, and failures must leave the node untouched. walkToLeaf and the sample-list builders
 * must refuse partitions past the children. recomputeSubtreeSamples after a router change must
 * match a full recomputation, and checkRefinementData must reject malformed data with set
 * messages. Trees come from the refine_fixtures helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "discretizers/pair_discretizer.hpp"
#include "refine/classification_zel_adapter.hpp"
#include "refine/node_samples.hpp"
#include "refine/regression_zel_adapter.hpp"
#include "tests/cpp/refine_fixtures.hpp"
#include "tests/cpp/thrown_message.hpp"

namespace {

using arma::uword;
using namespace refine_fixtures;

// Root splitting row 0 at `threshold` into K leaves (bins 0, 1 and the non-finite bin go to
// children 0, 1, 0; with K = 3 child 2 is reached by no sample).
template <typename Tree>
void rootWithLeaves(Tree& tree, uword K, float threshold = 0.5f) {
  // Children take node ids 1..K because the root is added first as node 0.
  std::vector<uword> kids;
  for (uword k = 1; k <= K; ++k) kids.push_back(k);
  // The map {0, 1, 0} reaches only children 0 and 1, so with K = 3 child 2 always stays empty.
  addNode(tree, splitNode(0, 0, 0, thresholdRouter(0, threshold), {0, 1, 0}, K), kids);
  for (uword k = 1; k <= K; ++k) addNode(tree, leafNode(k, 1));
}

}  // namespace

TEST(ClassificationZelAdapter, RewardsAndGoodChildren) {
  struct Case {
    const char* name;
    std::vector<uword> classes;                // per output
    std::vector<std::vector<uword>> predicts;  // per child leaf, per output
    std::vector<uword> label;                  // per output
    std::vector<double> rewards;               // empty: the sample is left out
    std::vector<uword> good;
  };
  // Single output: the reward 1 is shared by the correct children (two get 0.5 each); with none or
  // all correct the sample is left out. With several outputs each child scores its fraction of
  // correct outputs, e.g. 2 / 3 and 1. The good children are those above the lowest score: rewards
  // 1, 0.5, 1 give {0, 2}.
  const std::vector<Case> cases = {
      {"one correct child", {3}, {{0}, {1}, {1}}, {0}, {1, 0, 0}, {0}},
      {"correct children share the reward", {3}, {{0}, {1}, {1}}, {1}, {0, 0.5, 0.5}, {1, 2}},
      {"no correct child", {3}, {{0}, {1}, {1}}, {2}, {}, {}},
      {"every child correct", {3}, {{2}, {2}, {2}}, {2}, {}, {}},
      {"outputs: every child better than the worst", {2, 3}, {{1, 2}, {1, 0}, {0, 0}}, {1, 2},
       {1, 0.5, 0}, {0, 1}},
      {"three outputs", {2, 2, 2}, {{1, 1, 0}, {1, 1, 1}}, {1, 1, 1}, {2.0 / 3.0, 1.0}, {1}},
      {"outputs, two best of three", {2, 2}, {{1, 1}, {1, 0}, {1, 1}}, {1, 1}, {1, 0.5, 1}, {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uword K = c.predicts.size();
    ClassificationVarnelTree tree = newClassifier(c.classes);
    rootWithLeaves(tree, K);
    // Every node, the root included, first predicts class 0 for each output; the leaves are then
    // overwritten with their case predictions.
    tree.classCounts.assign(K + 1, countsPredicting(std::vector<uword>(c.classes.size(), 0), c.classes));
    for (uword k = 0; k < K; ++k) tree.classCounts[k + 1] = countsPredicting(c.predicts[k], c.classes);
    const arma::Mat<float> X(1, 1, arma::fill::zeros);
    arma::Mat<uword> y(c.classes.size(), 1);
    for (uword o = 0; o < c.classes.size(); ++o) y(o, 0) = c.label[o];
    // A weight of 2 lets the check below show that the sample weight is carried into the problem.
    const arma::Row<float> w = {2.0f};
    zel::ClassificationZelAdapter adapter(tree, X, y, w);

    zel::RoutingProblem problem;
    adapter.buildRoutingProblem(problem, {0}, tree.childIndices[0]);
    if (c.rewards.empty()) {
      EXPECT_TRUE(problem.samples.empty());
      EXPECT_EQ(problem.trainingX.n_cols, 0u);
      // A left-out sample yields no rows and no training columns, and the default child falls back
      // to 0.
      EXPECT_EQ(problem.defaultChild, 0u);
      continue;
    }
    ASSERT_EQ(problem.samples, std::vector<uword>{0});
    ASSERT_EQ(problem.rewards.size(), 1u);
    for (uword k = 0; k < K; ++k) EXPECT_DOUBLE_EQ(problem.rewards[0][k], c.rewards[k]) << k;
    EXPECT_EQ(problem.weights, std::vector<double>{2.0});
    EXPECT_EQ(arma::conv_to<std::vector<uword>>::from(problem.labels), c.good);
    // One training column per good child, so a sample with two good children contributes two
    // columns.
    EXPECT_EQ(problem.trainingX.n_cols, c.good.size());
    // With a single sample the default child is its first good child.
    EXPECT_EQ(problem.defaultChild, c.good[0]);
  }
}

TEST(ClassificationZelAdapter, TrainingColumnsPerGoodChildAndDefaultChild) {
  // Leaves predict 0, 1, 1. Labels 1, 0, 2, 1, 0: sample 2 is left out, samples of class 1
  // train both children 1 and 2, a zero weight still gives columns.
  struct Case {
    arma::Row<float> w;
    uword defaultChild;
  };
  // Per-child weights: case 1 gives child 0 2.5 against 1, so 0. Case 2 ties 1 against 1 and picks
  // 0. Case 3 gives 0.5 against 1.5 for children 1 and 2 and picks 1, the lowest of the tied best.
  for (const Case& c : {Case{{1, 2, 3, 0, 0.5}, 0}, Case{{1, 0.5, 3, 0, 0.5}, 0},
                        Case{{1, 0.5, 3, 0.5, 0}, 1}}) {
    ClassificationVarnelTree tree = newClassifier({3});
    rootWithLeaves(tree, 3);
    tree.classCounts = {countsPredicting({0}, {3}), countsPredicting({0}, {3}),
                        countsPredicting({1}, {3}), countsPredicting({1}, {3})};
    const arma::Mat<float> X = {{0, 1, 2, 3, 4}, {10, 11, 12, 13, 14}};
    const arma::Mat<uword> y = {{1, 0, 2, 1, 0}};
    zel::ClassificationZelAdapter adapter(tree, X, y, c.w);
    zel::RoutingProblem problem;
    adapter.buildRoutingProblem(problem, {0, 1, 2, 3, 4}, tree.childIndices[0]);

    // Sample 2 has class 2, which no leaf predicts, so it is left out.
    EXPECT_EQ(problem.samples, (std::vector<uword>{0, 1, 3, 4}));
    EXPECT_EQ(problem.rewards, (std::vector<std::vector<double>>{
                                   {0, 0.5, 0.5}, {1, 0, 0}, {0, 0.5, 0.5}, {1, 0, 0}}));
    EXPECT_EQ(arma::conv_to<std::vector<uword>>::from(problem.labels),
              (std::vector<uword>{1, 2, 0, 1, 2, 0}));
    // Samples 0 and 3 (class 1) each give two columns, labelled 1 and 2; samples 1 and 4 each give
    // one.
    const std::vector<uword> columns{0, 0, 1, 3, 3, 4};
    ASSERT_EQ(problem.trainingX.n_cols, columns.size());
    for (uword j = 0; j < columns.size(); ++j) {
      EXPECT_TRUE(arma::approx_equal(problem.trainingX.col(j), X.col(columns[j]), "absdiff", 0.0));
      // Each column carries its sample's weight, including a weight of 0.
      EXPECT_EQ(problem.trainingWeights[j], c.w[columns[j]]);
    }
    // Per child weights: child 0 gets w1 + w4, children 1 and 2 get w0 + w3 each.
    EXPECT_EQ(problem.defaultChild, c.defaultChild);
  }
}

TEST(ClassificationZelAdapter, TiedLeafCountsPredictTheLowestClass) {
  // Child 0's leaf holds the counts of the case; child 1's predicts class 2. The sample's
  // class is the one child 0 should predict, so only child 0 is rewarded.
  struct Case {
    std::vector<double> counts;
    uword predicted;
  };
  // Ties go to the lowest class: {3, 3, 0} predicts 0 and {0, 2, 2} predicts 1; all-zero and empty
  // counts predict 0.
  const std::vector<Case> cases = {
      {{3, 3, 0}, 0}, {{0, 2, 2}, 1}, {{1, 1, 1}, 0}, {{0, 0, 0}, 0}, {{}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.counts));
    ClassificationVarnelTree tree = newClassifier({3});
    rootWithLeaves(tree, 2);
    // Child 1 predicts class 2, which differs from every case's expected class, so child 1 is
    // never rewarded.
    tree.classCounts = {countsPredicting({0}, {3}), {c.counts}, countsPredicting({2}, {3})};
    const arma::Mat<float> X(1, 1, arma::fill::zeros);
    const arma::Mat<uword> y(1, 1, arma::fill::value(c.predicted));
    const arma::Row<float> w{1.0f};
    zel::ClassificationZelAdapter adapter(tree, X, y, w);
    zel::RoutingProblem problem;
    adapter.buildRoutingProblem(problem, {0}, tree.childIndices[0]);
    ASSERT_EQ(problem.rewards.size(), 1u);
    EXPECT_EQ(problem.rewards[0], (std::vector<double>{1, 0}));
  }
}

TEST(RegressionZelAdapter, RewardsAreMinusLeafLosses) {
  struct Case {
    const char* name;
    LearningCriterion criterion;
    std::vector<std::vector<double>> leafValues;  // per child
    std::vector<float> target;                    // per output
    std::vector<double> rewards;                  // empty: left out
    std::vector<uword> good;
  };
  // A reward is minus the loss summed over outputs, with a missing leaf value read as 0. Target
  // (1, 2) against leaves {} and (0.5, 4) gives -(1 + 2) = -3 and -(0.5 + 2) = -2.5. Samples whose
  // rewards all lie within the tolerance are left out. With leaf values 1e4 and 1e4 + 1e-6, the
  // squared losses differ by about 0.02, below (1e8 + 1) * 1e-9, about 0.1.
  const std::vector<Case> cases = {
      {"squared", SquaredError, {{0}, {1}, {3}}, {0}, {0, -1, -9}, {0, 1}},
      {"absolute", AbsoluteError, {{0}, {1}, {3}}, {2}, {-2, -1, -1}, {1, 2}},
      {"two outputs summed", SquaredError, {{0, 1}, {2, 2}}, {1, 1}, {-1, -2}, {0}},
      {"missing entries read 0", AbsoluteError, {{}, {0.5, 4}}, {1, 2}, {-3, -2.5}, {1}},
      {"within tolerance", SquaredError, {{1.0}, {1.0 + 1e-12}}, {0}, {}, {}},
      {"tolerance grows with the reward", SquaredError, {{1e4}, {1e4 + 1e-6}}, {0}, {}, {}},
      {"just beyond tolerance", SquaredError, {{0}, {1e-4}}, {0}, {0, -1e-8}, {0}},
      // Absolute losses put the rewards exactly where the tolerance (|0| + 1) * 1e-9 lies.
      {"spread exactly the tolerance", AbsoluteError, {{0}, {1e-9}}, {0}, {}, {}},
      {"spread one step beyond the tolerance", AbsoluteError, {{0}, {std::nextafter(1e-9, 1.0)}},
       {0}, {0, -std::nextafter(1e-9, 1.0)}, {0}},
      {"a child within tolerance of the worst is not good", AbsoluteError,
       {{0}, {2}, {2 - 5e-10}}, {0}, {0, -2, -(2 - 5e-10)}, {0}},
      {"a child beyond tolerance of the worst is good", AbsoluteError, {{0}, {2}, {2 - 2e-9}},
       {0}, {0, -2, -(2 - 2e-9)}, {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uword K = c.leafValues.size();
    RegressionVarnelTree tree = newRegressor(c.criterion, c.target.size());
    rootWithLeaves(tree, K);
    // The root gets an empty prediction; only the leaves 1..K are filled.
    tree.leafPredictions.assign(K + 1, {});
    for (uword k = 0; k < K; ++k) tree.leafPredictions[k + 1] = c.leafValues[k];
    const arma::Mat<float> X(1, 1, arma::fill::zeros);
    arma::Mat<float> y(c.target.size(), 1);
    for (uword j = 0; j < c.target.size(); ++j) y(j, 0) = c.target[j];
    const arma::Row<float> w = {1.0f};
    zel::RegressionZelAdapter adapter(tree, X, y, w);
    // Even for regression the router is trained with Gini, since it learns to predict a child
    // label.
    EXPECT_EQ(adapter.routerCriterion(), Gini);

    zel::RoutingProblem problem;
    adapter.buildRoutingProblem(problem, {0}, tree.childIndices[0]);
    if (c.rewards.empty()) {
      EXPECT_TRUE(problem.samples.empty());
      continue;
    }
    ASSERT_EQ(problem.rewards.size(), 1u);
    for (uword k = 0; k < K; ++k) EXPECT_DOUBLE_EQ(problem.rewards[0][k], c.rewards[k]) << k;
    EXPECT_EQ(arma::conv_to<std::vector<uword>>::from(problem.labels), c.good);
  }
}

TEST(ClassificationZelAdapter, RefreshCountsEveryNodeUnreachedOnesToZero) {
  ClassificationVarnelTree tree = newClassifier({2, 3});
  rootWithLeaves(tree, 3);  // child 2 (node 3) is reached by no sample
  tree.classCounts.assign(4, countsPredicting({1, 1}, {2, 3}));
  const arma::Mat<float> X = {{0, 1, 0, 1}};
  const arma::Mat<uword> y = {{0, 1, 1, 1}, {2, 0, 2, 1}};
  const arma::Row<float> w = {1, 0.5, 2, 0.25};
  zel::ClassificationZelAdapter adapter(tree, X, y, w);
  adapter.refreshLeaves(zel::computeNodeSamples(tree.nodes, tree.childIndices, 0, X));

  using C = ClassificationVarnelTree::ClassCounts;
  // Samples 0 and 2 reach node 1 and samples 1 and 3 reach node 2, so node 1 holds output 0 counts
  // {w0, w2} = {1, 2}. Unlike regression refreshes, the root is recounted here over all four
  // samples.
  EXPECT_EQ(tree.classCounts[0], (C{{1, 2.75}, {0.5, 0.25, 3}}));
  EXPECT_EQ(tree.classCounts[1], (C{{1, 2}, {0, 0, 3}}));
  EXPECT_EQ(tree.classCounts[2], (C{{0, 0.75}, {0.5, 0.25, 0}}));
  // The unreached leaf is reset to zero counts rather than keeping its old ones.
  EXPECT_EQ(tree.classCounts[3], (C{{0, 0}, {0, 0, 0}}));
}

TEST(RegressionZelAdapter, RefreshLeafValuesStatsAndCounts) {
  // Samples 0, 2 reach node 1, samples 1, 3, 4 node 2, none node 3.
  const arma::Mat<float> X = {{0, 1, 0, 1, 1}};
  const arma::Mat<float> y = {{1, 2, 3, 4, 10}, {-1, 0, 1, 2, 2}};
  const arma::Row<float> w = {1, 1, 3, 2, 1};
  struct Case {
    LearningCriterion criterion;
    std::vector<std::vector<double>> values;  // nodes 1..3
    std::vector<std::vector<float>> stats;    // nodes 1..3
  };
  // Squared error: node 1 (samples 0 and 2, weights 1 and 3) has output 0 mean (1 + 9) / 4 = 2.5,
  // with stats giving the weighted sum 10 and weighted sum of squares 1 + 27 = 28. Absolute error
  // uses the weighted median: values 1 and 3 with weights 1 and 3 give 3. No stats are kept.
  const std::vector<Case> cases = {
      {SquaredError,
       {{2.5, 0.5}, {5, 1.5}, {0, 0}},
       {{10, 28, 2, 4}, {20, 136, 6, 12}, {0, 0, 0, 0}}},
      {AbsoluteError, {{3, 1}, {4, 2}, {0, 0}}, {{}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criterion);
    RegressionVarnelTree tree = newRegressor(c.criterion, 2);
    rootWithLeaves(tree, 3);
    // Every slot is seeded with 9 to show which entries the refresh rewrites.
    tree.leafPredictions.assign(4, {9, 9});
    tree.leafRegressionStats.assign(4, {9, 9, 9, 9});
    tree.leafNumSamples.assign(4, 9);
    zel::RegressionZelAdapter adapter(tree, X, y, w);
    adapter.refreshLeaves(zel::computeNodeSamples(tree.nodes, tree.childIndices, 0, X));

    // The internal root keeps what fit gave it.
    EXPECT_EQ(tree.leafPredictions[0], (std::vector<double>{9, 9}));
    EXPECT_EQ(tree.leafRegressionStats[0], (std::vector<float>{9, 9, 9, 9}));
    EXPECT_EQ(tree.leafNumSamples[0], 9u);
    for (uword i = 1; i <= 3; ++i) {
      EXPECT_EQ(tree.leafPredictions[i], c.values[i - 1]) << i;
      EXPECT_EQ(tree.leafRegressionStats[i], c.stats[i - 1]) << i;
    }
    // Leaf counts are 2, 3 and 0, while the root keeps its seeded 9.
    EXPECT_EQ(tree.leafNumSamples, (std::vector<uword>{9, 2, 3, 0}));
  }
}

TEST(ZelAdapters, InstallRouterCountsOnlyTheNodeSamples) {
  const arma::Mat<float> X = {{0, 3, 1, refine_fixtures::kNaN, 2}};
  const arma::Row<float> w = {1, 2, 0.5, 4, 8};
  ShapeFunctionNode node = splitNode(1, 1, 0, thresholdRouter(0, 1.5f), {1, 0, 1}, 2);
  // With threshold 1.5, x = 3 falls in bin 1, x = 1 in bin 0 and NaN in the non-finite bin 2.
  const std::vector<uword> samples{1, 2, 3};  // bins 1, 0, 2; samples 0 and 4 are elsewhere

  ClassificationVarnelTree classifier = newClassifier({2, 3});
  const arma::Mat<uword> labels = {{0, 1, 1, 0, 1}, {2, 2, 0, 1, 0}};
  zel::ClassificationZelAdapter classification(classifier, X, labels, w);
  ShapeFunctionNode c = node;
  // Stale regression statistics are set so the check below can show the classification install
  // clears them.
  c.binStatistics = {{{1.0}}};
  classification.installRouter(c, samples);
  EXPECT_EQ(c.binSampleCounts, (std::vector<uword>{1, 1, 1}));
  // Bin weights are indexed by bin: sample 2 (0.5) in bin 0, sample 1 (2) in bin 1, sample 3 (4)
  // in bin 2.
  EXPECT_EQ(c.binWeights, (std::vector<double>{0.5, 2, 4}));
  using Bins = std::vector<std::vector<std::vector<double>>>;
  EXPECT_EQ(c.binClassCounts, (Bins{{{0, 0.5}, {0.5, 0, 0}}, {{0, 2}, {0, 0, 2}}, {{4, 0}, {0, 4, 0}}}));
  EXPECT_TRUE(c.binStatistics.empty());

  const arma::Mat<float> targets = {{1, 2, 3, 4, 5}, {0, -1, 1, 0, 0}};
  for (LearningCriterion criterion : {SquaredError, AbsoluteError}) {
    RegressionVarnelTree regressor = newRegressor(criterion, 2);
    zel::RegressionZelAdapter regression(regressor, X, targets, w);
    ShapeFunctionNode r = node;
    r.binClassCounts = {{{1.0}}};
    regression.installRouter(r, samples);
    EXPECT_EQ(r.binSampleCounts, (std::vector<uword>{1, 1, 1}));
    EXPECT_EQ(r.binWeights, (std::vector<double>{0.5, 2, 4}));
    EXPECT_TRUE(r.binClassCounts.empty());
    if (criterion == SquaredError) {
      // Per bin and output the statistics are (weighted sum, weighted sum of squares), e.g. bin 0:
      // weight 0.5 and target 3 give 1.5 and 4.5.
      EXPECT_EQ(r.binStatistics, (Bins{{{1.5, 4.5}, {0.5, 0.5}}, {{4, 8}, {-2, 2}}, {{16, 64}, {0, 0}}}));
    } else {
      EXPECT_TRUE(r.binStatistics.empty());
    }
  }
}

TEST(ZelAdapters, InstallRouterFailuresLeaveTheNodeAsItWas) {
  const arma::Mat<float> X = {{0, kNaN}};  // the second sample lands in the non-finite bin
  const arma::Row<float> w = {1, 1};
  ClassificationVarnelTree classifier = newClassifier({2});
  const arma::Mat<uword> labels = {{0, 1}};
  zel::ClassificationZelAdapter classification(classifier, X, labels, w);
  RegressionVarnelTree regressor = newRegressor(SquaredError);
  const arma::Mat<float> targets = {{0, 1}};
  zel::RegressionZelAdapter regression(regressor, X, targets, w);

  struct Case {
    const char* name;
    std::shared_ptr<InnerDiscretizerD> router;
    std::vector<uword> binToPartition;
    std::string classificationMessage;
    std::string regressionMessage;
  };
  // The second case's map has two entries while the NaN sample needs bin 2. The untrained router
  // surfaces the discretizer's own message.
  const std::vector<Case> cases = {
      {"no router", nullptr, {0, 1, 0}, "ClassificationZelAdapter: accepted router has no discretizer",
       "RegressionZelAdapter: accepted router has no discretizer"},
      {"bin beyond the map", thresholdRouter(0, 1.5f), {0, 1},
       "ClassificationZelAdapter: accepted router bin out of range",
       "RegressionZelAdapter: accepted router bin out of range"},
      {"untrained router", std::make_shared<UnivariateClassificationDiscretizer<GiniSplitter>>(),
       {0, 1, 0}, "Cannot use discretizer outputs without first training it",
       "Cannot use discretizer outputs without first training it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShapeFunctionNode node = splitNode(0, 0, 0, c.router, c.binToPartition, 2);
    node.binWeights = {7, 7};
    node.binSampleCounts = {3, 4};
    node.binClassCounts = {{{1, 2}}, {{3, 4}}};
    node.binStatistics = {{{5, 6}}, {{7, 8}}};
    const ShapeFunctionNode before = node;
    // Both adapters run through the shared base pointer, against the same node.
    for (zel::ZelAdapter* adapter : std::vector<zel::ZelAdapter*>{&classification, &regression}) {
      const std::string expected =
          adapter == &classification ? c.classificationMessage : c.regressionMessage;
      EXPECT_EQ(thrownMessage<std::runtime_error>([&] { adapter->installRouter(node, {0, 1}); }),
                expected);
      // Every bin field must be unchanged after the throw.
      EXPECT_EQ(node.binWeights, before.binWeights);
      EXPECT_EQ(node.binSampleCounts, before.binSampleCounts);
      EXPECT_EQ(node.binClassCounts, before.binClassCounts);
      EXPECT_EQ(node.binStatistics, before.binStatistics);
    }
  }
}

TEST(ZelAdapters, RoutingToAMissingChildIsRefused) {
  ClassificationVarnelTree tree = newClassifier({2});
  rootWithLeaves(tree, 2);
  // x = 1 falls in bin 1, now mapped to partition 2, but the root has only two children.
  tree.nodes[0].binToPartition = {0, 2, 0};  // values above 0.5 go to a third child
  tree.classCounts.assign(3, countsPredicting({0}, {2}));
  const arma::Mat<float> X = {{0, 1}};
  const arma::Mat<uword> y = {{0, 1}};
  const arma::Row<float> w = {1, 1};
  zel::ClassificationZelAdapter adapter(tree, X, y, w);
  // Sample 0 (x = 0) still reaches node 1, the first child.
  EXPECT_EQ(zel::walkToLeaf(adapter, 0, 0), 1u);
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { zel::walkToLeaf(adapter, 0, 1); }),
            "zel::walkToLeaf: routed partition out of range");
  EXPECT_EQ(thrownMessage<std::runtime_error>(
                [&] { zel::computeNodeSamples(tree.nodes, tree.childIndices, 0, X); }),
            "zel::computeNodeSamples: routed partition out of range");
}

TEST(ZelNodeSamples, ListsFollowEveryPathInSampleOrder) {
  std::mt19937_64 gen(5);
  for (int trial = 0; trial < 20; ++trial) {
    const uword n = 1 + gen() % 80;
    arma::Mat<float> X(3, n);
    // About one value in seven is NaN, so the non-finite bins are exercised.
    for (float& v : X) v = gen() % 7 == 0 ? kNaN : static_cast<float>(gen() % 10);
    ClassificationVarnelTree tree = newClassifier({2});
    growRandomTree(tree, X, 1 + gen() % 3, 2 + gen() % 2, gen);
    tree.classCounts.assign(tree.nodes.size(), countsPredicting({0}, {2}));
    const arma::Mat<uword> y(1, n, arma::fill::zeros);
    const arma::Row<float> w(n, arma::fill::ones);
    zel::ClassificationZelAdapter adapter(tree, X, y, w);

    // The expected lists are filled in sample order, so each node's list must come out ascending.
    std::vector<std::vector<uword>> expected(tree.nodes.size());
    for (uword s = 0; s < n; ++s) {
      // The path, one step at a time, from the walk of every node on it.
      uword at = 0;
      expected[at].push_back(s);
      while (!tree.nodes[at].isLeaf) {
        const auto& kids = tree.childIndices[at];
        for (uword kid : kids) {
          // A child is on the sample's path when walking from it ends at the same leaf as walking
          // from the current node.
          if (zel::walkToLeaf(adapter, kid, s) == zel::walkToLeaf(adapter, at, s)) {
            at = kid;
            break;
          }
        }
        expected[at].push_back(s);
      }
    }
    EXPECT_EQ(zel::computeNodeSamples(tree.nodes, tree.childIndices, 0, X), expected);
  }
}

TEST(ZelAdapters, RefinementDataIsCheckedBeforeUse) {
  const arma::Mat<float> X = {{0, 1, 2}};
  const arma::Row<float> ones(3, arma::fill::ones);
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string message;
  };
  ClassificationVarnelTree classifier = newClassifier({3});
  rootWithLeaves(classifier, 2);
  classifier.classCounts.assign(3, countsPredicting({0}, {3}));
  RegressionVarnelTree regressor = newRegressor(SquaredError);
  rootWithLeaves(regressor, 2);
  regressor.leafPredictions.assign(3, {0.0});
  ShapeFunctionNode& root = regressor.nodes[0];
  // The stored pair reads columns 0 and 1, so the regression cases need a two-row X to pass; a
  // one-row X then triggers the stored-pair message.
  root.pairCandidates = {PairRouterCandidate{0, 1, FeatureInfo{Continuous, {0}}, FeatureInfo{Continuous, {1}}}};

  const auto classify = [&](arma::Mat<uword> y, arma::Row<float> w) {
    // y and w are captured by value so each closure keeps its own data after the lambda returns.
    return [&classifier, &X, y, w] { zel::ClassificationZelAdapter(classifier, X, y, w).checkRefinementData(); };
  };
  const auto regress = [&](arma::Mat<float> y, arma::Row<float> w, arma::Mat<float> features) {
    return [&regressor, y, w, features] {
      zel::RegressionZelAdapter(regressor, features, y, w).checkRefinementData();
    };
  };
  const arma::Mat<float> wide = {{0, 1, 2}, {0, 1, 2}};
  const std::vector<Case> cases = {
      {"label rows", classify({{0, 1, 2}, {0, 1, 2}}, ones),
       "ClassificationZelAdapter: y.n_rows must match tree nOutputs"},
      {"label beyond its class count", classify({{0, 3, 1}}, ones),
       "class label 3 of sample 1 (output 0) must be < numClasses 3"},
      {"label samples", classify({{0, 1}}, ones), "y.shape[0] must equal X.shape[0] (number of samples)"},
      {"NaN weight", classify({{0, 1, 2}}, {1, 1, kNaN}), "Zelmorin: sample_weights must be finite (sample 2 is not)"},
      {"negative weight", regress({{0, 1, 2}}, {1, -0.5f, 0}, wide),
       "Zelmorin: sample_weights must be non-negative (sample 1 is not)"},
      {"weight count", classify({{0, 1, 2}}, {1, 1}),
       "Zelmorin: sample_weight length must equal the number of samples (2 weights for 3 samples)"},
      {"target rows", regress({{0, 1, 2}, {0, 1, 2}}, ones, wide),
       "RegressionZelAdapter: y.n_rows must match tree nOutputs"},
      {"non-finite target", regress({{0, std::numeric_limits<float>::infinity(), 2}}, ones, wide),
       "regression target of sample 1 (output 0) must be finite; got inf"},
      {"router beyond X", regress({{0, 1, 2}}, ones, arma::Mat<float>(0, 3)),
       "Zelmorin: X has 0 features, but the router at node 0 reads column 0"},
      {"stored pair beyond X", regress({{0, 1, 2}}, ones, X),
       "Zelmorin: X has 1 features, but a feature pair stored at node 0 reads column 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thrownMessage<std::invalid_argument>(c.run), c.message) << c.name;
  }
  // The well-formed regression data must pass every check.
  EXPECT_EQ(thrownMessage(regress({{0, 1, 2}}, ones, wide)), "<no exception>");
}

TEST(ZelNodeSamples, SubtreeRecomputationMatchesAFullOne) {
  std::mt19937_64 gen(9);
  for (int trial = 0; trial < 30; ++trial) {
    const uword n = 1 + gen() % 60;
    arma::Mat<float> X(3, n);
    for (float& v : X) v = gen() % 7 == 0 ? kNaN : static_cast<float>(gen() % 10);
    ClassificationVarnelTree tree = newClassifier({2});
    growRandomTree(tree, X, 2 + gen() % 2, 2 + gen() % 2, gen);
    auto lists = zel::computeNodeSamples(tree.nodes, tree.childIndices, 0, X);
    // A new map at one internal node, as an accepted router would bring.
    uword t = gen() % tree.nodes.size();
    while (tree.nodes[t].isLeaf) t = gen() % tree.nodes.size();
    // Each bin is sent to a random existing child, as a newly accepted router might map it.
    for (uword& p : tree.nodes[t].binToPartition) p = gen() % tree.childIndices[t].size();
    zel::recomputeSubtreeSamples(lists, tree.nodes, tree.childIndices, t, X);
    // Recomputing only below t must give the same lists as a full pass from the root.
    EXPECT_EQ(lists, zel::computeNodeSamples(tree.nodes, tree.childIndices, 0, X));
  }
}
