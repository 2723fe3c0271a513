/*
 * Tests the categorical discretizers and their splitters. A trained discretizer is a chain of
 * indicator-row tests: each test sends samples whose row value is at least 0.5 to a bin of their
 * own, and the rest go on to the next test. The final leaf follows, then one extra bin for samples
 * with no listed row set. Small hand-built data checks bins, weights, statistics, predictions,
 * routing, growth limits, the order of input checks and move semantics. A simple reference chain
 * is compared with training on random data, and the splitters' fast measures are compared with
 * plain formulas. Snapshot captures the observable state so a failed training can be shown to
 * leave the previous result in place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cpp/thrown_message.hpp"
#include "discretizers/categorical_discretizer.hpp"
#include "discretizers/impurity.hpp"

namespace {

using uword = arma::uword;
using Samples = std::vector<uword>;
// NaN never compares as >= 0.5, so a NaN cell leaves its sample unset for that row, just like a
// zero.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// One indicator row per category; category -1 sets no row.
arma::Mat<float> indicators(const std::vector<int>& categories, uword rows) {
  // Samples are columns and categories are rows, so cell (c, s) marks sample s as being in
  // category c. For example, {0, -1} with two rows gives the columns (1, 0) and (0, 0).
  arma::Mat<float> X(rows, categories.size(), arma::fill::zeros);
  for (uword s = 0; s < categories.size(); ++s) {
    if (categories[s] >= 0) X(categories[s], s) = 1.0f;
  }
  return X;
}

// A one-output label matrix: one row, one column per sample, which is the shape train expects for
// single-output classification.
arma::Mat<uword> labelRow(const std::vector<uword>& labels) {
  arma::Mat<uword> y(1, labels.size());
  for (uword s = 0; s < labels.size(); ++s) y(0, s) = labels[s];
  return y;
}

// The feature indices choosing rows 0, 1 and 2 of X as the rows the chain may test.
const arma::Col<uword> kRows012{0, 1, 2};
// An empty weight row. The tests expect it to weigh each sample as 1, so bin weights equal bin
// counts.
const arma::Row<float> kNoWeights;

// Categories A, B, C as rows 0, 1, 2, each pure in its class, plus one sample without any
// set row. B (four samples) gives the largest root gain, then C, and A is left with the unset
// sample, which shares its class. Sample 2 marks B with exactly 0.5 and sample 7 carries a
// NaN in row 0: both must count as written.
struct ThreeCategories {
  arma::Mat<float> X;
  arma::Mat<uword> y;
  ThreeCategories() {
    // Sample columns 0 to 7 are A, B, unset, B, C, B, C, unset, with classes 0, 1, 1, 1, 2, 1, 2,
    // 0. The root Gini is 1 - (4 + 16 + 4) / 64 = 0.625. Taking B leaves {0, 4, 6, 7} at Gini 0.5,
    // for a gain of 0.375. On that rest, C gains 0.5 (both sides pure) and A only 1/6, so C comes
    // next. The rest {0, 7} is pure and stays a leaf.
    X = indicators({0, 1, -1, 1, 2, 1, 2, -1}, 3);
    // If 0.5 did not count as set, sample 2 would fall into the unset bin and B's bin would shrink
    // to three samples.
    X(1, 2) = 0.5f;
    X(0, 7) = kNaN;
    y = labelRow({0, 1, 1, 1, 2, 1, 2, 0});
  }
  // Zero for maxLeafNodes or maxDepth means no limit, as the reference chain's "!= 0" guards show.
  void train(CategoricalClassificationDiscretizer& d, uword maxLeafNodes = 0, double minGain = 0.0,
             uword maxDepth = 0) const {
    // Arguments in order: X, feature rows, labels, classes per output, minLeafSize 1, minGain,
    // maxDepth, maxLeafNodes, weights.
    d.train(X, kRows012, y, {3}, 1, minGain, maxDepth, maxLeafNodes, kNoWeights);
  }
};

// Every output accessor, and transform, must throw runtime_error with this exact message until
// training succeeds.
void expectUntrainedOutputsRefused(const InnerDiscretizerD& d) {
  const std::string message = "Cannot use discretizer outputs without first training it";
  arma::Col<uword> bins;
  // ADD_FAILURE runs only if f returns normally. An exception of any other type escapes and fails
  // the test.
  auto expectRuntime = [&](const std::function<void()>& f) {
    try {
      f();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), message);
    }
  };
  expectRuntime([&] { d.binSampleIndices(); });
  expectRuntime([&] { d.binSampleCounts(); });
  expectRuntime([&] { d.binWeights(); });
  expectRuntime([&] { d.binStatistics(); });
  expectRuntime([&] { d.transform(arma::Mat<float>(3, 2, arma::fill::zeros), bins); });
}

// Everything observable about a trained discretizer, for before/after comparisons.
template <typename D>
struct Snapshot {
  // Predictions and statistics are left out because their types differ between classification and
  // regression, so tests compare them separately.
  Samples features;
  std::vector<Samples> bins;
  std::vector<double> weights;
  uword leaves;
  bool trained;
  explicit Snapshot(const D& d)
      : features(d.featureIndices()),
        bins(d.binSampleIndices()),
        weights(d.binWeights()),
        leaves(d.numLeaves()),
        trained(d.isTrained()) {}
  // The defaulted C++20 equality compares all five fields member by member, so any change to bins,
  // weights, features, leaf count or trained flag breaks equality.
  bool operator==(const Snapshot&) const = default;
};

}  // namespace

TEST(CategoricalDiscretizer, ChainPeelsCategoriesByGainAndKeepsNoIndicatorBinLast) {
  ThreeCategories data;
  CategoricalClassificationDiscretizer d(Gini);
  data.train(d);

  EXPECT_TRUE(d.isTrained());
  // numLeaves counts chain leaves only. There are three (B, C and the remainder A), while the
  // unset bin makes four bins.
  EXPECT_EQ(d.numLeaves(), 3u);
  // Bins: B's set side, C's set side, what is left (A), then the unset samples.
  EXPECT_EQ(d.binSampleIndices(), (std::vector<Samples>{{1, 2, 3, 5}, {4, 6}, {0}, {7}}));
  EXPECT_EQ(d.binSampleCounts(), (std::vector<uword>{4, 2, 1, 1}));
  EXPECT_EQ(d.binWeights(), (std::vector<double>{4, 2, 1, 1}));
  // Per bin, one vector per output holding the summed class weights. B's bin is four samples of
  // class 1.
  EXPECT_EQ(d.binStatistics()[0], (std::vector<std::vector<double>>{{0, 4, 0}}));
  // The unset bin holds only sample 7, whose NaN in row 0 keeps it unset, and whose class is 0.
  EXPECT_EQ(d.binStatistics()[3], (std::vector<std::vector<double>>{{1, 0, 0}}));
  // Each bin predicts its heaviest class. The remainder bin holds only sample 0, which is class 0.
  EXPECT_EQ(d.binPredictions(),
            (std::vector<std::vector<uword>>{{1}, {2}, {0}, {0}}));

  // Node indices point into this vector: node 0 tests row 1 (B), and its else branch goes to node
  // 1.
  const auto& nodes = d.chainNodes();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_FALSE(nodes[0].isLeaf);
  EXPECT_EQ(nodes[0].splitRow, 1u);
  // setBin is the bin for samples that pass this node's test.
  EXPECT_EQ(nodes[0].setBin, 0u);
  EXPECT_EQ(nodes[0].elseChild, 1u);
  EXPECT_EQ(nodes[1].splitRow, 2u);
  EXPECT_EQ(nodes[1].setBin, 1u);
  // The chain ends in a leaf node. The unset bin (3) has no node of its own.
  EXPECT_TRUE(nodes[2].isLeaf);
  EXPECT_EQ(nodes[2].leafBin, 2u);

  // Two rows set: the chain's first test decides.
  arma::Mat<float> probe = indicators({0, 1, 2, -1, -1, -1, -1}, 3);
  probe(0, 4) = 0.4999999f;
  probe(2, 5) = kNaN;
  probe(0, 6) = 1.0f;
  probe(1, 6) = 1.0f;
  arma::Col<uword> bins;
  // Expected: A reaches the leaf (2) because no test matches it but a row is set. Columns 3, 4 and
  // 5 have nothing set and go to 3. Column 6 meets the B test first and goes to 0.
  d.transform(probe, bins);
  EXPECT_EQ(arma::conv_to<Samples>::from(bins), (Samples{2, 0, 1, 3, 3, 3, 0}));

  // Values come in featureIndices order (rows 0, 1, 2). With none set the sample goes to the unset
  // bin 3.
  EXPECT_EQ(d.binForFeatureValues({0, 0, 0}), 3u);
  // Row 0 is never tested, yet it still keeps the sample out of the unset bin, so it lands in the
  // remainder leaf 2.
  EXPECT_EQ(d.binForFeatureValues({1, 0, 0}), 2u);
  EXPECT_EQ(d.binForFeatureValues({0, 0.5f, 0}), 0u);
  EXPECT_EQ(d.binForFeatureValues({0, 0, 1}), 1u);
  // 0.4999999 is below 0.5 and NaN compares false, so neither counts as set.
  EXPECT_EQ(d.binForFeatureValues({0.4999999f, kNaN, 0}), 3u);
  // B is not set, so the B test fails, and the C test sends the sample to bin 1, even though A is
  // set too.
  EXPECT_EQ(d.binForFeatureValues({1, 0, 1}), 1u);

  // The argument selects a marking of the four bins. With 0 only bin 0 is marked. With 1 the last,
  // no-indicator bin is marked as well.
  EXPECT_EQ(d.initialBinToPartition(0), (std::vector<uword>{1, 0, 0, 0}));
  EXPECT_EQ(d.initialBinToPartition(1), (std::vector<uword>{1, 0, 0, 1}));
}

TEST(CategoricalDiscretizer, GrowthLimitsLeaveTheRemainderInOneLeaf) {
  ThreeCategories data;
  // Expected bins always end with the unset sample 7. The limits only decide how many categories
  // are peeled before the rest becomes the last leaf.
  struct Case {
    const char* name;
    uword maxLeafNodes;
    double minGain;
    uword maxDepth;
    std::vector<Samples> bins;
  };
  // The root's best gain is exactly 0.375 (Gini 0.625 - 0.5 * 4 / 8); the next is 0.5.
  const std::vector<Case> cases = {
      {"one leaf", 1, 0.0, 0, {{0, 1, 2, 3, 4, 5, 6}, {7}}},
      {"two leaves", 2, 0.0, 0, {{1, 2, 3, 5}, {0, 4, 6}, {7}}},
      {"three leaves", 3, 0.0, 0, {{1, 2, 3, 5}, {4, 6}, {0}, {7}}},
      {"depth one", 0, 0.0, 1, {{1, 2, 3, 5}, {0, 4, 6}, {7}}},
      {"gain + eps reaches minGain", 0, 0.375 + 0x1p-52, 0, {{1, 2, 3, 5}, {4, 6}, {0}, {7}}},
      {"gain + eps below minGain", 0, 0.375 + 0x1p-51, 0, {{0, 1, 2, 3, 4, 5, 6}, {7}}},
      {"budget with gain bound", 5, 0.375 + 0x1p-51, 0, {{0, 1, 2, 3, 4, 5, 6}, {7}}},
  };
  // The minGain cases rest on a tolerance of 2^-52. The ulp of 0.375 is 2^-54, so 0.375 + 2^-52 is
  // exact. The reference stops when eps + gain < minGain. With minGain = 0.375 + 2^-52 the two
  // sides are equal, so the split goes on, and C's later gain of 0.5 clears it too. With 0.375 +
  // 2^-51 the root is refused. A leaf budget of 5 cannot override the gain bound.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CategoricalClassificationDiscretizer d(Gini);
    data.train(d, c.maxLeafNodes, c.minGain, c.maxDepth);
    EXPECT_EQ(d.binSampleIndices(), c.bins);
    // The last expected bin is the unset bin, which is not a leaf.
    EXPECT_EQ(d.numLeaves(), c.bins.size() - 1);
    // There is a prediction for every bin, the unset one included.
    EXPECT_EQ(d.binPredictions().size(), c.bins.size());
    // With a single leaf there is no first split to mark. Any value list with a row set, such as B
    // here, lands in leaf bin 0 because no test exists.
    if (c.bins.size() == 2) {
      EXPECT_TRUE(d.initialBinToPartition(0).empty());
      EXPECT_EQ(d.binForFeatureValues({0, 1, 0}), 0u);
    }
  }
}

TEST(CategoricalDiscretizer, NoIndicatorSetOrNothingToSplit) {
  // No sample has a row set: every row leaves its set side empty.
  {
    // Entropy criterion. The labels {0, 1, 1, 1} are impure, but no row is set anywhere, so no
    // split has a non-empty set side of at least one sample.
    CategoricalClassificationDiscretizer d(Entropy);
    arma::Mat<float> X(2, 4, arma::fill::zeros);
    // The NaN cell counts as unset, so it cannot make row 1 usable.
    X(1, 2) = kNaN;
    d.train(X, arma::Col<uword>{0, 1}, labelRow({0, 1, 1, 1}), {2}, 1, 0.0, 0, 0, kNoWeights);
    EXPECT_EQ(d.numLeaves(), 1u);
    // The root leaf is empty because every sample moved to the unset bin.
    EXPECT_EQ(d.binSampleIndices(), (std::vector<Samples>{{}, {0, 1, 2, 3}}));
    EXPECT_EQ(d.binWeights(), (std::vector<double>{0, 4}));
    // The empty bin predicts class 0 and has zero class weights.
    EXPECT_EQ(d.binPredictions(), (std::vector<std::vector<uword>>{{0}, {1}}));
    EXPECT_EQ(d.binStatistics()[0], (std::vector<std::vector<double>>{{0, 0}}));
  }
  // Equal regression targets: the root is pure and stays one leaf; the empty no-indicator bin
  // predicts 0.
  for (LearningCriterion criterion : {SquaredError, AbsoluteError}) {
    // Regression takes no class-count list, so minLeafSize is the fourth argument here.
    CategoricalRegressionDiscretizer d(criterion);
    arma::Mat<float> y(1, 4);
    y.fill(3.5f);
    // Every sample has a row set, but the targets are all 3.5, so the root has zero impurity and
    // is never split.
    d.train(indicators({0, 1, 1, 0}, 2), arma::Col<uword>{0, 1}, y, 1, 0.0, 0, 0, kNoWeights);
    // Nothing is unset, so the unset bin is empty and predicts 0 rather than a mean over no
    // samples.
    EXPECT_EQ(d.binSampleIndices(), (std::vector<Samples>{{0, 1, 2, 3}, {}}));
    EXPECT_EQ(d.binPredictions(), (std::vector<std::vector<float>>{{3.5f}, {0.0f}}));
  }
  // No rows at all: every sample is unset, and only an empty value list routes.
  {
    CategoricalClassificationDiscretizer d(Gini);
    // An empty feature list leaves no row to test, so both samples count as unset even though
    // their X cells are 1.
    d.train(indicators({0, 1}, 2), arma::Col<uword>(), labelRow({0, 1}), {2}, 1, 0.0, 0, 0,
            kNoWeights);
    EXPECT_EQ(d.binSampleIndices(), (std::vector<Samples>{{}, {0, 1}}));
    // Zero features means only the empty list has the right length. It lands in bin 1, the unset
    // bin, after the empty root leaf 0.
    EXPECT_EQ(d.binForFeatureValues({}), 1u);
  }
}

TEST(CategoricalDiscretizer, MultiOutputStatisticsAndPredictions) {
  // Rows 0 and 1; weights make the weighted and unweighted answers differ. For every
  // criterion row 1 splits first, then row 0, leaving the last leaf with the unset sample only,
  // so bin 2 is empty.
  const arma::Mat<float> X = indicators({0, 0, 0, 1, 1, -1}, 2);
  // Bin weights follow from these: {3, 4} weigh 1 + 3 = 4, {0, 1, 2} weigh 1 + 2 + 4 = 7, and
  // sample 5 weighs 0.5.
  const arma::Row<float> w{1.0f, 2.0f, 4.0f, 1.0f, 3.0f, 0.5f};
  // Expected bins: row 1's samples, row 0's samples, the empty remainder leaf, and the unset
  // sample 5.
  const std::vector<Samples> kBins{{3, 4}, {0, 1, 2}, {}, {5}};

  {
    // Two label outputs with 2 and 3 classes respectively.
    arma::Mat<uword> y{{0, 1, 1, 0, 0, 1}, {2, 2, 0, 1, 1, 0}};
    CategoricalClassificationDiscretizer d(Gini);
    d.train(X, arma::Col<uword>{0, 1}, y, {2, 3}, 1, 0.0, 0, 0, w);
    ASSERT_EQ(d.binSampleIndices(), kBins);
    // Bin 0 is samples 3 and 4 (weights 1 and 3). Output 0 labels them 0 and 0, giving {4, 0}.
    // Output 1 labels them 1 and 1, giving {0, 4, 0}.
    EXPECT_EQ(d.binStatistics()[0], (std::vector<std::vector<double>>{{4, 0}, {0, 4, 0}}));
    // Bin 1 is samples 0, 1 and 2 with weights 1, 2, 4. For output 1, labels 2, 2, 0 give {4, 0,
    // 3}, so class 0 is predicted. Unweighted counts {1, 0, 2} would pick class 2 instead.
    EXPECT_EQ(d.binStatistics()[1], (std::vector<std::vector<double>>{{1, 6}, {4, 0, 3}}));
    EXPECT_EQ(d.binStatistics()[2], (std::vector<std::vector<double>>{{0, 0}, {0, 0, 0}}));
    // The unset bin holds sample 5 with labels 1 and 0. The empty bin predicts class 0 for both
    // outputs.
    EXPECT_EQ(d.binPredictions(),
              (std::vector<std::vector<uword>>{{0, 1}, {1, 0}, {0, 0}, {1, 0}}));
    EXPECT_EQ(d.binWeights(), (std::vector<double>{4, 7, 0, 0.5}));
  }

  // Two regression outputs, shared by the squared and absolute error cases below.
  const arma::Mat<float> y{{1.0f, 2.0f, 10.0f, -1.0f, 3.0f, 7.0f},
                           {0.5f, 0.25f, 0.0f, 4.0f, 4.0f, -2.0f}};
  {
    CategoricalRegressionDiscretizer d(SquaredError);
    // Regression train without class counts. The weights are the same w, so bins match kBins.
    d.train(X, arma::Col<uword>{0, 1}, y, 1, 0.0, 0, 0, w);
    ASSERT_EQ(d.binSampleIndices(), kBins);
    // [sum y*w, sum (y*w)*y] per output.
    EXPECT_EQ(d.binStatistics()[0], (std::vector<std::vector<double>>{{8, 28}, {16, 64}}));
    // Worked example for bin 1, output 0: 1*1 + 2*2 + 10*4 = 45 and 1 + 8 + 400 = 409. For output
    // 1: 0.5 + 0.5 + 0 = 1 and 0.25 + 0.125 + 0 = 0.375.
    EXPECT_EQ(d.binStatistics()[1],
              (std::vector<std::vector<double>>{{45, 409}, {1.0, 0.375}}));
    EXPECT_EQ(d.binStatistics()[2], (std::vector<std::vector<double>>{{0, 0}, {0, 0}}));
    // Sample 5 alone with weight 0.5: 7 * 0.5 = 3.5 and 3.5 * 7 = 24.5.
    EXPECT_EQ(d.binStatistics()[3], (std::vector<std::vector<double>>{{3.5, 24.5}, {-1, 2}}));
    // Predictions are the weighted means, sum y*w divided by bin weight: 8 / 4 = 2 and 16 / 4 = 4
    // for bin 0, 45 / 7 and 1 / 7 for bin 1, 0 for the empty bin, and the unset sample's own
    // values.
    EXPECT_EQ(d.binPredictions(),
              (std::vector<std::vector<float>>{{2.0f, 4.0f},
                                               {static_cast<float>(45.0 / 7.0),
                                                static_cast<float>(1.0 / 7.0)},
                                               {0.0f, 0.0f},
                                               {7.0f, -2.0f}}));
  }
  {
    CategoricalRegressionDiscretizer d(AbsoluteError);
    d.train(X, arma::Col<uword>{0, 1}, y, 1, 0.0, 0, 0, w);
    ASSERT_EQ(d.binSampleIndices(), kBins);
    // Absolute error keeps no per-bin sums: each output's statistic is an empty vector.
    // Predictions come from weighted medians, with half of the bin weight reached by cumulative
    // weight; bin 1's total of 7 passes 3.5 only at target 10.
    for (const auto& stats : d.binStatistics()) {
      EXPECT_EQ(stats, (std::vector<std::vector<double>>(2)));
    }
    // Weighted medians: {-1:1, 3:3} -> 3; {1:1, 2:2, 10:4} -> 10; second output {0.5, 0.25, 0}
    // with weights {1, 2, 4} -> 0.
    EXPECT_EQ(d.binPredictions(), (std::vector<std::vector<float>>{
                                      {3.0f, 4.0f}, {10.0f, 0.0f}, {0.0f, 0.0f}, {7.0f, -2.0f}}));
  }
}

TEST(CategoricalDiscretizer, TiedClassWeightsPredictTheFirstClass) {
  // Every sample sets row 0 and the leaf budget is 1: bin 0 holds them all, bin 1 none.
  struct Case {
    // The name reaches SCOPED_TRACE, so a failure reports which tie broke.
    std::string name;
    arma::Mat<uword> y;
    arma::Row<float> w;
    std::vector<uword> prediction;
  };
  // Case by case: weights 1 and 1 tie classes 0 and 1, so 0 is predicted. Classes 1 and 2 both
  // weigh 2, so 1. Class 2 and class 1 both weigh 0.5, so 1, although class 2 has more samples.
  // Output 0 of the fourth case weighs class 0 at 2, while its output 1 ties classes 0 and 1 at 2.
  // In the last case, output 1 ties classes 1 and 2 at 2.
  const std::vector<Case> cases = {
      {"tie between the first two classes", {{1, 0}}, {1, 1}, {0}},
      {"tie between the last two classes", {{2, 1, 1, 2, 0}}, {1, 1, 1, 1, 1}, {1}},
      {"tie of weights, not of counts", {{2, 2, 1, 0}}, {0.25f, 0.25f, 0.5f, 0.125f}, {1}},
      {"a tie in each output", {{2, 1, 0}, {1, 1, 0}}, {1, 1, 2}, {0, 0}},
      {"a tie in the second output only", {{1, 1, 1}, {2, 2, 1}}, {1, 1, 2}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const arma::Mat<float> X(1, c.y.n_cols, arma::fill::ones);
    CategoricalClassificationDiscretizer d(Gini);
    // Three classes per output, and a leaf budget of 1 keeps all samples in the root leaf.
    d.train(X, arma::Col<uword>{0}, c.y, std::vector<uword>(c.y.n_rows, 3), 1, 0.0, 0, 1, c.w);
    ASSERT_EQ(d.binPredictions().size(), 2u);
    EXPECT_EQ(d.binPredictions()[0], c.prediction);
    // An empty bin has all class weights at zero, which ties every class, so class 0 wins.
    EXPECT_EQ(d.binPredictions()[1], std::vector<uword>(c.y.n_rows, 0));  // empty bin
  }
}

TEST(CategoricalDiscretizer, TrainOneSplitChoosesRowAndUnsetSide) {
  // A (row 0) class 0, B (row 1) and C (row 2) class 1, unset samples class 0. Without the
  // unset samples on the set side, B would be chosen (J = 1.6); A with them gives J = 0.
  const arma::Mat<float> X = indicators({0, 1, -1, 0, 1, 2, -1}, 3);
  // Samples 0 and 3 are A, 1 and 4 are B, 5 is C, and 2 and 6 are unset.
  const arma::Mat<uword> y = labelRow({0, 1, 0, 0, 1, 1, 0});
  const arma::Row<float> w(7, arma::fill::ones);
  const Samples rows{0, 1, 2};
  // The splitter holds X, weights, candidate rows, labels and class counts for the one-split
  // search.
  CategoricalClassificationSplitter splitter(X, w, rows, y, {2}, Gini);

  CategoricalClassificationDiscretizer d(Gini);
  // The last argument is minLeafSize. Bins come out as set side, rest and unset. Grouping bins 0
  // and 2 together gives the two pure sides {0, 3, 2, 6} (class 0) and {1, 4, 5} (class 1).
  d.trainOneSplit(X, rows, splitter, 1);
  EXPECT_EQ(d.numLeaves(), 2u);
  EXPECT_EQ(d.chainNodes()[0].splitRow, 0u);
  EXPECT_EQ(d.binSampleIndices(), (std::vector<Samples>{{0, 3}, {1, 4, 5}, {2, 6}}));
  // Marking 1 puts the unset bin with the set bin, matching the winning split. Marking 0 leaves
  // the unset bin on the rest side.
  EXPECT_EQ(d.initialBinToPartition(0), (std::vector<uword>{1, 0, 0}));
  EXPECT_EQ(d.initialBinToPartition(1), (std::vector<uword>{1, 0, 1}));

  // Rows listed in another order: the unset variant of row 0 still wins alone.
  const Samples reordered{1, 2, 0};
  CategoricalClassificationSplitter reorderedSplitter(X, w, reordered, y, {2}, Gini);
  // trainOneSplit replaces the earlier result on the same object.
  d.trainOneSplit(X, reordered, reorderedSplitter, 1);
  // featureIndices keep the order given, while splitRow still names X's row 0.
  EXPECT_EQ(d.featureIndices(), reordered);
  EXPECT_EQ(d.chainNodes()[0].splitRow, 0u);
  // Values follow the order {1, 2, 0}, so {0, 0, 1} means row 0 is set (bin 0) and {1, 0, 0} means
  // row 1 is set (bin 1).
  EXPECT_EQ(d.binForFeatureValues({0, 0, 1}), 0u);
  EXPECT_EQ(d.binForFeatureValues({1, 0, 0}), 1u);

  // No minimum gain: pure labels still split, on the first row (ties keep the first).
  const arma::Mat<uword> pure = labelRow({1, 1, 1, 1, 1, 1, 1});
  CategoricalClassificationSplitter pureSplitter(X, w, rows, pure, {2}, Gini);
  d.trainOneSplit(X, rows, pureSplitter, 1);
  EXPECT_EQ(d.numLeaves(), 2u);
  EXPECT_EQ(d.chainNodes()[0].splitRow, 0u);
  EXPECT_EQ(d.binSampleIndices(), (std::vector<Samples>{{0, 3}, {1, 4, 5}, {2, 6}}));

  // No row can give both sides four samples: one leaf, two bins.
  d.trainOneSplit(X, rows, splitter, 4);
  EXPECT_EQ(d.numLeaves(), 1u);
  // The single leaf holds every set sample, and the unset samples keep their own bin.
  EXPECT_EQ(d.binSampleIndices(), (std::vector<Samples>{{0, 1, 3, 4, 5}, {2, 6}}));
  EXPECT_TRUE(d.initialBinToPartition(1).empty());

  // A row outside X fails before the previous result is touched.
  const Samples outside{0, 3};
  EXPECT_THROW(d.trainOneSplit(X, outside, splitter, 1), std::out_of_range);
  // The minLeafSize 4 result must survive the throw: the object stays trained with the old feature
  // list.
  EXPECT_TRUE(d.isTrained());
  EXPECT_EQ(d.featureIndices(), rows);
}

TEST(CategoricalDiscretizer, TrainOneSplitRegression) {
  // Targets of A (row 0) are far from the rest, so A splits off; J is weighted by w.
  const arma::Mat<float> X = indicators({0, 0, 1, 1, 1}, 2);
  // A's targets 10 and 12 sit far from B's targets 1, 2 and 3.
  const arma::Mat<float> y{{10.0f, 12.0f, 1.0f, 2.0f, 3.0f}};
  // Sample 2 weighs 2, which moves both the mean and the median of B's bin.
  const arma::Row<float> w{1.0f, 1.0f, 2.0f, 1.0f, 1.0f};
  const Samples rows{0, 1};
  for (LearningCriterion criterion : {SquaredError, AbsoluteError}) {
    CategoricalRegressionSplitter splitter(X, w, rows, y, criterion);
    CategoricalRegressionDiscretizer d(criterion);
    // minLeafSize 2. Both sides of the row 0 test have at least two samples. No sample is unset,
    // so the third bin is empty.
    d.trainOneSplit(X, rows, splitter, 2);
    EXPECT_EQ(d.binSampleIndices(), (std::vector<Samples>{{0, 1}, {2, 3, 4}, {}}));
    // Worked numbers: the squared error gives (1*2 + 2 + 3) / 4 = 7/4. The absolute error's
    // cumulative weight reaches exactly half (2 of 4) after target 1, and the expected 1.5 is the
    // midpoint of 1 and 2. A's 11 is likewise the midpoint of 10 and 12.
    const float restPrediction = criterion == SquaredError ? 7.0f / 4.0f : 1.5f;
    EXPECT_EQ(d.binPredictions(),
              (std::vector<std::vector<float>>{{11.0f}, {restPrediction}, {0.0f}}));
  }
}

TEST(CategoricalDiscretizer, UntrainedAndRoutingErrors) {
  CategoricalClassificationDiscretizer d(Gini);
  EXPECT_FALSE(d.isTrained());
  EXPECT_EQ(d.numLeaves(), 0u);
  // initialBinToPartition returns an empty list before training instead of throwing.
  EXPECT_TRUE(d.initialBinToPartition(0).empty());
  expectUntrainedOutputsRefused(d);
  // The length is checked before the trained state, also on a new discretizer.
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { d.binForFeatureValues({0.0f}); }),
            "featureValues length must match trained featureIndices count");
  // An empty list matches an untrained object's zero feature count, so the trained-state check is
  // what throws.
  EXPECT_THROW(d.binForFeatureValues({}), std::runtime_error);

  ThreeCategories data;
  data.train(d);
  // Trained on three rows, so two values have the wrong length.
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { d.binForFeatureValues({0, 0}); }),
            "featureValues length must match trained featureIndices count");
  arma::Col<uword> bins;
  try {
    // A two-row matrix lacks row 2, which the chain tests. The expected text is Armadillo's
    // element-access bounds message.
    d.transform(arma::Mat<float>(2, 3, arma::fill::zeros), bins);
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Mat::operator(): index out of bounds");
  }
  // With zero columns no element is read, so the missing rows go unnoticed.
  d.transform(arma::Mat<float>(2, 0), bins);  // no column, nothing read
  EXPECT_EQ(bins.n_elem, 0u);

  // Leaves cannot be processed before a chain is built.
  struct Probe : CategoricalClassificationDiscretizer {
    // The subclass only exposes the protected processLeaves through the using declaration.
    Probe() : CategoricalClassificationDiscretizer(Gini) {}
    using CategoricalDiscretizer::processLeaves;
  } probe;
  // Unit weights for the eight samples of ThreeCategories.
  const arma::Row<float> ones(8, arma::fill::ones);
  const Samples rows{0, 1, 2};
  CategoricalClassificationSplitter splitter(data.X, ones, rows, data.y, {3}, Gini);
  try {
    // The probe has never been trained, so it has no chain whose leaves could be processed.
    probe.processLeaves(data.X, splitter);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "tree must be fit before leaves are processed");
  }
}

TEST(CategoricalDiscretizer, ConstructorAndSplitterChecks) {
  // A LearningCriterion built from the integer 3. Both constructors are expected to refuse it
  // along with the criteria of the other task type.
  const auto bad = static_cast<LearningCriterion>(3);
  for (LearningCriterion c : {bad, SquaredError, AbsoluteError}) {
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { CategoricalClassificationDiscretizer d(c); }),
              "CategoricalClassificationDiscretizer requires Gini or Entropy");
  }
  for (LearningCriterion c : {bad, Entropy, Gini}) {
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { CategoricalRegressionDiscretizer d(c); }),
              "CategoricalRegressionDiscretizer requires SquaredError or AbsoluteError");
  }
  // The regression discretizer keeps the criterion it was built with.
  EXPECT_EQ(CategoricalRegressionDiscretizer(AbsoluteError).criterion(), AbsoluteError);

  const arma::Mat<float> X = indicators({0, 1}, 2);
  const arma::Row<float> w(2, arma::fill::ones);
  const Samples rows{0, 1};
  const arma::Mat<uword> labels = labelRow({0, 1});
  const arma::Mat<float> targets{{1.0f, 2.0f}};
  // Criterion first, then the class-count length.
  EXPECT_EQ(thrownMessage<std::invalid_argument>(
                [&] { CategoricalClassificationSplitter s(X, w, rows, labels, {2, 2}, bad); }),
            "CategoricalClassificationSplitter requires Gini or Entropy");
  // One output row but two class counts.
  EXPECT_EQ(thrownMessage<std::invalid_argument>(
                [&] { CategoricalClassificationSplitter s(X, w, rows, labels, {2, 2}, Gini); }),
            "nClassesPerOutput length must equal y.n_rows");
  // A classification criterion is refused by the regression splitter.
  EXPECT_EQ(thrownMessage<std::invalid_argument>(
                [&] { CategoricalRegressionSplitter s(X, w, rows, targets, Gini); }),
            "CategoricalRegressionSplitter requires SquaredError or AbsoluteError");
  // Labels without a class slot and non-finite targets are refused by the splitters too, so
  // that the one-split training cannot write outside its class-weight vectors.
  EXPECT_THROW(CategoricalClassificationSplitter(X, w, rows, labelRow({0, 2}), {2}, Gini),
               std::invalid_argument);
  // A NaN target is refused when the regression splitter is built.
  EXPECT_THROW(CategoricalRegressionSplitter(X, w, rows, arma::Mat<float>{{1.0f, kNaN}},
                                             SquaredError),
               std::invalid_argument);
}

TEST(CategoricalDiscretizer, FailedTrainChecksInOrderAndKeepsPreviousResult) {
  ThreeCategories data;
  CategoricalClassificationDiscretizer d(Gini);
  data.train(d);
  // Taken once after a good training, then compared after every failed call.
  const Snapshot<CategoricalClassificationDiscretizer> before(d);
  // Predictions are kept apart because Snapshot does not hold them.
  const auto predictions = d.binPredictions();

  // Seven label columns against X's eight.
  const arma::Mat<uword> shortY = data.y.cols(0, 6);
  // Row 3 does not exist in the three-row X.
  const arma::Col<uword> outside{0, 3};
  // Seven weights for eight samples.
  const arma::Row<float> shortW(7, arma::fill::ones);
  arma::Mat<uword> bigLabel = data.y;
  // Label 3 needs a fourth class, so a class count of 3 leaves it without a slot.
  bigLabel(0, 4) = 3;
  // Each case breaks every check that comes after its expected one, so only the first check in
  // order can produce its message. The last case breaks only the label check.
  struct Case {
    std::function<void()> call;
    const char* message;  // nullptr: any message
  };
  // Each call also breaks every later check, so the first failing check must win.
  const std::vector<Case> cases = {
      {[&] { d.train(data.X, outside, shortY, {3, 3}, 1, 0, 0, 0, shortW); },
       "y columns must equal X.n_cols"},
      {[&] { d.train(data.X, outside, data.y, {1, 3}, 1, 0, 0, 0, shortW); },
       "nClassesPerOutput length must equal y.n_rows"},
      {[&] { d.train(data.X, outside, bigLabel, {1}, 1, 0, 0, 0, shortW); },
       "numClasses must be >= 2"},
      {[&] { d.train(data.X, outside, bigLabel, {3}, 1, 0, 0, 0, shortW); },
       "feature index out of range for X"},
      {[&] { d.train(data.X, kRows012, bigLabel, {3}, 1, 0, 0, 0, shortW); },
       "sample_weights length must match X.n_cols"},
      {[&] { d.train(data.X, arma::Col<uword>{0}, bigLabel, {3}, 1, 0, 0, 0, kNoWeights); },
       nullptr},
  };
  // thrownMessage catches only invalid_argument here, so a different exception type fails the
  // test.
  for (const Case& c : cases) {
    const std::string message = thrownMessage<std::invalid_argument>(c.call);
    if (c.message != nullptr) {
      EXPECT_EQ(message, c.message);
    } else {
      // "<no exception>" is the result the test treats as meaning that nothing was thrown.
      EXPECT_NE(message, "<no exception>");
    }
    // Each failed call must leave the previous result untouched, however far validation got.
    EXPECT_TRUE(Snapshot<CategoricalClassificationDiscretizer>(d) == before) << message;
    EXPECT_EQ(d.binPredictions(), predictions);
  }
}

TEST(CategoricalDiscretizer, FailedRegressionTrainKeepsPreviousResult) {
  // Sample 0 sets row 0, samples 1 and 2 set row 1, and sample 3 is unset.
  const arma::Mat<float> X = indicators({0, 1, 1, -1}, 2);
  const arma::Mat<float> y{{1.0f, 2.0f, 3.0f, 4.0f}};
  CategoricalRegressionDiscretizer d(AbsoluteError);
  // The previous result: two rows, four targets and no weights.
  d.train(X, arma::Col<uword>{0, 1}, y, 1, 0, 0, 0, kNoWeights);
  const Snapshot<CategoricalRegressionDiscretizer> before(d);

  const float inf = std::numeric_limits<float>::infinity();
  // Each case fails one check and breaks all later ones, as in the classification test. An empty
  // expected text accepts any invalid_argument message.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { d.train(X, arma::Col<uword>{5}, arma::Mat<float>(1, 3), 1, 0, 0, 0, kNoWeights); },
       "y columns must equal X.n_cols"},
      {[&] { d.train(X, arma::Col<uword>{1, 2}, y, 1, 0, 0, 0, arma::Row<float>(2)); },
       "feature index out of range for X"},
      {[&] {
         // The feature and target inputs are valid, so the two weights against four samples are
         // the first thing to fail.
         d.train(X, arma::Col<uword>{1}, arma::Mat<float>{{1, kNaN, 2, 3}}, 1, 0, 0, 0,
                 arma::Row<float>(2));
       },
       "sample_weights length must match X.n_cols"},
      {[&] { d.train(X, arma::Col<uword>{1}, arma::Mat<float>{{1, kNaN, 2, 3}}, 1, 0, 0, 0, kNoWeights); },
       ""},
      {[&] { d.train(X, arma::Col<uword>{1}, arma::Mat<float>{{1, 2, -inf, 3}}, 1, 0, 0, 0, kNoWeights); },
       ""},
  };
  // The non-finite targets in the last two cases must be refused even though they are otherwise
  // valid input.
  for (const auto& [call, expected] : cases) {
    const std::string message = thrownMessage<std::invalid_argument>(call);
    if (expected.empty()) {
      EXPECT_NE(message, "<no exception>");
    } else {
      EXPECT_EQ(message, expected);
    }
    // Regression snapshot comparison, including features and bin weights.
    EXPECT_TRUE(Snapshot<CategoricalRegressionDiscretizer>(d) == before) << message;
  }
}

TEST(CategoricalDiscretizer, MoveAssignmentTakesStateAndCriterion) {
  ThreeCategories data;
  // Trained with Entropy, so the criterion check below shows it moved rather than staying Gini.
  CategoricalClassificationDiscretizer trained(Entropy);
  data.train(trained);
  const Snapshot<CategoricalClassificationDiscretizer> expected(trained);
  const auto predictions = trained.binPredictions();

  CategoricalClassificationDiscretizer target(Gini);
  // Move assignment replaces the target's criterion as well as its trained chain.
  target = std::move(trained);
  EXPECT_EQ(target.criterion(), Entropy);
  EXPECT_TRUE(Snapshot<CategoricalClassificationDiscretizer>(target) == expected);
  EXPECT_EQ(target.binPredictions(), predictions);
  // Only C is set, and the moved chain still routes it to bin 1.
  EXPECT_EQ(target.binForFeatureValues({0, 0, 1}), 1u);
  // The moved-from object is left untrained with no leaves.
  EXPECT_FALSE(trained.isTrained());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(trained.numLeaves(), 0u);

  // Move construction carries over the same state and all three chain nodes.
  CategoricalClassificationDiscretizer constructed(std::move(target));
  EXPECT_TRUE(Snapshot<CategoricalClassificationDiscretizer>(constructed) == expected);
  EXPECT_EQ(constructed.chainNodes().size(), 3u);

  // Through the interface the tree models hold.
  CategoricalRegressionDiscretizer regression(SquaredError);
  // Assigning from a temporary gives its criterion and its untrained state.
  regression = CategoricalRegressionDiscretizer(AbsoluteError);
  EXPECT_EQ(regression.criterion(), AbsoluteError);
  EXPECT_FALSE(regression.isTrained());
}

namespace {

// Straightforward chain growth, for comparison with the frontier-driven one.
struct ReferenceChain {
  // bins ends with the unset bin. leaves counts the bins before it.
  std::vector<Samples> bins;
  uword leaves = 0;
};

// Float weights are summed in double, as the impurities below expect.
double weightOf(const arma::Row<float>& w, const Samples& s) {
  double t = 0;
  for (uword i : s) t += w(i);
  return t;
}

// Impurity of a list as the plain formulas give it; 0 for an empty list or a weight <= 0.
double plainGini(const arma::Mat<uword>& y, uword classes, const arma::Row<float>& w,
                 const Samples& s) {
  // A NaN total is not <= 0, so it goes on into the formula.
  if (s.empty() || weightOf(w, s) <= 0) return 0.0;
  std::vector<std::vector<double>> c(1, std::vector<double>(classes, 0.0));
  // One output's class weight table, indexed by label.
  for (uword i : s) c[0][y(0, i)] += w(i);
  // giniImpurity comes from the impurity header, the same one the code under test uses.
  return giniImpurity(c);
}

double plainAbsoluteError(const arma::Mat<float>& y, const arma::Row<float>& w, const Samples& s) {
  if (weightOf(w, s) <= 0) return 0.0;  // NaN goes on
  double total = 0.0;
  for (uword o = 0; o < y.n_rows; ++o) {
    std::vector<float> values, weights;
    // Values and weights of output o in sample list order.
    for (uword i : s) values.push_back(y(o, i)), weights.push_back(w(i));
    // The per-output absolute errors are summed over the outputs.
    total += weightedMedianAndMae(values, weights).mae;
  }
  return total;
}

ReferenceChain referenceChain(const arma::Mat<float>& X, const Samples& rows,
                              const std::function<double(const Samples&)>& impurityOf,
                              const arma::Row<float>& w, uword minLeafSize, double minGain,
                              uword maxDepth, uword maxLeafNodes) {
  // One tolerance serves two purposes: a node counts as impure only above eps, and a split passes
  // minGain when eps + gain reaches it.
  const double eps = 0x1p-52;
  // Shadows the free weightOf with w bound. The qualified name reaches the free function.
  auto weightOf = [&](const Samples& s) { return ::weightOf(w, s); };
  struct Split {
    bool found = false;
    uword row = 0;
    double gain = 0;
    Samples set, rest;
  };
  // Tries each remaining row in list order. Cells >= 0.5 go to the set side, and NaN goes to the
  // rest. Rows leaving either side below minLeafSize are skipped. Strict > keeps the earliest row
  // on a tie.
  auto bestSplit = [&](const Samples& s, const Samples& remaining) {
    Split best;
    const double I = impurityOf(s), W = weightOf(s);
    // !(W > 0) also stops on a NaN total weight.
    if (!(W > 0) || remaining.empty()) return best;
    double bestGain = -std::numeric_limits<double>::infinity();
    for (uword r : remaining) {
      Samples set, rest;
      for (uword i : s) (X(r, i) >= 0.5f ? set : rest).push_back(i);
      if (set.size() < minLeafSize || rest.size() < minLeafSize) continue;
      // Gain is the parent impurity minus the weighted average of the child impurities.
      const double g = I - (impurityOf(set) * weightOf(set) + impurityOf(rest) * weightOf(rest)) / W;
      if (g > bestGain) {
        bestGain = g;
        best = {true, r, g, set, rest};
      }
    }
    return best;
  };

  ReferenceChain out;
  Samples current(X.n_cols);
  for (uword i = 0; i < X.n_cols; ++i) current[i] = i;
  Samples remaining = rows;
  uword depth = 0;
  // A root with impurity at or below eps is never searched, so it stays one leaf.
  Split split = impurityOf(current) > eps ? bestSplit(current, remaining) : Split{};
  // The root leaf counts as one before any split.
  uword leafCount = 1;
  while (split.found) {
    // The checks run in order: leaf budget, then gain, then depth. Any one of them ends the chain
    // with the current samples as the last leaf.
    if (maxLeafNodes != 0 && leafCount >= maxLeafNodes) break;
    if (eps + split.gain < minGain) break;
    if (maxDepth != 0 && depth >= maxDepth) break;
    // The set side becomes a bin, and growth continues on the rest. Each row can be used only
    // once.
    out.bins.push_back(split.set);
    ++leafCount;
    current = split.rest;
    Samples next;
    for (uword r : remaining)
      if (r != split.row) next.push_back(r);
    remaining = next;
    ++depth;
    // A node is searched only while it is impure and the depth allows another split.
    const bool open = impurityOf(current) > eps && (maxDepth == 0 || depth < maxDepth);
    split = open ? bestSplit(current, remaining) : Split{};
  }
  // Earlier bins hold only samples set in their row, so unset samples can appear only in this last
  // leaf.
  out.bins.push_back(current);
  out.leaves = out.bins.size();
  // Unset samples leave the last leaf for their own bin.
  Samples unset, kept;
  // A sample is unset when none of the listed rows is >= 0.5. Both kept and unset keep their
  // original order.
  for (uword i : out.bins.back()) {
    bool any = false;
    for (uword r : rows) any = any || X(r, i) >= 0.5f;
    (any ? kept : unset).push_back(i);
  }
  out.bins.back() = kept;
  out.bins.push_back(unset);
  return out;
}

}  // namespace

TEST(CategoricalDiscretizer, MatchesReferenceChainOnRandomData) {
  std::mt19937_64 gen(7);
  auto pick = [&](uword n) { return static_cast<uword>(gen() % n); };
  // 300 seeded trials; the fixed seed makes a failing trial repeatable by number.
  for (int trial = 0; trial < 300; ++trial) {
    const uword n = 1 + pick(40);
    const uword rowCount = 1 + pick(6);
    const uword classes = 2 + pick(3);
    // X has one row more than the candidate list, so routing must ignore rows outside
    // featureIndices.
    arma::Mat<float> X(rowCount + 1, n, arma::fill::zeros);  // the extra row is never used
    arma::Mat<uword> y(1, n);
    arma::Row<float> w(n);
    for (uword s = 0; s < n; ++s) {
      // Mode 0 gives no category, modes 1 and 2 give one, and mode 3 adds a second mark. That mark
      // is 0.75 (set) or NaN (unset), and may overwrite the first.
      const uword mode = pick(4);
      if (mode > 0) X(pick(rowCount), s) = 1.0f;  // one category, or none
      if (mode == 3) X(pick(rowCount), s) = pick(2) ? 0.75f : kNaN;  // a second mark
      y(0, s) = pick(classes);
      // Weights are 0.5, 1, 1.5 or 2.
      w(s) = static_cast<float>(1 + pick(4)) * 0.5f;
    }
    Samples rows;
    // Rows are listed in reverse, so ties must go to the first listed row, not the lowest row
    // number.
    for (uword r = 0; r < rowCount; ++r) rows.push_back(rowCount - 1 - r);
    // minLeafSize 0 to 3. Zero lets a split have an empty side.
    const uword minLeafSize = pick(4);
    // A third of the trials use minGain 0, 0.05, 0.1 or 0.15.
    const double minGain = pick(3) == 0 ? 0.05 * pick(4) : 0.0;
    const uword maxDepth = pick(3) == 0 ? 1 + pick(3) : 0;
    // Half of the trials cap the leaves at 1 to 4.
    const uword maxLeafNodes = pick(2) == 0 ? 1 + pick(4) : 0;

    CategoricalClassificationDiscretizer d(Gini);
    d.train(X, arma::Col<uword>(rows), y, {classes}, minLeafSize, minGain, maxDepth,
            maxLeafNodes, w);
    const ReferenceChain ref = referenceChain(
        X, rows, [&](const Samples& s) { return plainGini(y, classes, w, s); }, w, minLeafSize,
        minGain, maxDepth, maxLeafNodes);
    SCOPED_TRACE("trial " + std::to_string(trial));
    ASSERT_EQ(d.binSampleIndices(), ref.bins);
    ASSERT_EQ(d.numLeaves(), ref.leaves);

    // Absolute error over integer targets: the sums are exact, so tied targets in any order
    // give the same impurities as the plain formulas.
    const arma::Mat<float> targets = arma::conv_to<arma::Mat<float>>::from(y);
    CategoricalRegressionDiscretizer mae(AbsoluteError);
    mae.train(X, arma::Col<uword>(rows), targets, minLeafSize, minGain, maxDepth, maxLeafNodes,
              w);
    const ReferenceChain maeRef = referenceChain(
        X, rows, [&](const Samples& s) { return plainAbsoluteError(targets, w, s); }, w,
        minLeafSize, minGain, maxDepth, maxLeafNodes);
    ASSERT_EQ(mae.binSampleIndices(), maeRef.bins);

    // Routing a training sample again gives the bin that holds it.
    arma::Col<uword> bins;
    // The training X, routed as new data.
    d.transform(X, bins);
    for (uword b = 0; b < ref.bins.size(); ++b) {
      for (uword s : ref.bins[b]) {
        ASSERT_EQ(bins(s), b);
        std::vector<float> values;
        for (uword r : rows) values.push_back(X(r, s));
        // Values go in the order of rows, which is the trained feature order.
        ASSERT_EQ(d.binForFeatureValues(values), b);
      }
    }
  }
}

TEST(CategoricalSplitters, ComplementMeasureEqualsMeasureOfTheBuiltList) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const uword n = 60;
  // X is irrelevant to the measures, so one zero row is enough.
  const arma::Mat<float> X(1, n, arma::fill::zeros);
  arma::Row<float> w(n);
  arma::Mat<uword> labels(2, n);
  arma::Mat<float> targets(2, n);
  for (uword s = 0; s < n; ++s) {
    w(s) = unit(gen) * 3.0f + 0.01f;
    labels(0, s) = gen() % 3;
    labels(1, s) = gen() % 2;
    // Few distinct integer targets give many ties at the median.
    targets(0, s) = static_cast<float>(gen() % 5);  // ties in the medians
    targets(1, s) = unit(gen) * 10.0f - 5.0f;
  }
  const Samples rows{0};
  const CategoricalClassificationSplitter entropy(X, w, rows, labels, {3, 2}, Entropy);
  const CategoricalClassificationSplitter gini(X, w, rows, labels, {3, 2}, Gini);
  const CategoricalRegressionSplitter squared(X, w, rows, targets, SquaredError);
  const CategoricalRegressionSplitter absolute(X, w, rows, targets, AbsoluteError);
  const std::vector<const CategoricalSplitter<std::vector<double>, std::vector<uword>>*> cls{
      &entropy, &gini};
  const std::vector<const CategoricalSplitter<std::vector<double>, std::vector<float>>*> reg{
      &squared, &absolute};

  for (int trial = 0; trial < 200; ++trial) {
    Samples samples, excluded, rest;
    for (uword s = 0; s < n; ++s) {
      // About a third of the samples stay out of the node. The rest are split at random between
      // excluded and rest.
      if (gen() % 3 == 0) continue;
      samples.push_back(s);
      (gen() % 2 == 0 ? excluded : rest).push_back(s);
    }
    // Every tenth trial excludes nothing, and the next one excludes everything, covering the empty
    // rest.
    if (trial % 10 == 0) excluded.clear(), rest = samples;
    if (trial % 10 == 1) rest.clear(), excluded = samples;
    // The complement measure must equal the measure of the explicitly built rest list bit for bit,
    // not just approximately.
    auto check = [&](const auto& splitter) {
      const CategoricalSideMeasure m = splitter.measureComplement(samples, excluded);
      ASSERT_EQ(m.impurity, splitter.impurity(rest));
      ASSERT_EQ(m.weight, splitter.weightSum(rest));
    };
    for (const auto* s : cls) check(*s);
    for (const auto* s : reg) check(*s);
  }
}

TEST(CategoricalSplitters, AbsoluteErrorSplitsMatchPlainMedians) {
  // Half of the trials have integer targets and weights, which keep every sum exact, so tied
  // targets in any order give the same bits. The other half have distinct fractional targets
  // and weights of 0 and either 0.1 or two floats one ulp apart near 1e-5: exact and near
  // (within 1e-12) half splits are common, and the deviation shows whether the median or the
  // midpoint was taken.
  const float kSmall = 1e-5f;
  std::mt19937_64 gen(23);
  auto pick = [&](uword n) { return static_cast<uword>(gen() % n); };
  // NaN totals, from NaN or infinite weights, must match as NaN on both paths.
  auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
  for (int trial = 0; trial < 80; ++trial) {
    // The first 40 trials use up to 300 samples, the rest up to 30.
    const uword n = 1 + pick(trial < 40 ? 300 : 30);
    const uword outputs = 1 + pick(3);
    const bool distinct = trial % 2 == 1;
    // 6 and 7 are the weight kinds that add negative or non-finite weights.
    const int weightKind = trial % 8;  // 6: some negative, 7: some NaN or infinite
    arma::Row<float> w(n);
    arma::Mat<float> y(outputs, n);
    std::vector<uword> rank(n);  // a shuffled rank per sample for the distinct targets
    for (uword s = 0; s < n; ++s) rank[s] = s;
    // A Fisher-Yates shuffle of the ranks.
    for (uword i = n; i > 1; --i) std::swap(rank[i - 1], rank[pick(i)]);
    for (uword s = 0; s < n; ++s) {
      // About a quarter of the weights are zero.
      if (pick(4) == 0) {
        w(s) = 0.0f;
      } else if (!distinct) {
        w(s) = static_cast<float>(1 + pick(4));
      } else {
        // Trials with trial % 4 == 1 use 0.1, and those with trial % 4 == 3 mix kSmall with its
        // next float.
        w(s) = trial % 4 == 1 ? 0.1f : pick(2) ? kSmall : std::nextafter(kSmall, 1.0f);
      }
      if (weightKind == 6 && pick(20) == 0) w(s) = -1.0f;
      if (weightKind == 7 && pick(40) == 0) {
        w(s) = pick(2) ? kNaN : std::numeric_limits<float>::infinity();
      }
      for (uword o = 0; o < outputs; ++o) {
        if (distinct) {
          // Ranks are distinct integers per output and the added fraction is below 1, so targets
          // within an output never tie.
          y(o, s) = static_cast<float>(rank[(s + o) % n]) + 0.1f * static_cast<float>(1 + pick(9));
        } else {
          // Integer targets from -3 to 4.
          y(o, s) = static_cast<float>(static_cast<int>(pick(8)) - 3);
        }
      }
    }
    const arma::Mat<float> X(1, n, arma::fill::zeros);
    const Samples rows{0};
    const CategoricalRegressionSplitter splitter(X, w, rows, y, AbsoluteError);

    for (int node = 0; node < 4; ++node) {
      // Nodes from the whole data down to a few samples, sometimes out of sample order.
      Samples samples;
      // Each sample joins the node with chance 1/keep. Node 0 keeps all.
      const uword keep = node == 0 ? 1 : 1 + pick(12);
      for (uword s = 0; s < n; ++s) {
        if (pick(keep) == 0) samples.push_back(s);
      }
      if (node == 3) {
        for (std::size_t i = samples.size(); i > 1; --i) {
          std::swap(samples[i - 1], samples[pick(i)]);
        }
      }
      // beginSplits prepares the node once, and each measureSplit then measures a subset of it.
      splitter.beginSplits(samples);
      for (int split = 0; split < 6; ++split) {
        Samples subset, rest;
        const uword ratio = 2 + pick(6);
        for (const uword s : samples) {
          // Split 0 has an empty subset and split 1 takes the whole node. The others draw at
          // random, keeping node order.
          const bool in = split == 0 ? false : split == 1 ? true : pick(ratio) == 0;
          (in ? subset : rest).push_back(s);
        }
        const CategoricalSplitMeasure m = splitter.measureSplit(subset);
        SCOPED_TRACE("trial " + std::to_string(trial) + " node " + std::to_string(node) +
                     " split " + std::to_string(split));
        // Both sides must match the plain formulas exactly, in weight and impurity.
        ASSERT_TRUE(same(m.set.weight, weightOf(w, subset)));
        ASSERT_TRUE(same(m.rest.weight, weightOf(w, rest)));
        ASSERT_TRUE(same(m.set.impurity, plainAbsoluteError(y, w, subset)));
        ASSERT_TRUE(same(m.rest.impurity, plainAbsoluteError(y, w, rest)));
      }
    }
  }

  // A repeated sample, a subset out of node order or outside the node takes the plain path.
  const arma::Mat<float> X(1, 4, arma::fill::zeros);
  const arma::Row<float> w{1.0f, 2.0f, 3.0f, 4.0f};
  const arma::Mat<float> y{{4.0f, 1.0f, 3.0f, 2.0f}};
  const Samples rows{0};
  const CategoricalRegressionSplitter splitter(X, w, rows, y, AbsoluteError);
  // measureSplit before any beginSplits is a logic_error.
  EXPECT_THROW(splitter.measureSplit({0}), std::logic_error);
  // The three pairs are a node with sample 1 repeated, a subset out of node order, and a subset
  // holding a sample outside the node.
  for (const auto& [node, subset] : std::vector<std::pair<Samples, Samples>>{
           {{0, 1, 1, 3}, {1, 3}}, {{0, 1, 2, 3}, {2, 0}}, {{0, 2, 3}, {1}}}) {
    splitter.beginSplits(node);
    const CategoricalSplitMeasure m = splitter.measureSplit(subset);
    // The set side is measured as the complement of nothing within the subset.
    const CategoricalSideMeasure set = splitter.measureComplement(subset, {});
    // The rest side is the node without the subset.
    const CategoricalSideMeasure rest = splitter.measureComplement(node, subset);
    EXPECT_EQ(m.set.impurity, set.impurity);
    EXPECT_EQ(m.set.weight, set.weight);
    EXPECT_EQ(m.rest.impurity, rest.impurity);
    EXPECT_EQ(m.rest.weight, rest.weight);
  }
}
