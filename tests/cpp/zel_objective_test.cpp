/*
 * Checks how ZelObjective scores routers that send kept samples to children. Each bin goes to the
 * child with the largest class count, and the lowest child wins ties. The score is the weighted
 * mean reward of the chosen children minus lambda times scale times the node count over the weight
 * sum. A router that sends everything to the default child pays no penalty. A hand-set FakeRouter
 * on three samples pins exact numbers, a seeded random test checks scores against binning the
 * whole matrix, and the last test covers which discretizer the router factory builds or refuses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "discretizers/categorical_discretizer.hpp"
#include "discretizers/pair_discretizer.hpp"
#include "discretizers/univariate_discretizer.hpp"
#include "refine/classification_router_factory.hpp"
#include "refine/zel_objective.hpp"
#include "tests/cpp/refine_fixtures.hpp"
#include "tests/cpp/thrown_message.hpp"

namespace {

using arma::uword;
using refine_fixtures::kNaN;

// A router whose bin is the value it reads, with statistics and states set by hand.
class FakeRouter : public InnerDiscretizerD {
 public:
  // Sets the base fields directly, so each test chooses the leaf count, the trained flag and the
  // per-bin class counts without any training.
  FakeRouter(uword leaves, bool trained, BinStatistics stats) {
    leafCount = leaves;
    trainedState = trained ? 1 : 0;
    perBinStatistics = std::move(stats);
  }
  // Reads row 0 only and truncates it to a bin index, so a value of 2.0 lands in bin 2;
  // requireTrained runs before any value is read.
  void transform(const arma::Mat<float>& X, arma::Col<uword>& bins) const override {
    requireTrained();
    bins.set_size(X.n_cols);
    for (uword i = 0; i < X.n_cols; ++i) bins[i] = static_cast<uword>(X(0, i));
  }
  // The same truncation for one sample's values; at() throws on an empty vector.
  uword binForFeatureValues(const std::vector<float>& values) const override {
    requireTrained();
    return static_cast<uword>(values.at(0));
  }
};

// Samples 0..3 read bins 0, 1, 1, 2; sample 2 is not kept.
struct SmallProblem {
  arma::Mat<float> X = {{0.0f, 1.0f, 1.0f, 2.0f}};
  zel::RoutingProblem problem;
  SmallProblem(std::vector<double> weights) {
    // Rewards are one row per kept sample with one entry per child: sample 3's row is {0.0, 0.5},
    // so routing it to child 1 earns 0.5.
    problem.samples = {0, 1, 3};
    problem.rewards = {{1.0, 0.0}, {0.25, 0.75}, {0.0, 0.5}};
    problem.weights = std::move(weights);
    // The dummy router sends every kept sample to this child unless a test changes it.
    problem.defaultChild = 0;
  }
};

// Bins 0, 1, 2 go to children 0, 1, 0 (bin 2 has no weight: the lowest child).
FakeRouter routerToChildren010() {
  // Bin 0's counts {3, 1} pick child 0 and bin 1's {0, 2} pick child 1; there are two leaves but
  // three statistics rows, because sample 3 reads bin 2.
  return FakeRouter(2, true, {{{3.0, 1.0}}, {{0.0, 2.0}}, {{0.0, 0.0}}});
}

}  // namespace

TEST(ZelObjective, ScoresAreMeanRewardsMinusTheirPenalty) {
  struct Case {
    const char* name;
    std::vector<double> weights;
    double lambda;
    double scale;
    double expected;
  };
  // Reward sum with weights {2, 1, 1} is 2*1 + 1*0.75 + 1*0 = 2.75 over W = 4; node count 8.
  const double kNaNd = std::numeric_limits<double>::quiet_NaN();
  // The penalty is lambda * scale * 8 / W, here 0.5 * 1 * 8 / 4 = 1.0. Zero weights make the
  // rewards add to 0, and W falls back to the 3 kept samples, giving -(0.5 * 8 / 3). The negative
  // case sums -1*1 + 0.5*0.75 + 0.25*0 = -0.625 over W = 3, because -0.25 is not positive. Scale 0
  // adds no penalty at all, so a NaN lambda never reaches the score.
  const std::vector<Case> cases = {
      {"no penalty at lambda 0", {2, 1, 1}, 0.0, 1.0, 0.6875},
      {"one feature", {2, 1, 1}, 0.5, 1.0, 0.6875 - 1.0},
      {"scale 0 is free", {2, 1, 1}, 0.5, 0.0, 0.6875},
      {"pair scale", {2, 1, 1}, 0.5, 1.5, 0.6875 - 1.5},
      {"zero weights count every sample once", {0, 0, 0}, 0.5, 1.0, -4.0 / 3.0},
      {"no weights means weight 1", {}, 0.5, 1.0, 1.75 / 3.0 - 4.0 / 3.0},
      {"negative weight sum counts samples", {-1, 0.5, 0.25}, 0.0, 1.0, -0.625 / 3.0},
      {"NaN lambda poisons penalised scores", {2, 1, 1}, kNaNd, 1.0, kNaNd},
      {"NaN lambda leaves scale 0 alone", {2, 1, 1}, kNaNd, 0.0, 0.6875},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallProblem p(c.weights);
    // The last argument is the node count that the penalty multiplies.
    const zel::ZelObjective objective(p.problem, p.X, c.lambda, 8.0);
    const FakeRouter router = routerToChildren010();
    std::vector<uword> binToChild;
    // binToChild starts empty and must come back with one child per statistics row.
    const double score = objective.scoreDiscretizer(router, {0}, binToChild, c.scale);
    EXPECT_EQ(binToChild, (std::vector<uword>{0, 1, 0}));
    // NaN never compares equal, so NaN expectations are checked with isnan.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(score)) << score;
    } else {
      EXPECT_DOUBLE_EQ(score, c.expected);
    }

    // The installed router, routed node by node, scores like the same router as a candidate.
    ShapeFunctionNode node = refine_fixtures::splitNode(0, 0, 0, std::make_shared<FakeRouter>(router),
                                                        {0, 1, 0}, 2);
    // The installed router has to score the same as the candidate in every case, NaN included.
    const double current = objective.scoreCurrentRouter(node, c.scale);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(current));
    } else {
      EXPECT_DOUBLE_EQ(current, c.expected);
    }
  }
}

TEST(ZelObjective, DummyRouterIsNeverPenalised) {
  SmallProblem p({2, 1, 1});
  // Child 0 earns 2*1 + 1*0.25 + 1*0 = 2.25 over W = 4, whatever lambda is, even 1e9.
  for (double lambda : {0.0, 0.5, 1e9}) {
    const zel::ZelObjective objective(p.problem, p.X, lambda, 8.0);
    EXPECT_DOUBLE_EQ(objective.scoreDummyRouter(), 2.25 / 4.0);
  }
  // Child 1 earns 2*0 + 1*0.75 + 1*0.5 = 1.25 over the same W.
  p.problem.defaultChild = 1;
  EXPECT_DOUBLE_EQ(zel::ZelObjective(p.problem, p.X, 3.0, 8.0).scoreDummyRouter(), 1.25 / 4.0);
}

TEST(ZelObjective, UnusableCandidateRouters) {
  using Stats = InnerDiscretizerD::BinStatistics;
  struct Case {
    const char* name;
    uword leaves;
    bool trained;
    Stats stats;
    std::string message;  // empty: scores -infinity
  };
  // Zero leaves scores -infinity, while one untrained leaf throws. In the last case the statistics
  // cover bins 0 and 1 only, but sample 3 reads bin 2.
  const std::vector<Case> cases = {
      {"nothing trained", 0, false, {}, ""},
      {"leaves but untrained", 1, false, {{{1.0}}}, "Cannot use discretizer outputs without first training it"},
      {"no statistics", 1, true, {}, "ZelObjective::scoreDiscretizer: discretizer has no leaf stats"},
      {"two output rows", 2, true, {{{1.0, 0.0}}, {{1.0, 0.0}, {0.0, 1.0}}, {{0.0, 0.0}}},
       "ZelObjective::scoreDiscretizer: bin 1 expected 1 output row of class counts, got 2"},
      {"empty class histogram", 2, true, {{{}}, {{1.0, 0.0}}, {{0.0, 0.0}}},
       "ZelObjective::scoreDiscretizer: bin 0 class histogram is empty"},
      {"sample bin beyond the map", 1, true, {{{1.0, 0.0}}, {{0.0, 1.0}}},
       "ZelObjective::rewardSumForDiscretizer: bin out of range"},
  };
  SmallProblem p({1, 1, 1});
  // lambda 0 keeps penalties out of these cases.
  const zel::ZelObjective objective(p.problem, p.X, 0.0, 3.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeRouter router(c.leaves, c.trained, c.stats);
    // Prefilled with 7s to show that the -infinity path writes nothing into the map.
    std::vector<uword> binToChild{7, 7};
    if (c.message.empty()) {
      EXPECT_EQ(objective.scoreDiscretizer(router, {0}, binToChild, 1.0),
                -std::numeric_limits<double>::infinity());
      EXPECT_EQ(binToChild, (std::vector<uword>{7, 7}));
    } else {
      EXPECT_EQ(thrownMessage<std::runtime_error>(
                    [&] { objective.scoreDiscretizer(router, {0}, binToChild, 1.0); }),
                c.message);
    }
  }
}

// Against the from-scratch form: bin every column of X, then sum over the kept samples.
TEST(ZelObjective, CandidateScoresMatchWholeMatrixBinningOnRandomData) {
  // The seed is fixed, so every run draws the same 60 problems.
  std::mt19937_64 gen(3);
  auto pick = [&](uword n) { return static_cast<uword>(gen() % n); };
  for (int trial = 0; trial < 60; ++trial) {
    const uword n = 5 + pick(60);
    const uword K = 2 + pick(3);
    arma::Mat<float> X(3, n);
    // Roughly one value in nine is NaN and the rest are multiples of 0.5 up to 9.5, so routers
    // meet missing values and tied values.
    for (float& v : X) v = pick(9) == 0 ? kNaN : static_cast<float>(pick(20)) * 0.5f;
    zel::RoutingProblem problem;
    for (uword s = 0; s < n; ++s) {
      // About a quarter of the columns are skipped, so sample indices into X and positions in the
      // problem differ.
      if (pick(4) == 0) continue;
      problem.samples.push_back(s);
      std::vector<double> r(K);
      for (double& x : r) x = static_cast<double>(pick(5)) - 2.0;
      problem.rewards.push_back(r);
      // Weights are 0, 0.25, 0.5 or 0.75, so some problems sum to zero weight and use the
      // sample-count fallback.
      problem.weights.push_back(static_cast<double>(pick(4)) * 0.25);
    }
    if (problem.samples.empty()) continue;
    // Routers train on the kept columns only, but they are scored on samples indexed into the full
    // X.
    problem.trainingX = X.cols(arma::conv_to<arma::uvec>::from(problem.samples));
    problem.labels.set_size(problem.samples.size());
    for (uword& l : problem.labels) l = pick(K);
    problem.trainingWeights = arma::conv_to<arma::Row<float>>::from(problem.weights);
    const double lambda = pick(2) ? 0.0 : 0.01;
    // The node count is n, so a nonzero lambda costs 0.01 * n / W.
    const zel::ZelObjective objective(problem, X, lambda, static_cast<double>(n));

    UnivariateClassificationDiscretizer<EntropySplitter> univariate;
    const uword row = pick(3);
    univariate.train(problem.trainingX, {row}, problem.labels, {K}, 1, 0.0, 0, 1 + pick(4),
                     problem.trainingWeights);
    PairClassificationDiscretizer pair(Gini, FeatureInfo{Continuous, {2}}, FeatureInfo{Continuous, {0}});
    pair.train(problem.trainingX, {2, 0}, problem.labels, {K}, 1, 0.0, 2, 0, problem.trainingWeights);

    struct Candidate {
      const InnerDiscretizerD* router;
      std::vector<uword> rows;
    };
    for (const Candidate& c : {Candidate{&univariate, {row}}, Candidate{&pair, {2, 0}}}) {
      std::vector<uword> binToChild;
      const double score = objective.scoreDiscretizer(*c.router, c.rows, binToChild, 1.0);
      // A router that produced no leaves must score -infinity; nothing else is compared for it.
      if (c.router->numLeaves() == 0) {
        EXPECT_EQ(score, -std::numeric_limits<double>::infinity());
        continue;
      }
      arma::Col<uword> bins;
      // The reference bins every column of X and then reads only the kept ones.
      c.router->transform(X, bins);
      double sum = 0.0;
      double W = 0.0;
      for (uword i = 0; i < problem.samples.size(); ++i) {
        const auto& counts = c.router->binStatistics()[bins[problem.samples[i]]][0];
        // index_max returns the first largest count, which is the same lowest-child tie rule.
        const uword child = arma::index_max(arma::conv_to<arma::vec>::from(counts));
        ASSERT_EQ(binToChild[bins[problem.samples[i]]], child);
        sum += problem.weights[i] * problem.rewards[i][child];
        W += problem.weights[i];
      }
      if (W <= 0.0) W = static_cast<double>(problem.samples.size());
      // EXPECT_EQ rather than DOUBLE_EQ, so the objective must reproduce this sum bit for bit.
      const double expected = lambda != 0.0 ? sum / W - (lambda * 1.0 * n) / W : sum / W;
      EXPECT_EQ(score, expected);
    }
  }
}

TEST(ZelRouterFactory, ByKindAndCriterion) {
  using Made = std::unique_ptr<ClassificationDiscretizer>;
  // True only for a non-null result whose dynamic type is T and that is not yet trained; the null
  // pointer argument only carries the type T.
  const auto isA = [](const Made& d, auto* type) {
    using T = std::remove_pointer_t<decltype(type)>;
    return d != nullptr && dynamic_cast<const T*>(d.get()) != nullptr && !d->isTrained();
  };
  EXPECT_TRUE(isA(zel::makeClassificationDiscretizer(Gini, Continuous),
                  static_cast<UnivariateClassificationDiscretizer<GiniSplitter>*>(nullptr)));
  EXPECT_TRUE(isA(zel::makeClassificationDiscretizer(Entropy, Continuous),
                  static_cast<UnivariateClassificationDiscretizer<EntropySplitter>*>(nullptr)));
  EXPECT_TRUE(isA(zel::makeClassificationDiscretizer(Entropy, Categorical),
                  static_cast<CategoricalClassificationDiscretizer*>(nullptr)));

  struct Refused {
    LearningCriterion criterion;
    int kind;
    const char* message;
  };
  // Kinds are given as raw integers so that 2 can be passed, which the factory reports as
  // unsupported; the last refusal's message comes from the categorical discretizer itself.
  for (const Refused& r : std::vector<Refused>{
           {SquaredError, 0, "makeClassificationDiscretizer: numeric input requires Entropy or Gini"},
           {AbsoluteError, 0, "makeClassificationDiscretizer: numeric input requires Entropy or Gini"},
           {Gini, 2, "makeClassificationDiscretizer: unsupported DiscretizerInputKind"},
           {SquaredError, 1, "CategoricalClassificationDiscretizer requires Gini or Entropy"},
       }) {
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] {
                zel::makeClassificationDiscretizer(r.criterion, static_cast<DiscretizerInputKind>(r.kind));
              }),
              r.message);
  }
}
