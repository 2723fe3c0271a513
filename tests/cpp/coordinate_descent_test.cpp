#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tests/cpp/thrown_message.hpp"
#include "trees/coordinate_descent.hpp"
#include "trees/random_draws.hpp"

namespace {

// Objective = sum of cost[bin][partition] over the assigned bins, so the best partition of
// every bin is known by hand. Logs the bins taken out, in order.
class SeparableAssignment : public BranchAssignment {
 public:
  SeparableAssignment(std::vector<arma::uword>& map, arma::uword K,
                      const std::vector<arma::uword>& counts,
                      std::vector<std::vector<double>> cost)
      : BranchAssignment(map, K, counts), cost(std::move(cost)) {
    for (arma::uword b = 0; b < map.size(); ++b) partitionSampleCounts[map[b]] += counts[b];
  }
  double objective() const override {
    double sum = 0.0;
    for (arma::uword b = 0; b < assignments.size(); ++b) {
      if (assignments[b] < numPartitions) sum += cost[b][assignments[b]];
    }
    return sum;
  }
  void assignLeaf(arma::uword bin, arma::uword partition) override {
    assignments[bin] = partition;
    partitionSampleCounts[partition] += leafSampleCounts[bin];
  }
  void removeLeaf(arma::uword bin) override {
    if (assignments[bin] >= numPartitions) {
      throw std::runtime_error("removeLeaf: leaf is not assigned to a valid partition");
    }
    partitionSampleCounts[assignments[bin]] -= leafSampleCounts[bin];
    assignments[bin] = numPartitions;
    removed.push_back(bin);
  }

  std::vector<std::vector<double>> cost;
  std::vector<arma::uword> removed;
};

// Bin 2 ties everywhere (stays), bin 3 ties between 1 and 2 (takes 1).
const std::vector<std::vector<double>> kCost = {{3, 1, 2}, {0, 5, 5}, {2, 2, 2},
                                                {4, 1, 1}, {1, 3, 0}, {2, 0, 2}};
const std::vector<arma::uword> kCounts = {2, 1, 1, 3, 1, 4};

}  // namespace

// Sweep orders and generator states come from an independent model of the descent (its own
// 64-bit Mersenne twister and shuffle), not from this implementation. The later sweeps of
// each case move nothing but still draw their order.
TEST(CoordinateDescent, GoldenSweepOrdersAndStates) {
  struct Case {
    const char* name;
    std::uint64_t seed;
    arma::uword maxIters;
    arma::uword patience;
    bool separateLastBin;
    std::vector<std::vector<arma::uword>> sweepOrders;
    std::vector<arma::uword> finalMap;
    arma::uword callbacks;
    std::uint64_t nextDraw;
  };
  const std::vector<Case> cases = {
      {"patience 2", 42, 4, 2, false,
       {{1, 0, 4, 2, 3, 5}, {4, 5, 0, 1, 3, 2}, {3, 4, 0, 5, 1, 2}},
       {1, 0, 0, 1, 2, 1}, 74, 17445057953250372392ull},
      {"patience 1 stops after the first idle sweep", 42, 10, 1, false,
       {{1, 0, 4, 2, 3, 5}, {4, 5, 0, 1, 3, 2}}, {1, 0, 0, 1, 2, 1}, 50,
       228421809995595595ull},
      {"patience 3", 7, 10, 3, false,
       {{2, 5, 3, 0, 1, 4}, {2, 4, 5, 1, 0, 3}, {5, 0, 1, 3, 4, 2}, {0, 3, 5, 1, 2, 4}},
       {1, 0, 0, 1, 2, 1}, 98, 11447340566570368249ull},
      {"patience 0 allows one sweep", 42, 10, 0, false, {{1, 0, 4, 2, 3, 5}},
       {1, 0, 0, 1, 2, 1}, 26, 1735254072534978428ull},
      // Last bin out: one sweep over bins 0..4, then placed: fullest partition (1) first.
      {"one sweep, separate last bin", 42, 1, 2, true, {{1, 0, 4, 2, 3}}, {1, 0, 0, 1, 2, 1},
       26, 16662371453428439381ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<arma::uword> map(6, 0);
    SeparableAssignment A(map, 3, kCounts, kCost);
    std::mt19937_64 rng(c.seed);
    arma::uword callbacks = 0;
    const double result = coordinateDescentBranchAssignment(
        3, A, rng, c.maxIters, c.patience, c.separateLastBin,
        [&](BranchAssignment& seen) {
          EXPECT_EQ(&seen, &A);
          ++callbacks;
        });
    std::vector<arma::uword> expectedRemoved;
    if (c.separateLastBin) expectedRemoved.push_back(5);
    for (const auto& order : c.sweepOrders) {
      for (const arma::uword b : order) expectedRemoved.insert(expectedRemoved.end(), 3, b);
    }
    if (c.separateLastBin) expectedRemoved.insert(expectedRemoved.end(), 4, 5);
    EXPECT_EQ(A.removed, expectedRemoved);
    EXPECT_EQ(map, c.finalMap);
    EXPECT_EQ(callbacks, c.callbacks);
    EXPECT_EQ(rng(), c.nextDraw);
    EXPECT_EQ(result, A.objective());
    EXPECT_EQ(A.partitionSampleCounts, (std::vector<arma::uword>{2, 9, 1}));
  }
}

TEST(CoordinateDescent, NoSweepStillPlacesTheSeparateLastBin) {
  std::vector<arma::uword> map(6, 0);
  SeparableAssignment A(map, 3, kCounts, kCost);
  std::mt19937_64 rng(42);
  std::vector<std::vector<arma::uword>> states;
  coordinateDescentBranchAssignment(
      3, A, rng, 0, 2, true, [&](BranchAssignment& seen) { states.push_back(seen.assignments); });
  // Complete state; fullest partition (0 holds everything); each partition; final state.
  const std::vector<std::vector<arma::uword>> expected = {
      {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 2}, {0, 0, 0, 0, 0, 1}};
  EXPECT_EQ(states, expected);
  EXPECT_EQ(rng, std::mt19937_64(42));
}

TEST(CoordinateDescent, FullestPartitionWinsTiesOfTheLastBin) {
  // Last bin costs the same everywhere: it goes to the first partition with most samples.
  std::vector<arma::uword> map = {0, 1, 1, 2, 0};
  const std::vector<arma::uword> counts = {3, 2, 1, 3, 7};
  SeparableAssignment A(map, 3, counts,
                        {{0, 9, 9}, {9, 0, 9}, {9, 0, 9}, {9, 9, 0}, {1, 1, 1}});
  std::mt19937_64 rng(1);
  coordinateDescentBranchAssignment(3, A, rng, 0, 0, true, [](BranchAssignment&) {});
  EXPECT_EQ(map, (std::vector<arma::uword>{0, 1, 1, 2, 0}));
  std::vector<arma::uword> map2 = {0, 1, 1, 2, 2};
  const std::vector<arma::uword> counts2 = {3, 2, 1, 4, 7};
  SeparableAssignment A2(map2, 3, counts2,
                         {{0, 9, 9}, {9, 0, 9}, {9, 0, 9}, {9, 9, 0}, {1, 1, 1}});
  coordinateDescentBranchAssignment(3, A2, rng, 0, 0, true, [](BranchAssignment&) {});
  EXPECT_EQ(map2[4], 2u);
}

TEST(CoordinateDescent, SmallAssignmentsAreScoredOnce) {
  for (const bool separate : {false, true}) {
    for (const arma::uword bins : {0, 1}) {
      SCOPED_TRACE(bins);
      std::vector<arma::uword> map(bins, 1);
      const std::vector<arma::uword> counts(bins, 4);
      SeparableAssignment A(map, 2, counts, {{5, 2}});
      std::mt19937_64 rng(9);
      arma::uword callbacks = 0;
      const double result = coordinateDescentBranchAssignment(
          2, A, rng, 5, 5, separate, [&](BranchAssignment&) { ++callbacks; });
      EXPECT_EQ(callbacks, 1u);
      EXPECT_EQ(map, std::vector<arma::uword>(bins, 1));
      EXPECT_EQ(result, bins == 1 ? 2.0 : 0.0);
      EXPECT_EQ(rng, std::mt19937_64(9));
    }
  }
}

TEST(CoordinateDescent, RefusesAPartitionCountOtherThanTheAssignments) {
  std::vector<arma::uword> map = {0, 1};
  const std::vector<arma::uword> counts = {1, 1};
  SeparableAssignment A(map, 2, counts, {{0, 1}, {1, 0}});
  std::mt19937_64 rng(1);
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] {
              coordinateDescentBranchAssignment(3, A, rng, 1, 1, false, [](BranchAssignment&) {});
            }),
            "coordinateDescentBranchAssignment: K must be the assignment's partition count");
}

// After a sweep that moves nothing every later sweep is idle too. Budgets that allow at most
// 2^16 more sweeps run them all, as the plain loop does: the same draws, the same map. Larger
// ones stop at the first idle sweep, so that 2^64 - 1 sweeps and patience end at once.
TEST(CoordinateDescent, HugeBudgetsStopAtTheFirstIdleSweep) {
  constexpr arma::uword kMax = ~arma::uword{0};
  constexpr arma::uword kIdle = arma::uword{1} << 16;
  for (const bool separate : {false, true}) {
    SCOPED_TRACE(separate);
    const arma::uword movable = separate ? 5 : 6;
    const auto descend = [&](arma::uword maxIters, arma::uword patience, std::mt19937_64& rng) {
      std::vector<arma::uword> map(6, 0);
      SeparableAssignment A(map, 3, kCounts, kCost);
      const double result = coordinateDescentBranchAssignment(3, A, rng, maxIters, patience,
                                                              separate, [](BranchAssignment&) {});
      EXPECT_EQ(result, A.objective());
      return map;
    };
    // The generator after `sweeps` sweeps: one front-to-back shuffle of the bins each.
    const auto afterSweeps = [&](arma::uword sweeps) {
      std::mt19937_64 rng(42);
      std::vector<arma::uword> order(movable);
      for (arma::uword s = 0; s < sweeps; ++s) shuffleFromFront(order, rng);
      return rng;
    };
    // Patience 1 ends right after the first idle sweep: the improving sweeps are the rest.
    std::mt19937_64 reference(42);
    const std::vector<arma::uword> best = descend(1000, 1, reference);
    arma::uword improving = 0;
    while (afterSweeps(improving + 1) != reference) ASSERT_LT(++improving, 1000u);
    ASSERT_GE(improving, 1u);
    const arma::uword firstIdle = improving + 1;

    struct Case {
      const char* name;
      arma::uword maxIters;
      arma::uword patience;
      arma::uword sweeps;
    };
    const std::vector<Case> cases = {
        {"defaults", 10, 5, std::min<arma::uword>(10, improving + 5)},
        {"patience 0", kMax, 0, 1},
        {"iterations leave exactly 2^16 idle sweeps", firstIdle + kIdle, kMax, firstIdle + kIdle},
        {"iterations leave one more", firstIdle + kIdle + 1, kMax, firstIdle},
        {"patience leaves exactly 2^16 idle sweeps", kMax, kIdle + 1, improving + kIdle + 1},
        {"patience leaves one more", kMax, kIdle + 2, firstIdle},
        {"2^64 - 1 of both", kMax, kMax, firstIdle},
        {"2^63 of both", arma::uword{1} << 63, arma::uword{1} << 63, firstIdle},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::mt19937_64 rng(42);
      EXPECT_EQ(descend(c.maxIters, c.patience, rng), best);
      EXPECT_TRUE(rng == afterSweeps(c.sweeps));
    }
  }
}
