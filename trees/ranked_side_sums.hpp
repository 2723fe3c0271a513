#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Running sums over the members of one side of a threshold, kept per target rank (the
// position of a sample in the ascending order of one output's targets), for the weighted
// median and deviation the absolute-error backends compute.

// Count, weight and weighted-target sums of the members below some rank.
struct RankPrefix {
  std::size_t count = 0;
  double weight = 0.0;
  double weighted = 0.0;
};

// Fenwick tree over ranks 0 .. n-1. Its sums are grouped by the tree: exact only when every
// partial sum of the quantities involved is (see ExactSumCheck), estimates otherwise.
class RankFenwick {
 public:
  void reset(std::size_t n);
  void insert(std::size_t rank, double weight, double weighted);
  void remove(std::size_t rank, double weight, double weighted);
  std::size_t members() const { return memberCount; }
  RankPrefix below(std::size_t rank) const;
  // The first rank at which the running weight exceeds half, and the sums below it; rank n
  // when no rank does (through rounding only, or with no weight).
  RankPrefix firstAbove(double half, std::size_t& rank) const;
  // Rank of the k-th member in rank order, k >= 1.
  std::size_t rankOfKth(std::size_t k) const;

 private:
  std::size_t length = 0;
  std::size_t topStep = 0;  // largest power of two <= length
  std::size_t memberCount = 0;
  std::vector<std::uint32_t> counts;  // 1-based
  std::vector<double> weights;
  std::vector<double> weighteds;
};

// The ranks at which one quantity (a weight, or a weight times a target) is not zero: only
// they can change a running sum.
struct NonZeroRanks {
  std::vector<std::size_t> ranks;  // ascending
  std::vector<std::size_t> below;  // [rank], n + 1 entries: entries of ranks below rank
  const double* quantity = nullptr;  // [rank]

  void build(const std::vector<double>& quantityAtRank);
};

// Running sums of one quantity over a side's members in rank order, each member added to the
// running sum in turn, as a backend sums a partition's merged list: the exact sums, rounding
// included. After a change only the sums from the changed rank on are redone, and only at the
// next query. A non-member adds +0, which leaves every running sum as it is (none is -0: they
// start at +0, and x + -x is +0).
class SequentialRankSums {
 public:
  void reset(const NonZeroRanks& nonZero);
  void setMember(std::size_t rank, bool member);
  double before(std::size_t rank);
  double total();
  // The first member rank whose running sum exceeds half (the quantity must be >= 0); n when
  // none does.
  std::size_t firstAbove(double half);

 private:
  void refresh();

  const NonZeroRanks* nz = nullptr;
  std::vector<double> added;    // [k]: the quantity at ranks[k] for a member, else +0
  std::vector<double> partial;  // [k]: the running sum once ranks[k] is passed
  std::size_t dirty = 0;        // partial is valid below this entry
};
