/*
 * Checks four pieces of the impurity-bounding code against direct computation.
 * weightedImpurityBounds is tested by sampling corners and interior points of the uncertainty box
 * around random partition sums; each resulting impurity must fall inside the reported bounds.
 * analyseBinSums is tested on hand-picked cases for exactness and on inputs it must reject.
 * TrackedSumErrors is run alongside a branch assignment through random remove/assign moves: its
 * radii must cover the gap to sums rebuilt from scratch, and the two-entry squared-error path must
 * give the same bits as a three-entry list with a zero tail.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "discretizers/impurity.hpp"
#include "trees/leaf_aggregate_branch_assignment.hpp"
#include "trees/tracked_sum_errors.hpp"
#include "trees/weighted_impurity_bounds.hpp"

namespace {

using arma::uword;
using Lists = std::vector<std::vector<double>>;

// Reduces the raw 64-bit draw modulo the palette size, so the palette must be non-empty.
double draw(std::mt19937_64& gen, const std::vector<double>& palette) {
  return palette[gen() % palette.size()];
}

// W * impurity as a leaf-aggregation assignment computes it.
double weightedImpurity(LearningCriterion criterion, const Lists& stats, double weight) {
  // Every criterion other than Entropy and Gini, SquaredError included, goes to the squared-error
  // formula, which also needs the weight itself.
  switch (criterion) {
    case Entropy:
      return weight * entropyImpurity(stats);
    case Gini:
      return weight * giniImpurity(stats);
    default:
      return weight * squaredErrorImpurity(stats, weight);
  }
}

// Sums of a few samples of every magnitude, as a partition holds them.
Lists partitionSums(LearningCriterion criterion, std::mt19937_64& gen, uword outputs,
                    double& weight) {
  // Both palettes run from about 1e-30 to 1e30 and mix in exact powers of two, so sums of a few
  // draws range from exact to heavily rounded.
  const std::vector<double> weights{1e-30, 0x1p-40, 0.3, 1.0, 3.0, 0x1p40, 1e30};
  const std::vector<double> targets{-1e30, -3.0, 1e-30, 0.5, 7.0, 1e30, 0x1p40};
  // A squared-error list holds the weighted target sum and the weighted square sum; a
  // classification list holds three class weights.
  Lists stats(outputs, std::vector<double>(criterion == SquaredError ? 2 : 3, 0.0));
  weight = 0.0;
  // Between one and five samples, so every partition has positive weight.
  const uword samples = 1 + gen() % 5;
  for (uword s = 0; s < samples; ++s) {
    const double w = draw(gen, weights);
    weight += w;
    for (auto& list : stats) {
      if (criterion == SquaredError) {
        const double y = draw(gen, targets);
        list[0] += w * y;
        list[1] += w * y * y;
      } else {
        // For each output, the sample's whole weight goes to one of the three classes.
        list[gen() % 3] += w;
      }
    }
  }
  return stats;
}

}  // namespace

TEST(WeightedImpurityBounds, EncloseTheProcessorsOnEverySumWithinTheRadii) {
  std::mt19937_64 gen(31);
  // Radii run from zero, where the box is a single point, up to one percent of each sum.
  const std::vector<double> relativeRadii{0.0, 0x1p-52, 1e-12, 1e-6, 0.01};
  uword bounded = 0;
  for (const LearningCriterion criterion : {SquaredError, Entropy, Gini}) {
    for (uword trial = 0; trial < 3000; ++trial) {
      double weight = 0.0;
      const uword outputs = 1 + gen() % 2;
      const Lists center = partitionSums(criterion, gen, outputs, weight);
      Lists radius = center;
      const double relative = draw(gen, relativeRadii);
      for (auto& list : radius) {
        // Each radius scales with its own sum, so a zero sum gets a zero radius.
        for (double& r : list) r = relative * std::abs(r);
      }
      const double weightRadius = relative * weight;
      Lists bin;
      double binWeight = 0.0;
      // Odd trials draw a bin, but only trials with trial % 4 == 1 set withBin; on the others the
      // bin pointer is passed while its sums are not to be added.
      if (trial % 2) bin = partitionSums(criterion, gen, outputs, binWeight);
      const bool withBin = trial % 4 == 1;
      const UncertainPartition part{&center, &radius, trial % 2 ? &bin : nullptr,
                                    weight,  weightRadius, binWeight, withBin, 8 * kUnitRoundoff};
      const ValueBounds bounds = weightedImpurityBounds(criterion, part);
      // Unbounded results are skipped here; the count checked at the end keeps the test from
      // passing on bounds that are almost never finite.
      if (!bounds.bounded()) continue;
      ++bounded;
      // Corners and interior points of the box, each rounded as sums are.
      for (uword sample = 0; sample < 8; ++sample) {
        Lists stats = center;
        for (uword o = 0; o < stats.size(); ++o) {
          // When the bin is added, a list shorter than the bin's is padded with zeros so every bin
          // entry gets added.
          if (withBin && stats[o].size() < bin[o].size()) stats[o].resize(bin[o].size(), 0.0);
          for (uword k = 0; k < stats[o].size(); ++k) {
            const double r = k < radius[o].size() ? radius[o][k] : 0.0;
            // Sample 0 takes every coordinate at −1 and sample 1 at +1, giving two opposite
            // corners; the rest draw t uniformly in [−1, 1) from the top 53 random bits.
            const double t = sample < 2 ? (sample == 0 ? -1.0 : 1.0)
                                        : 2.0 * (static_cast<double>(gen() >> 11) * 0x1p-53) - 1.0;
            stats[o][k] += t * r;
            if (withBin && k < bin[o].size()) stats[o][k] += bin[o][k];
            // Class weights cannot be negative, so a box reaching below zero is clipped there, as
            // is the weight below.
            if (criterion != SquaredError) stats[o][k] = std::max(0.0, stats[o][k]);
          }
        }
        const double t = sample < 2 ? (sample == 0 ? -1.0 : 1.0)
                                    : 2.0 * (static_cast<double>(gen() >> 11) * 0x1p-53) - 1.0;
        // The weight gets its own t, independent of the entries' offsets.
        const double w = std::max(0.0, weight + t * weightRadius + (withBin ? binWeight : 0.0));
        const double value = weightedImpurity(criterion, stats, w);
        EXPECT_LE(bounds.lo, value) << "criterion " << criterion << " trial " << trial;
        EXPECT_GE(bounds.hi, value) << "criterion " << criterion << " trial " << trial;
      }
    }
  }
  // Three criteria with 3000 trials each give 9000 trials; more than a third of them must give
  // bounds.
  EXPECT_GT(bounded, 3000u);
}

TEST(WeightedImpurityBounds, UnboundedWhereAWeightMayVanish) {
  const Lists center{{1.0, 2.0, 0.0}};
  // With radius equal to the centre, every class weight can reach zero, so neither classification
  // bound may be finite.
  const Lists radius{{1.0, 2.0, 0.0}};  // every class weight may be 0
  EXPECT_FALSE(weightedImpurityBounds(Entropy, {&center, &radius, nullptr, 3.0, 0.0}).bounded());
  EXPECT_FALSE(weightedImpurityBounds(Gini, {&center, &radius, nullptr, 3.0, 0.0}).bounded());
  const Lists sums{{1.0, 4.0}};
  const Lists none{{0.0, 0.0}};
  // A weight of 1e-3 with radius 1e-3 can reach zero, so squared error is unbounded; with radius
  // zero the same sums are bounded.
  EXPECT_FALSE(weightedImpurityBounds(SquaredError, {&sums, &none, nullptr, 1e-3, 1e-3}).bounded());
  EXPECT_TRUE(weightedImpurityBounds(SquaredError, {&sums, &none, nullptr, 1.0, 0.0}).bounded());
}

TEST(BinSumFacts, ExactWhenEveryPartialSumIsRepresentable) {
  struct Case {
    const char* name;
    std::vector<double> values;
    bool exact;
  };
  const std::vector<Case> cases{
      {"integers", {1.0, 2.0, 7.0, 0.0}, true},
      {"dyadic fractions", {0.25, 1.5, 3.0}, true},
      {"tenths", {0.1, 1.0}, false},
      {"wide dyadic range", {0x1p-40, 0x1p20}, false},  // 60 bits apart
      {"sums reach 2^53 units", {0x1p52, 0x1p52, 1.0}, false},
      {"sums stay below 2^53 units", {0x1p52, 0x1p51, 1.0}, true},
      {"large units", {0x1p60, 0x1p60}, true},
      {"zeros only", {0.0, 0.0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NestedBinStatistics stats;
    // Each bin holds a single list {v, 1.0}; the second entries sum to small integers, which is
    // why component 1 is always exact.
    for (const double v : c.values) stats.push_back({{v, 1.0}});
    const std::vector<double> weights(c.values.size(), 1.0);
    const BinSumFacts facts = analyseBinSums(Gini, stats, weights, 1);
    ASSERT_TRUE(facts.boundable);
    EXPECT_EQ(static_cast<bool>(facts.exactComponent[0][0]), c.exact);
    EXPECT_TRUE(facts.exactComponent[0][1]);
    EXPECT_TRUE(facts.exactWeights);
    EXPECT_EQ(facts.allExact, c.exact);
  }
  // Not boundable: negative class weights, weights below 0, lists of another length.
  EXPECT_FALSE(analyseBinSums(Gini, {{{-1.0, 2.0}}}, {1.0}, 1).boundable);
  EXPECT_FALSE(analyseBinSums(SquaredError, {{{1.0, 2.0}}}, {-1.0}, 1).boundable);
  EXPECT_FALSE(analyseBinSums(Gini, {{{1.0, 2.0}}, {{1.0}}}, {1.0, 1.0}, 1).boundable);
  // Squared-error sums may be negative, since weighted targets can be.
  EXPECT_TRUE(analyseBinSums(SquaredError, {{{-1.0, 2.0}}}, {1.0}, 1).boundable);
}

TEST(TrackedSumErrors, BoundTheDistanceToTheFromScratchSums) {
  // Random moves of bins of every magnitude; after each, every running sum lies within its
  // radius of the sums gathered from scratch (exactly on them where the sums are exact).
  std::mt19937_64 gen(8);
  const std::vector<double> weights{0.0, 1e-30, 1.0, 3.0, 1e30, 0x1p-40, 0x1p40, 0.1};
  const std::vector<double> targets{-1e30, 1e-30, 0.5, 7.0, 1e30, -0x1p40, 0.3};
  for (const LearningCriterion criterion : {SquaredError, Gini}) {
    for (uword trial = 0; trial < 40; ++trial) {
      const uword bins = 4 + gen() % 60;
      const uword K = 2 + gen() % 3;
      NestedBinStatistics stats;
      std::vector<double> binWeights;
      const std::vector<uword> counts(bins, 1);
      for (uword b = 0; b < bins; ++b) {
        // Every fourth trial uses small integer weights and unit targets, so every sum is exact
        // and the running sums must equal the fresh ones.
        const double w = trial % 4 == 0 ? 1.0 + static_cast<double>(gen() % 5) : draw(gen, weights);
        const double y = trial % 4 == 0 ? 1.0 : draw(gen, targets);
        binWeights.push_back(w);
        if (criterion == SquaredError) {
          stats.push_back({{w * y, w * y * y}});
        } else {
          std::vector<double> classes(2, 0.0);
          // The whole bin weight goes to one of the two classes.
          classes[gen() % 2] = w;
          stats.push_back({classes});
        }
      }
      const BinSumFacts facts = analyseBinSums(criterion, stats, binWeights, 1);
      ASSERT_TRUE(facts.boundable);
      std::vector<uword> map(bins);
      for (uword& p : map) p = gen() % K;
      const std::vector<uword> classes{2};
      auto A = makeBranchAssignment(criterion, map, K, stats, binWeights, counts, classes, 1);
      // A reference dynamic_cast throws std::bad_cast if the assignment is not a LeafAggregation.
      auto& running = dynamic_cast<TrackedSumErrors::LeafAggregation&>(*A);
      TrackedSumErrors errors;
      // reset must come before any move so the radii start from the assignment's current
      // partitions.
      errors.reset(facts, running);
      for (uword move = 0; move < 400; ++move) {
        const uword b = gen() % bins;
        const uword from = map[b];
        // Each assignment change is reported to the error tracker right after it happens: the
        // removal from the old partition as false, the addition to the new one as true.
        A->removeLeaf(b);
        errors.moved(b, from, false);
        const uword to = gen() % K;
        A->assignLeaf(b, to);
        errors.moved(b, to, true);
        for (uword p = 0; p < K; ++p) {
          double weight = 0.0;
          std::vector<double> sums(2, 0.0);
          for (uword c = 0; c < bins; ++c) {
            // Rebuilds the reference from map alone, which this loop never writes after the start,
            // so the check relies on the assignment keeping the map it was given up to date.
            if (map[c] != p) continue;
            weight += binWeights[c];
            for (uword k = 0; k < sums.size(); ++k) sums[k] += stats[c][0][k];
          }
          SCOPED_TRACE("trial " + std::to_string(trial) + " move " + std::to_string(move));
          EXPECT_LE(std::abs(running.partitionWeights[p] - weight), errors.weightRadius(p));
          for (uword k = 0; k < sums.size(); ++k) {
            // A running list shorter than two entries counts its missing entries as zero.
            const double have = k < running.partitionStats[p][0].size()
                                    ? running.partitionStats[p][0][k]
                                    : 0.0;
            const double radius = k < errors.statRadius(p)[0].size() ? errors.statRadius(p)[0][k]
                                                                     : 0.0;
            EXPECT_LE(std::abs(have - sums[k]), radius);
          }
        }
      }
    }
  }
}

namespace {

TEST(TrackedSumErrors, SingleOutputPairsGrowLikeLongerLists) {
  // Single-output squared error takes a shorter path; a third entry of zeros in every bin takes
  // the general one over the same two entries. The radii must agree to the bit.
  std::mt19937_64 gen(21);
  const std::vector<double> weights{0.0, 1e-30, 1.0, 3.0, 1e30, 0x1p-40, 0x1p40, 0.1};
  const std::vector<double> targets{-1e30, 1e-30, 0.5, 7.0, 1e30, -0x1p40, 0.3};
  for (uword trial = 0; trial < 40; ++trial) {
    const uword bins = 4 + gen() % 60;
    const uword K = 2 + gen() % 3;
    NestedBinStatistics pairs;
    NestedBinStatistics triples;
    std::vector<double> binWeights;
    const std::vector<uword> counts(bins, 1);
    for (uword b = 0; b < bins; ++b) {
      const double w = trial % 4 == 0 ? 1.0 + static_cast<double>(gen() % 5) : draw(gen, weights);
      // Trials with trial % 4 == 1 use target 0.5, so the sums are built from products of a weight
      // by 0.5 and 0.25.
      const double y = trial % 4 == 1 ? 0.5 : draw(gen, targets);
      binWeights.push_back(w);
      pairs.push_back({{w * y, w * y * y}});
      triples.push_back({{w * y, w * y * y, 0.0}});
    }
    const BinSumFacts pairFacts = analyseBinSums(SquaredError, pairs, binWeights, 1);
    const BinSumFacts tripleFacts = analyseBinSums(SquaredError, triples, binWeights, 1);
    ASSERT_TRUE(pairFacts.boundable && tripleFacts.boundable);
    std::vector<uword> pairMap(bins);
    for (uword& p : pairMap) p = gen() % K;
    // Each assignment gets its own copy of the same starting partition.
    std::vector<uword> tripleMap = pairMap;
    const std::vector<uword> classes;
    auto A = makeBranchAssignment(SquaredError, pairMap, K, pairs, binWeights, counts, classes, 1);
    auto C =
        makeBranchAssignment(SquaredError, tripleMap, K, triples, binWeights, counts, classes, 1);
    TrackedSumErrors pairErrors;
    TrackedSumErrors tripleErrors;
    pairErrors.reset(pairFacts, dynamic_cast<TrackedSumErrors::LeafAggregation&>(*A));
    tripleErrors.reset(tripleFacts, dynamic_cast<TrackedSumErrors::LeafAggregation&>(*C));
    for (uword move = 0; move < 300; ++move) {
      const uword b = gen() % bins;
      const uword from = pairMap[b];
      const uword to = gen() % K;
      A->removeLeaf(b);
      pairErrors.moved(b, from, false);
      C->removeLeaf(b);
      tripleErrors.moved(b, from, false);
      A->assignLeaf(b, to);
      pairErrors.moved(b, to, true);
      C->assignLeaf(b, to);
      tripleErrors.moved(b, to, true);
      for (uword p = 0; p < K; ++p) {
        // Comparing bit patterns tells −0.0 from +0.0 and allows no rounding difference at all.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(pairErrors.weightRadius(p)),
                  std::bit_cast<std::uint64_t>(tripleErrors.weightRadius(p)));
        for (uword k = 0; k < 2; ++k) {
          const auto& pr = pairErrors.statRadius(p)[0];
          const auto& tr = tripleErrors.statRadius(p)[0];
          // Missing radius entries count as zero on both sides, so the two paths are compared over
          // the same two entries.
          const double pv = k < pr.size() ? pr[k] : 0.0;
          const double tv = k < tr.size() ? tr[k] : 0.0;
          ASSERT_EQ(std::bit_cast<std::uint64_t>(pv), std::bit_cast<std::uint64_t>(tv))
              << "trial " << trial << " move " << move << " partition " << p << " entry " << k;
        }
      }
    }
  }
}

}  // namespace
