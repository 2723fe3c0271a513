/*
 * Tests zel::refine and zel::optimizeNode, which replace the routers of a tree's internal nodes,
 * using hand-built trees, scripted routing problems and randomly grown trees. WatchedAdapter wraps
 * a real adapter to record installations and refreshes and to run test hooks at those points.
 * ScriptedProblemAdapter supplies a root with two leaves and a routing problem that the test
 * writes, possibly as a function of the current tree. The tests cover which router kind wins under
 * penalties and ties, when refinement stops, how a throwing installation leaves the nodes, and
 * what survives of fit's bookkeeping and the tree shape. They also check that the run count only
 * caps the sweeps, including on trees that cycle.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "discretizers/pair_discretizer.hpp"
#include "refine/classification_zel_adapter.hpp"
#include "refine/node_samples.hpp"
#include "refine/refinement_sweeps.hpp"
#include "refine/regression_zel_adapter.hpp"
#include "refine/zel_objective.hpp"
#include "tests/cpp/refine_fixtures.hpp"

namespace {

using arma::uword;
using namespace refine_fixtures;
constexpr double kHuge = 1e9;

// Forwards to a real adapter and lets a test look at each installation and refresh.
class WatchedAdapter : public zel::ZelAdapter {
 public:
  // Holds a reference, so the wrapped adapter must outlive this wrapper.
  explicit WatchedAdapter(zel::ZelAdapter& inner) : inner(inner) {}

  std::vector<ShapeFunctionNode>& nodes() override { return inner.nodes(); }
  const std::vector<std::vector<uword>>& childIndices() const override { return inner.childIndices(); }
  uword rootIndex() const override { return inner.rootIndex(); }
  const arma::Mat<float>& featureMatrix() const override { return inner.featureMatrix(); }
  uword numFeatures() const override { return inner.numFeatures(); }
  const arma::Row<float>& sampleWeights() const override { return inner.sampleWeights(); }
  LearningCriterion treeCriterion() const override { return inner.treeCriterion(); }
  LearningCriterion routerCriterion() const override { return inner.routerCriterion(); }
  const TreeBuildingParams& routerParams() const override { return inner.routerParams(); }
  void buildRoutingProblem(zel::RoutingProblem& problem, const std::vector<uword>& samples,
                           const std::vector<uword>& children) override {
    inner.buildRoutingProblem(problem, samples, children);
  }
  // The wrapped refresh runs first, so the hook sees the refreshed leaf statistics; refreshes
  // counts every call.
  void refreshLeaves(const std::vector<std::vector<uword>>& lists) override {
    inner.refreshLeaves(lists);
    ++refreshes;
    if (afterRefresh) afterRefresh();
  }
  // The hook runs before the real installation with the node as passed in and the samples it
  // serves. A throwing hook therefore stops the installation before the wrapped adapter touches
  // the node. The id is recorded only once the installation returns.
  void installRouter(ShapeFunctionNode& node, const std::vector<uword>& samples) override {
    if (beforeInstall) beforeInstall(node, samples);
    inner.installRouter(node, samples);
    installed.push_back(node.id);
  }
  void checkRefinementData() const override { inner.checkRefinementData(); }
  void addLeafState(zel::StateWords& words) const override { inner.addLeafState(words); }

  std::function<void(const ShapeFunctionNode&, const std::vector<uword>&)> beforeInstall;
  std::function<void()> afterRefresh;
  int refreshes = 0;
  std::vector<uword> installed;

 private:
  zel::ZelAdapter& inner;
};

// Recognises the dummy router by its shape: an internal node with no logical features that reads
// row 0, maps every bin to the same partition, has a trained router and records zero impurity
// decrease.
bool isDummy(const ShapeFunctionNode& node) {
  if (node.isLeaf || !node.logicalFeatures.empty() || node.routingFeatures != std::vector<uword>{0}) {
    return false;
  }
  for (uword p : node.binToPartition) {
    if (p != node.binToPartition[0]) return false;
  }
  return node.innerDiscretizer && node.innerDiscretizer->isTrained() && node.impurityDecrease == 0.0;
}

// Every node field the refinement may write, and the router object itself.
void expectSameNodes(const std::vector<ShapeFunctionNode>& a, const std::vector<ShapeFunctionNode>& b) {
  // A failed ASSERT here returns from this helper only, and the calling test goes on.
  ASSERT_EQ(a.size(), b.size());
  for (uword i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].isLeaf, b[i].isLeaf);
    EXPECT_EQ(a[i].numPartitions, b[i].numPartitions);
    EXPECT_EQ(a[i].feature, b[i].feature);
    EXPECT_EQ(a[i].logicalFeatures, b[i].logicalFeatures);
    EXPECT_EQ(a[i].routingFeatures, b[i].routingFeatures);
    EXPECT_EQ(a[i].binToPartition, b[i].binToPartition);
    // Routers are compared by address, so a newly trained router that behaves identically still
    // counts as a change.
    EXPECT_EQ(a[i].innerDiscretizer.get(), b[i].innerDiscretizer.get());
    EXPECT_EQ(a[i].impurityDecrease, b[i].impurityDecrease);
    EXPECT_EQ(a[i].binSampleCounts, b[i].binSampleCounts);
    EXPECT_EQ(a[i].binWeights, b[i].binWeights);
    EXPECT_EQ(a[i].binClassCounts, b[i].binClassCounts);
    EXPECT_EQ(a[i].binStatistics, b[i].binStatistics);
  }
}

// The samples of each class side by side: x0 decides the class, x1 says nothing about it.
// Each (x0, x1) combination appears twice, so no router on x1 alone can do better than half.
struct SeparableByRowZero {
  // Row 0 is -1 for class 0 and 1 for class 1. Row 1 alternates, so each half it makes holds two
  // samples of each class.
  arma::Mat<float> X = {{-1, -1, 1, 1, -1, -1, 1, 1}, {-1, 1, -1, 1, -1, 1, -1, 1}};
  arma::Mat<uword> y = {{0, 0, 1, 1, 0, 0, 1, 1}};
  arma::Row<float> w = arma::Row<float>(8, arma::fill::ones);
};

// Root on row 1 at 0 with leaves predicting class 0 (child 0) and class 1 (child 1).
ClassificationVarnelTree rootOnRowOne(const std::vector<PairRouterCandidate>& pairs = {},
                                      TreeBuildingParams inner = {}) {
  // Bin map {0, 1, 0} sends values at or below 0 and non-finite values to child 0, and values
  // above 0 to child 1.
  ClassificationVarnelTree tree = newClassifier({2}, Gini, inner);
  addNode(tree, splitNode(0, 0, 1, thresholdRouter(1, 0.0f), {0, 1, 0}, 2), {1, 2});
  addNode(tree, leafNode(1, 1));
  addNode(tree, leafNode(2, 1));
  tree.nodes[0].pairCandidates = pairs;
  // Class counts are indexed by node id, so the root gets an entry too.
  tree.classCounts = {countsPredicting({0}, {2}), countsPredicting({0}, {2}), countsPredicting({1}, {2})};
  return tree;
}

PairRouterCandidate pairOf(uword a, uword b) {
  // Each side is a continuous feature whose single row equals its logical index.
  return PairRouterCandidate{a, b, FeatureInfo{Continuous, {a}}, FeatureInfo{Continuous, {b}}};
}

// A root with two leaf children whose routing problem is written by the test, so that one
// node step meets exactly the scores it is meant to compare. The problem may depend on the
// tree as it stands.
class ScriptedProblemAdapter : public zel::ZelAdapter {
 public:
  using ProblemOf = std::function<zel::RoutingProblem(const std::vector<ShapeFunctionNode>&)>;

  // Wraps a fixed problem in a function that ignores the tree.
  ScriptedProblemAdapter(arma::Mat<float> X, zel::RoutingProblem problem, ShapeFunctionNode root)
      : ScriptedProblemAdapter(std::move(X), [problem](const auto&) { return problem; },
                               std::move(root)) {}
  ScriptedProblemAdapter(arma::Mat<float> X, ProblemOf problemOf, ShapeFunctionNode root)
      : X(std::move(X)), problemOf(std::move(problemOf)), weights(this->X.n_cols, arma::fill::ones) {
    // The two leaves take ids 1 and 2 at depth 1, matching the root's fixed child list {1, 2}.
    tree = {std::move(root), leafNode(1, 1), leafNode(2, 1)};
  }

  std::vector<ShapeFunctionNode>& nodes() override { return tree; }
  const std::vector<std::vector<uword>>& childIndices() const override { return children; }
  uword rootIndex() const override { return 0; }
  const arma::Mat<float>& featureMatrix() const override { return X; }
  uword numFeatures() const override { return X.n_rows; }
  const arma::Row<float>& sampleWeights() const override { return weights; }
  LearningCriterion treeCriterion() const override { return Gini; }
  LearningCriterion routerCriterion() const override { return Gini; }
  const TreeBuildingParams& routerParams() const override { return params; }
  void buildRoutingProblem(zel::RoutingProblem& out, const std::vector<uword>&,
                           const std::vector<uword>&) override {
    // The samples and children passed in are ignored; the problem is rebuilt from the current tree
    // on each call, which lets rotatingProblem move its target from one sweep to the next.
    out = problemOf(tree);
  }
  // Refresh does nothing and installation only counts. Any change seen in nodes() after a step is
  // therefore written by the refinement code itself.
  void refreshLeaves(const std::vector<std::vector<uword>>&) override {}
  void installRouter(ShapeFunctionNode&, const std::vector<uword>&) override { ++installs; }
  void checkRefinementData() const override {}
  void addLeafState(zel::StateWords&) const override {}

  int installs = 0;

 private:
  arma::Mat<float> X;
  ProblemOf problemOf;
  arma::Row<float> weights;
  TreeBuildingParams params;
  std::vector<ShapeFunctionNode> tree;
  std::vector<std::vector<uword>> children{{1, 2}, {}, {}};
};

// A problem in which every sample is kept and trains one column of X with its good child.
zel::RoutingProblem problemOver(const arma::Mat<float>& X,
                                const std::vector<std::vector<double>>& rewards,
                                const std::vector<uword>& goodChild,
                                const std::vector<double>& weights) {
  // Every sample of rewards is kept, and goodChild must be 0 or 1, since only two children are
  // tallied.
  zel::RoutingProblem p;
  std::vector<double> perChild(2, 0.0);
  for (uword s = 0; s < rewards.size(); ++s) {
    p.samples.push_back(s);
    perChild[goodChild[s]] += weights[s];
  }
  p.rewards = rewards;
  p.weights = weights;
  p.trainingX = X;
  // Router training labels are the good children, one per sample, with the same weights converted
  // to float.
  p.labels = arma::Row<uword>(goodChild);
  p.trainingWeights = arma::conv_to<arma::Row<float>>::from(weights);
  // The default child has the larger good-child weight, with child 0 on a tie. Worked case:
  // goodChild {0, 0, 1} with unit weights gives 2 against 1, so child 0.
  p.defaultChild = perChild[1] > perChild[0] ? 1 : 0;
  return p;
}

}  // namespace

TEST(RefinementSweeps, PoorRootRouterIsReplacedByTheRightOne) {
  const SeparableByRowZero data;
  // The root reads row 1, which says nothing about the class, while leaves 1 and 2 predict classes
  // 0 and 1; the right router reads row 0.
  ClassificationVarnelTree tree = rootOnRowOne();
  zel::ClassificationZelAdapter adapter(tree, data.X, data.y, data.w);
  WatchedAdapter watched(adapter);
  zel::refine(watched, 10, 0.0, 1.1);

  // One change, then a sweep that finds nothing better.
  EXPECT_EQ(watched.installed, std::vector<uword>{0});
  const ShapeFunctionNode& root = tree.nodes[0];
  EXPECT_FALSE(root.isLeaf);
  EXPECT_EQ(root.feature, 0u);
  EXPECT_EQ(root.logicalFeatures, std::vector<uword>{0});
  EXPECT_EQ(root.routingFeatures, std::vector<uword>{0});
  EXPECT_EQ(root.numPartitions, 2u);
  // Bins: x0 <= 0, x0 > 0, non-finite (no weight: child 0).
  EXPECT_EQ(root.binToPartition, (std::vector<uword>{0, 1, 0}));
  const auto* thresholds = dynamic_cast<const UnivariateThresholds*>(root.innerDiscretizer.get());
  ASSERT_NE(thresholds, nullptr);
  // Thresholds come back as doubles, with the second at +infinity.
  EXPECT_EQ(thresholds->thresholds(), (std::vector<double>{0.0, std::numeric_limits<double>::infinity()}));
  EXPECT_EQ(root.binSampleCounts, (std::vector<uword>{4, 4, 0}));
  EXPECT_EQ(root.binWeights, (std::vector<double>{4, 4, 0}));
  using Bins = std::vector<std::vector<std::vector<double>>>;
  EXPECT_EQ(root.binClassCounts, (Bins{{{4, 0}}, {{0, 4}}, {{0, 0}}}));
  // Fit's bookkeeping stays.
  EXPECT_EQ(root.impurityDecrease, 0.125);
  EXPECT_EQ(root.gain, 0.0625);
  EXPECT_EQ(root.impurity, 0.25);
  using C = ClassificationVarnelTree::ClassCounts;
  // Class counts are recomputed from the refinement data: four samples of each class at the root,
  // and each child pure.
  EXPECT_EQ(tree.classCounts, (std::vector<C>{{{4, 4}}, {{4, 0}}, {{0, 4}}}));

  // Refining the refined tree again changes nothing.
  const std::vector<ShapeFunctionNode> before = tree.nodes;
  // This call goes straight to the unwatched adapter. Because router pointers are compared, even
  // an identical new router would fail here.
  zel::refine(adapter, 10, 0.0, 1.1);
  expectSameNodes(tree.nodes, before);
}

TEST(RefinementSweeps, NothingChangesWithoutRunsOrInternalNodes) {
  const SeparableByRowZero data;
  struct Case {
    const char* name;
    ClassificationVarnelTree tree;
    uword runs;
  };
  ClassificationVarnelTree single = newClassifier({2});
  addNode(single, leafNode(0, 0));
  single.classCounts = {countsPredicting({1}, {2})};
  std::vector<Case> cases;
  cases.push_back({"no runs", rootOnRowOne(), 0});
  cases.push_back({"a single leaf", single, 5});
  // A tree with no nodes at all.
  cases.push_back({"no nodes", newClassifier({2}), 5});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ShapeFunctionNode> before = c.tree.nodes;
    const auto counts = c.tree.classCounts;
    zel::ClassificationZelAdapter adapter(c.tree, data.X, data.y, data.w);
    WatchedAdapter watched(adapter);
    zel::refine(watched, c.runs, 0.0, 1.1);
    expectSameNodes(c.tree.nodes, before);
    EXPECT_EQ(c.tree.classCounts, counts);
    // Zero refreshes show that refine also skips the leaf refresh when there are no runs or no
    // internal node.
    EXPECT_EQ(watched.refreshes, 0);
  }
}

TEST(RefinementSweeps, NodesWithoutAProblemKeepTheirRouter) {
  const SeparableByRowZero data;
  struct Case {
    const char* name;
    std::vector<uword> leafClasses;  // of leaves 1 and 2
    float threshold;                 // of the root on row 1
  };
  // Equal predictions leave every sample out; a threshold above every value leaves child 1
  // empty, and the samples of child 0 go through a root whose problem is then still built.
  for (const Case& c : {Case{"children predict alike", {1, 1}, 0.0f},
                        Case{"children predict alike, one unreached", {0, 0}, 5.0f}}) {
    SCOPED_TRACE(c.name);
    ClassificationVarnelTree tree = newClassifier({2});
    addNode(tree, splitNode(0, 0, 1, thresholdRouter(1, c.threshold), {0, 1, 0}, 2), {1, 2});
    addNode(tree, leafNode(1, 1));
    addNode(tree, leafNode(2, 1));
    tree.classCounts = {countsPredicting({0}, {2}), countsPredicting({c.leafClasses[0]}, {2}),
                        countsPredicting({c.leafClasses[1]}, {2})};
    const std::vector<ShapeFunctionNode> before = tree.nodes;
    zel::ClassificationZelAdapter adapter(tree, data.X, data.y, data.w);
    zel::refine(adapter, 3, 0.0, 1.1);
    // Router pointers are compared too, so the root keeps the very same router object.
    expectSameNodes(tree.nodes, before);
  }

  // An internal node that no sample reaches.
  ClassificationVarnelTree tree = newClassifier({2});
  // Threshold 5 on row 0 sends all eight samples, with values -1 and 1, to leaf 1, so node 2 and
  // its leaves receive none.
  addNode(tree, splitNode(0, 0, 0, thresholdRouter(0, 5.0f), {0, 1, 0}, 2), {1, 2});
  addNode(tree, leafNode(1, 1));
  addNode(tree, splitNode(2, 1, 1, thresholdRouter(1, 0.0f), {0, 1, 0}, 2), {3, 4});
  addNode(tree, leafNode(3, 2));
  addNode(tree, leafNode(4, 2));
  tree.classCounts.assign(5, countsPredicting({0}, {2}));
  // Leaf 4 predicts class 1, so node 2's children disagree; its router is kept only because no
  // sample reaches it.
  tree.classCounts[4] = countsPredicting({1}, {2});
  const auto router = tree.nodes[2].innerDiscretizer;
  zel::ClassificationZelAdapter adapter(tree, data.X, data.y, data.w);
  zel::refine(adapter, 3, 0.0, 1.1);
  EXPECT_EQ(tree.nodes[2].innerDiscretizer, router);
}

TEST(RefinementSweeps, PenaltiesChooseBetweenRouterKinds) {
  const SeparableByRowZero data;
  enum Kind { Kept, Univariate, Pair, Dummy };
  struct Case {
    const char* name;
    double lambda;
    double pairScale;
    Kind expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The cases pin down the ranking. At lambda 0 a pair and a univariate router tie and the
  // univariate one wins. A pair scale of 0 makes the pair free. A lambda of 1e9 leaves the dummy
  // unless the pair is free.
  const std::vector<Case> cases = {
      {"equal scores go to the univariate router", 0.0, 1.1, Univariate},
      {"a free pair beats a penalised univariate router", 0.01, 0.0, Pair},
      {"penalised pairs lose", 0.01, 1.1, Univariate},
      {"NaN lambda replaces nothing", nan, 1.1, Kept},
      {"a free pair beats the dummy", kHuge, 0.0, Pair},
      {"a large lambda leaves the dummy", kHuge, 1.1, Dummy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClassificationVarnelTree tree = rootOnRowOne({pairOf(0, 1)});
    const auto original = tree.nodes[0].innerDiscretizer;
    zel::ClassificationZelAdapter adapter(tree, data.X, data.y, data.w);
    // One run, so each case sees a single step from the same starting root.
    zel::refine(adapter, 1, c.lambda, c.pairScale);
    const ShapeFunctionNode& root = tree.nodes[0];
    switch (c.expected) {
      case Kept:
        EXPECT_EQ(root.innerDiscretizer, original);
        break;
      case Univariate:
        EXPECT_EQ(root.logicalFeatures, std::vector<uword>{0});
        break;
      case Pair:
        EXPECT_EQ(root.logicalFeatures, (std::vector<uword>{0, 1}));
        EXPECT_EQ(root.routingFeatures, (std::vector<uword>{0, 1}));
        EXPECT_EQ(root.feature, 0u);
        EXPECT_NE(dynamic_cast<const PairClassificationDiscretizer*>(root.innerDiscretizer.get()), nullptr);
        break;
      case Dummy:
        EXPECT_TRUE(isDummy(root));
        // The dummy routes on row 0 but leaves the node's feature field at its old value, 1.
        EXPECT_EQ(root.feature, 1u);  // left as it was
        break;
    }
    // Whatever was chosen routes the samples as its score said.
    const auto lists = zel::computeNodeSamples(tree.nodes, tree.childIndices, 0, data.X);
    // Samples 0, 1, 4 and 5 have x0 = -1 and class 0, so they belong with leaf 1, which predicts
    // class 0.
    if (c.expected == Univariate || c.expected == Pair) {
      EXPECT_EQ(lists[1], (std::vector<uword>{0, 1, 4, 5}));
      EXPECT_EQ(lists[2], (std::vector<uword>{2, 3, 6, 7}));
    }
  }
}

TEST(RefinementSweeps, PairRoutersSeparateWhatNoSingleRowCan) {
  // Class = (x0 > 0) xor (x1 > 0); row 2 copies row 0, so pairs (1, 2) and (0, 1) are equally
  // good, and the smaller pair wins in either listing order.
  const arma::Mat<float> X = {{-1, -1, 1, 1, -1, -1, 1, 1},
                              {-1, 1, -1, 1, -1, 1, -1, 1},
                              {-1, -1, 1, 1, -1, -1, 1, 1}};
  const arma::Mat<uword> y = {{0, 1, 1, 0, 0, 1, 1, 0}};
  const arma::Row<float> w(8, arma::fill::ones);
  // The same two pairs in both listing orders, so the result cannot depend on the order of the
  // candidates.
  for (const auto& pairs : {std::vector<PairRouterCandidate>{pairOf(1, 2), pairOf(0, 1)},
                            std::vector<PairRouterCandidate>{pairOf(0, 1), pairOf(1, 2)}}) {
    ClassificationVarnelTree tree = rootOnRowOne(pairs);
    zel::ClassificationZelAdapter adapter(tree, X, y, w);
    zel::refine(adapter, 5, 0.0, 1.1);
    const ShapeFunctionNode& root = tree.nodes[0];
    EXPECT_EQ(root.logicalFeatures, (std::vector<uword>{0, 1}));
    EXPECT_EQ(root.routingFeatures, (std::vector<uword>{0, 1}));
    // The candidate list stays on the node after a pair is installed.
    EXPECT_EQ(root.pairCandidates.size(), 2u);
    const auto lists = zel::computeNodeSamples(tree.nodes, tree.childIndices, 0, X);
    // Samples 0, 3, 4 and 7 have x0 and x1 of the same sign and class 0.
    EXPECT_EQ(lists[1], (std::vector<uword>{0, 3, 4, 7}));
    EXPECT_EQ(lists[2], (std::vector<uword>{1, 2, 5, 6}));
    using Bins = std::vector<std::vector<std::vector<double>>>;
    uword total = 0;
    for (uword c : root.binSampleCounts) total += c;
    // Bin sample counts cover all eight samples, however the pair router lays out its bins.
    EXPECT_EQ(total, 8u);
    EXPECT_EQ(root.binClassCounts.size(), root.binToPartition.size());
    EXPECT_NE(root.binClassCounts, Bins{});
  }
}

TEST(RefinementSweeps, TheSameDummyChosenAgainEndsTheRefinement) {
  // Class 1 is the majority, so the dummy sends everything to child 1; child 0 then predicts
  // class 0 from empty counts, the class-0 samples keep the problem alive, and the dummy
  // ties with itself in every later sweep. That tie changes nothing, so the second sweep is
  // the last, however many runs are allowed.
  SeparableByRowZero data;
  // Only samples 4 and 5 are class 0, so class 1 holds six of the eight unit weights.
  data.y = {{1, 1, 1, 1, 0, 0, 1, 1}};
  // ~uword{0} is the largest run count.
  for (uword runs : {uword{1}, uword{2}, uword{4}, ~uword{0}}) {
    ClassificationVarnelTree tree = rootOnRowOne();
    zel::ClassificationZelAdapter adapter(tree, data.X, data.y, data.w);
    WatchedAdapter watched(adapter);
    zel::refine(watched, runs, kHuge, 1.1);
    // Exactly one refresh for every run count, including the largest.
    EXPECT_EQ(watched.refreshes, 1);
    EXPECT_TRUE(isDummy(tree.nodes[0]));
    // The dummy has two bins, both mapped to child 1, and all eight finite row-0 values fall in
    // the first.
    EXPECT_EQ(tree.nodes[0].binToPartition, (std::vector<uword>{1, 1}));
    EXPECT_EQ(tree.nodes[0].binSampleCounts, (std::vector<uword>{8, 0}));
  }
}

TEST(RefinementSweeps, DummyRouterWorksWhenRowZeroHasNoFiniteValue) {
  const float inf = std::numeric_limits<float>::infinity();
  // Row 0 is empty in the refinement data; class 1 dominates, so child 1 is the default.
  const arma::Mat<float> X = {{kNaN, kNaN, kNaN, kNaN, kNaN}, {-1, 1, 1, -1, 1}};
  const arma::Mat<uword> y = {{1, 1, 1, 1, 0}};
  const arma::Row<float> w(5, arma::fill::ones);
  ClassificationVarnelTree tree = rootOnRowOne();
  zel::ClassificationZelAdapter adapter(tree, X, y, w);
  zel::refine(adapter, 1, kHuge, 1.1);

  const ShapeFunctionNode& root = tree.nodes[0];
  ASSERT_TRUE(isDummy(root));
  EXPECT_EQ(root.binToPartition, (std::vector<uword>{1, 1}));
  // Every row-0 value here is NaN, so all five samples land in the second bin, while finite values
  // filled the first in the previous test.
  EXPECT_EQ(root.binSampleCounts, (std::vector<uword>{0, 5}));
  // Any value of row 0, finite or not, now reaches child 1.
  const arma::Mat<float> later = {{-1e30f, 0, 7, kNaN, inf, -inf}, {0, 0, 0, 0, 0, 0}};
  const auto lists = zel::computeNodeSamples(tree.nodes, tree.childIndices, 0, later);
  EXPECT_TRUE(lists[1].empty());
  EXPECT_EQ(lists[2], (std::vector<uword>{0, 1, 2, 3, 4, 5}));
}

TEST(RefinementSweeps, AFailedInstallationLeavesTheNodeAsItWas) {
  const SeparableByRowZero data;
  // Lambda 0 leads to a univariate router, and 1e9 leads to the dummy.
  for (double lambda : {0.0, kHuge}) {  // a univariate router, then the dummy
    ClassificationVarnelTree tree = rootOnRowOne();
    const std::vector<ShapeFunctionNode> before = tree.nodes;
    const auto counts = tree.classCounts;
    zel::ClassificationZelAdapter adapter(tree, data.X, data.y, data.w);
    WatchedAdapter watched(adapter);
    // Throws on every installation before the wrapped adapter is reached.
    watched.beforeInstall = [](const ShapeFunctionNode&, const std::vector<uword>&) {
      throw std::runtime_error("out of memory, say");
    };
    EXPECT_THROW(zel::refine(watched, 3, lambda, 1.1), std::runtime_error);
    expectSameNodes(tree.nodes, before);
    // Class counts must also stay as they were, although a completed refinement recomputes them,
    // as the first test shows.
    EXPECT_EQ(tree.classCounts, counts);
  }
}

namespace {

// A random tree over random data, with the refinement data and its adapter.
struct RandomCase {
  std::string name;
  bool classification;
  LearningCriterion criterion;
  uword outputs;
  uword children;
  bool weighted;
  bool pairs;
};

struct RandomSetup {
  arma::Mat<float> X;
  arma::Mat<uword> labels;
  arma::Mat<float> targets;
  arma::Row<float> w;
  std::unique_ptr<VarnelTree> tree;
  std::unique_ptr<zel::ZelAdapter> adapter;

  // Draws 20 to 79 samples over 2 to 4 rows of values 0 to 5.5 in steps of 0.5, about one value in
  // fifteen NaN. Weights are 1, or 0 to 2 in steps of 0.5 when weighted, so zero weights occur.
  RandomSetup(const RandomCase& c, std::mt19937_64& gen) {
    auto pick = [&](uword n) { return static_cast<uword>(gen() % n); };
    const uword n = 20 + pick(60);
    const uword features = 2 + pick(3);
    X.set_size(features, n);
    for (float& v : X) v = pick(15) == 0 ? kNaN : static_cast<float>(pick(12)) * 0.5f;
    w.set_size(n);
    for (float& x : w) x = c.weighted ? static_cast<float>(pick(5)) * 0.5f : 1.0f;
    const std::vector<uword> classes(c.outputs, 3);
    if (c.classification) {
      auto model = std::make_unique<ClassificationVarnelTree>(newClassifier(classes, c.criterion));
      // Depth 1 or 2. Every node, internal or leaf, gets class counts, so their index matches the
      // node id.
      growRandomTree(*model, X, 1 + pick(2), c.children, gen);
      for (uword i = 0; i < model->nodes.size(); ++i) {
        std::vector<uword> predicted(c.outputs);
        for (uword& p : predicted) p = pick(3);
        model->classCounts.push_back(countsPredicting(predicted, classes));
      }
      // Labels follow one row loosely, so that better routers exist.
      labels.set_size(c.outputs, n);
      for (uword s = 0; s < n; ++s) {
        for (uword o = 0; o < c.outputs; ++o) {
          // Output o follows row o % features. Worked case: 3.5 casts to 3 and 3 % 3 gives class
          // 0. About one label in four, and any label whose value is NaN, gets a random class
          // instead.
          labels(o, s) = pick(4) == 0 || !std::isfinite(X(o % features, s))
                             ? pick(3)
                             : static_cast<uword>(X(o % features, s)) % 3;
        }
      }
      tree = std::move(model);
    } else {
      auto model = std::make_unique<RegressionVarnelTree>(newRegressor(c.criterion, c.outputs));
      growRandomTree(*model, X, 1 + pick(2), c.children, gen);
      for (uword i = 0; i < model->nodes.size(); ++i) {
        std::vector<double> values(c.outputs);
        for (double& v : values) v = static_cast<double>(pick(20)) * 0.25;
        model->leafPredictions.push_back(values);
        // Squared error keeps two statistics per output, all set to 1; absolute error keeps none.
        model->leafRegressionStats.emplace_back(c.criterion == SquaredError ? 2 * c.outputs : 0, 1.0f);
        model->leafNumSamples.push_back(1);
      }
      targets.set_size(c.outputs, n);
      for (uword s = 0; s < n; ++s) {
        for (uword j = 0; j < c.outputs; ++j) {
          const float x = X(j % features, s);
          // Targets follow row j % features plus 0 to 0.4; a NaN reads as 2.
          targets(j, s) = (std::isfinite(x) ? x : 2.0f) + static_cast<float>(pick(5)) * 0.1f;
        }
      }
      tree = std::move(model);
    }
    if (c.pairs) {
      for (ShapeFunctionNode& node : tree->nodes) {
        if (node.isLeaf) continue;
        // With two rows, pair (features - 1, 0) is (1, 0), the reverse of pair (0, 1).
        node.pairCandidates = {pairOf(0, 1), pairOf(features - 1, 0)};
      }
    }
    if (c.classification) {
      adapter = std::make_unique<zel::ClassificationZelAdapter>(
          static_cast<ClassificationVarnelTree&>(*tree), X, labels, w);
    } else {
      adapter = std::make_unique<zel::RegressionZelAdapter>(static_cast<RegressionVarnelTree&>(*tree),
                                                            X, targets, w);
    }
  }
};

std::vector<RandomCase> randomCases() {
  // Covers both model kinds, one and two outputs, two and three children, and runs with and
  // without weights and pair candidates.
  return {
      {"gini", true, Gini, 1, 2, false, false},
      {"entropy, three children, weighted", true, Entropy, 1, 3, true, false},
      {"gini, two outputs, pairs", true, Gini, 2, 2, true, true},
      {"squared error", false, SquaredError, 1, 2, false, false},
      {"squared error, two outputs, pairs, weighted", false, SquaredError, 2, 3, true, true},
      {"absolute error, weighted", false, AbsoluteError, 1, 2, true, false},
      {"absolute error, two outputs, pairs", false, AbsoluteError, 2, 2, false, true},
  };
}

// Weighted loss of the tree's leaf values on the refinement data.
double regressionLoss(const RegressionVarnelTree& tree, const arma::Mat<float>& X,
                      const arma::Mat<float>& y, const arma::Row<float>& w) {
  // Sums the weighted squared or absolute error over samples and outputs, using the leaf each
  // sample reaches under the current routers.
  const std::vector<uword> leafOf = leafOfEverySample(tree, X);
  double loss = 0.0;
  for (uword s = 0; s < X.n_cols; ++s) {
    for (uword j = 0; j < y.n_rows; ++j) {
      const double d = tree.leafPredictions[leafOf[s]][j] - static_cast<double>(y(j, s));
      loss += static_cast<double>(w(s)) * (tree.criterion() == SquaredError ? d * d : std::abs(d));
    }
  }
  return loss;
}

}  // namespace

TEST(RefinementSweeps, EveryAcceptedRouterRaisesItsNodeRewardAtLambdaZero) {
  std::mt19937_64 gen(17);
  for (const RandomCase& c : randomCases()) {
    SCOPED_TRACE(c.name);
    uword accepted = 0;
    for (int trial = 0; trial < 12; ++trial) {
      RandomSetup setup(c, gen);
      WatchedAdapter watched(*setup.adapter);
      // At each installation, rebuilds the node's routing problem, scores the node's current
      // router and the one about to be installed at lambda 0, and requires a strict gain; only the
      // dummy may tie.
      watched.beforeInstall = [&](const ShapeFunctionNode& staged, const std::vector<uword>& samples) {
        zel::RoutingProblem problem;
        watched.buildRoutingProblem(problem, samples, watched.childIndices()[staged.id]);
        const zel::ZelObjective objective(problem, setup.X, 0.0, static_cast<double>(samples.size()));
        // The node in the tree still holds the old router here, because the hook runs before the
        // installation.
        const double before = objective.scoreCurrentRouter(watched.nodes()[staged.id], 1.0);
        const double after = objective.scoreCurrentRouter(staged, 1.0);
        if (isDummy(staged)) {
          EXPECT_GE(after, before);  // the dummy wins ties
        } else {
          EXPECT_GT(after, before);
        }
        // Counts installations, so a case passes its final check only if some trial installs
        // something.
        ++accepted;
      };
      zel::refine(watched, 4, 0.0, 1.1);
    }
    EXPECT_GT(accepted, 0u);
  }
}

TEST(RefinementSweeps, RegressionLossOnTheRefinementDataNeverGrows) {
  std::mt19937_64 gen(23);
  for (const RandomCase& c : randomCases()) {
    if (c.classification) continue;
    SCOPED_TRACE(c.name);
    int refreshes = 0;
    for (int trial = 0; trial < 12; ++trial) {
      RandomSetup setup(c, gen);
      const auto& tree = static_cast<const RegressionVarnelTree&>(*setup.tree);
      // last starts at the loss before refinement and then follows the loss after each refresh.
      double last = regressionLoss(tree, setup.X, setup.targets, setup.w);
      WatchedAdapter watched(*setup.adapter);
      watched.afterRefresh = [&] {
        const double now = regressionLoss(tree, setup.X, setup.targets, setup.w);
        // Samples that no child serves better may move at no more than the reward tolerance.
        EXPECT_LE(now, last + 1e-6 * (last + 1.0));
        last = now;
        ++refreshes;
      };
      zel::refine(watched, 5, 0.0, 1.1);
    }
    EXPECT_GT(refreshes, 0);
  }
}

TEST(RefinementSweeps, RefinedTreesStayConsistent) {
  std::mt19937_64 gen(29);
  for (const RandomCase& c : randomCases()) {
    SCOPED_TRACE(c.name);
    for (int trial = 0; trial < 10; ++trial) {
      RandomSetup setup(c, gen);
      const std::vector<ShapeFunctionNode> before = setup.tree->nodes;
      const auto children = setup.tree->childIndices;
      // Lambda is 0 on every third trial and 0.002 times the trial number otherwise, while the
      // pair scale cycles through 0, 0.5, 1.0 and 1.5.
      const double lambda = trial % 3 == 0 ? 0.0 : 0.002 * trial;
      zel::refine(*setup.adapter, 3, lambda, 0.5 * (trial % 4));

      const auto& nodes = setup.tree->nodes;
      // Samples are routed with the refined nodes over the saved child lists, which must also be
      // unchanged.
      const auto lists = zel::computeNodeSamples(nodes, children, 0, setup.X);
      EXPECT_EQ(setup.tree->childIndices, children);
      for (uword i = 0; i < nodes.size(); ++i) {
        const ShapeFunctionNode& node = nodes[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(node.isLeaf, before[i].isLeaf);
        EXPECT_EQ(node.depth, before[i].depth);
        EXPECT_EQ(node.impurity, before[i].impurity);
        EXPECT_EQ(node.gain, before[i].gain);
        EXPECT_EQ(node.id, before[i].id);
        EXPECT_EQ(node.pairCandidates.size(), before[i].pairCandidates.size());
        if (node.isLeaf) continue;
        const uword K = children[i].size();
        EXPECT_EQ(node.numPartitions, K);
        ASSERT_TRUE(node.innerDiscretizer && node.innerDiscretizer->isTrained());
        // Each router bin has one partition, and every partition is a valid child index.
        EXPECT_EQ(node.binToPartition.size(), node.innerDiscretizer->binStatistics().size());
        for (uword p : node.binToPartition) EXPECT_LT(p, K);
        // Per-bin statistics describe the node's samples when its router was installed; a
        // later change above a node may send it other samples, but the root always has all.
        if (i != 0 || node.innerDiscretizer == before[i].innerDiscretizer) continue;
        // Installs a copy of the root's router again on its current samples; the recomputed
        // per-bin statistics must equal those refine stored.
        ShapeFunctionNode recount = node;
        setup.adapter->installRouter(recount, lists[i]);
        EXPECT_EQ(recount.binSampleCounts, node.binSampleCounts);
        EXPECT_EQ(recount.binWeights, node.binWeights);
        EXPECT_EQ(recount.binClassCounts, node.binClassCounts);
        EXPECT_EQ(recount.binStatistics, node.binStatistics);
      }
    }
  }
}

TEST(RefinementSweeps, NodeStepTieRules) {
  // Each case scripts the routing problem of the root; the current router (row 0, every
  // bin to `currentChild`) sits under every candidate.
  enum Kind { Kept, Univariate, Pair, Dummy };
  struct Case {
    std::string name;
    arma::Mat<float> X;
    std::vector<std::vector<double>> rewards;
    std::vector<uword> goodChild;
    std::vector<double> weights;
    std::vector<PairRouterCandidate> pairs;
    double lambda;
    double pairScale;
    uword currentChild;
    Kind expected;
    std::vector<uword> features;  // of the installed router
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each rewards entry lists one sample's reward in child 0, then in child 1. The expected
  // features are those of the node after the step, left at the current {0} when the router is
  // kept.
  const std::vector<Case> cases = {
      {"equal univariate scores keep the lower row",
       {{0, 0, 1, 1}, {0, 0, 1, 1}}, {{1, 0}, {1, 0}, {0, 1}, {0, 1}}, {0, 0, 1, 1},
       {1, 1, 1, 1}, {}, 0.0, 0.0, 1, Univariate, {0}},
      {"the dummy wins a tie with a router sending everything to the same child",
       {{0, 0, 0}}, {{1, 0}, {1, 0}, {0, 1}}, {0, 0, 1}, {1, 1, 1}, {}, 0.0, 0.0, 0, Dummy, {}},
      // A constant row gives a one-leaf router sending everything where the dummy does.
      {"the dummy wins a tie with the univariate router",
       {{0, 0, 0}}, {{1, 0}, {1, 0}, {0, 1}}, {0, 0, 1}, {1, 1, 1}, {}, 0.0, 0.0, 1, Dummy, {}},
      {"the dummy wins a tie with a free pair router",
       {{0, 0, 0}, {0, 0, 0}}, {{1, 0}, {1, 0}, {0, 1}}, {0, 0, 1}, {1, 1, 1}, {pairOf(0, 1)},
       0.01, 0.0, 1, Dummy, {}},
      // Pair (0, 1) sends sample 2 to child 1, whose reward is NaN for it; pair (2, 3)
      // separates every sample and would beat everything else.
      {"a first pair scoring NaN stays the best pair and is never installed",
       {{0, 1, 1}, {0, 0, 0}, {0, 1, 0}, {0, 0, 0}}, {{1, 0}, {0, 1}, {1, nan}}, {0, 1, 0},
       {3, 2, 1}, {pairOf(0, 1), pairOf(2, 3)}, 0.01, 0.0, 0, Kept, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const zel::RoutingProblem problem = problemOver(c.X, c.rewards, c.goodChild, c.weights);
    ShapeFunctionNode root =
        splitNode(0, 0, 0, thresholdRouter(0, 0.5f), std::vector<uword>(3, c.currentChild), 2);
    root.pairCandidates = c.pairs;
    const auto original = root.innerDiscretizer;
    ScriptedProblemAdapter adapter(c.X, problem, root);
    // The root holds every sample of the problem, and the leaves hold none.
    const std::vector<std::vector<uword>> lists{problem.samples, {}, {}};
    // A single node step on the root; it returns whether the router was replaced, which must match
    // the single counted installation.
    const bool changed = zel::optimizeNode(adapter, lists, 0, c.lambda, c.pairScale);
    const ShapeFunctionNode& node = adapter.nodes()[0];
    EXPECT_EQ(changed, c.expected != Kept);
    EXPECT_EQ(adapter.installs, c.expected != Kept ? 1 : 0);
    switch (c.expected) {
      case Kept:
        EXPECT_EQ(node.innerDiscretizer, original);
        break;
      case Dummy:
        EXPECT_TRUE(isDummy(node));
        // In the dummy cases goodChild {0, 0, 1} with unit weights makes child 0 the default.
        EXPECT_EQ(node.binToPartition[0], problem.defaultChild);
        break;
      case Univariate:
      case Pair:
        EXPECT_EQ(node.routingFeatures, c.features);
        break;
    }
    // Logical features are checked in every case: empty for the dummy, {0} for a kept or
    // univariate router.
    EXPECT_EQ(node.logicalFeatures, c.features);
  }
}

// The run count only caps the sweeps: the refinement ends at the first sweep that changes
// nothing, so any boundary size of n_runs does what a count past that sweep does.
TEST(RefinementSweeps, BoundaryRunCountsEndWithTheFirstUnchangedSweep) {
  // Counts just around the 31-, 32-, 53- and 63-bit limits, up to the largest uword.
  const std::vector<uword> runCounts = {(uword{1} << 31) - 1, uword{1} << 32,
                                        (uword{1} << 53) + 1, (uword{1} << 63) - 1,
                                        uword{1} << 63,       (uword{1} << 63) + 1,
                                        ~uword{0} - 1,        ~uword{0}};
  std::mt19937_64 gen(37);
  for (const RandomCase& c : randomCases()) {
    SCOPED_TRACE(c.name);
    std::size_t installations = 0;
    for (int trial = 0; trial < 3; ++trial) {
      // The generator state is copied, so each run count rebuilds exactly the random tree and data
      // of the reference.
      const std::mt19937_64 start = gen;
      RandomSetup reference(c, gen);
      WatchedAdapter watched(*reference.adapter);
      // 1000 runs give the reference result that every boundary count must reproduce.
      zel::refine(watched, 1000, 0.001 * trial, 0.5);
      installations += watched.installed.size();
      for (const uword runs : runCounts) {
        SCOPED_TRACE(runs);
        std::mt19937_64 same = start;
        RandomSetup setup(c, same);
        WatchedAdapter counted(*setup.adapter);
        zel::refine(counted, runs, 0.001 * trial, 0.5);
        // The same node ids must be installed in the same order, and the final routing maps and
        // features must match.
        EXPECT_EQ(counted.installed, watched.installed);
        for (uword i = 0; i < setup.tree->nodes.size(); ++i) {
          EXPECT_EQ(setup.tree->nodes[i].binToPartition, reference.tree->nodes[i].binToPartition);
          EXPECT_EQ(setup.tree->nodes[i].routingFeatures, reference.tree->nodes[i].routingFeatures);
        }
      }
    }
    EXPECT_GT(installations, 0u);
  }
}

namespace {

// A root with two leaf children over P one-hot rows (row j is 1 at sample j only, sample P is
// 0 everywhere) whose routing problem rewards separating sample c + 1 (mod P) when the root
// reads row c: every sweep installs the next row, so the trees go round a cycle of period P.
ScriptedProblemAdapter rotatingProblem(uword period) {
  arma::Mat<float> X(period, period + 1, arma::fill::zeros);
  for (uword j = 0; j < period; ++j) X(j, j) = 1.0f;
  // X is captured by value, so the lambda keeps its own matrix after the adapter is returned.
  auto problemOf = [X, period](const std::vector<ShapeFunctionNode>& tree) {
    // Worked case: with period 3 and the root reading row 2, next is 0, so only sample 0 is
    // rewarded in child 1.
    const uword next = (tree[0].logicalFeatures.at(0) + 1) % period;
    std::vector<std::vector<double>> rewards;
    std::vector<uword> goodChild;
    for (uword s = 0; s <= period; ++s) {
      goodChild.push_back(s == next ? 1 : 0);
      rewards.push_back(s == next ? std::vector<double>{0, 1} : std::vector<double>{1, 0});
    }
    // Sample P is zero in every row and always wants child 0; with P samples wanting child 0 and
    // one wanting child 1, defaultChild is 0.
    return problemOver(X, rewards, goodChild, std::vector<double>(period + 1, 1.0));
  };
  // Starts on row 0 at 0.5, with non-finite values sent to child 0.
  return ScriptedProblemAdapter(X, problemOf, splitNode(0, 0, 0, thresholdRouter(0, 0.5f), {0, 1, 0}, 2));
}

}  // namespace

// Trees that go round a cycle: any run count ends, in the tree that running every sweep gives,
// whatever the period and however long the way into the cycle.
TEST(RefinementSweeps, RunsRoundACycleEndWhereEverySweepWouldHaveLed) {
  std::vector<uword> runCounts;
  for (uword n = 1; n <= 40; ++n) runCounts.push_back(n);
  for (const uword n : {(uword{1} << 31) - 1, uword{1} << 32, (uword{1} << 53) + 1,
                        (uword{1} << 63) - 1, uword{1} << 63, ~uword{0} - 1, ~uword{0}}) {
    runCounts.push_back(n);
  }
  for (const uword period : {2u, 3u, 5u, 7u}) {
    SCOPED_TRACE(period);
    // The reference: one sweep at a time, each sweep's tree kept.
    ScriptedProblemAdapter stepped = rotatingProblem(period);
    std::vector<std::vector<ShapeFunctionNode>> after{stepped.nodes()};
    for (uword n = 1; n <= 40; ++n) {
      // Each single run moves the root to the next row, so after n runs it reads row n mod period.
      zel::refine(stepped, 1, 0.0, 1.0);
      ASSERT_EQ(stepped.nodes()[0].logicalFeatures, std::vector<uword>{n % period});
      after.push_back(stepped.nodes());
    }
    for (const uword runs : runCounts) {
      SCOPED_TRACE(runs);
      ScriptedProblemAdapter whole = rotatingProblem(period);
      zel::refine(whole, runs, 0.0, 1.0);
      // Past the first round every tree of the cycle is met again at the same remainder.
      const uword same = runs <= 40 ? runs : 40 - period + 1 + (runs - (40 - period + 1)) % period;
      const std::vector<ShapeFunctionNode>& want = after[same];
      const ShapeFunctionNode& root = whole.nodes()[0];
      EXPECT_EQ(root.logicalFeatures, want[0].logicalFeatures);
      EXPECT_EQ(root.routingFeatures, want[0].routingFeatures);
      EXPECT_EQ(root.binToPartition, want[0].binToPartition);
      EXPECT_EQ(root.feature, want[0].feature);
      // At most the way in, two rounds to meet the repeat and one more to finish.
      EXPECT_LE(static_cast<uword>(whole.installs), std::min<uword>(runs, 1 + 4 * period)) << "installs " << whole.installs;
    }
  }
}
