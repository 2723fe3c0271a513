/*
 * Tests the numeric fallback router, which splits one feature row into bins and searches for a
 * single threshold. Finite values are grouped into sorted runs of nearly equal values. NaN and
 * infinite samples go to one last bin, and each bin's weights, sample counts and per-output
 * statistics are kept. The construction tests check thresholds, bins and statistics, and
 * collapseBins is checked as it merges the finite bins into two sides at one threshold.
 * searchNumericFallbackBranching, which chooses that threshold, is compared against a from-scratch
 * reference (scoreMap, scoreAllMaps, referenceIndex) on fixed and random data. Each absolute-error
 * backend is selected for a scope through ScopedMaeBackend.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <armadillo>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "discretizers/discretizer_factories.hpp"
#include "discretizers/numeric_tolerances.hpp"
#include "tests/cpp/scoped_mae_backend.hpp"
#include "tests/cpp/thrown_message.hpp"
#include "trees/branch_assignment.hpp"
#include "trees/numeric_fallback_discretizer.hpp"

namespace {

// In every case here the threshold list ends with kInf, which closes the last finite bin; NaN and
// both infinities go to the bin after it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Lists = std::vector<std::vector<arma::uword>>;
using Stats = std::vector<std::vector<double>>;
// Empty class counts. With labels, each output then counts as two classes, so only labels 0 and 1
// pass. With targets, each output gets two statistics.
const std::vector<arma::uword> kNoClasses;

// The router reads one row of a feature matrix, so the values become a 1 x n matrix. An empty
// vector gives 1 x 0, which the no-sample cases use.
arma::Mat<float> rowMatrix(const std::vector<float>& values) {
  arma::Mat<float> m(1, values.size());
  for (std::size_t i = 0; i < values.size(); ++i) m(0, i) = values[i];
  return m;
}

// Weights are passed as a row vector; this copies through rowMatrix.
arma::Row<float> rowOf(const std::vector<float>& values) {
  return arma::Row<float>(rowMatrix(values));
}

// A single output's labels as a 1 x n matrix, one column per sample.
arma::Mat<arma::uword> labelRow(const std::vector<arma::uword>& labels) {
  arma::Mat<arma::uword> m(1, labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) m(0, i) = labels[i];
  return m;
}

// Unit weights for n samples, used where weights should not affect bins or choices.
arma::Row<float> ones(std::size_t n) { return arma::Row<float>(n, arma::fill::ones); }

// Bin lists with the finite bins' entries sorted: equal feature values keep no fixed order.
Lists finiteBinsSorted(Lists lists) {
  // The loop stops before the last list, the non-finite bin, which is already in sample-index
  // order and is compared as is.
  for (std::size_t b = 0; b + 1 < lists.size(); ++b) std::sort(lists[b].begin(), lists[b].end());
  return lists;
}

// Puts the probes in one row, as at training, and returns the bin that transform gives each probe,
// in probe order.
std::vector<arma::uword> binsOf(const InnerDiscretizerD& router, const std::vector<float>& values) {
  arma::Col<arma::uword> bins;
  router.transform(rowMatrix(values), bins);
  return arma::conv_to<std::vector<arma::uword>>::from(bins);
}

// Searches return the InnerDiscretizerD base, so the cast reaches the threshold list. A router
// without UnivariateThresholds throws std::bad_cast and fails the test.
const std::vector<double>& thresholdsOf(const InnerDiscretizerD& router) {
  return dynamic_cast<const UnivariateThresholds&>(router).thresholds();
}

// ---- construction -------------------------------------------------------------------------

TEST(NumericFallbackDiscretizer, BinsAreRunsOfNearlyEqualValues) {
  const float above1 = std::nextafter(1.0f, 2.0f);  // 1 + 2^-23
  const float twoAbove1 = std::nextafter(above1, 2.0f);  // 1 + 2^-22
  const float step = std::ldexp(1.0f, -14);  // a float step near 1000, far above the gap
  struct Case {
    const char* name;
    std::vector<float> values;
    std::vector<double> thresholds;
    Lists bins;
  };
  // Each case lists one threshold per finite bin and one more bin list than thresholds, the last
  // being the non-finite samples. With {2, 1}, for example, the sorted values give bins {1} and
  // {0}, the midpoint threshold 1.5, then kInf and an empty non-finite bin. Even with no finite
  // value there is one (empty) finite bin.
  const std::vector<Case> cases = {
      // 1 + 1e-7 rounds to 1 + 2^-23 in single precision, which is not exceeded.
      {"1 and the next float share a bin", {above1, 1.0f}, {kInf}, {{0, 1}, {}}},
      {"1 + 2^-22 starts a bin", {twoAbove1, 1.0f}, {1.0 + 0x1p-23, kInf}, {{1}, {0}, {}}},
      {"1 and 2 give 1.5", {2.0f, 1.0f}, {1.5, kInf}, {{1}, {0}, {}}},
      // Midpoints of neighbouring floats need one bit more than a float has.
      {"neighbours from an even float", {1000.0f + step, 1000.0f},
       {1000.0 + 0x1p-15, kInf}, {{1}, {0}, {}}},
      {"neighbours from an odd float", {1000.0f + 2 * step, 1000.0f + step},
       {1000.0 + 3 * 0x1p-15, kInf}, {{1}, {0}, {}}},
      // Each step is below the gap, so the run never breaks although it spans more.
      {"a chain of small steps stays one bin", {1.8e-7f, 0.0f, 1.2e-7f, 6e-8f}, {kInf},
       {{0, 1, 2, 3}, {}}},
      {"equal values share a bin", {2.0f, 2.0f, 1.0f}, {1.5, kInf}, {{2}, {0, 1}, {}}},
      {"non-finite samples last, by index", {3.0f, kNaN, 1.0f, -kInfF, 5.0f, kInfF},
       {2.0, 4.0, kInf}, {{2}, {0}, {4}, {1, 3, 5}}},
      {"no finite value", {kNaN, kInfF, -kInfF}, {kInf}, {{}, {0, 1, 2}}},
      {"no sample", {}, {kInf}, {{}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.values.size();
    // The zero targets with kNoClasses only give regression statistics, which these cases ignore;
    // bins and thresholds come from the feature row alone.
    const NumericFallbackDiscretizer router(rowMatrix(c.values), 0, arma::Mat<float>(1, n,
                                            arma::fill::zeros), ones(n), kNoClasses);
    EXPECT_TRUE(router.isTrained());
    EXPECT_EQ(router.thresholds(), c.thresholds);
    // numLeaves counts the finite bins only, one fewer than the bin lists.
    EXPECT_EQ(router.numLeaves(), c.bins.size() - 1);
    EXPECT_EQ(finiteBinsSorted(router.binSampleIndices()), c.bins);
    std::vector<arma::uword> counts;
    for (const auto& bin : c.bins) counts.push_back(bin.size());
    // Counts follow the bin sizes in bin order, the non-finite bin included.
    EXPECT_EQ(router.binSampleCounts(), counts);
  }
}

// Row 0 is all 9s and would make one bin, so the expected threshold 2.0 between 1 and 3 shows that
// row 1 was read.
TEST(NumericFallbackDiscretizer, ReadsTheRowItIsGiven) {
  arma::Mat<float> X = {{9.0f, 9.0f, 9.0f}, {3.0f, kNaN, 1.0f}};
  const NumericFallbackDiscretizer router(X, 1, arma::Mat<float>(1, 3, arma::fill::zeros),
                                          ones(3), kNoClasses);
  EXPECT_EQ(router.thresholds(), (std::vector<double>{2.0, kInf}));
  EXPECT_EQ(router.binSampleIndices(), (Lists{{2}, {0}, {1}}));
  arma::Col<arma::uword> bins;
  // The probes sit in row 1, the router's row. 1 and 2 go to bin 0 because a value equal to
  // threshold 2.0 stays below it. 2.5 goes to bin 1 and NaN to bin 2, the non-finite bin.
  router.transform(arma::Mat<float>{{0.0f, 0.0f, 0.0f, 0.0f}, {1.0f, 2.0f, 2.5f, kNaN}}, bins);
  EXPECT_EQ(arma::conv_to<std::vector<arma::uword>>::from(bins),
            (std::vector<arma::uword>{0, 0, 1, 2}));
  // binForFeatureValues takes the feature value directly and agrees with transform on 2.5.
  EXPECT_EQ(router.binForFeatureValues({2.5f}), 1u);
}

TEST(NumericFallbackDiscretizer, BinStatisticsPerOutput) {
  struct Case {
    const char* name;
    std::function<NumericFallbackDiscretizer()> make;
    std::vector<double> weights;
    std::vector<Stats> statistics;
  };
  // Bins are samples {0, 1} at 1, {2} at 5, and {3} non-finite, with bin weights 0.5 + 2 = 2.5,
  // then 1.5 and 4.0.
  const arma::Mat<float> X = rowMatrix({1.0f, 1.0f, 5.0f, kNaN});
  const arma::Row<float> w = rowOf({0.5f, 2.0f, 1.5f, 4.0f});
  // Output 0 has three classes and output 1 two. In bin 0, sample 0 adds 0.5 to class 0 and sample
  // 1 adds 2 to class 2 of output 0, giving {0.5, 0, 2}. Both add to class 1 of output 1, giving
  // {0, 2.5}.
  const arma::Mat<arma::uword> labels = {{0, 2, 1, 2}, {1, 1, 0, 0}};
  const arma::Mat<float> X3 = rowMatrix({1.0f, 1.0f, kNaN});
  // 4097 * 4097 needs 25 bits: only double sums keep it.
  const arma::Mat<float> targets = rowMatrix({4097.0f, 3.0f, -2.0f});
  // Regression statistics per output are the sums of y*w and (y*w)*y. Bin {0, 1} gives 4097*4097 +
  // 3*0.5 = 16785410.5 and 4097^3 + 4.5 = 68769820677.5. The NaN sample gives -2*2 = -4 and
  // (-4)*(-2) = 8.
  const arma::Row<float> w3 = rowOf({4097.0f, 0.5f, 2.0f});
  const std::vector<Case> cases = {
      {"class weights, classes per output",
       [&] { return NumericFallbackDiscretizer(X, 0, labels, w, {3, 2}); },
       {2.5, 1.5, 4.0},
       {{{0.5, 0.0, 2.0}, {0.0, 2.5}},
        {{0.0, 1.5, 0.0}, {1.5, 0.0}},
        {{0.0, 0.0, 4.0}, {4.0, 0.0}}}},
      {"class weights, two per output without class counts",
       [&] {
         // Row 1 of the labels holds only 0 and 1, so it fits the two classes assumed without
         // class counts.
         return NumericFallbackDiscretizer(X, 0, arma::Mat<arma::uword>(labels.row(1)), w,
                                           kNoClasses);
       },
       {2.5, 1.5, 4.0},
       {{{0.0, 2.5}}, {{1.5, 0.0}}, {{4.0, 0.0}}}},
      {"target sums in double",
       [&] { return NumericFallbackDiscretizer(X3, 0, targets, w3, kNoClasses); },
       {4097.5, 2.0},
       {{{16785410.5, 68769820677.5}}, {{-4.0, 8.0}}}},
      {"target sums padded to the given length",
       [&] { return NumericFallbackDiscretizer(X3, 0, targets, w3, {3}); },
       {4097.5, 2.0},
       {{{16785410.5, 68769820677.5, 0.0}}, {{-4.0, 8.0, 0.0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NumericFallbackDiscretizer router = c.make();
    EXPECT_EQ(router.binWeights(), c.weights);
    EXPECT_EQ(router.binStatistics(), c.statistics);
  }
}

TEST(NumericFallbackDiscretizer, RefusesBadInput) {
  const arma::Mat<float> X = rowMatrix({1.0f, 2.0f, 3.0f});
  const arma::Mat<float> y = rowMatrix({1.0f, 2.0f, 3.0f});
  const arma::Mat<arma::uword> labels = labelRow({0, 1, 1});
  // Rows, samples, weights, targets or labels beyond their sizes surface as this out_of_range
  // message from armadillo element access, not as a message of the router's own.
  const std::string bounds = "Mat::operator(): index out of bounds";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string outOfRange;       // expected std::out_of_range message, or
    std::string invalidArgument;  // expected std::invalid_argument message
  };
  // A case that leaves outOfRange empty expects invalid_argument instead. A label equal to its
  // class count is refused, as is label 2 with no class counts, since the default is two classes.
  const std::vector<Case> cases = {
      {"row beyond X", [&] { NumericFallbackDiscretizer(X, 1, y, ones(3), kNoClasses); }, bounds,
       ""},
      {"search row beyond X",
       [&] { searchNumericFallbackBranching(Gini, X, 1, labels, ones(3), 1, {2}); }, bounds, ""},
      {"a sample beyond the weights",
       [&] { NumericFallbackDiscretizer(X, 0, y, rowOf({1.0f, 1.0f}), kNoClasses); }, bounds, ""},
      {"no weights at all",
       [&] { searchNumericFallbackBranching(SquaredError, X, 0, y, arma::Row<float>(), 1); },
       bounds, ""},
      {"a sample beyond the targets",
       [&] { NumericFallbackDiscretizer(X, 0, rowMatrix({1.0f, 2.0f}), ones(3), kNoClasses); },
       bounds, ""},
      {"a sample beyond the labels",
       [&] { NumericFallbackDiscretizer(X, 0, labelRow({0, 1}), ones(3), {2}); }, bounds, ""},
      {"class counts for another number of outputs",
       [&] { NumericFallbackDiscretizer(X, 0, labels, ones(3), {2, 2}); }, "",
       "NumericFallbackDiscretizer: classesPerOutput must have one entry per row of y"},
      {"a label at its class count",
       [&] { NumericFallbackDiscretizer(X, 0, labelRow({0, 2, 1}), ones(3), {2}); }, "",
       "class label 2 of sample 1 (output 0) must be < numClasses 2"},
      {"a label beyond two without class counts",
       [&] { NumericFallbackDiscretizer(X, 0, labelRow({0, 0, 2}), ones(3), kNoClasses); }, "",
       "class label 2 of sample 2 (output 0) must be < numClasses 2"},
      {"regression statistics shorter than two",
       [&] { NumericFallbackDiscretizer(X, 0, y, ones(3), {1}); }, "",
       "NumericFallbackDiscretizer: regression statistics need 2 entries per output"},
      {"Entropy on targets",
       [&] { searchNumericFallbackBranching(Entropy, X, 0, y, ones(3), 1); }, "",
       "makeBranchAssignment(Entropy): classesPerOutput must be non-empty"},
      {"Gini without class counts",
       [&] { searchNumericFallbackBranching(Gini, X, 0, labels, ones(3), 1, kNoClasses); }, "",
       "makeBranchAssignment(Gini): classesPerOutput must be non-empty"},
      {"criterion 3",
       [&] {
         // A criterion value outside the four used here reaches makeBranchAssignment's check.
         searchNumericFallbackBranching(static_cast<LearningCriterion>(3), X, 0, y, ones(3), 1);
       },
       "",
       "makeBranchAssignment: nested leaf stats overload supports SquaredError/Entropy/Gini only"},
      {"an infinite target under AbsoluteError",
       [&] {
         // Absolute error refuses a non-finite target; the message names the sample and output.
         searchNumericFallbackBranching(AbsoluteError, X, 0, rowMatrix({1.0f, kInfF, 0.0f}),
                                        ones(3), 1);
       },
       "", "regression target of sample 1 (output 0) must be finite; got inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // outOfRange being non-empty selects which exception type the case expects.
    if (!c.outOfRange.empty()) {
      EXPECT_EQ(thrownMessage<std::out_of_range>(c.call), c.outOfRange);
    } else {
      EXPECT_EQ(thrownMessage<std::invalid_argument>(c.call), c.invalidArgument);
    }
  }
}

TEST(NumericFallbackDiscretizer, AbsoluteErrorBackendErrorsPassThrough) {
  // The tree backend refuses negative weights; the default one scores them.
  const arma::Mat<float> X = rowMatrix({1.0f, 2.0f, 3.0f, kNaN});
  const arma::Mat<float> y = rowMatrix({1.0f, 2.0f, 3.0f, 4.0f});
  const arma::Row<float> w = rowOf({1.0f, 1.0f, 1.0f, -1.0f});
  std::string message;
  std::string withDefault;
  {
    // The tree backend is selected only inside this block; leaving the block restores the earlier
    // backend.
    const ScopedMaeBackend backend("bst");
    message = thrownMessage<std::invalid_argument>(
        [&] { searchNumericFallbackBranching(AbsoluteError, X, 0, y, w, 1); });
  }
  {
    // nullptr selects the default backend for the block.
    const ScopedMaeBackend backend(nullptr);
    // Without a type argument, thrownMessage returns "<no exception>" when the call returns
    // normally, so this checks that the default backend does not throw.
    withDefault = thrownMessage(
        [&] { searchNumericFallbackBranching(AbsoluteError, X, 0, y, w, 1); });
  }
  EXPECT_EQ(message, "WeightedMAETree::insert: negative weight");
  EXPECT_EQ(withDefault, "<no exception>");
}

// ---- collapsing ---------------------------------------------------------------------------

TEST(NumericFallbackDiscretizer, CollapseKeepsTheTwoSidesOfOneThreshold) {
  // Bins {0}, {1}, {2}, {3} at 1 | 2 | 3 | 4, thresholds 1.5, 2.5, 3.5, then {4, 5} non-finite.
  const arma::Mat<float> X = rowMatrix({1.0f, 2.0f, 3.0f, 4.0f, kNaN, -kInfF});
  // Finite bin statistics are y*w and y*y*w: bins 0 and 1 together give 1 + 4 = 5 and 1 + 8 = 9.
  // The non-finite bin gives 5*5 + 6*0.5 = 28 and 125 + 18 = 143.
  const arma::Mat<float> y = rowMatrix({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f});
  const arma::Row<float> w = rowOf({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 0.5f});
  // The probes test both sides of each kept threshold. A value equal to a threshold goes to the
  // lower bin, and the last three probes go to the non-finite bin.
  const std::vector<float> probes = {1.5f, 1.6f, 2.5f, 2.6f, 1e30f, kNaN, kInfF, -kInfF};
  struct Case {
    arma::uword a;
    std::vector<double> thresholds;
    Lists bins;
    std::vector<double> weights;
    std::vector<Stats> statistics;
    std::vector<arma::uword> probeBins;
    std::vector<arma::uword> map7;
  };
  // a is a bin index: bins below a merge into the left side and the rest into the right, leaving
  // the threshold just below bin a. a = 2 keeps 2.5, and a = 1 keeps 1.5 with bins {1, 2, 3} on
  // the right. At 0, at 4 (the finite bin count) or at 9, one side is empty, so one finite bin
  // with threshold kInf remains. The non-finite bin stays unchanged in every case.
  const std::vector<Case> cases = {
      {2, {2.5, kInf}, {{0, 1}, {2, 3}, {4, 5}}, {3.0, 7.0, 5.5},
       {{{5.0, 9.0}}, {{25.0, 91.0}}, {{28.0, 143.0}}},
       {0, 0, 0, 1, 1, 2, 2, 2}, {0, 1, 7}},
      {1, {1.5, kInf}, {{0}, {1, 2, 3}, {4, 5}}, {1.0, 9.0, 5.5},
       {{{1.0, 1.0}}, {{29.0, 99.0}}, {{28.0, 143.0}}},
       {0, 1, 1, 1, 1, 2, 2, 2}, {0, 1, 7}},
      {0, {kInf}, {{0, 1, 2, 3}, {4, 5}}, {10.0, 5.5}, {{{30.0, 100.0}}, {{28.0, 143.0}}},
       {0, 0, 0, 0, 0, 1, 1, 1}, {0, 7}},
      {4, {kInf}, {{0, 1, 2, 3}, {4, 5}}, {10.0, 5.5}, {{{30.0, 100.0}}, {{28.0, 143.0}}},
       {0, 0, 0, 0, 0, 1, 1, 1}, {0, 7}},
      {9, {kInf}, {{0, 1, 2, 3}, {4, 5}}, {10.0, 5.5}, {{{30.0, 100.0}}, {{28.0, 143.0}}},
       {0, 0, 0, 0, 0, 1, 1, 1}, {0, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("a = " + std::to_string(c.a));
    // collapseBins changes the router, so each case builds a fresh one.
    NumericFallbackDiscretizer router(X, 0, y, w, kNoClasses);
    ASSERT_EQ(router.numLeaves(), 4u);
    router.collapseBins(c.a);
    EXPECT_EQ(router.numLeaves(), c.bins.size() - 1);
    EXPECT_EQ(router.thresholds(), c.thresholds);
    EXPECT_EQ(router.binSampleIndices(), c.bins);
    EXPECT_EQ(router.binWeights(), c.weights);
    EXPECT_EQ(router.binStatistics(), c.statistics);
    std::vector<arma::uword> counts;
    for (const auto& bin : c.bins) counts.push_back(bin.size());
    EXPECT_EQ(router.binSampleCounts(), counts);
    EXPECT_EQ(binsOf(router, probes), c.probeBins);
    EXPECT_EQ(router.binForFeatureValues({2.6f}), c.probeBins[3]);
    // initialBinToPartition(7) keeps the finite bins' own indices and sends the non-finite bin to
    // 7, the partition given.
    EXPECT_EQ(router.initialBinToPartition(7), c.map7);
  }
}

// ---- threshold choice ---------------------------------------------------------------------

struct SearchCase {
  const char* name;
  std::function<std::shared_ptr<InnerDiscretizerD>()> search;  // makes the router searched
  std::vector<double> thresholds;
  Lists bins;
};

// Checks one search. A result with two finite bins must route left to 0, right to 1 and non-finite
// to the partition argument. A result with one finite bin routes it to 0 and non-finite to the
// argument.
void expectSearchResult(const SearchCase& c) {
  SCOPED_TRACE(c.name);
  const std::shared_ptr<InnerDiscretizerD> router = c.search();
  ASSERT_NE(router, nullptr);
  ASSERT_NE(dynamic_cast<const NumericFallbackDiscretizer*>(router.get()), nullptr);
  EXPECT_TRUE(router->isTrained());
  EXPECT_EQ(thresholdsOf(*router), c.thresholds);
  EXPECT_EQ(finiteBinsSorted(router->binSampleIndices()), c.bins);
  EXPECT_EQ(router->numLeaves(), c.bins.size() - 1);
  if (c.bins.size() == 3) {
    EXPECT_EQ(router->initialBinToPartition(0), (std::vector<arma::uword>{0, 1, 0}));
    EXPECT_EQ(router->initialBinToPartition(1), (std::vector<arma::uword>{0, 1, 1}));
  } else {
    EXPECT_EQ(router->initialBinToPartition(0), (std::vector<arma::uword>{0, 0}));
    EXPECT_EQ(router->initialBinToPartition(1), (std::vector<arma::uword>{0, 1}));
  }
}

using Search = std::function<std::shared_ptr<InnerDiscretizerD>()>;

// A search over one row of X with two classes per output, or over float targets.
Search onLabels(LearningCriterion c, const arma::Mat<float>& X, std::vector<arma::uword> labels,
                const arma::Row<float>& w, arma::uword minLeafSize) {
  // [=] copies X and w into the closure. The search runs later, in expectSearchResult, after
  // temporaries such as ones(4) in the case table are gone.
  return [=] {
    // Class counts are fixed at {2}, so labels must be 0 or 1.
    return searchNumericFallbackBranching(c, X, 0, labelRow(labels), w, minLeafSize, {2});
  };
}
Search onTargets(LearningCriterion c, const arma::Mat<float>& X, std::vector<float> targets,
                 const arma::Row<float>& w, arma::uword minLeafSize) {
  return [=] {
    // Targets go without class counts, so each output has two statistics.
    return searchNumericFallbackBranching(c, X, 0, rowMatrix(targets), w, minLeafSize);
  };
}

TEST(NumericFallbackSearch, EdgeCases) {
  const arma::Mat<float> X4 = rowMatrix({1.0f, 2.0f, 3.0f, 4.0f});
  const arma::Mat<float> X3 = rowMatrix({1.0f, 2.0f, 3.0f});
  const arma::Mat<float> Xnf = rowMatrix({1.0f, kNaN, 2.0f, kInfF});
  const arma::Mat<float> X5 = rowMatrix({5.0f, 4.0f, 3.0f, 2.0f, 1.0f});
  // Sample 2's NaN weight makes every side total that includes it NaN.
  const arma::Row<float> nanWeight = rowOf({1.0f, 1.0f, kNaN, 1.0f});
  // With min leaf 3 and four samples, no threshold leaves both sides three samples, so the search
  // keeps one finite bin. With min leaf 0 and pure labels, every map scores alike and index 0,
  // with an empty left side, comes first. In the non-finite cases, samples 1 and 3 form the
  // non-finite bin and samples 0 and 2 the one finite bin.
  const std::vector<SearchCase> cases = {
      {"no non-finite value, min leaf 1: a threshold between bins",
       onLabels(Gini, X4, {0, 0, 1, 1}, ones(4), 1), {2.5, kInf}, {{0, 1}, {2, 3}, {}}},
      {"pure labels, min leaf 1: the first index with two non-empty sides",
       onLabels(Entropy, X3, {0, 0, 0}, ones(3), 1), {1.5, kInf}, {{0}, {1, 2}, {}}},
      {"pure labels, min leaf 0: an empty partition is accepted",
       onLabels(Entropy, X3, {0, 0, 0}, ones(3), 0), {kInf}, {{0, 1, 2}, {}}},
      {"nothing accepted: one finite bin",
       onLabels(Gini, X4, {0, 0, 1, 1}, ones(4), 3), {kInf}, {{0, 1, 2, 3}, {}}},
      // Gini 1/3 at 1.5 and at 3.5 to the last bit: the smaller index wins.
      {"equal objectives: the smallest index",
       onLabels(Gini, X4, {0, 1, 0, 1}, ones(4), 1), {1.5, kInf}, {{0}, {1, 2, 3}, {}}},
      // Index 0 with the non-finite side apart scores 0 and comes first.
      {"finite against non-finite at index 0",
       onLabels(Gini, Xnf, {0, 1, 0, 1}, ones(4), 1), {kInf}, {{0, 2}, {1, 3}}},
      {"the non-finite side joins the side it fits",
       onTargets(SquaredError, Xnf, {0.0f, 9.0f, 0.5f, 9.0f}, ones(4), 1), {kInf},
       {{0, 2}, {1, 3}}},
      {"squared error", onTargets(SquaredError, X4, {0.0f, 0.0f, 5.0f, 6.0f}, ones(4), 1),
       {2.5, kInf}, {{0, 1}, {2, 3}, {}}},
      {"absolute error",
       onTargets(AbsoluteError, X5, {10.0f, 9.0f, 0.0f, 0.0f, 1.0f}, ones(5), 1), {3.5, kInf},
       {{2, 3, 4}, {0, 1}, {}}},
      // A NaN total weight scores every map 0: the first accepted index wins.
      {"a NaN weight, Gini", onLabels(Gini, X4, {0, 0, 1, 1}, nanWeight, 1), {1.5, kInf},
       {{0}, {1, 2, 3}, {}}},
      {"a NaN weight, absolute error",
       onTargets(AbsoluteError, X4, {0.0f, 0.0f, 5.0f, 6.0f}, nanWeight, 1), {1.5, kInf},
       {{0}, {1, 2, 3}, {}}},
      {"no sample", onTargets(AbsoluteError, arma::Mat<float>(1, 0), {}, arma::Row<float>(), 0),
       {kInf}, {{}, {}}},
  };
  // Each case is checked in its own trace scope, so a failure names the case.
  for (const SearchCase& c : cases) expectSearchResult(c);
}

// ---- threshold choice against a from-scratch search ---------------------------------------

enum class Regime {
  Exact,         // weights in quarters, targets in eighths: every sum is exact
  Continuous,    // float weights and distinct targets: sums round
  ZeroInflated,  // most targets 0: long runs of thresholds with equal objectives
  Signed,        // some negative weights
  WideWeights,   // as ZeroInflated, weights over twelve decades: even weight sums round
  // Weights from {0, 1e-30, 1e30, 1, 3, 1e-7}, most targets 0 and the others of magnitudes
  // 2^-40 .. 2^40, many distinct feature values: sums round, absorb and cancel, and many
  // maps come within any estimate's reach.
  WideMagnitudes,
};

// One search problem over a single feature row. Labels and class counts are filled for Entropy and
// Gini, targets for the other criteria.
struct Problem {
  LearningCriterion criterion;
  arma::Mat<float> X;
  arma::Mat<arma::uword> labels;
  std::vector<arma::uword> classes;
  arma::Mat<float> targets;
  arma::Row<float> weights;

  bool classification() const { return criterion == Entropy || criterion == Gini; }
};

Problem randomProblem(std::mt19937_64& rng, LearningCriterion criterion, Regime regime) {
  // The top 53 bits of a draw, scaled by 2^-53, give a double in [0, 1).
  auto unit = [&rng] { return static_cast<double>(rng() >> 11) * 0x1p-53; };
  Problem p{criterion, {}, {}, {}, {}, {}};
  // n ranges over 0..119, so empty problems occur too.
  const arma::uword n = rng() % 120;
  const arma::uword outputs = 1 + rng() % 2;
  p.X.set_size(1, n);
  p.weights.set_size(n);
  for (arma::uword i = 0; i < n; ++i) {
    // r is 0 to 3 with one chance in five in all: NaN, an infinity, one float up (same bin), or
    // 2e-6 up, which stays below the next tie value half a unit away.
    const auto r = rng() % 20;
    float x = static_cast<float>(rng() % 12) * 0.5f;  // many ties
    if (regime == Regime::WideMagnitudes) x = static_cast<float>(rng() % 1000);
    if (r == 0) x = kNaN;
    if (r == 1) x = (rng() % 2 == 0) ? kInfF : -kInfF;
    if (r == 2) x = std::nextafter(x, 100.0f);  // joins x's bin
    if (r == 3) x += 2e-6f;                     // a bin of its own
    p.X(0, i) = x;
    switch (regime) {
      case Regime::Exact:
        // Quarters from 0 to 1.75, so zero weights occur and sums stay exact.
        p.weights[i] = static_cast<float>(rng() % 8) * 0.25f;
        break;
      case Regime::Signed:
        // Weights in [-0.5, 2.0), about a fifth of them negative.
        p.weights[i] = static_cast<float>(unit() * 2.5 - 0.5);
        break;
      case Regime::WideWeights:
        // Weights 10^k for k in [-6, 6).
        p.weights[i] = static_cast<float>(std::pow(10.0, unit() * 12.0 - 6.0));
        break;
      case Regime::WideMagnitudes: {
        const float choices[] = {0.0f, 1e-30f, 1e30f, 1.0f, 3.0f, 1e-7f};
        p.weights[i] = choices[rng() % 6];
        break;
      }
      default:
        // Continuous and ZeroInflated take weights in [0.05, 3.05).
        p.weights[i] = static_cast<float>(0.05 + unit() * 3.0);
    }
  }
  if (p.classification()) {
    // Each output has 2 to 4 classes, and labels are drawn below its count.
    for (arma::uword o = 0; o < outputs; ++o) p.classes.push_back(2 + rng() % 3);
    p.labels.set_size(outputs, n);
    for (arma::uword i = 0; i < n; ++i) {
      for (arma::uword o = 0; o < outputs; ++o) p.labels(o, i) = rng() % p.classes[o];
    }
  } else {
    p.targets.set_size(outputs, n);
    for (arma::uword i = 0; i < n; ++i) {
      for (arma::uword o = 0; o < outputs; ++o) {
        // Targets in [-5, 15) unless a regime below replaces them.
        float t = static_cast<float>(unit() * 20.0 - 5.0);
        if (regime == Regime::Exact) {
          // Eighths from -2.5 to 2.5, exact in float.
          t = static_cast<float>(static_cast<int>(rng() % 41) - 20) / 8.0f;
        }
        if (regime == Regime::WideMagnitudes) {
          // A mantissa of ±1..7 times 2^e for e in [-40, 40].
          const double mantissa = static_cast<double>(1 + rng() % 7) * (rng() % 2 == 0 ? 1 : -1);
          t = static_cast<float>(std::ldexp(mantissa, static_cast<int>(rng() % 81) - 40));
        }
        const bool zeroInflated = regime == Regime::ZeroInflated ||
                                  regime == Regime::WideWeights ||
                                  regime == Regime::WideMagnitudes;
        // Seven in ten targets become 0 in the zero-inflated regimes.
        if (zeroInflated && rng() % 10 < 7) t = 0.0f;
        p.targets(o, i) = t;
      }
    }
  }
  return p;
}

// The router with every bin kept, which is the state the reference collapses at its chosen index.
NumericFallbackDiscretizer uncollapsedRouter(const Problem& p) {
  if (p.classification()) return NumericFallbackDiscretizer(p.X, 0, p.labels, p.weights, p.classes);
  return NumericFallbackDiscretizer(p.X, 0, p.targets, p.weights, kNoClasses);
}

// The search under test, with class counts only for classification.
std::shared_ptr<InnerDiscretizerD> searched(const Problem& p, arma::uword minLeafSize) {
  if (p.classification()) {
    return searchNumericFallbackBranching(p.criterion, p.X, 0, p.labels, p.weights, minLeafSize,
                                          p.classes);
  }
  return searchNumericFallbackBranching(p.criterion, p.X, 0, p.targets, p.weights, minLeafSize);
}

// One bin's statistics summed sample by sample.
Stats binStatisticsFromSamples(const Problem& p, const std::vector<arma::uword>& samples) {
  // Classification adds each sample's weight to its class per output. Regression adds y*w and
  // (y*w)*y in double, in the bin list's order. The exact comparison in the random test expects
  // the router to form the same products in the same order.
  const arma::uword outputs = p.classification() ? p.labels.n_rows : p.targets.n_rows;
  Stats stats(outputs);
  for (arma::uword o = 0; o < outputs; ++o) {
    stats[o].assign(p.classification() ? p.classes[o] : 2, 0.0);
  }
  for (const arma::uword u : samples) {
    const double w = p.weights[u];
    for (arma::uword o = 0; o < outputs; ++o) {
      if (p.classification()) {
        stats[o][p.labels(o, u)] += w;
      } else {
        const double y = p.targets(o, u);
        stats[o][0] += y * w;
        stats[o][1] += (y * w) * y;
      }
    }
  }
  return stats;
}

// Element-wise sum of two statistics of the same shape; b must have at least a's outputs and
// entries.
Stats plus(Stats a, const Stats& b) {
  for (std::size_t o = 0; o < a.size(); ++o) {
    for (std::size_t k = 0; k < a[o].size(); ++k) a[o][k] += b[o][k];
  }
  return a;
}

// The objective and partition counts of one map, built as a fresh branch assignment over the
// three sides: left = bins [0, idx), right = bins [idx, L), the non-finite bin in partition j.
struct MapResult {
  double objective;
  std::vector<arma::uword> counts;
};

// Sides are left (bins below idx) to partition 0, right to partition 1, and the non-finite bin to
// partition j, with two partitions in all. Absolute error gives the backend each side's raw
// targets and weights; the other criteria give summed statistics.
MapResult scoreMap(const Problem& p, const Lists& bins, arma::uword idx, arma::uword j) {
  const arma::uword leaves = bins.size() - 1;
  std::vector<arma::uword> assignments{0, 1, j};
  std::vector<arma::uword> counts(3, 0);
  std::vector<double> sideWeights(3, 0.0);
  // With 4 finite bins and idx 2, bins 0 and 1 map to side 0, bins 2 and 3 to side 1, and bin 4
  // (non-finite) to side 2.
  auto sideOf = [&](arma::uword b) { return b == leaves ? 2 : (b < idx ? 0 : 1); };
  for (arma::uword b = 0; b <= leaves; ++b) counts[sideOf(b)] += bins[b].size();

  std::unique_ptr<BranchAssignment> assignment;
  NestedBinStatistics stats;
  BinTargetLists ys;
  BinWeightLists ws;
  // For absolute error the nested statistics stay empty; targets and weights reach the assignment
  // as per-side lists in bin order.
  if (p.criterion == AbsoluteError) {
    const arma::uword outputs = p.targets.n_rows;
    ys.assign(3, std::vector<std::vector<float>>(outputs));
    ws.assign(3, {});
    for (arma::uword b = 0; b <= leaves; ++b) {
      for (const arma::uword u : bins[b]) {
        sideWeights[sideOf(b)] += p.weights[u];
        ws[sideOf(b)].push_back(p.weights[u]);
        for (arma::uword o = 0; o < outputs; ++o) ys[sideOf(b)][o].push_back(p.targets(o, u));
      }
    }
    assignment = makeBranchAssignment(p.criterion, assignments, 2, stats, sideWeights, counts,
                                      &ys, &ws);
  } else {
    // Bin sums; the left side summed upwards, the right side from the last finite bin down.
    std::vector<Stats> binStats;
    std::vector<double> binWeights(leaves + 1, 0.0);
    for (arma::uword b = 0; b <= leaves; ++b) {
      binStats.push_back(binStatisticsFromSamples(p, bins[b]));
      for (const arma::uword u : bins[b]) binWeights[b] += p.weights[u];
    }
    // Zero statistics shaped like a bin's, as the starting value for both finite sides.
    Stats zero = binStats[0];
    for (auto& list : zero) std::fill(list.begin(), list.end(), 0.0);
    // The non-finite side's statistics are that bin's own.
    stats = {zero, zero, binStats[leaves]};
    for (arma::uword b = 0; b < idx; ++b) {
      stats[0] = plus(stats[0], binStats[b]);
      sideWeights[0] += binWeights[b];
    }
    // b-- > idx runs b from leaves - 1 down to idx, without wrapping when idx is 0.
    for (arma::uword b = leaves; b-- > idx;) {
      stats[1] = plus(stats[1], binStats[b]);
      sideWeights[1] += binWeights[b];
    }
    sideWeights[2] = binWeights[leaves];
    const arma::uword outputs = p.classification() ? p.labels.n_rows : p.targets.n_rows;
    assignment = makeBranchAssignment(p.criterion, assignments, 2, stats, sideWeights, counts,
                                      p.classes, outputs);
  }
  // The assignment's objective and its per-partition sample counts, which referenceIndex checks
  // against the min leaf size.
  return {assignment->objective(), assignment->partitionSampleCounts};
}

// Every map from scratch, in scan order: (idx, j) at 2 * idx + j.
std::vector<MapResult> scoreAllMaps(const Problem& p, const Lists& bins) {
  // idx runs up to the finite bin count, where every finite bin is on the left, giving 2 * (leaves
  // + 1) maps.
  std::vector<MapResult> maps;
  for (arma::uword idx = 0; idx < bins.size(); ++idx) {
    for (arma::uword j = 0; j < 2; ++j) maps.push_back(scoreMap(p, bins, idx, j));
  }
  return maps;
}

// The first strictly lowest finite objective among the counted maps wins.
arma::uword referenceIndex(const std::vector<MapResult>& maps, arma::uword minLeafSize) {
  double best = kInf;
  arma::uword bestIdx = 0;
  for (std::size_t m = 0; m < maps.size(); ++m) {
    const MapResult& r = maps[m];
    // A map counts only when both partitions hold at least minLeafSize samples.
    if (r.counts[0] < minLeafSize || r.counts[1] < minLeafSize) continue;
    // Strict < keeps the first of equal objectives, so ties go to the smaller index; NaN and
    // infinite objectives never win.
    if (std::isfinite(r.objective) && r.objective < best) {
      best = r.objective;
      // m / 2 recovers idx. The non-finite partition j is not kept, since collapsing only sets the
      // finite bins.
      bestIdx = m / 2;
    }
  }
  // If no map counts the result is 0, which collapses to one finite bin.
  return bestIdx;
}

arma::uword referenceIndex(const Problem& p, const Lists& bins, arma::uword minLeafSize) {
  return referenceIndex(scoreAllMaps(p, bins), minLeafSize);
}

// The absolute-error backends: the default, the re-sorting one and the balanced trees.
const char* const kMaeBackends[] = {nullptr, "sort", "bst"};

TEST(NumericFallbackSearch, MatchesFromScratchSearchOnRandomData) {
  struct Case {
    LearningCriterion criterion;
    Regime regime;
    int trials;
  };
  const std::vector<Case> cases = {
      {Entropy, Regime::Exact, 25},         {Entropy, Regime::Continuous, 25},
      {Gini, Regime::Exact, 25},            {Gini, Regime::Continuous, 25},
      {SquaredError, Regime::Exact, 25},    {SquaredError, Regime::Continuous, 25},
      {SquaredError, Regime::Signed, 25},   {AbsoluteError, Regime::Exact, 25},
      {AbsoluteError, Regime::Continuous, 25}, {AbsoluteError, Regime::ZeroInflated, 25},
      {AbsoluteError, Regime::Signed, 25},  {Gini, Regime::WideWeights, 25},
      {SquaredError, Regime::WideWeights, 25}, {AbsoluteError, Regime::WideWeights, 25},
      {SquaredError, Regime::WideMagnitudes, 25}, {AbsoluteError, Regime::WideMagnitudes, 60},
  };
  for (const char* backend : kMaeBackends) {
    const ScopedMaeBackend scoped(backend);
    // Reseeded per backend so every run is reproducible.
    std::mt19937_64 rng(20240611);
    for (const Case& c : cases) {
      // The backend matters to absolute error alone.
      if (backend != nullptr && c.criterion != AbsoluteError) continue;
      for (int trial = 0; trial < c.trials; ++trial) {
        const Problem p = randomProblem(rng, c.criterion, c.regime);
        const NumericFallbackDiscretizer full = uncollapsedRouter(p);
        const Lists& bins = full.binSampleIndices();
        // The router's bin statistics are the per-sample sums.
        for (std::size_t b = 0; b < bins.size(); ++b) {
          // Exact equality: the router's sums must match the sample-by-sample sums, including
          // rounding.
          ASSERT_EQ(full.binStatistics()[b], binStatisticsFromSamples(p, bins[b]));
        }
        // The tree backend refuses negative weights: then both searches fail alike.
        std::vector<MapResult> maps;
        // All maps are scored once per problem. If a backend throws, for example the tree backend
        // on negative weights, refused keeps its message.
        const std::string refused = thrownMessage([&] { maps = scoreAllMaps(p, bins); });
        // With n below 120, min leaf 25 often leaves no counted map, which tests the fallback to
        // one finite bin.
        for (const arma::uword minLeafSize : {0, 1, 4, 25}) {
          SCOPED_TRACE(std::string("backend ") + (backend ? backend : "default") + ", criterion " +
                       std::to_string(c.criterion) + ", regime " +
                       std::to_string(static_cast<int>(c.regime)) + ", trial " +
                       std::to_string(trial) + ", min leaf " + std::to_string(minLeafSize));
          if (refused != "<no exception>") {
            // The search must then fail with the same message as the reference.
            ASSERT_EQ(thrownMessage([&] { searched(p, minLeafSize); }), refused);
            continue;
          }
          const arma::uword idx = referenceIndex(maps, minLeafSize);
          // The expected router is a copy of the full one, collapsed at the reference index.
          NumericFallbackDiscretizer expected = full;
          expected.collapseBins(idx);
          const std::shared_ptr<InnerDiscretizerD> router = searched(p, minLeafSize);
          ASSERT_EQ(thresholdsOf(*router), expected.thresholds());
          ASSERT_EQ(router->binSampleIndices(), expected.binSampleIndices());
          ASSERT_EQ(router->binWeights(), expected.binWeights());
          ASSERT_EQ(router->binSampleCounts(), expected.binSampleCounts());
          ASSERT_EQ(router->binStatistics(), expected.binStatistics());
        }
      }
    }
  }
}

// The split search hands over the feature's own router, which sorted the row already. Its
// bins give the same router as a sort of the row; bins that are no sorted order of the row
// (another row's router, a router of other samples) are passed over.
TEST(NumericFallbackSearch, ReusesTheOrderOfARouterOfTheSameRow) {
  std::mt19937_64 rng(4242);
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const arma::uword n = 1 + rng() % 200;
    arma::Mat<float> X(2, n);
    arma::Mat<float> y(1, n);
    arma::Row<float> w(n);
    for (arma::uword i = 0; i < n; ++i) {
      const auto r = rng() % 20;
      // Row 0 holds quarters from 0 to 7.25 with some NaN and -inf; row 1 holds integers 0..6.
      X(0, i) = r == 0 ? kNaN : (r == 1 ? -kInfF : static_cast<float>(rng() % 30) * 0.25f);
      X(1, i) = static_cast<float>(rng() % 7);
      y(0, i) = static_cast<float>(rng() % 11) - 3.0f;
      w[i] = static_cast<float>(1 + rng() % 4) * 0.5f;
    }
    // Columns 0 to n/2 only, so a router trained on it has other samples than the search.
    const arma::Mat<float> fewer = X.cols(0, n / 2);
    for (const LearningCriterion criterion : {SquaredError, AbsoluteError}) {
      // Trains a regression router on one row of the given columns, with its remaining arguments
      // drawn from rng.
      const auto trained = [&](arma::uword row, const arma::Mat<float>& on) {
        const FeatureInfo feature{Continuous, arma::Col<arma::uword>{row}};
        auto router = makeRegressionDiscretizer(criterion, feature);
        router->trainOnFeature(on, feature, y.cols(0, on.n_cols - 1), 1 + rng() % 5, 0.0, 0,
                               2 + rng() % 6, w.cols(0, on.n_cols - 1));
        return router;
      };
      const auto sameRow = trained(0, X);
      const auto otherRow = trained(1, X);
      const auto otherSamples = trained(0, fewer);
      const arma::uword minLeafSize = rng() % 4;
      // The search with no router to reuse, which is the result all three reuses must match.
      const auto plain = searchNumericFallbackBranching(criterion, X, 0, y, w, minLeafSize);
      for (const InnerDiscretizerD* sortedBy :
           {static_cast<const InnerDiscretizerD*>(sameRow.get()),
            static_cast<const InnerDiscretizerD*>(otherRow.get()),
            static_cast<const InnerDiscretizerD*>(otherSamples.get())}) {
        // Whether the given router fits the row or not, the result must equal the plain search's.
        const auto reused =
            searchNumericFallbackBranching(criterion, X, 0, y, w, minLeafSize, sortedBy);
        ASSERT_EQ(thresholdsOf(*reused), thresholdsOf(*plain));
        ASSERT_EQ(reused->binSampleIndices(), plain->binSampleIndices());
        ASSERT_EQ(reused->binWeights(), plain->binWeights());
        ASSERT_EQ(reused->binStatistics(), plain->binStatistics());
      }
    }
  }
}

// Targets mostly 0 and weights drawn from a continuous range. With large sides both medians
// stay 0 at every counted threshold, so all objectives agree up to rounding and the rounding
// alone decides.
Problem zeroInflatedProblem(arma::uword n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Scaled top 53 bits give doubles in [0, 1).
  auto unit = [&rng] { return static_cast<double>(rng() >> 11) * 0x1p-53; };
  Problem p{AbsoluteError, arma::Mat<float>(1, n), {}, {}, arma::Mat<float>(1, n),
            arma::Row<float>(n)};
  for (arma::uword i = 0; i < n; ++i) {
    // About one sample in 25 is NaN, and the rest spread over [0, 100).
    p.X(0, i) = (rng() % 25 == 0) ? kNaN : static_cast<float>(unit() * 100.0);
    // One target in ten is drawn from [0, 3); the rest are 0.
    p.targets(0, i) = (rng() % 10 == 0) ? static_cast<float>(unit() * 3.0) : 0.0f;
    // Weights are drawn from [0.1, 1.1).
    p.weights[i] = static_cast<float>(0.1 + unit());
  }
  return p;
}

TEST(NumericFallbackSearch, RunsOfEqualAbsoluteErrorObjectivesGiveTheFirstLowest) {
  const Problem p = zeroInflatedProblem(1000, 99);
  // Min leaf 100 of 1000 samples leaves sides large enough for both medians to stay 0.
  const arma::uword minLeafSize = 100;
  const NumericFallbackDiscretizer full = uncollapsedRouter(p);
  const Lists& bins = full.binSampleIndices();
  for (const char* backend : kMaeBackends) {
    SCOPED_TRACE(backend ? backend : "default");
    const ScopedMaeBackend scoped(backend);
    // A long run of maps within rounding of the lowest, as intended.
    double lowest = kInf;
    std::vector<double> objectives;
    for (arma::uword idx = 0; idx < bins.size(); ++idx) {
      for (arma::uword j = 0; j < 2; ++j) {
        const MapResult r = scoreMap(p, bins, idx, j);
        if (r.counts[0] < minLeafSize || r.counts[1] < minLeafSize) continue;
        objectives.push_back(r.objective);
        lowest = std::min(lowest, r.objective);
      }
    }
    // More than 100 counted maps lie within a relative 1e-12 of the lowest, so the choice among
    // them tests the rounding.
    ASSERT_GT(std::count_if(objectives.begin(), objectives.end(),
                            [lowest](double q) { return q <= lowest * (1.0 + 1e-12); }),
              100);

    NumericFallbackDiscretizer expected = full;
    // The search must pick what the from-scratch reference picks, the first strictly lowest.
    expected.collapseBins(referenceIndex(p, bins, minLeafSize));
    const std::shared_ptr<InnerDiscretizerD> router = searched(p, minLeafSize);
    EXPECT_EQ(thresholdsOf(*router), expected.thresholds());
    EXPECT_EQ(router->binSampleIndices(), expected.binSampleIndices());
  }
}

// The same kind of data at 20,000 samples: every map comes within rounding of the lowest, and
// taking each one's objective from scratch would cost a pass over all samples per map.
TEST(NumericFallbackSearch, RunsOfEqualAbsoluteErrorObjectivesStayFast) {
  const Problem p = zeroInflatedProblem(20000, 7);
  for (const char* backend : kMaeBackends) {
    SCOPED_TRACE(backend ? backend : "default");
    const ScopedMaeBackend scoped(backend);
    // Only the search is timed.
    const auto start = std::chrono::steady_clock::now();
    // Min leaf 2000 of 20000 samples.
    const std::shared_ptr<InnerDiscretizerD> router = searched(p, 2000);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // Two thresholds means one finite threshold plus kInf, so a split was found.
    EXPECT_EQ(thresholdsOf(*router).size(), 2u);
    // Tens of milliseconds in a release build; the quadratic search took tens of seconds.
    EXPECT_LT(elapsed.count(), 5.0);
  }
}

// Built with VARNELKIT_CHECK_ESTIMATES (the C++ tests are), the absolute-error scan checks every
// estimated objective against the backend's. Each fixture makes one source of estimate error
// large: rounding that piles up in one order of the sums, or a median rule that goes either
// way. In both, the estimates sum the right side of index 1 from its last bin down, the
// backends in position order.
TEST(NumericFallbackSearch, AbsoluteErrorEstimatesHoldOnAdversarialSums) {
  struct Case {
    const char* name;
    Problem problem;
    // The sums of the right side of index 1 in position order and from the last bin down.
    std::function<void(double inOrder, double fromLast)> fixtureCheck;
  };
  std::vector<Case> cases;
  {
    // Weights of 1 + 2^-13 + 2^-23 round up by nearly half an ulp each when added to 2^40. From
    // the last bin down 2^40 comes first, and 100,000 of them drift the total by 1e-11 of
    // itself; in position order they sum exactly before it. The objective moves by about as
    // much times max |y|: a hundred times 1e-13 of the magnitudes summed.
    const arma::uword smalls = 100000;
    // x = 0 gives the 100,000 small weights one bin. Sample 0 at -1 is bin 0, and the 2^40 weight
    // at x = 1 is the last finite bin, so index 1's right side is those two bins.
    std::vector<float> x(smalls + 2, 0.0f);
    std::vector<float> y(smalls + 2, 0.0f);
    std::vector<float> w(smalls + 2, 1.0f + 0x1p-13f + 0x1p-23f);
    x[0] = -1.0f;
    w[0] = 1.0f;
    x[smalls + 1] = 1.0f;
    y[smalls + 1] = 1.0f;
    w[smalls + 1] = 0x1p40f;
    cases.push_back({"rounding piles up in one order of the sums",
                     {AbsoluteError, rowMatrix(x), {}, {}, rowMatrix(y), rowOf(w)},
                     [](double inOrder, double fromLast) {
                       EXPECT_GT(std::fabs(fromLast - inOrder), 5e-12 * inOrder);
                     }});
  }
  {
    // Below the median three weights at -1 (their sums exact in any order), above it one at 1
    // and eight of about 1.2e-15 (tree members) whose additions round. The weight below the
    // median falls short of half the total by 1e-12, the median rule's tolerance, to within an
    // ulp: one order of the sums takes the midpoint 0 as the centre, the other the median 1.
    // The objective moves by 2e-12 / total weight, 4.7 times the room given to rounding (1e-7
    // of the magnitudes summed).
    const float t = 0x1.599802p-50f;
    // Bins are -1 {0}, 0 {1, 2, 3}, 1 {4} and 2 {5..12}, so index 1's right side is every sample
    // but 0.
    const std::vector<float> x = {-1, 0, 0, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2};
    const std::vector<float> y = {0, -1, -1, -1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const std::vector<float> w = {0x1p-30f, 0x1.7fffb8p-21f, 0x1.ebfffap-45f, 0x1.800032p-50f,
                                  0x1.8p-21f, t, t, t, t, t, t, t, t};
    cases.push_back({"the median rule flips with the order of the sums",
                     {AbsoluteError, rowMatrix(x), {}, {}, rowMatrix(y), rowOf(w)},
                     [w](double inOrder, double fromLast) {
                       // below is the weight of samples 1 to 3, the y = -1 samples under the
                       // median.
                       const double below = static_cast<double>(w[1]) + w[2] + w[3];
                       const double shortfalls[] = {inOrder / 2 - below, fromLast / 2 - below};
                       // The fixture holds only if exactly one of the two summing orders falls
                       // within kMedianHalfTolerance of half the total.
                       EXPECT_NE(shortfalls[0] <= kMedianHalfTolerance,
                                 shortfalls[1] <= kMedianHalfTolerance);
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Problem& p = c.problem;
    const NumericFallbackDiscretizer full = uncollapsedRouter(p);
    const Lists& bins = full.binSampleIndices();
    double inOrder = 0.0;
    // Sums bins 1 to the last finite bin in position order; the b + 1 < size bound leaves out the
    // non-finite bin.
    for (std::size_t b = 1; b + 1 < bins.size(); ++b) {
      for (const arma::uword u : bins[b]) inOrder += p.weights[u];
    }
    double fromLast = 0.0;
    // The same bins from the last finite bin down to bin 1.
    for (std::size_t b = bins.size() - 1; b-- > 1;) {
      for (const arma::uword u : bins[b]) fromLast += p.weights[u];
    }
    // Confirms that the data reaches the rounding each fixture is built for before any search
    // runs.
    c.fixtureCheck(inOrder, fromLast);
    for (const char* backend : kMaeBackends) {
      SCOPED_TRACE(backend ? backend : "default");
      const ScopedMaeBackend scoped(backend);
      // The reference is scored once per backend, and both min leaf sizes use it.
      const std::vector<MapResult> maps = scoreAllMaps(p, bins);
      for (const arma::uword minLeafSize : {0, 1}) {
        SCOPED_TRACE("min leaf " + std::to_string(minLeafSize));
        NumericFallbackDiscretizer expected = full;
        expected.collapseBins(referenceIndex(maps, minLeafSize));
        std::shared_ptr<InnerDiscretizerD> router;
        // The search must return normally; router stays null otherwise, so it is only dereferenced
        // when set.
        EXPECT_EQ(thrownMessage([&] { router = searched(p, minLeafSize); }), "<no exception>");
        if (router) EXPECT_EQ(thresholdsOf(*router), expected.thresholds());
      }
    }
  }
}

// Recorded against a search that took the lowest of at most 32 objectives summed in order:
// it picked index 0 (objective 6.4e-28) where the lowest, at index 20, is 7.2e-34.
TEST(NumericFallbackSearch, WideMagnitudesRegression) {
  const std::vector<float> x = {619, 109, 825, 354, 706, 455, 808, 6,   850,
                                938, kNaN, 33, 331, kNaN, 46, 869, 988, 804,
                                904, 56,  951, 525, 906, kNaN, 88, 449, 510};
  const std::vector<float> y = {0, 0, 0, 0, 0, 0, 0, 0, 0x1.cp+14f, 0x1p+4f, 0, 0, 0, 0,
                                0, 0, 0, 0, 0, 0x1.cp-10f, -0x1p+7f, 0, -0x1.8p+34f, 0, 0, 0, 0};
  const float big = 1e30f;
  const float tiny = 1e-30f;
  const float small = 1e-7f;
  const std::vector<float> w = {1, 3,    1,    3,     tiny, 0,   small, tiny,  small,
                                0, big,  3,    small, 1,    big, tiny,  tiny,  small,
                                small, 0, 0,   3,     small, big, big,  3,     small};
  const Problem p{AbsoluteError, rowMatrix(x), {}, {}, rowMatrix(y), rowOf(w)};
  // The uncollapsed router is shared by all backends; each copy is collapsed at the reference
  // index.
  const NumericFallbackDiscretizer full = uncollapsedRouter(p);
  for (const char* backend : kMaeBackends) {
    SCOPED_TRACE(backend ? backend : "default");
    const ScopedMaeBackend scoped(backend);
    const std::shared_ptr<InnerDiscretizerD> router = searched(p, 1);
    NumericFallbackDiscretizer expected = full;
    expected.collapseBins(referenceIndex(p, full.binSampleIndices(), 1));
    EXPECT_EQ(thresholdsOf(*router), expected.thresholds());
    if (backend == nullptr) {
      // Under the default backend the choice is pinned: 905 is the midpoint of the neighbouring
      // values 904 and 906.
      EXPECT_EQ(thresholdsOf(*router), (std::vector<double>{905.0, kInf}));
    }
  }
}

}  // namespace
