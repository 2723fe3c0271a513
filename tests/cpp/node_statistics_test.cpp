/*
 * Tests the per-node statistics of the classification and regression trees: weighted class counts
 * per output, impurity as the mean over outputs for each criterion, double-precision sums of
 * outputs, and the exceptions for bad labels, bad criteria and sample indices past the weights.
 * Two helpers build a tree with its outputs and sample weights set directly on its fields, and a
 * third builds a node that holds only sample indices. Each test then calls a single statistics
 * method on such a node and compares exact or near-exact numbers.
 */
#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cpp/thrown_message.hpp"
#include "trees/varnel_tree.hpp"

namespace {

using Counts = std::vector<std::vector<double>>;

ClassificationVarnelTree classifier(LearningCriterion criterion,
                                    const std::vector<arma::uword>& classes,
                                    const arma::Row<float>& weights) {
  // The constructor's remaining arguments are left empty or zero; the fields set next are the ones
  // the statistics methods read.
  ClassificationVarnelTree model(criterion, classes, 2, {}, {}, {}, 0, {}, 0, 0.0);
  model.classesPerOutput = classes;
  model.numOutputs = classes.size();
  model.sampleWeights = weights;
  return model;
}

RegressionVarnelTree regressor(LearningCriterion criterion, arma::uword outputs,
                               const arma::Row<float>& weights) {
  RegressionVarnelTree model(criterion, 2, {}, {}, {}, 0, {}, 0, 0.0);
  model.numOutputs = outputs;
  model.sampleWeights = weights;
  return model;
}

// Only sampleIndices is set, so any statistic computed here depends on nothing else in the node.
ShapeFunctionNode nodeWith(const std::vector<arma::uword>& samples) {
  ShapeFunctionNode node;
  node.sampleIndices = arma::Col<arma::uword>(samples);
  return node;
}

}  // namespace

TEST(NodeStatistics, ClassCountsSumOnlyTheNodesSampleWeightsPerOutput) {
  const ClassificationVarnelTree model = classifier(Gini, {3, 2}, {0.5f, 2.0f, 1.25f, 4.0f});
  // Worked numbers: samples 3, 0, 2 weigh 4, 0.5, 1.25; output 0 labels them 1, 2, 2, giving class
  // 1 weight 4 and class 2 weight 0.5 + 1.25 = 1.75; output 1 labels them 1, 1, 0, giving class 0
  // weight 1.25 and class 1 weight 4.5.
  const arma::Mat<arma::uword> y = {{2, 0, 2, 1}, {1, 1, 0, 1}};
  // Sample 1 is not the node's: its weight 2 must appear nowhere.
  EXPECT_EQ(model.classCountsForSamples(nodeWith({3, 0, 2}), y),
            (Counts{{0.0, 4.0, 1.75}, {1.25, 4.5}}));
  // An empty node yields the same zero-filled shape as zeroClassCounts, one entry per class of
  // each output.
  EXPECT_EQ(model.classCountsForSamples(nodeWith({}), y), (Counts{{0, 0, 0}, {0, 0}}));
  EXPECT_EQ(model.zeroClassCounts(), (Counts{{0, 0, 0}, {0, 0}}));
}

TEST(NodeStatistics, ClassLabelAtItsOutputsClassCountIsRefused) {
  const ClassificationVarnelTree model = classifier(Entropy, {3, 2}, {1.0f, 1.0f});
  // Each output's labels are checked against that output's own class count, not against the
  // largest one.
  const std::vector<arma::Mat<arma::uword>> badLabels = {
      {{3, 0}, {0, 0}},  // first output has classes 0..2
      {{0, 0}, {0, 2}},  // second output's label 2 would be a class of no output
  };
  for (const arma::Mat<arma::uword>& y : badLabels) {
    EXPECT_EQ(thrownMessage<std::invalid_argument>(
                  [&] { model.classCountsForSamples(nodeWith({0, 1}), y); }),
              "ClassificationVarnelTree::fit: class label out of range");
  }
}

TEST(NodeStatistics, ClassImpurityIsTheMeanOverOutputs) {
  struct Case {
    const char* name;
    LearningCriterion criterion;
    Counts counts;
    double impurity;
  };
  const std::vector<Case> cases = {
      {"gini 0.5 and 0", Gini, {{1, 1}, {3, 0}}, 0.25},
      {"gini one output", Gini, {{1, 1}}, 0.5},
      {"entropy 1 and 0", Entropy, {{2, 2}, {4, 0}}, 0.5},
      {"entropy four classes", Entropy, {{1, 1, 1, 1}}, 2.0},
      {"no weight", Entropy, {{0, 0}, {0, 0}}, 0.0},
      {"no weight gini", Gini, {{0, 0, 0}}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<arma::uword> classes;
    for (const auto& output : c.counts) classes.push_back(output.size());
    // Gini {1,1} is 0.5 and {3,0} is 0, so their mean is 0.25; entropy here is in bits, so four
    // equal classes give 2. All-zero counts give 0 for both criteria.
    EXPECT_DOUBLE_EQ(classifier(c.criterion, classes, {}).impurityForClassCounts(c.counts),
                     c.impurity);
  }
}

TEST(NodeStatistics, InvalidCriterionMessagesDifferInType) {
  ClassificationVarnelTree classification = classifier(Gini, {2}, {1.0f});
  classification.learningCriterion = SquaredError;
  // The classifier reports a bad criterion as runtime_error, while the regressor below uses
  // invalid_argument.
  EXPECT_EQ(thrownMessage<std::runtime_error>(
                [&] { classification.impurityForClassCounts({{1, 1}}); }),
            "ClassificationVarnelTree::impurityForClassCounts: invalid criterion");

  RegressionVarnelTree regression = regressor(SquaredError, 1, {1.0f});
  const arma::Mat<float> y(1, 1, arma::fill::ones);
  // The cast integer is tried alongside the two classification criteria.
  for (const LearningCriterion bad : {Gini, Entropy, static_cast<LearningCriterion>(3)}) {
    regression.learningCriterion = bad;
    EXPECT_EQ(thrownMessage<std::invalid_argument>(
                  [&] { regression.impurityAtNode(y, nodeWith({0})); }),
              "RegressionVarnelTree::impurityAtNode: invalid criterion");
  }
}

TEST(NodeStatistics, OutputStatsAccumulateInDouble) {
  // 2^24 + 1 is not a float: a single-precision sum would lose the 1.
  const RegressionVarnelTree model = regressor(SquaredError, 2, {1.0f, 3.0f, 1.0f, 0.5f});
  const arma::Mat<float> y = {{16777216.0f, 100.0f, 1.0f, 2.0f}, {0.5f, 7.0f, -2.0f, 4.0f}};
  // Each output's entry holds the weighted sum of values, then the weighted sum of squares; sample
  // 1 is excluded.
  const auto stats = model.nodeOutputStats(nodeWith({0, 2, 3}), y);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0][0], 16777216.0 + 1.0 + 1.0);
  EXPECT_EQ(stats[0][1], 16777216.0 * 16777216.0 + 1.0 + 2.0);
  // Output 1: 0.5*1 - 2*1 + 4*0.5 = 0.5, and 0.25 + 4 + 16*0.5 = 12.25.
  EXPECT_EQ(stats[1][0], 0.5 - 2.0 + 2.0);
  EXPECT_EQ(stats[1][1], 0.25 + 4.0 + 8.0);
}

TEST(NodeStatistics, RegressionImpurityPerCriterion) {
  struct Case {
    const char* name;
    LearningCriterion criterion;
    arma::Mat<float> y;
    arma::Row<float> weights;
    std::vector<arma::uword> samples;
    double impurity;
  };
  // Squared weighted: values 4 and 0 with weights 1 and 3 have mean 1, so the variance is (1*9 +
  // 3*1) / 4 = 3. Absolute weighted: the weighted median is 4, so (4 + 6 + 0*2) / 4 = 2.5. The
  // three unweighted absolute cases show that sample order does not change the result.
  const std::vector<Case> cases = {
      // Variance 1 for output 0, 0 for the constant output 1: the mean is 0.5.
      {"squared two outputs", SquaredError, {{1, 3, 99}, {5, 5, 5}}, {1, 1, 1}, {0, 1}, 0.5},
      {"squared weighted", SquaredError, {{0, 4}}, {3, 1}, {1, 0}, 3.0},
      {"squared zero weight", SquaredError, {{0, 4}}, {0, 0}, {0, 1}, 0.0},
      {"squared no samples", SquaredError, {{0, 4}}, {1, 1}, {}, 0.0},
      {"absolute 1 2 3", AbsoluteError, {{1, 2, 3}}, {1, 1, 1}, {0, 1, 2}, 2.0 / 3.0},
      {"absolute 3 1 2", AbsoluteError, {{1, 2, 3}}, {1, 1, 1}, {2, 0, 1}, 2.0 / 3.0},
      {"absolute 2 3 1", AbsoluteError, {{1, 2, 3}}, {1, 1, 1}, {1, 2, 0}, 2.0 / 3.0},
      // Output 0: median 1.5, mae 0.5; output 1: median 10, mae 0. Mean 0.25.
      {"absolute two outputs", AbsoluteError, {{2, 1}, {10, 10}}, {1, 1}, {0, 1}, 0.25},
      {"absolute weighted", AbsoluteError, {{0, 10, 4}}, {1, 1, 2}, {0, 1, 2}, 2.5},
      {"absolute zero weight", AbsoluteError, {{0, 10}}, {0, 0}, {0, 1}, 0.0},
      {"absolute no samples", AbsoluteError, {{0, 10}}, {1, 1}, {}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RegressionVarnelTree model = regressor(c.criterion, c.y.n_rows, c.weights);
    EXPECT_DOUBLE_EQ(model.impurityAtNode(c.y, nodeWith(c.samples)), c.impurity);
  }
}

TEST(NodeStatistics, SampleOutsideTheWeightsIsReported) {
  const RegressionVarnelTree model = regressor(SquaredError, 1, {1.0f});
  const arma::Mat<float> y = {{1.0f, 2.0f}};
  // The node's second sample has no weight entry, and both trees report that as out_of_range.
  EXPECT_THROW(model.impurityAtNode(y, nodeWith({0, 1})), std::out_of_range);
  const ClassificationVarnelTree classification = classifier(Gini, {2}, {1.0f});
  const arma::Mat<arma::uword> labels = {{0, 1}};
  EXPECT_THROW(classification.classCountsForSamples(nodeWith({1}), labels), std::out_of_range);
}
