/*
 * Tests three steps: recording per-feature split results, ranking feature pairs by joint impurity,
 * and computing that joint impurity for class labels and for regression targets.
 * recordFeatureSplit turns a search result and a router's bins into one partition per sample.
 * rankFeaturePairs sorts those records by feature, scores every pair through a supplied function
 * and keeps the lowest scores. classificationPairJointImpurity and
 * RegressionVarnelTree::pairJointImpurity are such scoring functions over the cells of two
 * partitions. Table cases pin exact values and error messages, and seeded random trials must match
 * literal reference procedures with exact equality.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "discretizers/impurity.hpp"
#include "tests/cpp/fake_router.hpp"
#include "tests/cpp/thrown_message.hpp"
#include "trees/pair_ranking.hpp"
#include "trees/varnel_tree.hpp"

namespace {

// Quiet NaN scores let cases check that NaN pairs rank after every number, infinity included.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Largest uword, passed as the candidate cap to mean that every pair is kept.
constexpr arma::uword kAll = std::numeric_limits<arma::uword>::max();
using Partitions = std::vector<arma::uword>;
using Entries = std::vector<PairRankEntry>;

// One partition and no sample partitions; ranking only reads the feature and the objective.
FeatureSplitRecord record(arma::uword feature, double objective = 0.0) {
  return {feature, 1, objective, {}};
}

// Joint impurities looked up by the features of the pair; unknown pairs fail the test.
PairJointImpurityFn jointFrom(std::map<std::pair<arma::uword, arma::uword>, double> table) {
  // Keys are (a.feature, b.feature) exactly as passed, so a table written lower feature first also
  // checks the order of the arguments; any other pair records a failure and scores 0.
  return [table = std::move(table)](const FeatureSplitRecord& a, const FeatureSplitRecord& b) {
    const auto it = table.find({a.feature, b.feature});
    if (it == table.end()) {
      ADD_FAILURE() << "pair (" << a.feature << ", " << b.feature << ") scored";
      return 0.0;
    }
    return it->second;
  };
}

bool sameEntry(const PairRankEntry& a, const PairRankEntry& b) {
  // NaN never compares equal to itself, so two NaN scores count as a match; every other score must
  // be exactly equal.
  const bool sameScore = std::isnan(a.score) ? std::isnan(b.score) : a.score == b.score;
  return sameScore && a.featureA == b.featureA && a.featureB == b.featureB;
}

std::string describe(const Entries& entries) {
  std::ostringstream text;
  for (const PairRankEntry& e : entries) {
    text << "{" << e.score << ", " << e.featureA << ", " << e.featureB << "} ";
  }
  return text.str();
}

void expectEntries(const Entries& actual, const Entries& expected) {
  // ASSERT leaves only this helper, so on a size mismatch the element loop is skipped and the test
  // goes on.
  ASSERT_EQ(actual.size(), expected.size()) << describe(actual);
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_TRUE(sameEntry(actual[i], expected[i])) << i << ": " << describe(actual);
  }
}

}  // namespace

TEST(PairRanking, RecordTakesEachSamplesPartitionFromItsBin) {
  // Bins list sample positions: bin 0 holds samples 2 and 0, bin 1 none, bin 2 samples 1 and 3;
  // sample 4 is in no bin.
  const FakeRouter router({}, {{2, 0}, {}, {1, 3}});
  ShapeBranchAssignmentSearchResult result;
  result.valid = true;
  result.numPartitions = 2;
  result.objective = 0.375;
  // Bin 0 maps to partition 1 and bins 1 and 2 to partition 0, so samples 0 and 2 get 1, samples 1
  // and 3 get 0, and unplaced sample 4 stays 0, giving {1, 0, 1, 0, 0}.
  result.binToPartition = {1, 0, 0};
  std::vector<FeatureSplitRecord> records;
  recordFeatureSplit(records, 6, result, router, 5);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].feature, 6u);
  EXPECT_EQ(records[0].numPartitions, 2u);
  EXPECT_EQ(records[0].objective, 0.375);
  EXPECT_EQ(records[0].samplePartitions, (Partitions{1, 0, 1, 0, 0}));  // 4 is in no bin

  // An invalid result leaves no record and never reads the router.
  FakeRouter untrained({}, {{0}});
  // Any read of this router would throw, so reaching the size check shows the invalid result
  // returned before touching it.
  untrained.markUntrained();
  result.valid = false;
  recordFeatureSplit(records, 7, result, untrained, 1);
  EXPECT_EQ(records.size(), 1u);
}

TEST(PairRanking, RecordRefusesBinsAndPositionsItCannotPlace) {
  struct Case {
    const char* name;
    FakeRouter::BinIndexLists bins;
    Partitions binToPartition;
    bool trained;
    std::string message;
  };
  // With n = 3, sample 3 is past the end; three bins against a two-entry map leave bin 2 unmapped;
  // an untrained router throws its own message.
  const std::vector<Case> cases = {
      {"position past n", {{0}, {3}}, {0, 1}, true,
       "recordFeatureSplit: sample index >= Xsub columns"},
      {"bin past the map", {{0}, {1}, {2}}, {0, 1}, true, "recordFeatureSplit: bin out of range"},
      {"untrained router", {{0}}, {0}, false,
       "Cannot use discretizer outputs without first training it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouter router({}, c.bins);
    if (!c.trained) router.markUntrained();
    ShapeBranchAssignmentSearchResult result;
    result.valid = true;
    result.binToPartition = c.binToPartition;
    std::vector<FeatureSplitRecord> records;
    EXPECT_EQ(thrownMessage([&] { recordFeatureSplit(records, 0, result, router, 3); }),
              c.message);
    // A throw must leave the vector as it was, with no partial record.
    EXPECT_TRUE(records.empty());
  }
}

TEST(PairRanking, KeepsTheLowestScoresWithFeatureTieBreaks) {
  struct Case {
    const char* name;
    std::vector<FeatureSplitRecord> records;
    std::map<std::pair<arma::uword, arma::uword>, double> joint;
    arma::uword candidates;
    Entries expected;
  };
  // Each case gives records, joint values keyed by feature pair, the cap and the expected {score,
  // featureA, featureB} entries in rank order: ascending score, then featureA, then featureB, with
  // NaN last.
  const std::vector<Case> cases = {
      {"one of three", {record(0), record(1), record(2)},
       {{{0, 1}, 0.3}, {{0, 2}, 0.1}, {{1, 2}, 0.2}}, 1, {{0.1, 0, 2}}},
      {"equal scores: lower featureA", {record(0), record(1), record(2)},
       {{{0, 1}, 0.5}, {{0, 2}, 0.5}, {{1, 2}, 0.5}}, 1, {{0.5, 0, 1}}},
      {"equal scores and featureA: lower featureB", {record(3), record(1), record(2)},
       {{{1, 2}, 0.9}, {{1, 3}, 0.2}, {{2, 3}, 0.2}}, 2, {{0.2, 1, 3}, {0.2, 2, 3}}},
      // Scores are the joint impurity less the better feature's own objective.
      {"score subtracts the smaller objective", {record(0, 0.4), record(1, 0.1), record(2, 0.3)},
       {{{0, 1}, 0.3}, {{0, 2}, 0.35}, {{1, 2}, 0.05}}, 3,
       {{0.05 - 0.1, 1, 2}, {0.35 - 0.3, 0, 2}, {0.3 - 0.1, 0, 1}}},
      {"feature order, not record order", {record(7), record(2)}, {{{2, 7}, 0.25}}, 5,
       {{0.25, 2, 7}}},
      {"unbounded cap keeps every pair", {record(1), record(0), record(3), record(2)},
       {{{0, 1}, 4}, {{0, 2}, 3}, {{0, 3}, 2}, {{1, 2}, 1}, {{1, 3}, 0}, {{2, 3}, -1}}, kAll,
       {{-1, 2, 3}, {0, 1, 3}, {1, 1, 2}, {2, 0, 3}, {3, 0, 2}, {4, 0, 1}}},
      {"NaN after every number", {record(0), record(1), record(2)},
       {{{0, 1}, kNaN}, {{0, 2}, std::numeric_limits<double>::infinity()}, {{1, 2}, kNaN}}, 3,
       {{std::numeric_limits<double>::infinity(), 0, 2}, {kNaN, 0, 1}, {kNaN, 1, 2}}},
      {"NaN cut first", {record(0), record(1), record(2)},
       {{{0, 1}, kNaN}, {{0, 2}, 7}, {{1, 2}, 8}}, 2, {{7, 0, 2}, {8, 1, 2}}},
      {"one record", {record(4)}, {}, 3, {}},
      {"no records", {}, {}, 3, {}},
      {"no candidates", {record(0), record(1)}, {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // rankFeaturePairs sorts the records it is given, so each case works on a copy.
    std::vector<FeatureSplitRecord> records = c.records;
    expectEntries(rankFeaturePairs(records, c.candidates, jointFrom(c.joint)), c.expected);
  }
}

TEST(PairRanking, PairsAreScoredInFeatureOrder) {
  std::vector<FeatureSplitRecord> records = {record(9), record(4), record(6)};
  std::vector<std::pair<arma::uword, arma::uword>> calls;
  // A cap of 1 still scores all three pairs; the lambda logs the order of the calls.
  rankFeaturePairs(records, 1, [&](const FeatureSplitRecord& a, const FeatureSplitRecord& b) {
    calls.emplace_back(a.feature, b.feature);
    return 0.0;
  });
  // Records given as 9, 4, 6 are scored as (4,6), (4,9), (6,9): ascending features, lower one
  // first.
  EXPECT_EQ(calls, (std::vector<std::pair<arma::uword, arma::uword>>{{4, 6}, {4, 9}, {6, 9}}));
  EXPECT_EQ(records[0].feature, 4u);  // the records are left sorted
}

TEST(PairRanking, MatchesInsertSortCutOnRandomScoresWithTies) {
  // A fixed seed makes every run draw the same 300 trials.
  std::mt19937_64 rng(20240611);
  const std::vector<double> scoreValues = {-0.5, 0.0, 0.0, 0.25, 0.25, 1.0, kNaN,
                                           std::numeric_limits<double>::infinity()};
  for (int trial = 0; trial < 300; ++trial) {
    // Two to eight records per trial, so 1 to 28 pairs.
    const arma::uword numRecords = 2 + rng() % 7;
    std::vector<arma::uword> features(12);
    for (arma::uword f = 0; f < features.size(); ++f) features[f] = f;
    // Fisher-Yates shuffle of features 0..11; the first numRecords are distinct features in random
    // record order.
    for (arma::uword i = features.size() - 1; i > 0; --i) {
      std::swap(features[i], features[rng() % (i + 1)]);
    }
    std::vector<FeatureSplitRecord> records;
    for (arma::uword i = 0; i < numRecords; ++i) {
      // Only the first six score values are drawn, so objectives are finite with ties, while the
      // joint values below may be NaN or infinity.
      records.push_back(record(features[i], scoreValues[rng() % 6] * 0.5));
    }
    std::map<std::pair<arma::uword, arma::uword>, double> joint;
    for (arma::uword a = 0; a < features.size(); ++a) {
      for (arma::uword b = a + 1; b < features.size(); ++b) {
        // Every pair of the twelve features has a joint value, so jointFrom finds whichever
        // records were picked.
        joint[{a, b}] = scoreValues[rng() % scoreValues.size()];
      }
    }
    const arma::uword numPairs = numRecords * (numRecords - 1) / 2;
    // Every tenth trial is uncapped; the rest draw a cap from 1 to numPairs + 2, so some caps
    // exceed the pair count. With 4 records: 6 pairs, cap 1 to 8.
    const arma::uword candidates = trial % 10 == 0 ? kAll : 1 + rng() % (numPairs + 2);

    // The literal procedure: append each pair in feature order, sort, cut.
    std::vector<FeatureSplitRecord> sorted = records;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& x, const auto& y) { return x.feature < y.feature; });
    Entries reference;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      for (std::size_t j = i + 1; j < sorted.size(); ++j) {
        reference.push_back({joint.at({sorted[i].feature, sorted[j].feature}) -
                                 std::min(sorted[i].objective, sorted[j].objective),
                             sorted[i].feature, sorted[j].feature});
        // Sorting by PairRankEntry's own ordering and cutting after each insertion is the
        // reference the ranking must match entry for entry, ties and NaN included.
        std::sort(reference.begin(), reference.end());
        if (reference.size() > candidates) reference.resize(candidates);
      }
    }
    SCOPED_TRACE(trial);
    expectEntries(rankFeaturePairs(records, candidates, jointFrom(joint)), reference);
  }
}

namespace {

// Five samples in four cells of two 2-way partitions: cells 0, 1, 2, 2, 3.
const FeatureSplitRecord kA{0, 2, 0.0, {0, 0, 1, 1, 1}};
const FeatureSplitRecord kB{1, 2, 0.0, {0, 1, 0, 0, 1}};

// Straightforward joint impurity: every cell of the kA x kB grid in order, its samples
// gathered afresh.
double referenceJoint(const FeatureSplitRecord& a, const FeatureSplitRecord& b,
                      LearningCriterion criterion, const arma::Mat<arma::uword>* labels,
                      const std::vector<arma::uword>& classes, const arma::Mat<float>* targets,
                      const arma::Row<float>& w, arma::uword outputs) {
  // The node weight for classes sums even and odd positions in separate floats and adds them; for
  // targets it sums in double. The precision test below fixes which one each function must match.
  const arma::uword n = a.samplePartitions.size();
  double total = 0.0;
  if (labels != nullptr) {
    float even = 0.0f, odd = 0.0f;
    for (arma::uword i = 0; i < w.n_elem; ++i) (i % 2 ? odd : even) += w[i];
    total = static_cast<double>(even + odd);
  } else {
    for (arma::uword i = 0; i < w.n_elem; ++i) total += w[i];
  }
  // A weightless node scores 0 instead of dividing by zero.
  if (total <= 0.0) return 0.0;
  double joint = 0.0;
  for (arma::uword pa = 0; pa < a.numPartitions; ++pa) {
    for (arma::uword pb = 0; pb < b.numPartitions; ++pb) {
      std::vector<arma::uword> members;
      for (arma::uword s = 0; s < n; ++s) {
        if (a.samplePartitions[s] == pa && b.samplePartitions[s] == pb) members.push_back(s);
      }
      double cellWeight = 0.0;
      for (const arma::uword s : members) cellWeight += w[s];
      double impurity = 0.0;
      if (labels != nullptr) {
        std::vector<std::vector<double>> counts;
        // One count vector per entry of classes, sized to that output's class count and indexed by
        // label.
        for (const arma::uword k : classes) counts.emplace_back(k, 0.0);
        for (const arma::uword s : members) {
          for (arma::uword o = 0; o < outputs; ++o) counts[o][(*labels)(o, s)] += w[s];
        }
        impurity = (criterion == Gini ? giniImpurity(counts) : entropyImpurity(counts));
        // Classification divides each cell's impurity by outputs before weighting, while
        // regression divides the sum once at the end; with EXPECT_EQ below, these orders of
        // rounding are what the functions under test must reproduce.
        joint += (cellWeight / total) * (impurity / outputs);
        continue;
      }
      for (arma::uword o = 0; o < outputs; ++o) {
        std::vector<float> ys, ws;
        // Weighted sums of y and y squared, in double, handed to squaredErrorImpurity with the
        // cell weight.
        std::vector<std::vector<double>> sums = {{0.0, 0.0}};
        for (const arma::uword s : members) {
          const double wy = static_cast<double>(w[s]) * (*targets)(o, s);
          sums[0][0] += wy;
          sums[0][1] += wy * (*targets)(o, s);
          ys.push_back((*targets)(o, s));
          ws.push_back(w[s]);
        }
        // Every criterion other than SquaredError takes the weighted median absolute error, as the
        // Gini regression case also expects.
        impurity += criterion == SquaredError ? squaredErrorImpurity(sums, cellWeight)
                                              : weightedMedianAndMae(ys, ws).mae;
      }
      joint += (cellWeight / total) * impurity;
    }
  }
  return labels != nullptr ? joint : joint / outputs;
}

}  // namespace

TEST(PairRanking, ClassificationJointImpurityByHand) {
  struct Case {
    const char* name;
    LearningCriterion criterion;
    arma::Mat<arma::uword> y;
    std::vector<arma::uword> classes;
    arma::Row<float> w;
    double expected;
  };
  // Only cell 2 (samples 2 and 3) is mixed in output 0: half of its weight in each class.
  const std::vector<Case> cases = {
      {"gini", Gini, {{0, 1, 0, 1, 1}}, {2}, {1, 2, 1, 1, 3}, (2.0 / 8.0) * 0.5},
      {"entropy", Entropy, {{0, 1, 0, 1, 1}}, {2}, {1, 2, 1, 1, 3}, (2.0 / 8.0) * 1.0},
      {"gini two outputs", Gini, {{0, 1, 0, 1, 1}, {0, 0, 0, 0, 2}}, {2, 3}, {1, 2, 1, 1, 3},
       (2.0 / 8.0) * (0.5 / 2)},
      {"zero node weight", Gini, {{0, 1, 0, 1, 1}}, {2}, {0, 0, 0, 0, 0}, 0.0},
      {"weightless mixed cell", Entropy, {{0, 1, 0, 1, 1}}, {2}, {1, 2, 0, 0, 3}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The node weighs 1+2+1+1+3 = 8 and cell 2 weighs 2, so Gini gives (2/8)*0.5 and entropy
    // (2/8)*1. The second output is pure in cell 2, so two outputs halve the Gini. With samples 2
    // and 3 weightless, the mixed cell adds nothing and every other cell is pure.
    EXPECT_DOUBLE_EQ(
        classificationPairJointImpurity(kA, kB, c.y, c.w, c.classes, c.y.n_rows, c.criterion),
        c.expected);
  }
}

TEST(PairRanking, RegressionJointImpurityByHand) {
  struct Case {
    const char* name;
    LearningCriterion criterion;
    arma::Mat<float> y;
    arma::Row<float> w;
    double expected;
  };
  // Cell 2 holds targets 1 and 3 with weights 1 and 3: mean 2.5 with variance 0.75; median 3
  // with mean absolute deviation 0.5. The node weighs 10.
  const std::vector<Case> cases = {
      {"squared", SquaredError, {{0, 2, 1, 3, 5}}, {1, 2, 1, 3, 3}, 0.4 * 0.75},
      {"absolute", AbsoluteError, {{0, 2, 1, 3, 5}}, {1, 2, 1, 3, 3}, 0.4 * 0.5},
      {"other criteria take medians", Gini, {{0, 2, 1, 3, 5}}, {1, 2, 1, 3, 3}, 0.4 * 0.5},
      {"squared two outputs", SquaredError, {{0, 2, 1, 3, 5}, {9, 9, 9, 9, 9}}, {1, 2, 1, 3, 3},
       0.4 * 0.75 / 2},
      {"absolute two outputs", AbsoluteError, {{0, 2, 1, 3, 5}, {4, 4, 4, 4, 8}},
       {1, 2, 1, 3, 3}, 0.4 * 0.5 / 2},
      {"zero node weight", SquaredError, {{0, 2, 1, 3, 5}}, {0, 0, 0, 0, 0}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The node weighs 10 and cell 2 weighs 1+3 = 4, a factor of 0.4. Variance: (1*1.5^2 +
    // 3*0.5^2)/4 = 0.75. MAE about median 3: (1*2)/4 = 0.5. Each second output is constant within
    // every cell, so it adds 0 and only halves the result.
    EXPECT_DOUBLE_EQ(RegressionVarnelTree::pairJointImpurity(kA.samplePartitions, 2,
                                                             kB.samplePartitions, 2, c.y, c.w,
                                                             c.criterion, c.y.n_rows),
                     c.expected);
  }
}

TEST(PairRanking, NodeWeightIsSingleAndEvenOddForClassesDoubleForTargets) {
  // One cell holding every sample, so the joint impurity is (W_c / W) * I with W_c summed in
  // double: any rounding of the node weight W shows as a ratio off 1.
  const double tiny = std::ldexp(1.0, -25);
  // Each case gives the weights and the node weight that classification must divide by.
  struct Case {
    const char* name;
    arma::Row<float> w;
    double classificationWeight;  // the node weight the classification ranking must use
  };
  const std::vector<Case> cases = {
      // Even 1 + odd 2^-24 rounds to 1 in single precision.
      {"float rounding", {1.0f, float(tiny), 0.0f, float(tiny)}, 1.0},
      // Even and odd apart keep 2^-23, which a running float sum would lose.
      {"even and odd apart", {1.0f, float(2 * tiny), 0.0f, float(2 * tiny)}, 1.0 + 4 * tiny},
  };
  // One partition on both features puts all four samples in one cell, so its double-summed weight
  // is the whole weight.
  const FeatureSplitRecord one{0, 1, 0.0, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double cellWeight = 0.0;
    for (const float w : c.w) cellWeight += w;
    const arma::Mat<arma::uword> labels(arma::Row<arma::uword>{0, 1, 1, 1});
    // The labels put weight 1 in class 0 and the remaining cellWeight - 1 in class 1.
    const double gini = giniImpurity({{1.0, cellWeight - 1.0}});
    // Exact equality: any node weight other than the float even-plus-odd sum would change the
    // result's bits.
    EXPECT_EQ(classificationPairJointImpurity(one, one, labels, c.w, {2}, 1, Gini),
              (cellWeight / c.classificationWeight) * gini);

    const arma::Mat<float> targets(arma::Row<float>{0.0f, 1.0f, 1.0f, 1.0f});
    const double mae = weightedMedianAndMae({0.0f, 1.0f, 1.0f, 1.0f},
                                            {c.w[0], c.w[1], c.w[2], c.w[3]}).mae;
    // Regression must divide by the double sum, which equals the cell weight, so the result is the
    // MAE itself.
    EXPECT_EQ(RegressionVarnelTree::pairJointImpurity(one.samplePartitions, 1,
                                                      one.samplePartitions, 1, targets, c.w,
                                                      AbsoluteError, 1),
              mae);
  }
}

TEST(PairRanking, JointImpurityMatchesCellByCellReferenceOnRandomData) {
  std::mt19937_64 rng(77);
  for (int trial = 0; trial < 120; ++trial) {
    const arma::uword n = 1 + rng() % 40;
    // Small counts use a table over all cells, large ones sort the samples by cell.
    const bool manyPartitions = trial % 2 == 1;
    // Even trials draw 1 to 4 partitions per feature, odd ones 40 to 69.
    const arma::uword kA = manyPartitions ? 40 + rng() % 30 : 1 + rng() % 4;
    const arma::uword kB = manyPartitions ? 40 + rng() % 30 : 1 + rng() % 4;
    const arma::uword outputs = 1 + rng() % 2;
    FeatureSplitRecord a{0, kA, 0.0, Partitions(n)};
    FeatureSplitRecord b{1, kB, 0.0, Partitions(n)};
    std::vector<arma::uword> classes(outputs);
    for (arma::uword o = 0; o < outputs; ++o) classes[o] = 2 + rng() % 3;
    arma::Mat<arma::uword> labels(outputs, n);
    arma::Mat<float> targets(outputs, n);
    arma::Row<float> w(n);
    for (arma::uword s = 0; s < n; ++s) {
      // Few distinct partitions even when the counts are large, so cells repeat.
      a.samplePartitions[s] = (rng() % 3) * (kA / 3);
      b.samplePartitions[s] = rng() % std::min<arma::uword>(kB, 5);
      // About a quarter of the weights are zero, so weightless cells occur, and with small n whole
      // nodes can weigh nothing.
      w[s] = rng() % 4 == 0 ? 0.0f : static_cast<float>(rng() % 1000) / 7.0f;
      for (arma::uword o = 0; o < outputs; ++o) {
        labels(o, s) = rng() % classes[o];
        targets(o, s) = static_cast<float>(rng() % 200) / 3.0f - 20.0f;
      }
    }
    SCOPED_TRACE(trial);
    for (const LearningCriterion criterion : {Gini, Entropy}) {
      // Both classification criteria and both regression criteria must equal the reference bit for
      // bit.
      EXPECT_EQ(classificationPairJointImpurity(a, b, labels, w, classes, outputs, criterion),
                referenceJoint(a, b, criterion, &labels, classes, nullptr, w, outputs));
    }
    for (const LearningCriterion criterion : {SquaredError, AbsoluteError}) {
      EXPECT_EQ(RegressionVarnelTree::pairJointImpurity(a.samplePartitions, kA,
                                                        b.samplePartitions, kB, targets, w,
                                                        criterion, outputs),
                referenceJoint(a, b, criterion, nullptr, classes, &targets, w, outputs));
    }
  }
}

TEST(PairRanking, JointImpurityRefusesWhatItCannotIndex) {
  const arma::Mat<arma::uword> labels = {{0, 1, 0, 1, 1}};
  const arma::Mat<float> targets = {{0, 1, 0, 1, 1}};
  const arma::Row<float> w = {1, 1, 1, 1, 1};
  // shortB has three sample partitions against kA's five; outOfRange uses partition 2 while
  // declaring only two.
  const FeatureSplitRecord shortB{1, 2, 0.0, {0, 1, 0}};
  const FeatureSplitRecord outOfRange{1, 2, 0.0, {0, 1, 2, 0, 0}};
  // classify fixes kA and the labels, and regress fixes kA, two partitions, unit weights and one
  // output, so each case varies a single input.
  const auto classify = [&](const FeatureSplitRecord& b, const arma::Row<float>& weights,
                            const std::vector<arma::uword>& classes, arma::uword outputs,
                            LearningCriterion criterion) {
    classificationPairJointImpurity(kA, b, labels, weights, classes, outputs, criterion);
  };
  const auto regress = [&](const FeatureSplitRecord& b, const arma::Mat<float>& y,
                           LearningCriterion criterion) {
    RegressionVarnelTree::pairJointImpurity(kA.samplePartitions, 2, b.samplePartitions, 2, y, w,
                                            criterion, 1);
  };
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  // Armadillo's message for an element index past a matrix; these cases expect it to pass through
  // unchanged.
  const std::string outOfBounds = "Mat::operator(): index out of bounds";
  const std::vector<Case> cases = {
      {"criterion", [&] { classify(kB, w, {2}, 1, SquaredError); },
       "ClassificationVarnelTree::impurityForClassCounts: invalid criterion"},
      {"label", [&] { classify(kB, w, {1}, 1, Gini); },
       "ClassificationVarnelTree::fit: class label out of range"},
      {"outputs past classes", [&] { classify(kB, w, {2}, 2, Gini); },
       "classificationPairJointImpurity: classesPerOutput has fewer entries than numOutputs"},
      {"classification partition", [&] { classify(outOfRange, w, {2}, 1, Gini); },
       "classificationPairJointImpurity: sample partition out of range"},
      {"classification lengths", [&] { classify(shortB, w, {2}, 1, Gini); },
       "classificationPairJointImpurity: sample partition lengths differ"},
      {"labels past ysub rows", [&] { classify(kB, w, {2, 2}, 2, Gini); }, outOfBounds},
      {"positions past wsub", [&] { classify(kB, w.head(3), {2}, 1, Gini); }, outOfBounds},
      {"regression partition", [&] { regress(outOfRange, targets, SquaredError); },
       "RegressionVarnelTree::pairJointImpurity: sample partition out of range"},
      {"regression lengths", [&] { regress(shortB, targets, AbsoluteError); },
       "RegressionVarnelTree::pairJointImpurity: sample partition lengths differ"},
      {"targets past ysub", [&] { regress(kB, targets.head_cols(2), AbsoluteError); },
       outOfBounds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call must end in a throw whose message is exactly the listed text.
    EXPECT_EQ(thrownMessage(c.call), c.message);
  }
}
