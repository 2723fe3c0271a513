#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "trees/varnel_tree.hpp"

// Every size a caller gives a tree model is 64-bit unsigned. Sizes near the powers of two where
// products, sums and conversions wrap go through construction, fit and prediction, and each
// must act as what it says: a limit beyond anything the data can reach is no limit, a minimum
// leaf size beyond half the samples leaves the root unsplit. So each fit is compared, node by
// node and draw by draw, with a fit whose setting means the same within the data's sizes.

namespace {

using arma::uword;
constexpr uword kMax = std::numeric_limits<uword>::max();
constexpr uword kSamples = 40;
constexpr uword kFeatures = 3;

const std::vector<uword> kBoundarySizes = {
    (uword{1} << 31) - 1, uword{1} << 32,      (uword{1} << 53) + 1, (uword{1} << 63) - 1,
    uword{1} << 63,       (uword{1} << 63) + 1, kMax - 1,            kMax};

struct Sizes {
  uword minLeafSize = 1;
  uword maxDepth = 0;
  uword maxLeafNodes = 0;
  uword numPartitions = 3;
  uword pairwiseCandidates = 1;
  uword maxFeatures = 0;  // 0: every feature
  uword maxIters = 10;
  uword patience = 5;
  uword randomState = 42;
};

struct Knob {
  const char* name;
  std::function<void(Sizes&, uword)> set;
  Sizes sameWithinTheData;  // what any boundary size means on this data
};

Sizes with(std::function<void(Sizes&)> change) {
  Sizes s;
  change(s);
  return s;
}

const std::vector<Knob>& knobs() {
  static const std::vector<Knob> table = {
      {"outer minimum leaf size", [](Sizes& s, uword v) { s.minLeafSize = v; },
       with([](Sizes& s) { s.minLeafSize = kSamples / 2 + 1; })},
      {"maximum depth", [](Sizes& s, uword v) { s.maxDepth = v; }, Sizes{}},
      {"maximum leaf nodes", [](Sizes& s, uword v) { s.maxLeafNodes = v; }, Sizes{}},
      {"partitions", [](Sizes& s, uword v) { s.numPartitions = v; },
       with([](Sizes& s) { s.numPartitions = kSamples + 1; })},
      {"partitions under a leaf budget",
       [](Sizes& s, uword v) {
         s.numPartitions = v;
         s.maxLeafNodes = 5;
       },
       with([](Sizes& s) {
         s.numPartitions = kSamples + 1;
         s.maxLeafNodes = 5;
       })},
      {"pairwise candidates", [](Sizes& s, uword v) { s.pairwiseCandidates = v; },
       with([](Sizes& s) { s.pairwiseCandidates = kFeatures * (kFeatures - 1) / 2; })},
      {"max features", [](Sizes& s, uword v) { s.maxFeatures = v; }, Sizes{}},
      {"descent iterations", [](Sizes& s, uword v) { s.maxIters = v; },
       with([](Sizes& s) { s.maxIters = 1000; })},
      {"descent patience", [](Sizes& s, uword v) { s.patience = v; },
       with([](Sizes& s) { s.patience = 1000; })},
      // Both beyond reach: the descent ends at its first idle sweep, as patience 1 makes it.
      {"descent iterations and patience",
       [](Sizes& s, uword v) {
         s.maxIters = v;
         s.patience = v;
       },
       with([](Sizes& s) {
         s.maxIters = 1000;
         s.patience = 1;
       })},
  };
  return table;
}

TreeBuildingParams outerParams(const Sizes& s) {
  TreeBuildingParams p;
  p.min_leaf_size = s.minLeafSize;
  p.max_depth = s.maxDepth;
  p.max_leaf_nodes = s.maxLeafNodes;
  return p;
}

FeatureBaggingFn bagging(const Sizes& s) {
  return s.maxFeatures == 0 ? FeatureBaggingFn{} : makeFeatureBaggingCap(s.maxFeatures);
}

ClassificationVarnelTree classifier(const Sizes& s) {
  return ClassificationVarnelTree(Gini, {3}, s.numPartitions, outerParams(s), {},
                                  {s.maxIters, s.patience}, s.randomState, bagging(s),
                                  s.pairwiseCandidates, 0.0);
}

RegressionVarnelTree regressor(LearningCriterion criterion, const Sizes& s) {
  return RegressionVarnelTree(criterion, s.numPartitions, outerParams(s), {},
                              {s.maxIters, s.patience}, s.randomState, bagging(s),
                              s.pairwiseCandidates, 0.0);
}

// A continuous column with NaNs that carry their own class, a three-column categorical
// group, and a noisy continuous column.
struct Data {
  arma::Mat<float> X;
  arma::Mat<uword> labels;
  arma::Mat<float> targets;
  arma::Row<float> weights;
  std::vector<FeatureInfo> features;
  arma::Mat<float> probe;  // unseen rows, NaN and an unset category among them
};

const Data& data() {
  static const Data d = [] {
    Data out;
    std::mt19937_64 gen(5);
    // Few distinct values keep the routers' bins, and so every partition search, small.
    const auto unit = [&] { return static_cast<float>(gen() % 10) / 10.0f; };
    out.X.zeros(5, kSamples);
    out.labels.set_size(1, kSamples);
    out.targets.set_size(1, kSamples);
    out.weights.set_size(kSamples);
    for (uword s = 0; s < kSamples; ++s) {
      const bool missing = gen() % 6 == 0;
      out.X(0, s) = missing ? std::numeric_limits<float>::quiet_NaN() : unit();
      const uword category = gen() % 4;  // 3: no indicator set
      if (category < 3) out.X(1 + category, s) = 1.0f;
      out.X(4, s) = unit();
      out.labels(0, s) = missing ? 2 : (out.X(0, s) > 0.5f) != (category == 1) ? 1 : 0;
      out.targets(0, s) = (missing ? -3.0f : 4.0f * out.X(0, s)) + (category == 1 ? 2.0f : 0.0f) +
                          0.5f * out.X(4, s);
      out.weights(s) = 0.5f + static_cast<float>(gen() % 3);
    }
    out.features = {FeatureInfo{Continuous, {0}}, FeatureInfo{Categorical, {1, 2, 3}},
                    FeatureInfo{Continuous, {4}}};
    out.probe = {{std::numeric_limits<float>::quiet_NaN(), 0.2f, 0.7f, 0.5f},
                 {0, 1, 0, 0},
                 {1, 0, 0, 0},
                 {0, 0, 0, 0},
                 {0.3f, 0.9f, 0.1f, 0.5f}};
    return out;
  }();
  return d;
}

void expectSameTree(const VarnelTree& a, const VarnelTree& b) {
  ASSERT_TRUE(a.fitted);
  ASSERT_EQ(a.numNodes(), b.numNodes());
  EXPECT_EQ(a.childIndices, b.childIndices);
  for (uword i = 0; i < a.numNodes(); ++i) {
    SCOPED_TRACE(i);
    const ShapeFunctionNode& x = a.nodes[i];
    const ShapeFunctionNode& y = b.nodes[i];
    EXPECT_EQ(x.isLeaf, y.isLeaf);
    EXPECT_EQ(x.depth, y.depth);
    EXPECT_EQ(x.logicalFeatures, y.logicalFeatures);
    EXPECT_EQ(x.routingFeatures, y.routingFeatures);
    EXPECT_EQ(x.binToPartition, y.binToPartition);
    EXPECT_EQ(x.pairCandidates.size(), y.pairCandidates.size());
    EXPECT_EQ(x.impurity, y.impurity);
    EXPECT_EQ(x.impurityDecrease, y.impurityDecrease);
    EXPECT_EQ(x.gain, y.gain);
    if (!x.isLeaf) {
      EXPECT_EQ(x.numPartitions, y.numPartitions);
    }
  }
  EXPECT_TRUE(arma::all(a.featureImportance() == b.featureImportance()));
}

void expectSameFit(const ClassificationVarnelTree& a, const ClassificationVarnelTree& b) {
  expectSameTree(a, b);
  EXPECT_TRUE(a.rng == b.rng);  // the same draws, so the same searches
  EXPECT_EQ(a.classCounts, b.classCounts);
  for (const arma::Mat<float>* X : {&data().X, &data().probe}) {
    EXPECT_TRUE(arma::all(arma::vectorise(a.predict(*X) == b.predict(*X))));
    const auto pa = a.predictProba(*X);
    const auto pb = b.predictProba(*X);
    ASSERT_EQ(pa.size(), 1u);
    EXPECT_TRUE(arma::all(arma::vectorise(pa[0] == pb[0])));
  }
}

void expectSameFit(const RegressionVarnelTree& a, const RegressionVarnelTree& b) {
  expectSameTree(a, b);
  EXPECT_TRUE(a.rng == b.rng);
  EXPECT_EQ(a.leafPredictions, b.leafPredictions);
  for (const arma::Mat<float>* X : {&data().X, &data().probe}) {
    EXPECT_TRUE(arma::all(arma::vectorise(a.predict(*X) == b.predict(*X))));
  }
}

template <typename Make, typename Fit>
void checkEveryKnob(Make make, Fit fit) {
  for (const Knob& knob : knobs()) {
    SCOPED_TRACE(knob.name);
    auto reference = make(knob.sameWithinTheData);
    fit(reference);
    for (const uword size : kBoundarySizes) {
      SCOPED_TRACE(size);
      Sizes sizes;
      knob.set(sizes, size);
      auto model = make(sizes);
      fit(model);
      expectSameFit(model, reference);
    }
  }
}

}  // namespace

TEST(BoundarySizeArguments, ClassificationActsAsWithinTheData) {
  const Data& d = data();
  const auto fit = [&](ClassificationVarnelTree& m) { m.fit(d.X, d.labels, d.weights, d.features); };
  checkEveryKnob(classifier, fit);
  // The reference of the minimum leaf size is a single leaf, the others a real tree.
  ClassificationVarnelTree grown = classifier({});
  fit(grown);
  EXPECT_GT(grown.numLeaves(), 2u);
}

TEST(BoundarySizeArguments, RegressionActsAsWithinTheData) {
  const Data& d = data();
  for (const LearningCriterion criterion : {SquaredError, AbsoluteError}) {
    SCOPED_TRACE(criterion);
    const auto make = [criterion](const Sizes& s) { return regressor(criterion, s); };
    const auto fit = [&](RegressionVarnelTree& m) { m.fit(d.X, d.targets, d.weights, d.features); };
    checkEveryKnob(make, fit);
  }
}

// Any seed is a seed: the same one gives the same tree, and refits start over from it.
TEST(BoundarySizeArguments, BoundarySeedsAreOrdinarySeeds) {
  const Data& d = data();
  for (const uword seed : kBoundarySizes) {
    SCOPED_TRACE(seed);
    Sizes s;
    s.randomState = seed;
    s.maxFeatures = 2;  // bagging draws from the seed too
    ClassificationVarnelTree a = classifier(s);
    ClassificationVarnelTree b = classifier(s);
    a.fit(d.X, d.labels, d.weights, d.features);
    b.fit(d.X, d.labels, d.weights, d.features);
    b.fit(d.X, d.labels, d.weights, d.features);
    expectSameFit(a, b);
    RegressionVarnelTree r = regressor(SquaredError, s);
    RegressionVarnelTree q = regressor(SquaredError, s);
    r.fit(d.X, d.targets, d.weights, d.features);
    q.fit(d.X, d.targets, d.weights, d.features);
    expectSameFit(r, q);
  }
}
