#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/cpp/fake_router.hpp"
#include "trees/feature_bagging.hpp"
#include "trees/node_split_search.hpp"
#include "trees/varnel_tree.hpp"

// The split search's own rules, with every router and branch-assignment search scripted:
// which results the per-partition-count states keep, and which of a feature's two results
// (its own router's and its second chance's) stands for it in the pair ranking.

namespace {

using arma::uword;
using BinIndexLists = InnerDiscretizerD::BinIndexLists;
constexpr uword kSamples = 4;

// Names a scripted router: its feature's own router, its second chance, or a pair router.
enum class Kind { Own, Second, Pair };
using Key = std::tuple<Kind, uword, uword>;
Key own(uword f) { return {Kind::Own, f, 0}; }
Key second(uword f) { return {Kind::Second, f, 0}; }
Key pair(uword a, uword b) { return {Kind::Pair, a, b}; }

// A router that says which search the script should answer for it.
class ScriptedRouter : public FakeRouter {
 public:
  ScriptedRouter(Key key, BinIndexLists bins)
      : FakeRouter({}, std::move(bins)), key(key) {}
  const Key key;
};

// Bins of the routers: three bins, or two, over the four node samples.
const BinIndexLists kThreeBins{{0}, {1, 2}, {3}};
const BinIndexLists kTwoBins{{0, 1}, {2, 3}};

struct ScriptedModel {
  std::vector<FeatureInfo> featureInfos;
  FeatureBaggingFn featureBagging = noFeatureBagging;
  std::mt19937_64 rng{1};
  uword pairwiseCandidates = 0;
  double pairwisePenalty = 0.0;
  arma::Row<float> sampleWeights = arma::Row<float>(kSamples, arma::fill::ones);
  TreeBuildingParams innerParams;
  TreeBuildingParams outerParams;
  CoordinateDescentParams cdParams;

  std::map<Key, ShapeBranchAssignmentSearch> searches;
  // How each search was called, in call order; with drawInSearch each also draws once from
  // the generator it was given.
  struct SearchCall {
    Key key;
    uword maxPartitions;
    CoordinateDescentParams cd;
    bool onModelRng;
    std::mt19937_64 rngAtCall;
  };
  std::vector<SearchCall> calls;
  bool drawInSearch = false;
  // Joint impurity of each feature pair, which orders the pair ranking.
  std::map<std::pair<uword, uword>, double> jointImpurity;
  // Every record the pair ranking was given, by feature.
  std::map<uword, FeatureSplitRecord> rankedRecords;
};

using RouterPtr = std::shared_ptr<InnerDiscretizerD>;

void keepBinStatistics(ShapeBestBranchingState& state, const ShapeBranchAssignmentSearchResult&,
                       const std::vector<std::vector<std::vector<double>>>& stats) {
  state.binStatistics = stats;
}

struct ScriptedTraits {
  using Model = ScriptedModel;
  using Targets = arma::Mat<uword>;

  static RouterPtr makeTrainedRouter(Model&, const FeatureInfo& info, const arma::Mat<float>&,
                                     const Targets&, const arma::Row<float>&) {
    return std::make_shared<ScriptedRouter>(own(info.columns(0)), kThreeBins);
  }
  static ShapeBranchAssignmentSearch searchRouter(Model& model, const InnerDiscretizerD& router,
                                                  double, uword maxPartitions,
                                                  const CoordinateDescentParams& cd,
                                                  std::mt19937_64& rng, const Targets&,
                                                  const arma::Row<float>&, uword, bool) {
    const auto& scripted = dynamic_cast<const ScriptedRouter&>(router);
    model.calls.push_back({scripted.key, maxPartitions, cd, &rng == &model.rng, rng});
    if (model.drawInSearch) rng();
    return model.searches.at(scripted.key);
  }
  static RouterPtr categoricalSecondChance(Model&, const FeatureInfo& info,
                                           const arma::Mat<float>&, const Targets&,
                                           const arma::Row<float>&) {
    return std::make_shared<ScriptedRouter>(second(info.columns(0)), kTwoBins);
  }
  static RouterPtr numericFallback(Model&, const arma::Mat<float>&, uword row, const Targets&,
                                   const arma::Row<float>&, uword, const InnerDiscretizerD&) {
    return std::make_shared<ScriptedRouter>(second(row), kTwoBins);
  }
  static BranchingStatsCallback statsCallback(Model&) { return keepBinStatistics; }
  static double pairJointImpurity(Model& model, const FeatureSplitRecord& a,
                                  const FeatureSplitRecord& b, const Targets&,
                                  const arma::Row<float>&) {
    model.rankedRecords[a.feature] = a;
    model.rankedRecords[b.feature] = b;
    const auto it = model.jointImpurity.find({a.feature, b.feature});
    return it == model.jointImpurity.end() ? 0.0 : it->second;
  }
  static RouterPtr makeTrainedPairRouter(Model&, const FeatureInfo& a, const FeatureInfo& b,
                                         const arma::Col<uword>&, const arma::Mat<float>&,
                                         const Targets&, const arma::Row<float>&) {
    return std::make_shared<ScriptedRouter>(pair(a.columns(0), b.columns(0)), kThreeBins);
  }
  static void storeBinStatistics(ShapeFunctionNode& candidate,
                                 std::vector<std::vector<std::vector<double>>>&& stats) {
    candidate.binClassCounts = std::move(stats);
  }
};

// A valid k-way result (k = 2 or 3) over three bins.
ShapeBranchAssignmentSearchResult result(uword k, double objective, double score) {
  ShapeBranchAssignmentSearchResult r;
  r.valid = true;
  r.numPartitions = k;
  r.binToPartition = k == 2 ? std::vector<uword>{0, 1, 1} : std::vector<uword>{0, 1, 2};
  r.objective = objective;
  r.score = score;
  r.impurityDecrease = score;
  r.defaultSplitFeasible = true;
  return r;
}

// A search whose results are the given ones and whose best is `best`, or none.
ShapeBranchAssignmentSearch searchOf(const std::vector<ShapeBranchAssignmentSearchResult>& results,
                                     std::optional<ShapeBranchAssignmentSearchResult> best,
                                     bool feasible = true) {
  ShapeBranchAssignmentSearch s;
  s.results.resize(4);
  for (const auto& r : results) s.results[r.numPartitions] = r;
  if (best) s.best = *best;
  s.best.defaultSplitFeasible = feasible;
  return s;
}

ScriptedModel modelWithFeatures(uword count) {
  ScriptedModel model;
  for (uword f = 0; f < count; ++f) model.featureInfos.push_back({Continuous, arma::Col<uword>{f}});
  return model;
}

std::vector<ShapeFunctionNode> runSearch(ScriptedModel& model, uword maxChildren,
                                         const arma::Mat<float>& X) {
  ShapeFunctionNode node;
  node.sampleIndices = arma::regspace<arma::Col<uword>>(0, kSamples - 1);
  node.numPartitions = maxChildren;
  const arma::Mat<uword> y(1, kSamples, arma::fill::zeros);
  NodeSplitSearch<ScriptedTraits> search(model, node, X, y, 1.0, maxChildren);
  return search.run();
}

std::vector<ShapeFunctionNode> runSearch(ScriptedModel& model, uword maxChildren = 3) {
  return runSearch(model, maxChildren,
                   arma::Mat<float>(model.featureInfos.size(), kSamples, arma::fill::zeros));
}

// The keys of the routers searched, in call order.
std::vector<Key> searchedRouters(const ScriptedModel& model) {
  std::vector<Key> keys;
  for (const auto& call : model.calls) keys.push_back(call.key);
  return keys;
}

}  // namespace

TEST(NodeSplitSearch, CandidatesNeedAScoreAboveTheSlack) {
  const double slack = 0x1p-52;
  struct Case {
    double score;
    bool candidate;
  };
  const std::vector<Case> cases = {
      {slack, false},
      {std::nextafter(slack, 1.0), true},
      {0.0, false},
      {std::numeric_limits<double>::infinity(), false},
      {std::numeric_limits<double>::quiet_NaN(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.score);
    ScriptedModel model = modelWithFeatures(1);
    const auto r = result(2, 0.5, c.score);
    model.searches[own(0)] = searchOf({r}, r);
    const std::vector<ShapeFunctionNode> found = runSearch(model);
    ASSERT_EQ(found.size(), c.candidate ? 1u : 0u);
    if (c.candidate) {
      EXPECT_EQ(found[0].gain, c.score);
      EXPECT_EQ(found[0].numPartitions, 2u);
    }
  }
}

TEST(NodeSplitSearch, EqualScoresKeepTheResultOfferedFirst) {
  // Every router offers one two-way result; the state for two partitions keeps the first of
  // the best. Pairs are offered after every single feature, in ranking order (here the
  // order of their joint impurities).
  struct Case {
    std::string name;
    std::vector<uword> baggingOrder;
    std::vector<double> featureScores;  // of features 0, 1, 2
    std::vector<double> pairScores;     // of pairs (0,1), (0,2), (1,2), if ranked
    std::vector<uword> winner;          // logical features of the candidate
  };
  const std::vector<Case> cases = {
      {"features in bagging order", {0, 1, 2}, {2, 2, 1}, {}, {0}},
      {"features in reversed bagging order", {2, 1, 0}, {2, 2, 1}, {}, {1}},
      {"a strictly higher score replaces", {0, 1, 2}, {2, 2, 3}, {}, {2}},
      {"a feature beats an equal pair", {0, 1, 2}, {1, 5, 1}, {5, 5, 5}, {1}},
      {"the first ranked of equal pairs", {0, 1, 2}, {1, 1, 1}, {5, 5, 5}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModel model = modelWithFeatures(3);
    const std::vector<uword> order = c.baggingOrder;
    model.featureBagging = [order](std::span<const uword>, std::mt19937_64&) { return order; };
    for (uword f = 0; f < 3; ++f) {
      const auto r = result(2, 0.5, c.featureScores[f]);
      model.searches[own(f)] = searchOf({r}, r);
    }
    if (!c.pairScores.empty()) {
      model.pairwiseCandidates = 3;
      // Ranking order: (1,2), then (0,2), then (0,1).
      model.jointImpurity = {{{0, 1}, 3.0}, {{0, 2}, 2.0}, {{1, 2}, 1.0}};
      const std::vector<std::pair<uword, uword>> pairs{{0, 1}, {0, 2}, {1, 2}};
      for (uword p = 0; p < pairs.size(); ++p) {
        const auto r = result(2, 0.5, c.pairScores[p]);
        model.searches[pair(pairs[p].first, pairs[p].second)] = searchOf({r}, r);
      }
    }
    const std::vector<ShapeFunctionNode> found = runSearch(model);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].logicalFeatures, c.winner);
    EXPECT_EQ(found[0].feature, c.winner[0]);
  }
}

TEST(NodeSplitSearch, SecondChanceStandsForTheFeatureWhenStrictlyBetterOrNarrower) {
  // Feature 0's own router has no feasible two-way map, so it gets a second chance; the
  // pair ranking then receives the result chosen for it. Its own router's bins put the
  // samples in partitions 0,1,1,1 under a two-way map, the second chance's in 0,0,1,1.
  using R = std::optional<ShapeBranchAssignmentSearchResult>;
  struct Case {
    std::string name;
    R own;
    R second;
    std::optional<std::vector<uword>> ranked;  // partitions of feature 0's record
  };
  const std::vector<uword> ownTwoWay{0, 1, 1, 1};
  const std::vector<uword> ownThreeWay{0, 1, 1, 2};
  const std::vector<uword> secondTwoWay{0, 0, 1, 1};
  auto secondResult = [](double objective) {
    ShapeBranchAssignmentSearchResult r = result(2, objective, 1.0);
    r.binToPartition = {0, 1};
    return r;
  };
  const std::vector<Case> cases = {
      {"lower objective", result(3, 0.5, 1.0), secondResult(0.4), secondTwoWay},
      {"higher objective", result(2, 0.4, 1.0), secondResult(0.5), ownTwoWay},
      {"equal objective, fewer partitions", result(3, 0.5, 1.0), secondResult(0.5), secondTwoWay},
      {"equal objective, as many partitions", result(2, 0.5, 1.0), secondResult(0.5), ownTwoWay},
      {"only the second chance is valid", std::nullopt, secondResult(0.9), secondTwoWay},
      {"only the own result is valid", result(3, 0.1, 1.0), std::nullopt, ownThreeWay},
      {"neither is valid", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModel model = modelWithFeatures(2);
    model.pairwiseCandidates = 1;
    auto listed = [](const R& r) {
      return r ? std::vector{*r} : std::vector<ShapeBranchAssignmentSearchResult>{};
    };
    model.searches[own(0)] = searchOf(listed(c.own), c.own, false);
    model.searches[second(0)] = searchOf(listed(c.second), c.second);
    const auto other = result(2, 0.7, 1.0);
    model.searches[own(1)] = searchOf({other}, other);
    model.searches[pair(0, 1)] = searchOf({}, std::nullopt);
    runSearch(model);
    if (!c.ranked) {
      EXPECT_TRUE(model.rankedRecords.empty());  // a single record ranks no pair
      continue;
    }
    ASSERT_EQ(model.rankedRecords.count(0), 1u);
    const FeatureSplitRecord& record = model.rankedRecords.at(0);
    EXPECT_EQ(record.samplePartitions, *c.ranked);
    const ShapeBranchAssignmentSearchResult& chosen =
        *c.ranked == secondTwoWay ? *c.second : *c.own;
    EXPECT_EQ(record.numPartitions, chosen.numPartitions);
    EXPECT_EQ(record.objective, chosen.objective);
  }
}

TEST(NodeSplitSearch, StateTakesOnlyScoresAboveTheSlack) {
  const double slack = 0x1p-52;
  struct Case {
    double score;
    bool taken;
  };
  const std::vector<Case> cases = {
      {slack, false},
      {std::nextafter(slack, 0.0), false},
      {std::nextafter(slack, 1.0), true},
      {std::numeric_limits<double>::infinity(), false},
      {std::numeric_limits<double>::quiet_NaN(), false},
  };
  const auto router = std::make_shared<FakeRouter>(std::vector<float>{}, kThreeBins);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.score);
    ShapeBestBranchingState state;
    const bool taken = updateBestBranchingState(result(2, 0.5, c.score), state, 7, kSamples,
                                                arma::Col<uword>{7}, router, keepBinStatistics);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(state.numPartitions, c.taken ? 2u : 0u);
    EXPECT_EQ(state.innerDiscretizer != nullptr, c.taken);
  }
}

TEST(NodeSplitSearch, OnlyNodesOfPositiveImpurityAreSearched) {
  // Feature bagging keeps 2 of 4 features, which draws; a node that is not searched leaves
  // the generator where it was and becomes a leaf.
  const arma::Mat<float> X = {{1, 2, 3, 4}, {4, 3, 2, 1}, {1, 3, 2, 4}, {2, 1, 4, 3}};
  std::vector<FeatureInfo> features;
  for (uword f = 0; f < 4; ++f) features.push_back({Continuous, arma::Col<uword>{f}});
  const float step = std::ldexp(1.0f, -23);  // 1 + step is the float after 1
  struct Case {
    std::string name;
    LearningCriterion criterion;
    std::vector<float> targets;  // class labels for Gini
    bool searched;
  };
  const std::vector<Case> cases = {
      {"one class", Gini, {1, 1, 1, 1}, false},
      {"two classes", Gini, {0, 1, 0, 1}, true},
      {"equal targets", SquaredError, {2, 2, 2, 2}, false},
      {"targets a float step apart", SquaredError, {1, 1, 1, 1 + step}, true},
      // Impurity 3 * 2^-54, below the gain slack: only impurity 0 or less stops the search.
      {"targets 2^-25 apart", SquaredError, {0, 0, 0, std::ldexp(1.0f, -25)}, true},
      {"equal targets, absolute error", AbsoluteError, {2, 2, 2, 2}, false},
      {"targets a float step apart, absolute error", AbsoluteError, {1, 1, 1, 1 + step}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShapeFunctionNode node;
    node.sampleIndices = arma::regspace<arma::Col<uword>>(0, kSamples - 1);
    node.numPartitions = 2;
    node.gain = 5.0;  // cleared only by making the node a leaf
    std::mt19937_64 before;
    if (c.criterion == Gini) {
      ClassificationVarnelTree model(Gini, {2}, 2, {}, {}, {}, 7, makeFeatureBaggingSqrt(), 0,
                                     0.0);
      const arma::Mat<uword> y = arma::conv_to<arma::Mat<uword>>::from(arma::Row<float>(c.targets));
      model.classesPerOutput = {2};
      model.sampleWeights = arma::Row<float>(kSamples, arma::fill::ones);
      model.featureInfos = features;
      model.classCounts = {model.classCountsForSamples(node, y)};
      before = model.rng;
      model.findSplitCandidates(node, X, y, 1, 2);
      EXPECT_EQ(model.rng == before, !c.searched);
    } else {
      RegressionVarnelTree model(c.criterion, 2, {}, {}, {}, 7, makeFeatureBaggingSqrt(), 0, 0.0);
      const arma::Mat<float> y(arma::Row<float>(c.targets));
      model.sampleWeights = arma::Row<float>(kSamples, arma::fill::ones);
      model.featureInfos = features;
      before = model.rng;
      model.findSplitCandidates(node, X, y, 1, 2);
      EXPECT_EQ(model.rng == before, !c.searched);
    }
    EXPECT_EQ(node.impurity > 0.0, c.searched);
    EXPECT_EQ(node.gain, c.searched ? 5.0 : 0.0);
  }
}

TEST(NodeSplitSearch, SecondChanceTriggers) {
  // A continuous feature gets a second chance when its own router offers no feasible default
  // split, when its first column holds a non-finite value among the node's samples, or when
  // the inner minimum leaf size exceeds the outer one; a categorical feature only in the
  // first case. Feature 0 is the one under test; feature 1 is a categorical feature over
  // row 1 with a feasible default split, which never gets one.
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string name;
    DiscretizerInputKind kind;
    bool feasible;
    std::vector<float> row0, row1;
    uword innerMinLeaf, outerMinLeaf;
    bool secondChance;
  };
  const std::vector<float> finite{1, 2, 3, 4};
  const std::vector<Case> cases = {
      {"feasible and finite", Continuous, true, finite, finite, 1, 1, false},
      {"no feasible default split", Continuous, false, finite, finite, 1, 1, true},
      {"NaN in the feature", Continuous, true, {1, kNaN, 3, 4}, finite, 1, 1, true},
      {"infinity in the last sample", Continuous, true, {1, 2, 3, -kInf}, finite, 1, 1, true},
      {"NaN in another feature only", Continuous, true, finite, {kNaN, 2, 3, 4}, 1, 1, false},
      {"inner minimum leaf size above the outer", Continuous, true, finite, finite, 3, 2, true},
      {"inner minimum leaf size equal to the outer", Continuous, true, finite, finite, 2, 2,
       false},
      {"inner minimum leaf size below the outer", Continuous, true, finite, finite, 1, 2, false},
      {"categorical, feasible, with NaN and a larger inner size", Categorical, true,
       {1, kNaN, 0, 0}, finite, 3, 1, false},
      {"categorical, no feasible default split", Categorical, false, finite, finite, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModel model = modelWithFeatures(2);
    model.featureInfos[0].kind = c.kind;
    model.featureInfos[1].kind = Categorical;
    model.innerParams.min_leaf_size = c.innerMinLeaf;
    model.outerParams.min_leaf_size = c.outerMinLeaf;
    const auto r = result(2, 0.5, 1.0);
    model.searches[own(0)] = searchOf({r}, r, c.feasible);
    model.searches[second(0)] = searchOf({}, std::nullopt);
    model.searches[own(1)] = searchOf({r}, r);
    arma::Mat<float> X(2, kSamples);
    X.row(0) = arma::Row<float>(c.row0);
    X.row(1) = arma::Row<float>(c.row1);
    runSearch(model, 3, X);
    std::vector<Key> expected{own(0)};
    if (c.secondChance) expected.push_back(second(0));
    expected.push_back(own(1));
    EXPECT_EQ(searchedRouters(model), expected);
  }
}

TEST(NodeSplitSearch, SecondChanceSearchesTwoWaysWithoutSweepsOnItsOwnGenerator) {
  // Every scripted search draws once from the generator it is given. The second chance
  // searches at most two partitions with no coordinate-descent sweep (the model's patience
  // kept); a categorical one draws from the model's generator, a continuous one from a copy
  // of it, so the model's generator skips the continuous second chance's draw.
  for (const DiscretizerInputKind kind : {Continuous, Categorical}) {
    SCOPED_TRACE(kind == Continuous ? "continuous" : "categorical");
    ScriptedModel model = modelWithFeatures(2);
    model.featureInfos[0].kind = kind;
    model.cdParams = {5, 3};
    model.drawInSearch = true;
    const auto r = result(2, 0.5, 1.0);
    model.searches[own(0)] = searchOf({r}, r, false);
    model.searches[second(0)] = searchOf({}, std::nullopt);
    model.searches[own(1)] = searchOf({r}, r);
    const std::mt19937_64 start = model.rng;
    runSearch(model);

    ASSERT_EQ(searchedRouters(model), (std::vector<Key>{own(0), second(0), own(1)}));
    const auto& first = model.calls[0];
    const auto& chance = model.calls[1];
    const auto& next = model.calls[2];
    EXPECT_EQ(first.maxPartitions, 3u);
    EXPECT_EQ(first.cd.max_iters, 5u);
    EXPECT_EQ(first.cd.patience, 3u);
    EXPECT_TRUE(first.onModelRng);
    EXPECT_EQ(chance.maxPartitions, 2u);
    EXPECT_EQ(chance.cd.max_iters, 0u);
    EXPECT_EQ(chance.cd.patience, 3u);
    EXPECT_EQ(chance.onModelRng, kind == Categorical);

    std::mt19937_64 expected = start;
    EXPECT_TRUE(first.rngAtCall == expected);
    expected();
    EXPECT_TRUE(chance.rngAtCall == expected);  // a copy starts where the model's generator is
    if (kind == Categorical) expected();
    EXPECT_TRUE(next.rngAtCall == expected);
    EXPECT_TRUE(next.onModelRng);
    expected();
    EXPECT_TRUE(model.rng == expected);
  }
}
