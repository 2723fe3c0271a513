/*
 * Fits small trees on hand-built data, then checks tree shape, predictions, feature importances,
 * determinism under a seed, and the refusal of bad input. Options gathers the settings: outer()
 * turns them into the outer TreeBuildingParams (leaf size, leaf count, depth), inner() sets only
 * the inner leaf cap, and classifier or regressor add CoordinateDescentParams{10, 5}. After a fit,
 * expectConsistentTree checks the invariants every tree must keep. The tests then read public
 * fields such as nodes, childIndices, classCounts and the leaf statistics directly. X is laid out
 * with features as rows and samples as columns, and y has one row per output.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "discretizers/pair_discretizer.hpp"
#include "tests/cpp/thrown_message.hpp"
#include "trees/varnel_tree.hpp"

namespace {

// A continuous feature reads exactly one row of X.
FeatureInfo continuous(arma::uword column) { return {Continuous, arma::Col<arma::uword>{column}}; }

// A categorical feature spans several rows, one-hot encoded as in the NaN-routing test.
FeatureInfo categorical(std::initializer_list<arma::uword> columns) {
  return {Categorical, arma::Col<arma::uword>(std::vector<arma::uword>(columns))};
}

// The defaults give a two-class Gini tree with binary splits; 0 for the leaf, depth and inner-leaf
// caps is used wherever no cap is wanted.
struct Options {
  LearningCriterion criterion = Gini;
  std::vector<arma::uword> numClasses = {2};
  arma::uword numPartitions = 2;
  arma::uword minLeafSize = 1;
  arma::uword maxLeafNodes = 0;
  arma::uword maxDepth = 0;
  arma::uword innerMaxLeafNodes = 0;
  arma::uword pairwiseCandidates = 0;
  double pairwisePenalty = 0.0;
  arma::uword seed = 42;
  FeatureBaggingFn bagging;
};

TreeBuildingParams outer(const Options& o) {
  TreeBuildingParams p;
  p.min_leaf_size = o.minLeafSize;
  p.max_leaf_nodes = o.maxLeafNodes;
  p.max_depth = o.maxDepth;
  return p;
}

// Only the inner leaf cap is set; every other inner field keeps its default.
TreeBuildingParams inner(const Options& o) {
  TreeBuildingParams p;
  p.max_leaf_nodes = o.innerMaxLeafNodes;
  return p;
}

// The default argument lets tests call classifier() with all Options defaults.
ClassificationVarnelTree classifier(const Options& o = {}) {
  return ClassificationVarnelTree(o.criterion, o.numClasses, o.numPartitions, outer(o), inner(o), CoordinateDescentParams{10, 5}, o.seed,
                                  o.bagging, o.pairwiseCandidates, o.pairwisePenalty);
}

RegressionVarnelTree regressor(const Options& o) {
  return RegressionVarnelTree(o.criterion, o.numPartitions, outer(o), inner(o),
                              CoordinateDescentParams{10, 5}, o.seed, o.bagging,
                              o.pairwiseCandidates, o.pairwisePenalty);
}

// Unit weights make weighted totals equal sample counts.
arma::Row<float> ones(arma::uword n) { return arma::Row<float>(n, arma::fill::ones); }

// Invariants every fitted tree keeps, whatever its data.
template <typename Model>
void expectConsistentTree(const Model& model) {
  ASSERT_TRUE(model.fitted);
  ASSERT_EQ(model.childIndices.size(), model.nodes.size());
  for (arma::uword i = 0; i < model.nodes.size(); ++i) {
    const ShapeFunctionNode& node = model.nodes[i];
    EXPECT_EQ(node.id, i);
    // A finished tree keeps no per-sample indices or bins in its nodes.
    EXPECT_TRUE(node.sampleIndices.is_empty());
    EXPECT_TRUE(node.sampleBins.empty());
    if (node.isLeaf) {
      EXPECT_TRUE(model.childIndices[i].empty());
      EXPECT_EQ(node.innerDiscretizer, nullptr);
      continue;
    }
    // An internal node has exactly numPartitions children, each stored after its parent and one
    // level deeper.
    ASSERT_EQ(model.childIndices[i].size(), node.numPartitions);
    for (const arma::uword child : model.childIndices[i]) {
      EXPECT_GT(child, i);
      EXPECT_EQ(model.nodes.at(child).depth, node.depth + 1);
    }
    // binToPartition maps every bin of the node's inner discretizer to a partition.
    EXPECT_EQ(node.binToPartition.size(), node.innerDiscretizer->binWeights().size());
  }
  // Importances are normalised to sum to 1 only when some split lowered impurity; a tree with no
  // splits keeps all-zero sums.
  if (arma::accu(model.importanceSums) > 0.0) {
    EXPECT_NEAR(arma::accu(model.featureImportance()), 1.0, 1e-12);
  }
}

}  // namespace

TEST(VarnelTreeFit, SeparableClassesGiveOneSplitAndPerfectPredictions) {
  ClassificationVarnelTree model = classifier();
  const arma::Mat<float> X = {{0.1f, 0.2f, 0.3f, 0.7f, 0.8f, 0.9f}};
  const arma::Mat<arma::uword> y = {{0, 0, 0, 1, 1, 1}};
  model.fit(X, y, ones(6), {continuous(0)});
  expectConsistentTree(model);
  EXPECT_EQ(model.numNodes(), 3u);
  EXPECT_EQ(model.numLeaves(), 2u);
  EXPECT_FALSE(model.nodes[0].isLeaf);
  // The root is balanced 3/3, so its Gini impurity is 1 - 0.5² - 0.5² = 0.5.
  EXPECT_DOUBLE_EQ(model.nodes[0].impurity, 0.5);
  EXPECT_DOUBLE_EQ(model.nodes[0].impurityDecrease, 3.0);  // (0.5 - 0) * total weight 6
  // classCounts is indexed by node id: nodes 1 and 2 are the pure left and right leaves.
  EXPECT_EQ(model.classCounts[1], (ClassificationVarnelTree::ClassCounts{{3.0, 0.0}}));
  EXPECT_EQ(model.classCounts[2], (ClassificationVarnelTree::ClassCounts{{0.0, 3.0}}));
  EXPECT_TRUE(arma::approx_equal(model.featureImportance(), arma::vec{1.0}, "absdiff", 0.0));
  // 0.45 and 0.55 straddle the cut between the two clusters, so they must land in different
  // leaves.
  const arma::Mat<float> test = {{0.0f, 0.45f, 0.55f, 2.0f}};
  EXPECT_TRUE(arma::all(arma::vectorise(model.predict(test)) == arma::Col<arma::uword>({0, 0, 1, 1})));
  const std::vector<arma::Mat<float>> proba = model.predictProba(test);
  ASSERT_EQ(proba.size(), 1u);
  // proba[0] has one row per class and one column per sample: class 1 at x = 2.0 has probability
  // 1.
  EXPECT_EQ(proba[0](1, 3), 1.0f);
}

TEST(VarnelTreeFit, ThreeClustersTakeOneThreeWaySplit) {
  Options o;
  o.numClasses = {3};
  o.numPartitions = 3;
  ClassificationVarnelTree model = classifier(o);
  const arma::Mat<float> X = {{1, 1.1f, 1.2f, 5, 5.1f, 5.2f, 9, 9.1f, 9.2f}};
  const arma::Mat<arma::uword> y = {{0, 0, 0, 1, 1, 1, 2, 2, 2}};
  model.fit(X, y, ones(9), {continuous(0)});
  expectConsistentTree(model);
  // One three-way root plus three pure leaves makes four nodes.
  EXPECT_EQ(model.numNodes(), 4u);
  EXPECT_EQ(model.nodes[0].numPartitions, 3u);
  const arma::Mat<arma::uword> predicted = model.predict(X);
  EXPECT_TRUE(arma::all(arma::vectorise(predicted) == arma::vectorise(y)));
}

TEST(VarnelTreeFit, HugePartitionLimitsCostNothing) {
  // Nothing may be sized by the partition limit itself: only by what the data can fill.
  const arma::Mat<float> X = {{1, 1.1f, 1.2f, 5, 5.1f, 5.2f, 9, 9.1f, 9.2f}};
  const arma::Mat<arma::uword> y = {{0, 0, 0, 1, 1, 1, 2, 2, 2}};
  // ~arma::uword(0) is the largest uword, so any buffer sized by the limit would fail to allocate;
  // the root still gets three partitions because the data forms only three pure groups.
  for (const arma::uword limit : {arma::uword(100000000), ~arma::uword(0)}) {
    for (const arma::uword maxLeaves : {arma::uword(0), arma::uword(3)}) {
      Options o;
      o.numClasses = {3};
      o.numPartitions = limit;
      o.maxLeafNodes = maxLeaves;
      ClassificationVarnelTree model = classifier(o);
      model.fit(X, y, ones(9), {continuous(0)});
      expectConsistentTree(model);
      EXPECT_EQ(model.nodes[0].numPartitions, 3u);
      EXPECT_TRUE(arma::all(arma::vectorise(model.predict(X)) == arma::vectorise(y)));
    }
  }
}

TEST(VarnelTreeFit, CategoricalFeatureAndNaNValuesAreRouted) {
  // Column 0 is continuous with NaNs that mark class 1; columns 1-3 one-hot a category
  // whose value 2 marks class 2.
  Options o;
  o.numClasses = {3};
  o.numPartitions = 3;
  ClassificationVarnelTree model = classifier(o);
  const float nan = NAN;
  const arma::Mat<float> X = {
      {0.1f, 0.2f, 0.3f, nan, nan, nan, 0.1f, 0.2f, 0.3f, 0.4f},
      {1, 1, 0, 1, 0, 1, 0, 0, 0, 1},
      {0, 0, 1, 0, 1, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 1, 1, 1, 0},
  };
  const arma::Mat<arma::uword> y = {{0, 0, 0, 1, 1, 1, 2, 2, 2, 0}};
  // The categorical feature spans rows 1–3. Sample 9 (0.4, with the category in row 1) is class 0,
  // so neither feature alone sorts every sample.
  model.fit(X, y, ones(10), {continuous(0), categorical({1, 2, 3})});
  expectConsistentTree(model);
  EXPECT_TRUE(arma::all(arma::vectorise(model.predict(X)) == arma::vectorise(y)));
  // Both features must carry importance, so the tree routes on each of them somewhere.
  EXPECT_GT(model.featureImportance()(0), 0.0);
  EXPECT_GT(model.featureImportance()(1), 0.0);
}

TEST(VarnelTreeFit, RegressionBothCriteria) {
  for (const LearningCriterion criterion : {SquaredError, AbsoluteError}) {
    SCOPED_TRACE(criterion);
    Options o;
    o.criterion = criterion;
    RegressionVarnelTree model = regressor(o);
    const arma::Mat<float> X = {{0, 1, 2, 3, 10, 11, 12, 13}};
    // Two outputs, constant within each half, so one binary split fits both exactly.
    const arma::Mat<float> y = {{1, 1, 1, 1, 5, 5, 5, 5}, {0, 0, 0, 0, -2, -2, -2, -2}};
    model.fit(X, y, ones(8), {continuous(0)});
    expectConsistentTree(model);
    EXPECT_EQ(model.numNodes(), 3u);
    ASSERT_EQ(model.leafPredictions.size(), 3u);
    // leafNumSamples is indexed by node id and includes the root's 8 samples.
    EXPECT_EQ(model.leafNumSamples, (std::vector<arma::uword>{8, 4, 4}));
    // -1 and 20 lie outside the training range and reach the left and right leaves.
    const arma::Mat<double> predicted = model.predict(arma::Mat<float>{{-1, 20}});
    EXPECT_TRUE(arma::approx_equal(predicted, arma::mat{{1, 5}, {0, -2}}, "absdiff", 1e-12));
    if (criterion == SquaredError) {
      // For SquaredError, each output stores its sum and sum of squares. Node 2 holds four samples
      // with y0 = 5 and y1 = -2: 4·5 = 20, 4·25 = 100, 4·(-2) = -8, 4·4 = 16.
      EXPECT_EQ(model.leafRegressionStats[2], (std::vector<float>{20, 100, -8, 16}));
    } else {
      // AbsoluteError leaves these statistics empty.
      EXPECT_TRUE(model.leafRegressionStats[2].empty());
    }
  }
}

TEST(VarnelTreeFit, SameSeedGivesTheSameTreeAndBaggingDraws) {
  std::mt19937_64 gen(3);
  std::normal_distribution<float> noise;
  const arma::uword n = 300;
  arma::Mat<float> X(6, n);
  arma::Mat<arma::uword> y(1, n);
  for (arma::uword s = 0; s < n; ++s) {
    for (arma::uword r = 0; r < 6; ++r) X(r, s) = noise(gen);
    // The label depends on x0 and on the x1·x2 product, so bagging and pair candidates both
    // matter.
    y(0, s) = (X(0, s) + 0.5f * X(1, s) * X(2, s) + 0.3f * noise(gen)) > 0 ? 1 : 0;
  }
  const std::vector<FeatureInfo> features = {continuous(0), continuous(1), continuous(2),
                                             continuous(3), continuous(4), continuous(5)};
  Options o;
  o.numPartitions = 3;
  o.maxLeafNodes = 12;
  o.pairwiseCandidates = 2;
  o.bagging = makeFeatureBaggingSqrt();
  ClassificationVarnelTree a = classifier(o);
  ClassificationVarnelTree b = classifier(o);
  a.fit(X, y, ones(n), features);
  b.fit(X, y, ones(n), features);
  // b is fitted twice; matching a afterwards shows that fit reseeds the generator rather than
  // continuing its stream.
  b.fit(X, y, ones(n), features);  // a refit starts over from the seed
  expectConsistentTree(a);
  ASSERT_EQ(a.numNodes(), b.numNodes());
  for (arma::uword i = 0; i < a.numNodes(); ++i) {
    EXPECT_EQ(a.nodes[i].binToPartition, b.nodes[i].binToPartition);
    EXPECT_EQ(a.nodes[i].logicalFeatures, b.nodes[i].logicalFeatures);
    EXPECT_EQ(a.nodes[i].gain, b.nodes[i].gain);
  }
  EXPECT_TRUE(arma::all(arma::vectorise(a.predict(X) == b.predict(X))));
  EXPECT_LE(a.numLeaves(), 12u);
  // Another seed only has to give a consistent tree; the test does not require it to differ.
  o.seed = 43;
  ClassificationVarnelTree c = classifier(o);
  c.fit(X, y, ones(n), features);
  expectConsistentTree(c);
}

TEST(VarnelTreeFit, PairNodesCreditHalfToEachFeature) {
  // Quadrants of two features with an XOR labelling and unequal counts: with four inner
  // leaves a pair router beats every single feature at the root.
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<float> half(0.0f, 0.49f);
  const std::vector<std::array<arma::uword, 3>> quadrants = {
      {0, 0, 100}, {0, 1, 60}, {1, 0, 40}, {1, 1, 100}};  // x0 side, x1 side, count
  std::vector<float> x0, x1;
  std::vector<arma::uword> labels;
  // Each coordinate is 0.5·side plus a draw in [0, 0.49), so the two sides never overlap.
  for (const auto& [a, b, count] : quadrants) {
    for (arma::uword i = 0; i < count; ++i) {
      x0.push_back(0.5f * a + half(gen));
      x1.push_back(0.5f * b + half(gen));
      labels.push_back(a != b ? 1 : 0);
    }
  }
  const arma::uword n = labels.size();
  arma::Mat<float> X(2, n);
  X.row(0) = arma::Row<float>(x0);
  X.row(1) = arma::Row<float>(x1);
  const arma::Mat<arma::uword> y = arma::Row<arma::uword>(labels);
  Options o;
  // Two outer leaves allow only a root split, so the test sees what the root chooses.
  o.maxLeafNodes = 2;
  o.numPartitions = 4;
  o.innerMaxLeafNodes = 4;
  o.pairwiseCandidates = 1;
  ClassificationVarnelTree model = classifier(o);
  model.fit(X, y, ones(n), {continuous(0), continuous(1)});
  expectConsistentTree(model);
  // With one pair candidate requested, the root lists exactly the pair (0, 1).
  ASSERT_EQ(model.nodes[0].pairCandidates.size(), 1u);
  EXPECT_EQ(model.nodes[0].pairCandidates[0].featureA, 0u);
  EXPECT_EQ(model.nodes[0].pairCandidates[0].featureB, 1u);
  ASSERT_TRUE(model.hasPairNodes());
  EXPECT_EQ(model.nodes[0].logicalFeatures, (std::vector<arma::uword>{0, 1}));
  EXPECT_EQ(model.nodes[0].routingFeatures, (std::vector<arma::uword>{0, 1}));
  EXPECT_DOUBLE_EQ(model.importanceSums(0), model.importanceSums(1));
  // A pair node credits half its weighted impurity decrease to each of its two features.
  EXPECT_DOUBLE_EQ(model.importanceSums(0), model.nodes[0].impurityDecrease * 0.5);

  // A pair penalty above every pair score keeps pair routers out; the pair is still listed.
  o.pairwisePenalty = 1e6;
  ClassificationVarnelTree penalised = classifier(o);
  penalised.fit(X, y, ones(n), {continuous(0), continuous(1)});
  // The penalty only decides which router wins; the pair is still listed as a candidate.
  EXPECT_FALSE(penalised.hasPairNodes());
  EXPECT_EQ(penalised.nodes[0].pairCandidates.size(), 1u);
}

TEST(VarnelTreeFit, LimitsAndSingleLeafTrees) {
  const arma::Mat<float> X = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
  const arma::Mat<arma::uword> y = {{0, 1, 0, 1, 0, 1, 0, 1, 1, 1}};
  Options o;
  o.maxLeafNodes = 1;
  ClassificationVarnelTree single = classifier(o);
  single.fit(X, y, ones(10), {continuous(0)});
  expectConsistentTree(single);
  EXPECT_EQ(single.numNodes(), 1u);
  // fit reseeds with seed 42, and a single-leaf tree draws nothing, so the generator is unchanged.
  EXPECT_EQ(single.rng, std::mt19937_64(42));  // never searched: no draw at all
  EXPECT_TRUE(arma::all(single.featureImportance() == 0.0));
  // A single leaf predicts its majority class without reading X: no rows needed.
  EXPECT_TRUE(arma::all(arma::vectorise(single.predict(arma::Mat<float>(0, 3))) == 1));
  // Zero samples give zero prediction columns.
  EXPECT_EQ(single.predict(arma::Mat<float>(1, 0)).n_cols, 0u);

  o.maxLeafNodes = 0;
  o.maxDepth = 1;
  o.numPartitions = 2;
  ClassificationVarnelTree shallow = classifier(o);
  shallow.fit(X, y, ones(10), {continuous(0)});
  expectConsistentTree(shallow);
  // maxDepth 1 keeps every node at depth 0 or 1.
  for (const ShapeFunctionNode& node : shallow.nodes) EXPECT_LE(node.depth, 1u);

  o.maxDepth = 0;
  o.minLeafSize = 6;  // 10 samples < 2 x 6: the root is not even searched
  ClassificationVarnelTree big = classifier(o);
  big.fit(X, y, ones(10), {continuous(0)});
  EXPECT_EQ(big.numNodes(), 1u);

  // No features at all: a single leaf with no importances.
  ClassificationVarnelTree none = classifier();
  // An empty feature list still fits: a single leaf and an empty importance vector.
  none.fit(X, y, ones(10), {});
  EXPECT_EQ(none.numNodes(), 1u);
  EXPECT_EQ(none.featureImportance().n_elem, 0u);
}

TEST(VarnelTreeFit, BadInputIsRefusedBeforeTheModelChanges) {
  const arma::Mat<float> X = {{0, 1, 2, 3}, {1, 1, 0, 0}};
  const arma::Mat<arma::uword> y = {{0, 0, 1, 1}};
  // A fitted model is the baseline; every refused case must leave it exactly as it is.
  ClassificationVarnelTree model = classifier();
  model.fit(X, y, ones(4), {continuous(0)});
  const arma::uword nodesBefore = model.numNodes();
  const arma::Mat<arma::uword> predictedBefore = model.predict(X);

  struct Case {
    const char* name;
    arma::Mat<float> X;
    arma::Mat<arma::uword> y;
    arma::Row<float> w;
    std::vector<FeatureInfo> features;
    const char* message;
  };
  const float nan = NAN;
  // Each case breaks one input while the rest stay valid; weight errors name the first bad sample,
  // and zero-weight errors give the sample count.
  const std::vector<Case> cases = {
      {"columns", X, arma::Mat<arma::uword>{{0, 1, 1}}, ones(4), {continuous(0)},
       "ClassificationVarnelTree::fit: X.n_cols must match y.n_cols"},
      {"no outputs", X, arma::Mat<arma::uword>(0, 4), ones(4), {continuous(0)},
       "ClassificationVarnelTree::fit: y must have at least one output (row)"},
      {"no rows", arma::Mat<float>(0, 4), y, ones(4), {continuous(0)},
       "ClassificationVarnelTree::fit: X must have at least one feature (row)"},
      {"class counts", X, arma::Mat<arma::uword>(2, 4, arma::fill::zeros), ones(4),
       {continuous(0)}, nullptr},
      {"label", X, arma::Mat<arma::uword>{{0, 2, 1, 1}}, ones(4), {continuous(0)},
       "ClassificationVarnelTree::fit: label >= numClasses"},
      {"weights", X, y, ones(3), {continuous(0)},
       "ClassificationVarnelTree::fit: sample_weights length must match number of samples"},
      {"nan weight", X, y, arma::Row<float>{1, nan, 1, 1}, {continuous(0)},
       "ClassificationVarnelTree::fit: sample_weights must be finite (sample 1 is not)"},
      {"negative weight", X, y, arma::Row<float>{1, 1, -0.5f, 1}, {continuous(0)},
       "ClassificationVarnelTree::fit: sample_weights must be non-negative (sample 2 is not)"},
      {"zero weights", X, y, arma::Row<float>(4, arma::fill::zeros), {continuous(0)},
       "ClassificationVarnelTree::fit: sample_weights must have a positive total (all 4 are 0)"},
      {"no samples", arma::Mat<float>(2, 0), arma::Mat<arma::uword>(1, 0), ones(0),
       {continuous(0)}, "ClassificationVarnelTree::fit: X must have at least one sample"},
      {"column out of range", X, y, ones(4), {continuous(0), continuous(17)},
       "ClassificationVarnelTree::fit: feature 1: column index 17 is out of range for X with 2 "
       "columns"},
      {"no columns", X, y, ones(4), {FeatureInfo{Categorical, {}}},
       "ClassificationVarnelTree::fit: feature 0 has no column indices"},
      {"wide continuous", X, y, ones(4), {FeatureInfo{Continuous, {0, 1}}},
       "ClassificationVarnelTree::fit: feature 0 is continuous and must have exactly one column "
       "index, got 2"},
      {"unknown kind", X, y, ones(4), {FeatureInfo{static_cast<DiscretizerInputKind>(7), {0}}},
       "ClassificationVarnelTree::fit: feature 0 has an unknown type (7); expected continuous or "
       "categorical"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This case must be accepted, so the loop checks it on a fresh model.
    if (c.message == nullptr) {
      // numClasses {2} with two outputs is fine: each output gets two classes. Refit on the
      // original data afterwards.
      ClassificationVarnelTree other = classifier();
      other.fit(c.X, c.y, c.w, c.features);
      EXPECT_EQ(other.classesPerOutput, (std::vector<arma::uword>{2, 2}));
      continue;
    }
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { model.fit(c.X, c.y, c.w, c.features); }),
              c.message);
    // A refused fit keeps the earlier tree: still fitted, same node count, same predictions.
    EXPECT_TRUE(model.fitted);
    EXPECT_EQ(model.numNodes(), nodesBefore);
    EXPECT_TRUE(arma::all(arma::vectorise(model.predict(X) == predictedBefore)));
  }

  Options o;
  o.numClasses = {2, 5};
  ClassificationVarnelTree twoOutputs = classifier(o);
  // numClasses {2, 5} has two entries but y has three rows, so it can be neither broadcast nor
  // matched.
  EXPECT_EQ(thrownMessage<std::invalid_argument>(
                [&] { twoOutputs.fit(X, arma::Mat<arma::uword>(3, 4, arma::fill::zeros), ones(4), {}); }),
            "ClassificationVarnelTree::fit: numClasses length must be 1 or match y.n_rows");

  o.criterion = SquaredError;
  RegressionVarnelTree regression = regressor(o);
  const arma::Mat<float> targets = {{0, 1, nan, 2}};
  EXPECT_EQ(thrownMessage<std::invalid_argument>(
                [&] { regression.fit(X, targets, ones(4), {continuous(0)}); }),
            "RegressionVarnelTree::fit: y must be finite (output 0 of sample 2 is not)");
  // A refused first fit leaves the regressor unfitted with no nodes.
  EXPECT_FALSE(regression.fitted);
  EXPECT_EQ(regression.numNodes(), 0u);
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] {
              regression.fit(X, arma::Mat<float>{{0, 1, 1, 2}}, arma::Row<float>{-1, 1, 1, 1},
                             {continuous(0)});
            }),
            "RegressionVarnelTree::fit: sample_weights must be non-negative (sample 0 is not)");
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] {
              // -0.0 passes the non-negative check, but the total is still not positive.
              regression.fit(X, arma::Mat<float>{{0, 1, 1, 2}}, arma::Row<float>{0, -0.0f, 0, 0},
                             {continuous(0)});
            }),
            "RegressionVarnelTree::fit: sample_weights must have a positive total (all 4 are 0)");
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] {
              regression.fit(arma::Mat<float>(2, 0), arma::Mat<float>(1, 0), ones(0),
                             {continuous(0)});
            }),
            "RegressionVarnelTree::fit: X must have at least one sample");
  EXPECT_FALSE(regression.fitted);
  EXPECT_EQ(regression.numNodes(), 0u);
}

TEST(VarnelTreeFit, SquaredErrorDropsAFeatureWhoseFiniteValuesCarryNoWeight) {
  // Row 0 is finite only where the weight is 0: its threshold tree would have a leaf with no
  // weight and no mean, and it could not tell weighted samples apart anyway.
  const float nan = NAN;
  const arma::Mat<float> X = {{nan, nan, 1, 2, 3, 4}, {0, 1, 2, 3, 4, 5}};
  const arma::Mat<float> y = {{0, 10, 5, 5, 5, 5}};
  const arma::Row<float> w = {1, 1, 0, 0, 0, 0};
  Options o;
  o.criterion = SquaredError;

  RegressionVarnelTree both = regressor(o);
  // Only feature 1 has weighted finite values, so the root routes on it alone.
  both.fit(X, y, w, {continuous(0), continuous(1)});
  expectConsistentTree(both);
  ASSERT_EQ(both.numNodes(), 3u);
  EXPECT_EQ(both.nodes[0].routingFeatures, (std::vector<arma::uword>{1}));
  const arma::Mat<double> predicted = both.predict(X.cols(0, 1));
  // Samples 0 and 1 carry all the weight, so each leaf predicts that sample's target exactly.
  EXPECT_EQ(predicted(0, 0), 0.0);
  EXPECT_EQ(predicted(0, 1), 10.0);

  RegressionVarnelTree only = regressor(o);
  only.fit(X, y, w, {continuous(0)});
  // With feature 0 dropped, no feature is left to split on, so the tree is just the root.
  EXPECT_EQ(only.numNodes(), 1u);
}
