/*
 * Tests the class-count storage checks: summing per-output class counts without wrap-around,
 * turning counts and a layout into a byte demand compared with machine memory, and refusing with a
 * std::bad_alloc-derived error whose message names the caller, the count and the sizes. A table
 * drives the bare check against stated memory amounts. The same check is then followed into
 * ClassificationVarnelTree::fit, predictProba, NumericFallbackDiscretizer and
 * classificationPairJointImpurity. The fit tests overwrite a fitted model's public class counts
 * and confirm that a refused fit leaves the earlier tree, node count and predictions unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "discretizers/class_count_storage.hpp"
#include "tests/cpp/thrown_message.hpp"
#include "trees/numeric_fallback_discretizer.hpp"
#include "trees/pair_ranking.hpp"
#include "trees/varnel_tree.hpp"

namespace {

using arma::uword;
constexpr uword kMax = std::numeric_limits<uword>::max();
constexpr uword kGiB = uword{1} << 30;

// Three copies of an 8-byte double per class make 24 bytes a class, so kGiB classes need exactly
// 24 GiB.
const ClassStorageLayout kSplit{3, sizeof(double), "class weights per split"};

// Runs checkClassStorage under the fixed caller name "Caller::fit" and returns the text
// thrownMessage gives for the ClassCountStorageError it throws.
std::string refusal(const std::vector<uword>& counts, const ClassStorageLayout& layout,
                    std::uint64_t memory) {
  return thrownMessage<ClassCountStorageError>(
      [&] { checkClassStorage(counts, layout, "Caller::fit", memory); });
}

// Describes one continuous feature read from the given column of X.
FeatureInfo continuous(uword column) { return {Continuous, arma::Col<uword>{column}}; }

}  // namespace

TEST(ClassCountStorage, SumsWithoutWrapAround) {
  EXPECT_EQ(totalClassCount({2, 3, 4}), 9u);
  EXPECT_EQ(totalClassCount({}), 0u);
  // kMax - 1 plus 1 lands exactly on the largest uword, the biggest total that can still be
  // reported.
  EXPECT_EQ(totalClassCount({kMax - 1, 1}), kMax);
  // One past the largest uword has no representable total, so nullopt comes back instead of a
  // wrapped 0.
  EXPECT_EQ(totalClassCount({kMax, 1}), std::nullopt);
  EXPECT_EQ(totalClassCount({uword{1} << 63, uword{1} << 63}), std::nullopt);
  EXPECT_EQ(totalClassCount({kMax, kMax, 2}), std::nullopt);  // would wrap to exactly 0
}

// Every refusal is a std::bad_alloc (MemoryError in Python) that says what did not fit.
TEST(ClassCountStorage, RefusesLayoutsBeyondMemoryOrRepresentation) {
  struct Case {
    const char* name;
    std::vector<uword> counts;
    std::uint64_t memory;
    std::string message;  // empty: accepted
  };
  // In messages, demand rounds up and memory rounds down to a whole unit: 100 classes × 24 = 2400
  // bytes show as 3 KiB against 2000 bytes shown as 1 KiB, and kGiB + 1 classes need 24 GiB + 24
  // bytes, shown as 25 GiB. Byte counts past 2^64, such as 2^61 × 24 = 3 × 2^64, switch to the
  // "than can be addressed" wording, while 2^59 × 24 = 12 EiB still fits and passes against kMax
  // memory.
  const std::vector<Case> cases = {
      {"ordinary counts", {2, 10, 3}, 23 * kGiB, ""},
      {"exactly the memory", {kGiB}, 24 * kGiB, ""},
      {"one class beyond the memory", {kGiB + 1}, 24 * kGiB,
       "Caller::fit: 1073741825 classes need 25 GiB of class weights per split, more than "
       "this machine's 24 GiB of memory"},
      {"2^31 - 1 classes", {2147483647}, 23 * kGiB + 400 * (kGiB >> 10),
       "Caller::fit: 2147483647 classes need 48 GiB of class weights per split, more than "
       "this machine's 23 GiB of memory"},
      {"summed over outputs", {kGiB / 2, kGiB / 2 + 1}, 24 * kGiB,
       "Caller::fit: 1073741825 classes need 25 GiB of class weights per split, more than "
       "this machine's 24 GiB of memory"},
      {"small memory in smaller units", {100}, 2000,
       "Caller::fit: 100 classes need 3 KiB of class weights per split, more than this "
       "machine's 1 KiB of memory"},
      {"2^53 + 1 classes", {(uword{1} << 53) + 1}, 23 * kGiB,
       "Caller::fit: 9007199254740993 classes need 193 PiB of class weights per split, more "
       "than this machine's 23 GiB of memory"},
      {"12 EiB within the largest memory", {uword{1} << 59}, kMax, ""},
      {"bytes beyond 64 bits", {uword{1} << 61}, kMax,
       "Caller::fit: 2305843009213693952 classes need more memory for class weights per split "
       "than can be addressed"},
      {"2^64 - 1 classes", {kMax}, kMax,
       "Caller::fit: 18446744073709551615 classes need more memory for class weights per "
       "split than can be addressed"},
      {"a sum that wraps to a small number", {kMax, 3}, kMax,
       "Caller::fit: class counts summing to more than 18446744073709551615 need more memory "
       "for class weights per split than can be addressed"},
      {"a sum that wraps to 0", {uword{1} << 63, uword{1} << 63}, kMax,
       "Caller::fit: class counts summing to more than 18446744073709551615 need more memory "
       "for class weights per split than can be addressed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty expected message marks a layout that must pass; otherwise both the exact text and
    // the std::bad_alloc type are checked.
    if (c.message.empty()) {
      EXPECT_NO_THROW(checkClassStorage(c.counts, kSplit, "Caller::fit", c.memory));
    } else {
      EXPECT_EQ(refusal(c.counts, kSplit, c.memory), c.message);
      EXPECT_THROW(checkClassStorage(c.counts, kSplit, "Caller::fit", c.memory), std::bad_alloc);
    }
  }
  // The copies count too, and so does their product with the entry size.
  EXPECT_EQ(refusal({2}, {uword{1} << 62, 8, "entries"}, kMax),
            "Caller::fit: 2 classes need more memory for entries than can be addressed");
  // Zero copies make a demand of 0 bytes, which fits even in 0 bytes of memory.
  EXPECT_NO_THROW(checkClassStorage({2}, {0, 8, "entries"}, "Caller::fit", 0));
}

TEST(ClassCountStorage, MachineMemoryIsKnownAndOrdinaryCountsPass) {
  const std::uint64_t memory = physicalMemoryBytes();
  // The reported machine memory must be at least 2^27 bytes, that is 128 MiB.
  EXPECT_GE(memory, uword{1} << 27);
  EXPECT_NO_THROW(checkClassWeightStorage({2, 1000, 65536}, "Caller::fit"));
  // One class more than memory / 24 must be refused, matching a demand of 24 bytes per class like
  // kSplit's.
  EXPECT_THROW(checkClassWeightStorage({memory / 24 + 1}, "Caller::fit"), ClassCountStorageError);
}

// Class counts from the boundary table are refused by fit before the model changes: the tree
// of the previous fit stays, and nothing of their size is ever allocated.
TEST(ClassCountStorage, FitRefusesHugeClassCountsAndKeepsTheOldTree) {
  const arma::Mat<float> X = {{0.1f, 0.2f, 0.3f, 0.7f, 0.8f, 0.9f}};
  const arma::Mat<uword> y = {{0, 0, 0, 1, 1, 1}, {1, 0, 1, 0, 1, 0}};
  const arma::Row<float> w(6, arma::fill::ones);
  const std::vector<std::vector<uword>> refused = {
      {2147483647}, {uword{1} << 32}, {(uword{1} << 53) + 1}, {(uword{1} << 63) - 1},
      {uword{1} << 63}, {(uword{1} << 63) + 1}, {kMax - 1}, {kMax},
      {2, kMax - 1}, {uword{1} << 63, uword{1} << 63}};
  for (const std::vector<uword>& counts : refused) {
    SCOPED_TRACE(testing::PrintToString(counts));
    // A fresh model per case, fitted once on two outputs of two classes each, gives the state that
    // the refused fit must keep.
    ClassificationVarnelTree model(Gini, {2}, 2, {}, {}, {10, 5}, 42, {}, 0, 0.0);
    model.fit(X, y, w, {continuous(0)});
    const arma::Mat<uword> before = model.predict(X);
    const uword nodes = model.numNodes();
    // Overwriting the public class counts makes the next fit weigh these counts; the list covers
    // single counts near 2^31, 2^32, 2^53, 2^63 and 2^64, and pairs whose sum passes 2^64.
    model.numClasses = counts;
    // The message must start with the fit's own name and name the per-split class weights, which
    // ties the refusal to the storage check rather than to another allocation failure.
    const std::string message = thrownMessage<std::bad_alloc>([&] { model.fit(X, y, w, {continuous(0)}); });
    EXPECT_EQ(message.rfind("ClassificationVarnelTree::fit: ", 0), 0u) << message;
    EXPECT_NE(message.find("class weights per split"), std::string::npos) << message;
    // After the throw, the model stays fitted with the same node count, the class counts found by
    // the earlier fit and identical predictions.
    EXPECT_TRUE(model.fitted);
    EXPECT_EQ(model.numNodes(), nodes);
    EXPECT_EQ(model.classesPerOutput, (std::vector<uword>{2, 2}));
    EXPECT_TRUE(arma::all(arma::vectorise(model.predict(X) == before)));
  }
}

// Input errors keep their place: they are reported before the class counts are weighed.
TEST(ClassCountStorage, FitReportsInputErrorsFirst) {
  const arma::Mat<float> X = {{0.1f, 0.2f, 0.3f, 0.7f}};
  const arma::Mat<uword> y = {{0, 0, 1, 1}};
  const arma::Row<float> w(4, arma::fill::ones);
  // The constructor's {kMax}, in place of the {2} used elsewhere, makes the storage check fail
  // once the inputs are valid.
  ClassificationVarnelTree model(Gini, {kMax}, 2, {}, {}, {10, 5}, 42, {}, 0, 0.0);
  // All-zero weights are rejected as invalid input before the huge class count is weighed.
  EXPECT_THROW(model.fit(X, y, arma::Row<float>(4, arma::fill::zeros), {continuous(0)}),
               std::invalid_argument);
  // Column 3 does not exist in a one-row X, and this too is reported ahead of the storage refusal.
  EXPECT_THROW(model.fit(X, y, w, {continuous(3)}), std::invalid_argument);
  // Only with valid inputs does the storage error surface, and none of the three failures marks
  // the model fitted or records class counts.
  EXPECT_THROW(model.fit(X, y, w, {continuous(0)}), ClassCountStorageError);
  EXPECT_FALSE(model.fitted);
  EXPECT_TRUE(model.classesPerOutput.empty());
}

// A fit accepts class counts whose probabilities for many samples the machine cannot hold;
// predictProba refuses before it allocates them.
TEST(ClassCountStorage, PredictProbaRefusesProbabilitiesBeyondMemory) {
  ClassificationVarnelTree model(Gini, {2}, 2, {}, {}, {10, 5}, 42, {}, 0, 0.0);
  const arma::Mat<float> X = {{0.1f, 0.2f, 0.3f, 0.7f, 0.8f, 0.9f}};
  model.fit(X, arma::Mat<uword>{{0, 0, 0, 1, 1, 1}}, arma::Row<float>(6, arma::fill::ones),
            {continuous(0)});
  // The expected 24 TiB equals 2^40 classes × 6 samples × 4 bytes.
  model.classesPerOutput = {uword{1} << 40};  // as a fit with that many classes would leave
  const std::string message =
      thrownMessage<ClassCountStorageError>([&] { model.predictProba(X); });
  const std::string expected =
      "ClassificationVarnelTree::predictProba: 1099511627776 classes need 24 TiB of class "
      "probabilities for 6 samples, more than this machine's ";
  // Only the prefix is compared, since the memory figure that follows depends on the machine
  // running the test.
  EXPECT_EQ(message.substr(0, expected.size()), expected);
  // No samples, nothing to hold.
  EXPECT_NO_THROW(model.predictProba(arma::Mat<float>(1, 0)));
}

// The per-bin block of the fallback router and the per-cell block of the pair ranking are
// sized by the class counts' total: counts whose total wraps once gave blocks far too small
// for the class indices written into them.
TEST(ClassCountStorage, FlatClassBlocksRefuseTotalsThatWrap) {
  const arma::Mat<float> X = {{0.1f, 0.2f, 0.3f, 0.7f}};
  const arma::Mat<uword> y = {{0, 1, 0, 1}, {1, 0, 1, 0}};
  const arma::Row<float> w(4, arma::fill::ones);
  // After wrapping, {2^63, 2^63} sums to 0 and {kMax, 2} sums to 1, while {2^62, 2^62} totals
  // 2^63; all three must be refused before any flat block is sized.
  for (const std::vector<uword>& counts :
       {std::vector<uword>{uword{1} << 63, uword{1} << 63}, {uword{1} << 62, uword{1} << 62},
        {kMax, 2}}) {
    SCOPED_TRACE(testing::PrintToString(counts));
    // The discretizer constructor must throw for these counts instead of building its per-bin
    // block.
    EXPECT_THROW(NumericFallbackDiscretizer(X, 0, y, w, counts), ClassCountStorageError);
    const FeatureSplitRecord a{0, 2, 0.1, {0, 0, 1, 1}};
    const FeatureSplitRecord b{1, 2, 0.2, {0, 1, 0, 1}};
    // The pair ranking over two split records must refuse the same counts before building its
    // per-cell block.
    EXPECT_THROW(classificationPairJointImpurity(a, b, y, w, counts, 2, Gini),
                 ClassCountStorageError);
  }
  // Ordinary counts {2, 3} on the same data construct without error.
  EXPECT_NO_THROW(NumericFallbackDiscretizer(X, 0, y, w, {2, 3}));
}
