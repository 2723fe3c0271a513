#include <gtest/gtest.h>

#include "discretizers/range_statistics_cache.hpp"

namespace {

constexpr arma::uword kNone = RangeStatisticsCache::kNone;

}  // namespace

TEST(RangeStatisticsCache, FindsRangesByStartAndEndWithTheNewestWriteWinning) {
  RangeStatisticsCache cache(4, 2);
  EXPECT_EQ(cache.find(0, 3), kNone);

  double* root = cache.add(0, 3);
  EXPECT_EQ(root[0], 0.0);  // zero-filled
  EXPECT_EQ(root[1], 0.0);
  root[0] = 1.0;
  root[1] = 2.0;
  // A left child shares its parent's start; both stay reachable.
  cache.add(0, 1)[0] = 3.0;
  cache.add(2, 3)[0] = 4.0;

  const arma::uword rootEntry = cache.find(0, 3);
  ASSERT_NE(rootEntry, kNone);
  EXPECT_EQ(cache.valuesOf(rootEntry)[0], 1.0);
  EXPECT_EQ(cache.valuesOf(rootEntry)[1], 2.0);
  EXPECT_EQ(cache.valuesOf(cache.find(0, 1))[0], 3.0);
  EXPECT_EQ(cache.valuesOf(cache.find(2, 3))[0], 4.0);
  EXPECT_EQ(cache.find(0, 2), kNone);
  EXPECT_EQ(cache.find(1, 3), kNone);

  // Writing a range again shadows the older entry.
  cache.add(0, 3)[0] = 5.0;
  EXPECT_EQ(cache.valuesOf(cache.find(0, 3))[0], 5.0);
  EXPECT_EQ(cache.valuesOf(cache.find(0, 1))[0], 3.0);
}

TEST(RangeStatisticsCache, StartsBeyondTheIndexAndEntriesWithoutValues) {
  RangeStatisticsCache cache(0, 0);
  EXPECT_EQ(cache.find(7, 9), kNone);
  cache.add(7, 9);  // grows the index
  EXPECT_NE(cache.find(7, 9), kNone);
  EXPECT_EQ(cache.find(7, 8), kNone);
  EXPECT_EQ(cache.find(6, 9), kNone);

  // A width of 0 still records which ranges were written.
  RangeStatisticsCache empty(3, 0);
  empty.add(1, 2);
  EXPECT_NE(empty.find(1, 2), kNone);
  EXPECT_EQ(empty.find(0, 2), kNone);
}
