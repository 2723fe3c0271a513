/*
 * Tests objects that place bins into K partitions and keep a score (the objective) up to date as
 * bins are taken out with removeLeaf and put back with assignLeaf. They also check the what-if
 * answers from objectiveIfAssigned. The caller's assignment vector is passed by reference, and the
 * object writes into it: a bin whose entry is K or more is out. Inputs come from randomBins. Each
 * family of criterion and backend is checked against a fresh construction, a brute-force score, or
 * the PlainMergedLists reference lists. For AbsoluteError, the backend comes from an environment
 * variable that ScopedMaeBackend sets around each creation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "discretizers/impurity.hpp"
#include "tests/cpp/scoped_mae_backend.hpp"
#include "tests/cpp/thrown_message.hpp"
#include "trees/absolute_error_branch_assignment.hpp"
#include "trees/branch_assignment.hpp"
#include "trees/coordinate_descent.hpp"
#include "trees/leaf_aggregate_branch_assignment.hpp"
#include "trees/sorted_bin_targets.hpp"

namespace {

// Every input a branch assignment may read, for one set of bins.
struct Bins {
  NestedBinStatistics stats;  // class weights (Entropy, Gini) or [sum w*y, sum w*y^2]
  // Total sample weight of each bin, indexed by bin.
  std::vector<double> weights;
  // Number of samples in each bin; partitionSampleCounts are sums of these.
  std::vector<arma::uword> counts;
  // Indexed [bin][output][sample]. An empty bin holds one empty list per output, or no lists at
  // all when scaledBins clears them.
  BinTargetLists ys;
  // Indexed [bin][sample]: one weight list per bin, shared by all of that bin's outputs.
  BinWeightLists ws;
  std::vector<arma::uword> classes;  // per output; empty for regression
  arma::uword outputs = 0;
};

bool isClassification(LearningCriterion c) { return c == Entropy || c == Gini; }

// Samples with repeated targets and some zero weights; classification bins keep their class
// lists only as long as their largest label, so lists differ in length between bins.
Bins randomBins(std::mt19937_64& gen, LearningCriterion criterion, arma::uword numBins,
                arma::uword outputs) {
  Bins bins;
  bins.outputs = outputs;
  if (isClassification(criterion)) {
    // Each output gets 2 to 4 classes.
    for (arma::uword o = 0; o < outputs; ++o) bins.classes.push_back(2 + gen() % 3);
  }
  for (arma::uword b = 0; b < numBins; ++b) {
    // About one bin in seven has no samples; the others have 1 to 8.
    const arma::uword n = gen() % 7 == 0 ? 0 : 1 + gen() % 8;
    std::vector<std::vector<float>> ys(outputs);
    std::vector<float> ws;
    std::vector<std::vector<double>> stats(outputs);
    double weight = 0.0;
    for (arma::uword i = 0; i < n; ++i) {
      // About one weight in six is zero. The others are multiples of 1/64 between 1/64 and 6.25,
      // so each is exact in float.
      const float w = gen() % 6 == 0 ? 0.0f : static_cast<float>(1 + gen() % 400) / 64.0f;
      ws.push_back(w);
      weight += w;
      for (arma::uword o = 0; o < outputs; ++o) {
        if (isClassification(criterion)) {
          // The class list is resized only up to the largest label drawn. For example, labels 0
          // and 1 give a list of length 2 even when the output has 4 classes.
          const arma::uword label = gen() % bins.classes[o];
          if (stats[o].size() <= label) stats[o].resize(label + 1, 0.0);
          stats[o][label] += w;
          ys[o].push_back(static_cast<float>(label));
        } else {
          // gen() % 9 - 3 gives -3 to 5, so targets run from -2.25 to 3.75 in steps of 0.75. Nine
          // values over up to 8 samples make repeated targets common.
          const float y = static_cast<float>(static_cast<int>(gen() % 9) - 3) * 0.75f;
          ys[o].push_back(y);
          // An empty bin never reaches this line, so its regression statistics stay empty lists.
          if (stats[o].empty()) stats[o].assign(2, 0.0);
          stats[o][0] += static_cast<double>(w) * y;
          stats[o][1] += static_cast<double>(w) * y * y;
        }
      }
    }
    bins.stats.push_back(std::move(stats));
    bins.weights.push_back(weight);
    bins.counts.push_back(n);
    bins.ys.push_back(std::move(ys));
    bins.ws.push_back(std::move(ws));
  }
  return bins;
}

// One criterion, plus for AbsoluteError the backend spelling. AbsoluteError appears once per
// backend.
struct Family {
  std::string name;
  LearningCriterion criterion;
  const char* backend;  // VARNELKIT_MAE_BACKEND for AbsoluteError
};

const std::vector<Family>& families() {
  // Built on the first call and reused after that; the order here is the order in which tests run
  // the families.
  static const std::vector<Family> all = {
      {"Entropy", Entropy, nullptr},
      {"Gini", Gini, nullptr},
      {"SquaredError", SquaredError, nullptr},
      {"AbsoluteError merged lists", AbsoluteError, nullptr},
      {"AbsoluteError trees", AbsoluteError, "bst"},
      {"AbsoluteError re-sorting", AbsoluteError, "sort"},
  };
  return all;
}

std::unique_ptr<BranchAssignment> make(const Family& family, std::vector<arma::uword>& assignments,
                                       arma::uword k, const Bins& bins) {
  // AbsoluteError takes the target and weight lists through the pointer overload. The other
  // criteria take nested statistics, class counts and an output count.
  if (family.criterion == AbsoluteError) {
    // The backend is read when the object is created, so the scope only needs to cover the
    // makeBranchAssignment call.
    ScopedMaeBackend backend(family.backend);
    // One empty statistics entry per bin, so its length matches the other per-bin inputs.
    const NestedBinStatistics placeholder(bins.weights.size());
    return makeBranchAssignment(AbsoluteError, assignments, k, placeholder, bins.weights,
                                bins.counts, &bins.ys, &bins.ws);
  }
  return makeBranchAssignment(family.criterion, assignments, k, bins.stats, bins.weights,
                              bins.counts, bins.classes, bins.outputs);
}

// Objective and partition counts of a fresh construction over the assigned bins alone
// (a bin's entry K or more means it is out).
struct Scored {
  // Value of objective() on the fresh object.
  double objective;
  // One entry per partition, K entries even when some partitions are empty.
  std::vector<arma::uword> partitionSampleCounts;
};

// Builds a subset of only the bins whose entry is below k, kept in their original order, and
// scores a new object over them. Bins that are out therefore add nothing to the expected values.
Scored fromScratch(const Family& family, const std::vector<arma::uword>& assignments,
                   arma::uword k, const Bins& bins) {
  Bins subset;
  subset.classes = bins.classes;
  subset.outputs = bins.outputs;
  std::vector<arma::uword> subsetAssignments;
  for (std::size_t b = 0; b < assignments.size(); ++b) {
    // Construction refuses entries of K or more, as LeafAggregationConstructionChecks shows, so
    // out bins are dropped instead of passed on.
    if (assignments[b] >= k) continue;
    subsetAssignments.push_back(assignments[b]);
    subset.stats.push_back(bins.stats[b]);
    subset.weights.push_back(bins.weights[b]);
    subset.counts.push_back(bins.counts[b]);
    subset.ys.push_back(bins.ys[b]);
    subset.ws.push_back(bins.ws[b]);
  }
  // subsetAssignments is a local vector, so the fresh object cannot write into the caller's
  // assignments.
  const auto fresh = make(family, subsetAssignments, k, subset);
  return {fresh->objective(), fresh->partitionSampleCounts};
}

void expectClose(double got, double expected, const std::string& where) {
  // Relative tolerance of 1e-9 plus an absolute 1e-12, so that two zero objectives also pass. For
  // example, expected 2.0 allows a difference of about 2e-9.
  const double scale = std::max(std::fabs(got), std::fabs(expected));
  EXPECT_NEAR(got, expected, 1e-9 * scale + 1e-12) << where;
}

}  // namespace

// Random sequences of removals and assignments (several bins out at once), checked after every
// step against a fresh construction; while bins are out, every what-if placement is checked
// against a fresh construction with that bin placed, and must leave the object untouched.
TEST(BranchAssignment, StaysCurrentUnderRandomMovesAndAnswersWhatIf) {
  for (const Family& family : families()) {
    SCOPED_TRACE(family.name);
    // The generator is reseeded for each family, so each family's sequence can be reproduced on
    // its own. Classification and regression families draw differently in randomBins, so they do
    // not see the same bins.
    std::mt19937_64 gen(23);
    for (int trial = 0; trial < 25; ++trial) {
      // Between 1 and 12 bins, a K of 1 to 5, and 1 to 3 outputs.
      const arma::uword numBins = 1 + gen() % 12;
      const arma::uword k = 1 + gen() % 5;
      const Bins bins = randomBins(gen, family.criterion, numBins, 1 + gen() % 3);
      std::vector<arma::uword> assignments(numBins);
      for (auto& a : assignments) a = gen() % k;
      const auto object = make(family, assignments, k, bins);
      std::vector<arma::uword> outBins;
      for (int step = 0; step < 40; ++step) {
        const std::string where = "trial " + std::to_string(trial) + " step " + std::to_string(step);
        // Takes a bin out when none is out. Otherwise it takes one out with probability one half,
        // but only while at least one bin is still assigned; this guarantees the search below
        // finds a bin.
        const bool remove = outBins.empty() || (outBins.size() < numBins && gen() % 2 == 0);
        if (remove) {
          arma::uword b = gen() % numBins;
          while (assignments[b] >= k) b = (b + 1) % numBins;
          object->removeLeaf(b);
          // removeLeaf writes exactly K, not just any value of K or more, into the caller's
          // vector.
          EXPECT_EQ(assignments[b], k);
          outBins.push_back(b);
        } else {
          const std::size_t i = gen() % outBins.size();
          const arma::uword b = outBins[i];
          outBins.erase(outBins.begin() + static_cast<std::ptrdiff_t>(i));
          // assignLeaf writes the partition into assignments, which fromScratch reads on the next
          // line.
          object->assignLeaf(b, gen() % k);
        }
        const Scored expected = fromScratch(family, assignments, k, bins);
        expectClose(object->objective(), expected.objective, where);
        EXPECT_EQ(object->partitionSampleCounts, expected.partitionSampleCounts) << where;

        const double before = object->objective();
        const std::vector<arma::uword> assignmentsBefore = assignments;
        for (const arma::uword b : outBins) {
          for (arma::uword p = 0; p < k; ++p) {
            // The other out bins keep their entry K in placed, so fromScratch drops them and only
            // bin b is added.
            std::vector<arma::uword> placed = assignments;
            placed[b] = p;
            expectClose(object->objectiveIfAssigned(b, p),
                        fromScratch(family, placed, k, bins).objective,
                        where + " what-if bin " + std::to_string(b));
          }
        }
        // Exact equality: a what-if query must not change any state, even by rounding.
        EXPECT_EQ(object->objective(), before) << where;
        EXPECT_EQ(assignments, assignmentsBefore) << where;
      }
    }
  }
}

TEST(BranchAssignment, RemovingAnUnassignedBinThrows) {
  for (const Family& family : families()) {
    SCOPED_TRACE(family.name);
    std::mt19937_64 gen(3);
    const Bins bins = randomBins(gen, family.criterion, 4, 1);
    std::vector<arma::uword> assignments = {0, 1, 0, 1};
    const auto object = make(family, assignments, 2, bins);
    // Bin 2's entry becomes 2 (K), so the next removal of it must throw.
    object->removeLeaf(2);
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { object->removeLeaf(2); }),
              "removeLeaf: leaf is not assigned to a valid partition");
    // Bin 1 stays counted in its partition inside the object; only the caller's marker changes,
    // and that alone makes removeLeaf refuse it.
    assignments[1] = 7;  // any value from K up marks a bin that is out
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { object->removeLeaf(1); }),
              "removeLeaf: leaf is not assigned to a valid partition");
    // Bin 0 is still assigned, so a what-if query about it is refused.
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { (void)object->objectiveIfAssigned(0, 1); }),
              "objectiveIfAssigned: leaf must be unassigned and the partition valid");
    // Partition 2 equals K, so it is not a valid partition even though bin 2 is out.
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { (void)object->objectiveIfAssigned(2, 2); }),
              "objectiveIfAssigned: leaf must be unassigned and the partition valid");
    // Bin index 4 is past the last of the 4 bins.
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { (void)object->objectiveIfAssigned(4, 0); }),
              "objectiveIfAssigned: leaf must be unassigned and the partition valid");
  }
}

// Extra partitions stay empty and change nothing; with every bin out, or no weight, the
// objective is 0.
TEST(BranchAssignment, EmptyPartitionsAndNoWeightScoreNothing) {
  for (const Family& family : families()) {
    SCOPED_TRACE(family.name);
    std::mt19937_64 gen(8);
    const Bins bins = randomBins(gen, family.criterion, 5, 2);
    std::vector<arma::uword> two = {0, 1, 1, 0, 1};
    std::vector<arma::uword> many = {0, 1, 1, 0, 1};
    const auto small = make(family, two, 2, bins);
    // Same bins and map, but K is 9, so partitions 2 to 8 never receive a bin.
    const auto large = make(family, many, 9, bins);
    // Exact equality: partitions that are empty must add nothing to the objective, not even
    // rounding.
    EXPECT_EQ(large->objective(), small->objective());
    ASSERT_EQ(large->partitionSampleCounts.size(), 9u);
    for (arma::uword p = 2; p < 9; ++p) EXPECT_EQ(large->partitionSampleCounts[p], 0u);
    // Every bin out leaves no assigned weight, and the objective must be exactly 0.
    for (arma::uword b = 0; b < 5; ++b) large->removeLeaf(b);
    EXPECT_EQ(large->objective(), 0.0);

    // Every weight, sample weight and statistic is zeroed, so the assigned bins carry a total
    // weight of 0.
    Bins weightless = bins;
    for (auto& w : weightless.weights) w = 0.0;
    for (auto& list : weightless.ws) std::fill(list.begin(), list.end(), 0.0f);
    for (auto& bin : weightless.stats) {
      for (auto& list : bin) std::fill(list.begin(), list.end(), 0.0);
    }
    EXPECT_EQ(make(family, two, 2, weightless)->objective(), 0.0);
  }
}

// Bin 0 holds classes {0, 1}, bin 1 holds class 2 only, bin 2 class 0 only: their lists have
// lengths 2, 3 and 1. Partition lists grow to the longest list added and keep that length.
TEST(BranchAssignment, ClassListsOfDifferentLengthsAddIntoLeadingEntries) {
  // Class-weight lists for one output; bin 0 holds weight 1 in class 0 and weight 1 in class 1.
  const NestedBinStatistics stats = {{{1.0, 1.0}}, {{0.0, 0.0, 2.0}}, {{2.0}}};
  const std::vector<double> weights = {2.0, 2.0, 2.0};
  const std::vector<arma::uword> counts = {2, 1, 1};
  std::vector<arma::uword> assignments = {0, 0, 1};
  // K is 2, output 0 has 3 classes, and there is one output. Bins 0 and 1 go to partition 0, bin 2
  // to partition 1.
  const auto object =
      makeBranchAssignment(Entropy, assignments, 2, stats, weights, counts, {3}, 1);
  auto& entropy = dynamic_cast<EntropyBranchAssignment&>(*object);
  // Partition 0 is {1, 1} + {0, 0, 2} = {1, 1, 2}. The shorter list adds into the leading entries.
  EXPECT_EQ(entropy.partitionStats[0][0], (std::vector<double>{1.0, 1.0, 2.0}));
  EXPECT_EQ(entropy.partitionStats[1][0], (std::vector<double>{2.0}));
  // Partition 0 has weight 4 and probabilities 0.25, 0.25 and 0.5, so its entropy is 1.5 bits.
  // Partition 1 holds one class, so its entropy is 0. The objective is (4 * 1.5 + 2 * 0) / 6 = 1.
  EXPECT_DOUBLE_EQ(object->objective(), (4.0 * 1.5 + 2.0 * 0.0) / 6.0);

  object->removeLeaf(1);
  // Subtracting {0, 0, 2} leaves {1, 1, 0}. The list keeps length 3 instead of shrinking back.
  EXPECT_EQ(entropy.partitionStats[0][0], (std::vector<double>{1.0, 1.0, 0.0}));
  // Partition 0 now has weight 2 and an even split of two classes, so entropy 1. Partition 1 has
  // entropy 0. The objective is (2 * 1 + 2 * 0) / 4 = 0.5.
  EXPECT_DOUBLE_EQ(object->objective(), (2.0 * 1.0) / 4.0);
  object->assignLeaf(1, 1);
  // {2} + {0, 0, 2} = {2, 0, 2}. Partition 1 now has weight 4 and an even split of two classes, so
  // its entropy is 1.
  EXPECT_EQ(entropy.partitionStats[1][0], (std::vector<double>{2.0, 0.0, 2.0}));
  EXPECT_DOUBLE_EQ(object->objective(), (2.0 * 1.0 + 4.0 * 1.0) / 6.0);
}

// The nested-statistics overload: type per criterion, output count and messages.
TEST(BranchAssignment, NestedOverloadChoosesClassAndOutputCount) {
  // Two outputs per bin; Entropy and Gini take their output count from classesPerOutput, so
  // an unread numOutputs of 5 must not matter.
  const NestedBinStatistics stats = {{{1.0, 3.0}, {2.0, 2.0}}, {{4.0, 0.0}, {1.0, 3.0}}};
  const std::vector<double> weights = {4.0, 4.0};
  const std::vector<arma::uword> counts = {3, 2};
  std::vector<arma::uword> assignments = {0, 1};
  struct Case {
    LearningCriterion criterion;
    std::vector<arma::uword> classes;
    arma::uword numOutputs;
    std::string message;  // empty: must succeed
    std::function<bool(const BranchAssignment&)> isExpectedType;
    double objective;
  };
  // Per partition, the impurities of both outputs are summed. Bin 0 has Gini 0.375 for {1, 3} and
  // 0.5 for {2, 2}. Both partitions have weight 4, so the weighted objective is the plain mean of
  // the two sums.
  const auto gini0 = 1.0 - (0.25 * 0.25 + 0.75 * 0.75) + 0.5;
  const auto gini1 = 0.0 + 1.0 - (0.25 * 0.25 + 0.75 * 0.75);
  // Bin 0 has entropy of about 0.811 for {1, 3} and 1 for {2, 2}. Bin 1 has 0 for the pure {4, 0}
  // and about 0.811 for {1, 3}.
  const auto entropy0 = -(0.25 * std::log2(0.25) + 0.75 * std::log2(0.75)) + 1.0;
  const auto entropy1 = 0.0 + -(0.25 * std::log2(0.25) + 0.75 * std::log2(0.75));
  const std::vector<Case> cases = {
      {Entropy, {2, 2}, 5, "",
       [](const BranchAssignment& a) { return dynamic_cast<const EntropyBranchAssignment*>(&a); },
       (entropy0 + entropy1) / 2.0},
      {Gini, {2, 2}, 5, "",
       [](const BranchAssignment& a) { return dynamic_cast<const GiniBranchAssignment*>(&a); },
       (gini0 + gini1) / 2.0},
      // SquaredError reads numOutputs and not classesPerOutput: one output of [sum wy, sum wy^2].
      {SquaredError, {}, 1, "",
       [](const BranchAssignment& a) {
         return dynamic_cast<const SquaredErrorBranchAssignment*>(&a);
       },
       ((3.0 / 4.0 - 0.25 * 0.25) + (0.0 / 4.0 - 1.0)) / 2.0},
      {Entropy, {}, 2, "makeBranchAssignment(Entropy): classesPerOutput must be non-empty", nullptr, 0.0},
      {Gini, {}, 2, "makeBranchAssignment(Gini): classesPerOutput must be non-empty", nullptr, 0.0},
      {AbsoluteError, {2}, 1,
       "makeBranchAssignment: nested leaf stats overload supports SquaredError/Entropy/Gini only",
       nullptr, 0.0},
      {static_cast<LearningCriterion>(3), {2}, 1,
       "makeBranchAssignment: nested leaf stats overload supports SquaredError/Entropy/Gini only",
       nullptr, 0.0},
  };
  for (const Case& c : cases) {
    // The criterion is an unscoped enum, so to_string prints its integer value.
    SCOPED_TRACE(std::to_string(c.criterion) + " " + c.message);
    // Cases with a message must throw invalid_argument with exactly that text, and no object is
    // checked for them.
    if (!c.message.empty()) {
      EXPECT_EQ(thrownMessage<std::invalid_argument>([&] {
                  makeBranchAssignment(c.criterion, assignments, 2, stats, weights, counts,
                                       c.classes, c.numOutputs);
                }),
                c.message);
      continue;
    }
    // Successful cases are checked for their exact class through dynamic_cast and for their
    // objective value.
    const auto object = makeBranchAssignment(c.criterion, assignments, 2, stats, weights, counts,
                                             c.classes, c.numOutputs);
    EXPECT_TRUE(c.isExpectedType(*object));
    EXPECT_DOUBLE_EQ(object->objective(), c.objective);
  }
}

TEST(BranchAssignment, LeafAggregationConstructionChecks) {
  const NestedBinStatistics stats = {{{1.0, 1.0}}, {{2.0, 0.0}}, {{0.0, 3.0}}};
  const std::vector<double> weights = {2.0, 2.0, 3.0};
  const std::vector<arma::uword> counts = {2, 1, 3};
  struct Case {
    std::string name;
    std::vector<arma::uword> assignments;
    NestedBinStatistics stats;
    std::vector<double> weights;
    std::vector<arma::uword> counts;
    std::vector<arma::uword> classes;
    std::string message;
  };
  // Each case breaks exactly one rule, so the message shows which check ran. For example, an
  // assignments list shorter than the statistics is reported as a length mismatch among the bin
  // statistics.
  const std::vector<Case> cases = {
      {"assignments shorter", {0, 1}, stats, weights, counts, {2},
       "bin statistics must all be the same length"},
      {"weights shorter", {0, 1, 0}, stats, {2.0, 2.0}, counts, {2},
       "bin statistics must all be the same length"},
      {"counts longer", {0, 1, 0}, stats, weights, {2, 1, 3, 4}, {2},
       "leafSampleCounts must have the same length as bin statistics"},
      {"partition out of range", {0, 2, 0}, stats, weights, counts, {2},
       "assignments[b] must be a valid partition index"},
      {"bin out on construction", {0, 1, 5}, stats, weights, counts, {2},
       "assignments[b] must be a valid partition index"},
      {"fewer lists than outputs", {0, 1, 0}, stats, weights, counts, {2, 2},
       "every bin must hold one statistics list per output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<arma::uword> assignments = c.assignments;
    // Entropy and Gini read their output count from classes. SquaredError below is given
    // c.classes.size() as its output count. So in the last case all three criteria expect two
    // lists per bin but find only one.
    for (const LearningCriterion criterion : {Entropy, Gini}) {
      EXPECT_EQ(thrownMessage<std::runtime_error>([&] {
                  makeBranchAssignment(criterion, assignments, 2, c.stats, c.weights, c.counts,
                                       c.classes, 1);
                }),
                c.message);
    }
    // All three nested criteria throw runtime_error with the same texts, unlike the
    // invalid_argument raised when the overload refuses a criterion.
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] {
                makeBranchAssignment(SquaredError, assignments, 2, c.stats, c.weights, c.counts,
                                     {}, c.classes.size());
              }),
              c.message);
  }
}

namespace {

// sum_p W_p * L_p / sum_p W_p with L_p gathered from the samples of the assigned bins and
// scored by the unsorted median routine, output by output.
double bruteForceAbsoluteError(const std::vector<arma::uword>& assignments, arma::uword k,
                               const Bins& bins) {
  double weighted = 0.0;
  double total = 0.0;
  for (arma::uword p = 0; p < k; ++p) {
    double weight = 0.0;
    double loss = 0.0;
    for (std::size_t b = 0; b < assignments.size(); ++b) {
      // A partition's weight comes from the bin weights, including bins that have no target lists.
      if (assignments[b] == p) weight += bins.weights[b];
    }
    for (arma::uword o = 0; o < bins.outputs; ++o) {
      std::vector<float> ys, ws;
      for (std::size_t b = 0; b < assignments.size(); ++b) {
        // Bins of other partitions are skipped, and so are bins with no target lists at all, which
        // would have no list at index o.
        if (assignments[b] != p || bins.ys[b].empty()) continue;
        ys.insert(ys.end(), bins.ys[b][o].begin(), bins.ys[b][o].end());
        // The bin's single weight list is appended once per output, matching each output's targets
        // one to one.
        ws.insert(ws.end(), bins.ws[b].begin(), bins.ws[b].end());
      }
      // The per-output losses are added, so a partition's loss is the sum over outputs of the
      // weighted mean absolute deviation from the weighted median.
      loss += weightedMedianAndMae(ys, ws).mae;
    }
    weighted += weight * loss;
    total += weight;
  }
  // With no assigned weight the score is 0 and no division happens.
  return total > 0.0 ? weighted / total : 0.0;
}

// Without presorted, the object sorts the bin targets itself. With it, the object is handed those
// sorted lists.
std::unique_ptr<BranchAssignment> makeAbsoluteError(std::vector<arma::uword>& assignments,
                                                    arma::uword k, const Bins& bins,
                                                    const SortedBinTargets* presorted = nullptr) {
  const NestedBinStatistics placeholder(bins.weights.size());
  return makeBranchAssignment(AbsoluteError, assignments, k, placeholder, bins.weights,
                              bins.counts, &bins.ys, &bins.ws, presorted);
}

}  // namespace

// The three backends follow the same moves on their own copies of the assignment list and
// agree with each other and with a brute-force score after every step. Targets repeat, some
// weights are zero and some bins are empty.
TEST(AbsoluteErrorBranchAssignment, BackendsAgreeWithBruteForce) {
  const std::vector<const char*> backends = {nullptr, "bst", "sort"};
  std::mt19937_64 gen(41);
  for (int trial = 0; trial < 30; ++trial) {
    const arma::uword numBins = 1 + gen() % 10;
    const arma::uword k = 1 + gen() % 4;
    const Bins bins = randomBins(gen, AbsoluteError, numBins, 1 + gen() % 3);
    std::vector<arma::uword> start(numBins);
    for (auto& a : start) a = gen() % k;
    // Each backend has its own copy of the map, because every object writes into the vector it was
    // given.
    std::vector<std::vector<arma::uword>> lists(backends.size(), start);
    std::vector<std::unique_ptr<BranchAssignment>> objects;
    for (std::size_t i = 0; i < backends.size(); ++i) {
      ScopedMaeBackend backend(backends[i]);
      objects.push_back(makeAbsoluteError(lists[i], k, bins));
    }
    for (int step = 0; step < 30; ++step) {
      const std::string where = "trial " + std::to_string(trial) + " step " + std::to_string(step);
      const arma::uword b = gen() % numBins;
      // Whether bin b is out is decided from the first list. The lists are checked to agree after
      // each step, so the three objects get the same move.
      const bool out = lists[0][b] >= k;
      const arma::uword p = gen() % k;
      for (std::size_t i = 0; i < objects.size(); ++i) {
        if (out) {
          objects[i]->assignLeaf(b, p);
        } else {
          objects[i]->removeLeaf(b);
        }
      }
      // One brute-force value serves all backends, since their maps must be equal.
      const double expected = bruteForceAbsoluteError(lists[0], k, bins);
      for (std::size_t i = 0; i < objects.size(); ++i) {
        EXPECT_EQ(lists[i], lists[0]) << where;
        EXPECT_EQ(objects[i]->partitionSampleCounts, objects[0]->partitionSampleCounts) << where;
        expectClose(objects[i]->objective(), expected,
                    where + " backend " + (backends[i] ? backends[i] : "default"));
      }
    }
  }
}

// The backend is chosen anew at every creation from the exact spelling of the variable.
TEST(AbsoluteErrorBranchAssignment, EnvironmentChoosesBackend) {
  enum Kind { Merged, Trees, Resorting };
  struct Case {
    const char* value;  // nullptr: unset
    Kind kind;
  };
  // Only the exact spellings "sort", "Sort", "bst" and "Bst" pick another backend. Unset, empty,
  // all-capitals, padded and other values give the merged lists. The last "sort" shows that the
  // earlier cases left nothing behind.
  const std::vector<Case> cases = {
      {nullptr, Merged}, {"", Merged},     {"sort", Resorting}, {"Sort", Resorting},
      {"SORT", Merged},  {" sort", Merged}, {"bst", Trees},      {"Bst", Trees},
      {"BST", Merged},   {"bst ", Merged},  {"default", Merged}, {"sort", Resorting},
  };
  std::mt19937_64 gen(2);
  const Bins bins = randomBins(gen, AbsoluteError, 4, 1);
  std::vector<arma::uword> assignments = {0, 1, 1, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : std::string("unset"));
    ScopedMaeBackend backend(c.value);
    const auto object = makeAbsoluteError(assignments, 2, bins);
    // Each check tests the exact class, so the object's class must belong to exactly one kind and
    // not derive from another.
    EXPECT_EQ(dynamic_cast<AbsoluteErrorBranchAssignment*>(object.get()) != nullptr,
              c.kind == Merged);
    EXPECT_EQ(dynamic_cast<AbsoluteErrorBranchAssignmentBst*>(object.get()) != nullptr,
              c.kind == Trees);
    EXPECT_EQ(dynamic_cast<AbsoluteErrorBranchAssignmentSort*>(object.get()) != nullptr,
              c.kind == Resorting);
  }
}

TEST(AbsoluteErrorBranchAssignment, OverloadMessages) {
  std::mt19937_64 gen(4);
  const Bins bins = randomBins(gen, AbsoluteError, 3, 1);
  const NestedBinStatistics placeholder(3);
  std::vector<arma::uword> assignments = {0, 1, 0};
  struct Case {
    LearningCriterion criterion;
    bool withYs;
    bool withWs;
    std::string message;
  };
  const std::string nested =
      "makeBranchAssignment: SquaredError/Entropy/Gini require nested leaf stats (use the "
      "nested-stats overload)";
  const std::string required =
      "makeBranchAssignment(AbsoluteError): maeLeafYs and maeLeafWs required";
  const std::string unsupported = "makeBranchAssignment: unsupported learning criterion";
  // The pointer overload refuses the three nested criteria even when lists are given.
  // AbsoluteError needs both pointers. Any other criterion value is unsupported.
  const std::vector<Case> cases = {
      {Entropy, true, true, nested},
      {Gini, true, true, nested},
      {SquaredError, false, false, nested},
      {AbsoluteError, false, true, required},
      {AbsoluteError, true, false, required},
      {static_cast<LearningCriterion>(3), true, true, unsupported},
      {static_cast<LearningCriterion>(5), true, true, unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.criterion) + (c.withYs ? " ys" : "") + (c.withWs ? " ws" : ""));
    // Each message must be the same whatever the backend variable says.
    for (const char* value : {static_cast<const char*>(nullptr), "bst", "sort"}) {
      ScopedMaeBackend backend(value);
      EXPECT_EQ(thrownMessage<std::invalid_argument>([&] {
                  makeBranchAssignment(c.criterion, assignments, 2, placeholder, bins.weights,
                                       bins.counts, c.withYs ? &bins.ys : nullptr,
                                       c.withWs ? &bins.ws : nullptr);
                }),
                c.message);
    }
  }
}

TEST(AbsoluteErrorBranchAssignment, ConstructionChecks) {
  struct Case {
    std::string name;
    std::vector<arma::uword> assignments;
    BinTargetLists ys;
    BinWeightLists ws;
    std::vector<double> weights;
    std::vector<arma::uword> counts;
    std::string message;
  };
  // Bin 2 has neither target lists nor weights, which is allowed.
  const BinTargetLists ys = {{{1, 2}}, {{3}}, {}};
  const BinWeightLists ws = {{1, 1}, {2}, {}};
  const std::vector<double> weights = {2, 2, 0};
  const std::vector<arma::uword> counts = {2, 1, 0};
  const std::string lengths = "assignments, leafYs, leafWs, and leafWeights must have the same length";
  // Checks run bin by bin in index order, and within a bin the partition comes before the list
  // lengths. The two cases that break two rules at once show which error is reported first.
  const std::vector<Case> cases = {
      {"assignments shorter", {0, 1}, ys, ws, weights, counts, lengths},
      {"weight lists shorter", {0, 1, 0}, ys, {{1, 1}, {2}}, weights, counts, lengths},
      {"weights longer", {0, 1, 0}, ys, ws, {2, 2, 0, 1}, counts, lengths},
      {"counts shorter", {0, 1, 0}, ys, ws, weights, {2, 1},
       "leafSampleCounts must have the same length as bin statistics"},
      {"partition out of range", {0, 1, 2}, ys, ws, weights, counts,
       "assignments[i] must be a valid partition index"},
      {"targets and weights differ", {0, 1, 0}, {{{1, 2}}, {{3, 4}}, {}}, ws, weights, counts,
       "leafYs[i][o] and leafWs[i] must have the same length"},
      {"a bin's partition before its lengths", {0, 2, 0}, {{{1, 2}}, {{3, 4}}, {}}, ws, weights,
       counts, "assignments[i] must be a valid partition index"},
      {"bins in index order", {0, 1, 2}, {{{1, 2}}, {{3, 4}}, {}}, ws, weights, counts,
       "leafYs[i][o] and leafWs[i] must have the same length"},
      {"fewer target lists than outputs", {0, 1, 0}, {{{1, 2}, {1, 2}}, {{3}}, {}}, ws, weights,
       counts, "leafYs[i] must hold one target list per output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* value : {static_cast<const char*>(nullptr), "bst", "sort"}) {
      ScopedMaeBackend backend(value);
      std::vector<arma::uword> assignments = c.assignments;
      // Here the placeholder is empty, and the expected messages come only from the assignment,
      // target and weight checks.
      const NestedBinStatistics placeholder;
      EXPECT_EQ(thrownMessage<std::runtime_error>([&] {
                  makeBranchAssignment(AbsoluteError, assignments, 2, placeholder, c.weights,
                                       c.counts, &c.ys, &c.ws);
                }),
                c.message);
    }
  }
}

// Bins without samples (empty target lists, or no lists at all) move without changing any
// loss; the output count comes from the first bin that has lists.
TEST(AbsoluteErrorBranchAssignment, BinsWithoutSamplesChangeNothing) {
  // Bin 0 has no lists, and bin 1 has two empty lists. The output count, 2, is taken from bin 1.
  const BinTargetLists ys = {{}, {{}, {}}, {{1, 2, 7}, {0, 0, 4}}, {{5}, {3}}};
  const BinWeightLists ws = {{}, {}, {1, 1, 1}, {2}};
  const std::vector<double> weights = {0, 0, 3, 2};
  const std::vector<arma::uword> counts = {0, 0, 3, 1};
  for (const char* value : {static_cast<const char*>(nullptr), "bst", "sort"}) {
    SCOPED_TRACE(value ? value : "default");
    ScopedMaeBackend backend(value);
    // Partition 0 gets bins 1 and 2. Partition 1 gets bins 0 and 3.
    std::vector<arma::uword> assignments = {1, 0, 0, 1};
    const NestedBinStatistics placeholder(4);
    const auto object = makeBranchAssignment(AbsoluteError, assignments, 2, placeholder, weights,
                                             counts, &ys, &ws);
    // Partition 0: targets {1, 2, 7} and {0, 0, 4}, deviations 6/3 and 4/3; partition 1 holds
    // one target per output: deviation 0.
    const double expected = 3.0 * (2.0 + 4.0 / 3.0) / 5.0;
    EXPECT_NEAR(object->objective(), expected, 1e-12);
    // Each weightless bin is taken out and put into the other partition. Afterwards bin 0 is in
    // partition 0 and bin 1 in partition 1.
    for (const arma::uword b : {0u, 1u}) {
      const arma::uword p = assignments[b];
      object->removeLeaf(b);
      EXPECT_NEAR(object->objective(), expected, 1e-12);
      object->assignLeaf(b, 1 - p);
      EXPECT_NEAR(object->objective(), expected, 1e-12);
    }
    // Partition 1 keeps no weight without bin 3; with it, partition 0 holds {1, 2, 5, 5, 7}
    // and {0, 0, 3, 3, 4}: medians 5 and 3, deviations 9/5 and 7/5.
    object->removeLeaf(3);
    // Partition 1 keeps only bin 1, of weight 0. Partition 0 alone carries the whole weight, so
    // the objective is its loss.
    EXPECT_NEAR(object->objective(), 2.0 + 4.0 / 3.0, 1e-12);
    object->assignLeaf(3, 0);
    // The sample of weight 2 counts twice. Partition 1 has no weight, so the objective is
    // partition 0's loss, 16/5.
    EXPECT_NEAR(object->objective(), 9.0 / 5.0 + 7.0 / 5.0, 1e-12);
    // Partition 0 has 3 + 1 samples from bins 2 and 3. Partition 1 holds only bin 1, which has no
    // samples.
    EXPECT_EQ(object->partitionSampleCounts, (std::vector<arma::uword>{4, 0}));
  }
}

TEST(SortBinTargets, SortsStablyPerOutputAndChecksLengths) {
  const BinTargetLists ys = {{{2, 1, 2, 1}, {0, 3, 3, -1}}, {}, {{}}};
  const BinWeightLists ws = {{1, 2, 3, 4}, {}, {}};
  // Output 0 is sorted stably. The two 1s keep their input order, from positions 1 and 3 with
  // weights 2 and 4.
  const SortedBinTargets sorted = sortBinTargets(ys, ws);
  ASSERT_EQ(sorted.ys.size(), 3u);
  EXPECT_EQ(sorted.ys[0][0], (std::vector<float>{1, 1, 2, 2}));
  EXPECT_EQ(sorted.ws[0][0], (std::vector<float>{2, 4, 1, 3}));
  // Each output is sorted on its own, so the weights are reordered once per output and sorted.ws
  // gets one list per output.
  EXPECT_EQ(sorted.ys[0][1], (std::vector<float>{-1, 0, 3, 3}));
  EXPECT_EQ(sorted.ws[0][1], (std::vector<float>{4, 1, 2, 3}));
  // A bin with no lists stays without lists.
  EXPECT_TRUE(sorted.ys[1].empty());
  // A bin with one empty target list gets one empty weight list to match.
  ASSERT_EQ(sorted.ys[2].size(), 1u);
  EXPECT_TRUE(sorted.ws[2][0].empty());

  // One bin of targets against two bins of weights.
  EXPECT_EQ(thrownMessage<std::runtime_error>([] { sortBinTargets({{{1}}}, {{1}, {}}); }),
            "sortBinTargets: leafYs and leafWs must have the same length");
  // Output 1 of bin 0 has two targets but the bin has only one weight.
  EXPECT_EQ(thrownMessage<std::runtime_error>([] { sortBinTargets({{{1}, {1, 2}}}, {{1}}); }),
            "leafYs[i][o] and leafWs[i] must have the same length");
}

// Presorted and internally sorted construction give the same bits after every move, and the
// presorted lists are referenced, not copied.
TEST(AbsoluteErrorBranchAssignment, PresortedMatchesInternalSortExactly) {
  ScopedMaeBackend backend(nullptr);
  std::mt19937_64 gen(17);
  for (int trial = 0; trial < 20; ++trial) {
    const arma::uword numBins = 1 + gen() % 10;
    const arma::uword k = 1 + gen() % 4;
    const Bins bins = randomBins(gen, AbsoluteError, numBins, 1 + gen() % 2);
    const SortedBinTargets presorted = sortBinTargets(bins.ys, bins.ws);
    std::vector<arma::uword> own(numBins);
    for (auto& a : own) a = gen() % k;
    std::vector<arma::uword> shared = own;
    const auto internal = makeAbsoluteError(own, k, bins);
    const auto external = makeAbsoluteError(shared, k, bins, &presorted);
    // The presorted object must be the default merged backend, because of the ScopedMaeBackend
    // above.
    const auto& merged = dynamic_cast<const AbsoluteErrorBranchAssignment&>(*external);
    // Address equality: the object keeps a reference to the caller's presorted lists, so presorted
    // must outlive external.
    EXPECT_EQ(&merged.sortedLeafYs, &presorted.ys);
    EXPECT_EQ(&merged.sortedLeafWs, &presorted.ws);
    for (int step = 0; step < 20; ++step) {
      const arma::uword b = gen() % numBins;
      const arma::uword p = gen() % k;
      if (own[b] >= k) {
        // A what-if query is only valid for an out bin, so it is asked just before that bin is
        // assigned.
        ASSERT_EQ(internal->objectiveIfAssigned(b, p), external->objectiveIfAssigned(b, p));
        internal->assignLeaf(b, p);
        external->assignLeaf(b, p);
      } else {
        internal->removeLeaf(b);
        external->removeLeaf(b);
      }
      ASSERT_EQ(internal->objective(), external->objective()) << "trial " << trial;
    }
  }
}

TEST(AbsoluteErrorBranchAssignment, PresortedListsOfAnotherShapeAreRefused) {
  ScopedMaeBackend backend(nullptr);
  std::mt19937_64 gen(9);
  const Bins bins = randomBins(gen, AbsoluteError, 5, 2);
  // other gives bin 4 one more sample, 1.0 on both outputs with weight 1.0. Its lists stay
  // consistent among themselves but no longer match bins.
  Bins other = bins;
  other.ys[4][1].push_back(1.0f);
  other.ys[4][0].push_back(1.0f);
  other.ws[4].push_back(1.0f);
  const SortedBinTargets wrong = sortBinTargets(other.ys, other.ws);
  // All bins start in partition 0, so the error can only come from the shape check.
  std::vector<arma::uword> assignments(5, 0);
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { makeAbsoluteError(assignments, 2, bins, &wrong); }),
            "presorted bin targets must match leafYs and leafWs");
}

// Construction fills each partition at once; taking every bin out and putting them back one
// by one in index order must rebuild exactly the same lists (same order among equal targets).
TEST(AbsoluteErrorBranchAssignment, ConstructionOrdersListsAsOneByOneMerging) {
  ScopedMaeBackend backend(nullptr);
  std::mt19937_64 gen(31);
  for (int trial = 0; trial < 20; ++trial) {
    const arma::uword numBins = 1 + gen() % 14;
    const arma::uword k = 1 + gen() % 3;
    const Bins bins = randomBins(gen, AbsoluteError, numBins, 1 + gen() % 2);
    std::vector<arma::uword> bulk(numBins);
    for (auto& a : bulk) a = gen() % k;
    std::vector<arma::uword> stepwise = bulk;
    const auto built = makeAbsoluteError(bulk, k, bins);
    const auto rebuilt = makeAbsoluteError(stepwise, k, bins);
    // Bins come out in index order and go back in index order into their original partitions.
    for (arma::uword b = 0; b < numBins; ++b) rebuilt->removeLeaf(b);
    for (arma::uword b = 0; b < numBins; ++b) rebuilt->assignLeaf(b, bulk[b]);
    const auto& x = dynamic_cast<const AbsoluteErrorBranchAssignment&>(*built);
    const auto& y = dynamic_cast<const AbsoluteErrorBranchAssignment&>(*rebuilt);
    // Exact list equality also fixes the order among equal targets, through mergedOwners.
    EXPECT_EQ(x.mergedYs, y.mergedYs) << "trial " << trial;
    EXPECT_EQ(x.mergedWs, y.mergedWs) << "trial " << trial;
    EXPECT_EQ(x.mergedOwners, y.mergedOwners) << "trial " << trial;
    EXPECT_EQ(x.partitionLosses, y.partitionLosses) << "trial " << trial;
  }
}

namespace {

// The default backend's lists kept the plain way: every sample of a bin put in is inserted
// after the entries of equal target already there, every bin taken out is filtered out, and
// every loss is a fresh weightedMedianAndMaeSorted over the lists. It performs the same sums
// in the same order as the default backend, so the two must agree bit for bit.
class PlainMergedLists final : public AbsoluteErrorBranchAssignmentBase {
 public:
  // The base part is built first and fixes numOutputs, which sizes lists as [k][numOutputs].
  // sorted is declared before lists, so it is built first too.
  PlainMergedLists(std::vector<arma::uword>& assignments, arma::uword k, const Bins& bins)
      : AbsoluteErrorBranchAssignmentBase(assignments, k, bins.ys, bins.ws, bins.weights,
                                          bins.counts),
        sorted(sortBinTargets(bins.ys, bins.ws)),
        lists(k, std::vector<std::vector<Entry>>(numOutputs)) {
    // The overrides below read sorted and lists, so the bins are added here in the body, once both
    // members exist.
    addAllBins();
  }

  // One sample in a merged list. owner is the bin it came from, so takeBinSamples can filter it
  // out.
  struct Entry {
    float y;
    float w;
    arma::uword owner;
  };
  // Parallel projections of one partition's list for one output, for direct comparison with
  // mergedYs, mergedWs and mergedOwners.
  std::vector<float> ysOf(arma::uword p, arma::uword o) const {
    std::vector<float> out;
    for (const Entry& e : lists[p][o]) out.push_back(e.y);
    return out;
  }
  std::vector<float> wsOf(arma::uword p, arma::uword o) const {
    std::vector<float> out;
    for (const Entry& e : lists[p][o]) out.push_back(e.w);
    return out;
  }
  std::vector<arma::uword> ownersOf(arma::uword p, arma::uword o) const {
    std::vector<arma::uword> out;
    for (const Entry& e : lists[p][o]) out.push_back(e.owner);
    return out;
  }

 private:
  // upper_bound places each sample after every entry with an equal target, including earlier
  // samples of the same bin. For example, inserting 2 into {1, 2, 2} puts it at position 3. Ties
  // therefore keep their arrival order.
  static void insert(std::vector<Entry>& list, const SortedBinTargets& sorted, arma::uword bin,
                     arma::uword o) {
    const std::vector<float>& ys = sorted.ys[bin][o];
    for (std::size_t i = 0; i < ys.size(); ++i) {
      const auto at = std::upper_bound(list.begin(), list.end(), ys[i],
                                       [](float y, const Entry& e) { return y < e.y; });
      list.insert(at, Entry{ys[i], sorted.ws[bin][o][i], bin});
    }
  }
  // Splits the entries into parallel target and weight vectors. They are already sorted by target,
  // so the sorted median routine applies.
  static double lossOf(const std::vector<Entry>& list) {
    std::vector<float> ys, ws;
    for (const Entry& e : list) {
      ys.push_back(e.y);
      ws.push_back(e.w);
    }
    return weightedMedianAndMaeSorted(ys, ws).mae;
  }

  void addBinSamples(arma::uword bin, arma::uword p) override {
    // A bin without target lists has no entry sorted.ys[bin][o], so it adds nothing.
    if (sorted.ys[bin].empty()) return;
    for (arma::uword o = 0; o < numOutputs; ++o) insert(lists[p][o], sorted, bin, o);
  }
  // Removal filters by owner on every output list. It needs no sorted data, so it also works for
  // bins without lists.
  void takeBinSamples(arma::uword bin, arma::uword p) override {
    for (auto& list : lists[p]) {
      std::erase_if(list, [bin](const Entry& e) { return e.owner == bin; });
    }
  }
  // A partition's loss is the sum of its outputs' losses, as in bruteForceAbsoluteError.
  double partitionLoss(arma::uword p) const override {
    double loss = 0.0;
    for (const auto& list : lists[p]) loss += lossOf(list);
    return loss;
  }
  // Each output list is copied before the bin is inserted, so a what-if query leaves lists
  // untouched.
  double partitionLossWith(arma::uword p, arma::uword bin) const override {
    double loss = 0.0;
    for (arma::uword o = 0; o < numOutputs; ++o) {
      std::vector<Entry> list = lists[p][o];
      if (!sorted.ys[bin].empty()) insert(list, sorted, bin, o);
      loss += lossOf(list);
    }
    return loss;
  }

  SortedBinTargets sorted;
  std::vector<std::vector<std::vector<Entry>>> lists;  // [partition][output]
};

// Random bins with their weights scaled (tiny and huge magnitudes), and some bins without
// samples that hold no target lists at all.
Bins scaledBins(std::mt19937_64& gen, arma::uword numBins, arma::uword outputs, float scale) {
  // Sample weights are scaled and each bin weight is recomputed as the double sum of the scaled
  // float weights, so the two stay consistent.
  Bins bins = randomBins(gen, AbsoluteError, numBins, outputs);
  for (std::size_t b = 0; b < bins.ws.size(); ++b) {
    double weight = 0.0;
    for (float& w : bins.ws[b]) {
      w *= scale;
      weight += w;
    }
    bins.weights[b] = weight;
    // About half of the empty bins lose their target lists entirely, like bin 0 in
    // BinsWithoutSamples.
    if (bins.counts[b] == 0 && gen() % 2 == 0) bins.ys[b].clear();
  }
  return bins;
}

struct EquivalenceCase {
  // Number of bins.
  arma::uword bins;
  arma::uword k;
  // Number of outputs.
  arma::uword outputs;
  // Factor applied to every sample weight.
  float scale;
  // Passed as is to coordinateDescentBranchAssignment.
  bool separateLastBin;
};

const std::vector<EquivalenceCase>& equivalenceCases() {
  static const std::vector<EquivalenceCase> cases = {
      {12, 2, 1, 1.0f, false},  {12, 3, 1, 1.0f, true},   {20, 4, 2, 1.0f, true},
      {9, 3, 1, 1e-30f, true},  {15, 2, 2, 1e-30f, false}, {9, 3, 1, 1e30f, false},
      {15, 4, 1, 1e30f, true},  {2, 2, 1, 1.0f, true},     {30, 3, 1, 1.0f, false},
      {10, 3, 1, 1e38f, true},  // weights overflow to infinity: NaN objectives must match too
      {10, 3, 2, -1.0f, true},  // negative weights zero the losses
  };
  return cases;
}

// Label used in failure messages, to identify the case and trial.
std::string describe(const EquivalenceCase& c, int trial) {
  return "bins " + std::to_string(c.bins) + " k " + std::to_string(c.k) + " outputs " +
         std::to_string(c.outputs) + " scale " + std::to_string(c.scale) + " separate " +
         std::to_string(c.separateLastBin) + " trial " + std::to_string(trial);
}

// Bit patterns, so that NaN objectives compare equal to the same NaN.
std::uint64_t bitsOf(double x) { return std::bit_cast<std::uint64_t>(x); }
// Turns a vector into bit patterns, so that equal NaNs compare equal and +0.0 and -0.0 compare
// different.
std::vector<std::uint64_t> bitsOf(const std::vector<double>& xs) {
  std::vector<std::uint64_t> out;
  for (const double x : xs) out.push_back(bitsOf(x));
  return out;
}

// Compares every partition and output of the default backend's merged lists with the plain lists:
// targets, weights and owners.
void expectSameLists(const AbsoluteErrorBranchAssignment& fast, const PlainMergedLists& plain,
                     const std::string& where) {
  for (arma::uword p = 0; p < fast.numPartitions; ++p) {
    for (arma::uword o = 0; o < fast.numOutputs; ++o) {
      EXPECT_EQ(fast.mergedYs[p][o], plain.ysOf(p, o)) << where;
      EXPECT_EQ(fast.mergedWs[p][o], plain.wsOf(p, o)) << where;
      EXPECT_EQ(fast.mergedOwners[p][o], plain.ownersOf(p, o)) << where;
    }
  }
}

}  // namespace

// Moves in the patterns a search makes (a bin put in and taken straight out again, a bin put
// in and another taken out of the same partition, what-if questions in between) keep the
// default backend's lists, losses and objective bit for bit equal to the plain lists'.
TEST(AbsoluteErrorBranchAssignment, DefaultBackendMatchesPlainListsBitForBit) {
  ScopedMaeBackend backend(nullptr);
  std::mt19937_64 gen(77);
  for (const EquivalenceCase& c : equivalenceCases()) {
    for (int trial = 0; trial < 4; ++trial) {
      const Bins bins = scaledBins(gen, c.bins, c.outputs, c.scale);
      std::vector<arma::uword> fastMap(c.bins);
      for (auto& a : fastMap) a = gen() % c.k;
      std::vector<arma::uword> plainMap = fastMap;
      const auto made = makeAbsoluteError(fastMap, c.k, bins);
      const auto& fast = dynamic_cast<const AbsoluteErrorBranchAssignment&>(*made);
      PlainMergedLists plain(plainMap, c.k, bins);
      for (int step = 0; step < 60; ++step) {
        const std::string where = describe(c, trial) + " step " + std::to_string(step);
        const arma::uword b = gen() % c.bins;
        const arma::uword p = gen() % c.k;
        // Pattern 0 takes a freshly assigned bin straight back out. Patterns 1 and 2 do nothing
        // more at this point.
        const arma::uword pattern = gen() % 3;
        // The move depends on the bin's state: an assigned bin is taken out, an out bin is put
        // into p.
        if (fastMap[b] < c.k) {
          made->removeLeaf(b);
          plain.removeLeaf(b);
        } else {
          made->assignLeaf(b, p);
          plain.assignLeaf(b, p);
        }
        // fastMap[b] < c.k here only when bin b was just assigned above.
        if (pattern == 0 && fastMap[b] < c.k) {  // straight back out
          made->removeLeaf(b);
          plain.removeLeaf(b);
        }
        // Every out bin is asked about every partition. Both objects must give the same bits and
        // stay unchanged.
        for (arma::uword q = 0; q < c.k; ++q) {
          for (arma::uword out = 0; out < c.bins; ++out) {
            if (fastMap[out] < c.k) continue;
            EXPECT_EQ(bitsOf(made->objectiveIfAssigned(out, q)),
                      bitsOf(plain.objectiveIfAssigned(out, q)))
                << where;
          }
        }
        // ASSERT, since the lists compared below only mean something when the maps agree.
        ASSERT_EQ(fastMap, plainMap) << where;
        EXPECT_EQ(bitsOf(made->objective()), bitsOf(plain.objective())) << where;
        EXPECT_EQ(bitsOf(fast.partitionLosses), bitsOf(plain.partitionLosses)) << where;
        expectSameLists(fast, plain, where);
      }
    }
  }
}

// Coordinate descent on the default backend and on the plain lists, from the same map and
// generator: every visited state, its objective and every what-if placement of the last bin
// while it is out, and the generator afterwards, are identical.
TEST(AbsoluteErrorBranchAssignment, CoordinateDescentMatchesPlainListsBitForBit) {
  ScopedMaeBackend backend(nullptr);
  std::mt19937_64 gen(78);
  // One recorded state: the map, then the objective and any what-if answers as bit patterns.
  struct Seen {
    std::vector<arma::uword> map;
    std::vector<std::uint64_t> values;  // objective, then what-if objectives, as bits
    bool operator==(const Seen&) const = default;
  };
  for (const EquivalenceCase& c : equivalenceCases()) {
    for (int trial = 0; trial < 4; ++trial) {
      const Bins bins = scaledBins(gen, c.bins, c.outputs, c.scale);
      std::vector<arma::uword> start(c.bins);
      for (auto& a : start) a = gen() % c.k;
      // Both runs start their generator from this seed, so they receive the same random stream.
      const std::uint64_t seed = gen();
      const auto run = [&](BranchAssignment& A, std::vector<Seen>& seen) {
        std::mt19937_64 rng(seed);
        // The constants 6 and 2 and c.separateLastBin are passed the same way to both runs. The
        // callback records every state the search reports.
        const double result = coordinateDescentBranchAssignment(
            c.k, A, rng, 6, 2, c.separateLastBin, [&](BranchAssignment& state) {
              Seen s{state.assignments, {bitsOf(state.objective())}};
              const arma::uword last = state.assignments.size() - 1;
              // Only when the last bin is out can it be asked about each partition.
              if (state.assignments[last] >= c.k) {
                for (arma::uword q = 0; q < c.k; ++q) {
                  s.values.push_back(bitsOf(state.objectiveIfAssigned(last, q)));
                }
              }
              seen.push_back(std::move(s));
            });
        // The final record holds the result and the generator's next draw, so the two runs must
        // also have used the same number of draws.
        seen.push_back({{}, {bitsOf(result), rng()}});
      };
      std::vector<arma::uword> fastMap = start;
      std::vector<arma::uword> plainMap = start;
      std::vector<Seen> fastSeen, plainSeen;
      const auto fast = makeAbsoluteError(fastMap, c.k, bins);
      PlainMergedLists plain(plainMap, c.k, bins);
      // The runs are sequential, and each writes only into its own map and record list.
      run(*fast, fastSeen);
      run(plain, plainSeen);
      EXPECT_EQ(fastMap, plainMap) << describe(c, trial);
      ASSERT_EQ(fastSeen.size(), plainSeen.size()) << describe(c, trial);
      for (std::size_t i = 0; i < fastSeen.size(); ++i) {
        ASSERT_TRUE(fastSeen[i] == plainSeen[i]) << describe(c, trial) << " state " << i;
      }
    }
  }
}

namespace {

// A branch assignment that keeps only the counts: objective = assigned samples.
class CountingAssignment final : public BranchAssignment {
 public:
  using BranchAssignment::BranchAssignment;
  // The objective is simply the number of assigned samples. It makes the fallback what-if easy to
  // check by counting.
  double objective() const override {
    double total = 0.0;
    for (const arma::uword c : partitionSampleCounts) total += static_cast<double>(c);
    return total;
  }
  // The bin and partition are not checked, and the base's partitionSampleCounts is updated
  // directly.
  void assignLeaf(arma::uword bin, arma::uword partition) override {
    partitionSampleCounts[partition] += leafSampleCounts[bin];
    assignments[bin] = partition;
  }
  // Writes numPartitions as the out marker.
  void removeLeaf(arma::uword bin) override {
    partitionSampleCounts[assignments[bin]] -= leafSampleCounts[bin];
    assignments[bin] = numPartitions;
  }
};

}  // namespace

// The fallback what-if puts the bin in and takes it out again, restoring the out marker.
TEST(BranchAssignment, FallbackWhatIfRestoresTheObject) {
  // Bin 1 is out through the value 9, not through K = 2.
  std::vector<arma::uword> assignments = {0, 9, 1};
  const std::vector<arma::uword> counts = {2, 5, 3};
  CountingAssignment object(assignments, 2, counts);
  object.assignLeaf(0, 0);
  object.assignLeaf(2, 1);
  // With bin 1 (5 samples) placed, the count is 2 + 3 + 5 = 10.
  EXPECT_EQ(object.objectiveIfAssigned(1, 1), 10.0);
  // removeLeaf would write 2, yet the entry is back to 9. So the fallback restores the caller's
  // own marker.
  EXPECT_EQ(assignments, (std::vector<arma::uword>{0, 9, 1}));
  EXPECT_EQ(object.partitionSampleCounts, (std::vector<arma::uword>{2, 3}));
  // Bin 2 is assigned, so the fallback refuses it, with the same message as the other backends.
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { (void)object.objectiveIfAssigned(2, 0); }),
            "objectiveIfAssigned: leaf must be unassigned and the partition valid");
}

namespace {

TEST(SquaredErrorBranchAssignment, SingleOutputMovesMatchLongerLists) {
  // Single-output squared error moves take a shorter path; a third entry of zeros in every bin
  // takes the general one. Objectives and sums must agree to the bit after every move.
  std::mt19937_64 gen(5);
  // Zero, tiny, huge and power-of-two weights stress the rounding of the sums.
  const std::vector<double> weights{0.0, 1e-30, 1.0, 3.0, 1e30, 0x1p-40, 0x1p40, 0.1};
  const std::vector<double> targets{-1e30, 1e-30, 0.5, 7.0, 1e30, -0x1p40, 0.3, 0.0};
  const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  for (arma::uword trial = 0; trial < 40; ++trial) {
    // 3 to 42 bins, a K of 2 to 4, and one sample per bin.
    const arma::uword bins = 3 + gen() % 40;
    const arma::uword K = 2 + gen() % 3;
    NestedBinStatistics pairs;
    NestedBinStatistics triples;
    std::vector<double> binWeights;
    const std::vector<arma::uword> counts(bins, 1);
    for (arma::uword b = 0; b < bins; ++b) {
      const double w = weights[gen() % weights.size()];
      const double y = targets[gen() % targets.size()];
      binWeights.push_back(w);
      // Pairs hold [w*y, w*y^2]. Triples add a zero third entry, which sends them down the general
      // path.
      pairs.push_back({{w * y, w * y * y}});
      triples.push_back({{w * y, w * y * y, 0.0}});
    }
    std::vector<arma::uword> pairMap(bins);
    for (arma::uword& p : pairMap) p = gen() % K;
    std::vector<arma::uword> tripleMap = pairMap;
    auto A = makeBranchAssignment(SquaredError, pairMap, K, pairs, binWeights, counts, {}, 1);
    auto C = makeBranchAssignment(SquaredError, tripleMap, K, triples, binWeights, counts, {}, 1);
    // Every move is a removal followed by an assignment, so bin b is always assigned when it is
    // removed.
    for (arma::uword move = 0; move < 200; ++move) {
      const arma::uword b = gen() % bins;
      const arma::uword to = gen() % K;
      A->removeLeaf(b);
      C->removeLeaf(b);
      ASSERT_EQ(bits(A->objective()), bits(C->objective())) << trial << " " << move;
      A->assignLeaf(b, to);
      C->assignLeaf(b, to);
      ASSERT_EQ(bits(A->objective()), bits(C->objective())) << trial << " " << move;
    }
    // Both objects are leaf-aggregation assignments over vector statistics, so their per-partition
    // impurities and weights can be compared bit for bit.
    const auto& a = dynamic_cast<const leaf_aggregate::LeafAggregationBranchAssignment<
        std::vector<double>>&>(*A);
    const auto& c = dynamic_cast<const leaf_aggregate::LeafAggregationBranchAssignment<
        std::vector<double>>&>(*C);
    for (arma::uword p = 0; p < K; ++p) {
      EXPECT_EQ(bits(a.partitionImpurities[p]), bits(c.partitionImpurities[p]));
      EXPECT_EQ(bits(a.partitionWeights[p]), bits(c.partitionWeights[p]));
    }
  }
}

}  // namespace
