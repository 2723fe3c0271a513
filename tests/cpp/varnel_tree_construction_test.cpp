/*
 * Checks that the classification and regression tree constructors validate their arguments in a
 * fixed order, throwing std::invalid_argument with an exact message, and that a new model starts
 * empty and unfitted. Settings holds the values under test. classifier and regressor copy two of
 * them into the outer TreeBuildingParams and pass the rest straight to the constructor, with seed
 * 42, an empty bagging function and zero pair candidates. Each case table sets several faults at
 * once, so the message that comes back shows which check runs first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/cpp/thrown_message.hpp"
#include "trees/varnel_tree.hpp"

namespace {

// Defaults form an accepted configuration; each case fills all six fields in declaration order.
struct Settings {
  LearningCriterion criterion = Gini;
  std::vector<arma::uword> numClasses = {2};
  arma::uword numPartitions = 2;
  double minImpurityDecrease = 0.0;
  double branchingPenalty = 0.0;
  double pairwisePenalty = 0.0;
};

// Only min_impurity_decrease and branching_penalty go into the outer params; inner and
// coordinate-descent params stay at their defaults.
ClassificationVarnelTree classifier(const Settings& s) {
  TreeBuildingParams outer;
  outer.min_impurity_decrease = s.minImpurityDecrease;
  outer.branching_penalty = s.branchingPenalty;
  return ClassificationVarnelTree(s.criterion, s.numClasses, s.numPartitions, outer,
                                  TreeBuildingParams{}, CoordinateDescentParams{}, 42, {}, 0,
                                  s.pairwisePenalty);
}

RegressionVarnelTree regressor(const Settings& s) {
  TreeBuildingParams outer;
  outer.min_impurity_decrease = s.minImpurityDecrease;
  outer.branching_penalty = s.branchingPenalty;
  return RegressionVarnelTree(s.criterion, s.numPartitions, outer, TreeBuildingParams{},
                              CoordinateDescentParams{}, 42, {}, 0, s.pairwisePenalty);
}

// Used to probe the "finite and non-negative" checks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(VarnelTreeConstruction, ClassificationChecksInOrder) {
  struct Case {
    const char* name;
    Settings settings;
    const char* message;  // nullptr: accepted
  };
  // Each case clears the fault that won in the case before it, which gives this order: min
  // decrease, branching penalty, criterion, empty numClasses, a class count below 2,
  // numPartitions, pairwise penalty. The first case has an empty numClasses and zero partitions,
  // yet the branching-penalty message wins, so the shared checks come first. The last case shows
  // that -0.0 passes as non-negative and that {3, 2} passes because every output has at least two
  // classes.
  const std::vector<Case> cases = {
      {"base checks first", {Entropy, {}, 0, 0.0, kNaN, 0.0},
       "branching_penalty must be finite and non-negative"},
      {"min decrease before penalty", {SquaredError, {2}, 2, -1e-300, kNaN, 0.0},
       "min_impurity_decrease must be finite and non-negative"},
      {"min decrease inf", {Gini, {2}, 2, kInf, 0.0, 0.0},
       "min_impurity_decrease must be finite and non-negative"},
      {"criterion", {SquaredError, {}, 0, 0.0, 0.0, kNaN},
       "ClassificationVarnelTree: criterion must be Entropy or Gini"},
      {"no classes", {Gini, {}, 0, 0.0, 0.0, kNaN},
       "ClassificationVarnelTree: numClasses must be non-empty"},
      {"one class", {Gini, {2, 1}, 0, 0.0, 0.0, kNaN},
       "ClassificationVarnelTree: each output must have >= 2 classes"},
      {"partitions", {Entropy, {2}, 1, 0.0, 0.0, kNaN},
       "ClassificationVarnelTree: numPartitions must be >= 2"},
      {"pair penalty", {Entropy, {2}, 2, 0.0, 0.0, -1e-300},
       "pairwise_penalty must be finite and non-negative"},
      {"negative zeros and tiny values", {Gini, {3, 2}, 2, -0.0, 1e-300, -0.0}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A nullptr message marks a case the constructor must accept.
    if (c.message == nullptr) {
      EXPECT_NO_THROW(classifier(c.settings));
    } else {
      EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { classifier(c.settings); }), c.message);
    }
  }
}

TEST(VarnelTreeConstruction, RegressionChecksInOrder) {
  struct Case {
    const char* name;
    Settings settings;
    const char* message;
  };
  // numClasses is ignored by regressor; Gini with an infinite min decrease still reports the min
  // decrease, because the shared checks run before the criterion check.
  const std::vector<Case> cases = {
      {"base checks first", {Gini, {}, 0, kInf, 0.0, 0.0},
       "min_impurity_decrease must be finite and non-negative"},
      {"criterion", {Gini, {}, 0, 0.0, 0.0, kNaN},
       "RegressionVarnelTree: criterion must be SquaredError or AbsoluteError"},
      {"value 3 is no criterion", {static_cast<LearningCriterion>(3), {}, 2, 0.0, 0.0, 0.0},
       "RegressionVarnelTree: criterion must be SquaredError or AbsoluteError"},
      {"partitions", {AbsoluteError, {}, 1, 0.0, 0.0, kNaN},
       "RegressionVarnelTree: numPartitions must be >= 2"},
      {"pair penalty", {SquaredError, {}, 2, 0.0, 0.0, kInf},
       "pairwise_penalty must be finite and non-negative"},
      {"accepted", {AbsoluteError, {}, 5, -0.0, 0.0, -0.0}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message == nullptr) {
      EXPECT_NO_THROW(regressor(c.settings));
    } else {
      EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { regressor(c.settings); }), c.message);
    }
  }
}

// A new model has no nodes and one output, and featureImportance throws logic_error until fit
// succeeds.
TEST(VarnelTreeConstruction, NewModelState) {
  Settings s;
  s.criterion = Entropy;
  ClassificationVarnelTree model = classifier(s);
  EXPECT_EQ(model.numNodes(), 0u);
  EXPECT_EQ(model.numOutputs, 1u);
  EXPECT_FALSE(model.fitted);
  EXPECT_EQ(model.criterion(), Entropy);
  EXPECT_TRUE(model.classesPerOutput.empty());
  EXPECT_EQ(model.numLeaves(), 0u);
  EXPECT_FALSE(model.hasPairNodes());
  EXPECT_EQ(model.rng, std::mt19937_64());  // default seed until a fit reseeds it
  EXPECT_EQ(thrownMessage<std::logic_error>([&] { model.featureImportance(); }),
            "VarnelTree::featureImportance: model is not fitted");
  // An empty bagging function is replaced by one that keeps every feature.
  ASSERT_TRUE(static_cast<bool>(model.featureBagging));
  // The replacement bagging function returns its input unchanged.
  const std::vector<arma::uword> all = {0, 1, 2};
  EXPECT_EQ(model.featureBagging(all, model.rng), all);

  s.criterion = AbsoluteError;
  RegressionVarnelTree regression = regressor(s);
  EXPECT_EQ(regression.criterion(), AbsoluteError);
  EXPECT_EQ(regression.numOutputs, 1u);
  // Both params are left at their defaults here, so growthParams shows the outer min_leaf_size.
  EXPECT_EQ(regression.growthParams.min_leaf_size, regression.outerParams.min_leaf_size);
  // Through the base, as the refinement module asks.
  const VarnelTree& base = regression;
  EXPECT_EQ(base.criterion(), AbsoluteError);
}
