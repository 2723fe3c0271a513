/*
 * Checks IncrementalWeightedMedian against weightedMedianAndMaeSorted, run afresh over the
 * inserted ranks after every insert. The incremental structure is reset over a sorted value array
 * and then fed one (rank, weight) pair at a time. A random test covers ties, zero weights and
 * arbitrary insertion orders. A fixed test pins the midpoint rule with a zero-weight neighbour,
 * and the results for all-zero, negative and NaN weights.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "discretizers/impurity.hpp"
#include "discretizers/incremental_weighted_median.hpp"

namespace {

// The sorted scan over the inserted values, in rank order.
WeightedMedianResult scanOf(const std::vector<float>& valuesByRank, const std::vector<float>& weightByRank,
                            const std::vector<bool>& in) {
  std::vector<float> v, w;
  for (std::size_t r = 0; r < valuesByRank.size(); ++r) {
    // Ranks index the sorted values, so skipping ranks not yet inserted keeps v sorted, as the
    // sorted scan needs.
    if (!in[r]) continue;
    v.push_back(valuesByRank[r]);
    w.push_back(weightByRank[r]);
  }
  return weightedMedianAndMaeSorted(v, w);
}

}  // namespace

TEST(IncrementalWeightedMedian, MatchesSortedScanAfterEveryInsert) {
  std::mt19937_64 gen(7);
  for (int trial = 0; trial < 200; ++trial) {
    const bool integral = trial % 2 == 0;  // exact sums: results must agree bit for bit
    // Sizes run from 1 to 40, so single-element inputs are covered.
    const std::size_t n = 1 + gen() % 40;
    std::vector<float> values(n), weights(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Only twelve integer values, from -4 to 7, across up to 40 draws force repeated values.
      values[i] = static_cast<float>(gen() % 12) - 4.0f;  // many ties
      if (!integral) values[i] += static_cast<float>(gen() % 1000) / 997.0f;
      const int roll = static_cast<int>(gen() % 10);
      // A roll of 0, about one draw in ten, gives weight 0. Otherwise integral trials use 1 to 3,
      // and fractional ones use multiples of 1/311 below about 3.22.
      weights[i] = roll == 0 ? 0.0f
                   : integral ? static_cast<float>(1 + gen() % 3)
                              : static_cast<float>(gen() % 1000) / 311.0f;
    }
    // Sorting makes each index into values its rank, which is what both insert and scanOf take.
    std::sort(values.begin(), values.end());
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // A Fisher–Yates shuffle of the ranks, so inserts arrive in random rather than sorted order.
    for (std::size_t i = n; i > 1; --i) std::swap(order[i - 1], order[gen() % i]);

    IncrementalWeightedMedian median;
    median.reset(values.data(), n);
    std::vector<bool> in(n, false);
    EXPECT_EQ(median.result().totalWeight, 0.0);
    for (const std::size_t rank : order) {
      median.insert(rank, weights[rank]);
      in[rank] = true;
      const WeightedMedianResult expected = scanOf(values, weights, in);
      const WeightedMedianResult got = median.result();
      if (integral) {
        EXPECT_EQ(got.median, expected.median);
        EXPECT_EQ(got.mae, expected.mae);
        EXPECT_EQ(got.totalWeight, expected.totalWeight);
      } else {
        // Fractional weights make the sums depend on the order of addition, so only closeness is
        // required.
        EXPECT_NEAR(got.median, expected.median, 1e-9);
        EXPECT_NEAR(got.mae, expected.mae, 1e-9);
        EXPECT_NEAR(got.totalWeight, expected.totalWeight, 1e-9);
      }
    }
  }
}

TEST(IncrementalWeightedMedian, MidpointTakesZeroWeightNeighbourAndOddWeightsFollowTheScan) {
  const std::vector<float> values = {1, 2, 4};
  IncrementalWeightedMedian median;
  median.reset(values.data(), values.size());
  median.insert(2, 1.0f);
  median.insert(0, 1.0f);
  median.insert(1, 0.0f);
  // Total weight is 2. The midpoint of 2 and 4 is 3, and deviations 2 and 1 give a mae of 3 / 2.
  WeightedMedianResult r = median.result();
  EXPECT_DOUBLE_EQ(r.median, 3.0);  // the zero-weight 2 is the lower neighbour
  EXPECT_DOUBLE_EQ(r.mae, 1.5);

  median.reset(values.data(), values.size());
  median.insert(0, 0.0f);
  median.insert(1, 0.0f);
  r = median.result();
  // With no positive weight yet, the median and mae both report 0.
  EXPECT_EQ(r.median, 0.0);
  EXPECT_EQ(r.mae, 0.0);
  median.insert(2, -1.0f);  // a negative weight reports nothing, whatever comes after
  median.insert(0, 2.0f);
  r = median.result();
  EXPECT_EQ(r.totalWeight, 0.0);
  EXPECT_EQ(r.mae, 0.0);

  median.reset(values.data(), values.size());
  median.insert(0, 1.0f);
  median.insert(1, std::nanf(""));
  EXPECT_TRUE(std::isnan(median.result().mae));
  EXPECT_TRUE(std::isnan(weightedMedianAndMaeSorted({1, 2}, {1.0f, std::nanf("")}).mae));
}
