/*
 * Keeps per-rank sums over a side's members in two ways. RankFenwick gives grouped count, weight
 * and weighted-target prefixes and a weighted-median descent. SequentialRankSums redoes in-order
 * running sums over the nonzero ranks that NonZeroRanks lists. It keeps pointers into the
 * NonZeroRanks and its quantity vector, so build must run before reset, and both must outlive the
 * queries.
 */
#include "trees/ranked_side_sums.hpp"

#include <algorithm>

#include "discretizers/fenwick_descent.hpp"

void RankFenwick::reset(std::size_t n) {
  length = n;
  topStep = fenwickTopStep(n);
  memberCount = 0;
  counts.assign(n + 1, 0);
  weights.assign(n + 1, 0.0);
  weighteds.assign(n + 1, 0.0);
}

void RankFenwick::insert(std::size_t rank, double weight, double weighted) {
  ++memberCount;
  // Rank r lives at 1-based slot r + 1, and i & (~i + 1) is the lowest set bit of i. For example,
  // rank 2 with length 8 updates slots 3, 4 and 8.
  for (std::size_t i = rank + 1; i <= length; i += i & (~i + 1)) {
    counts[i] += 1;
    weights[i] += weight;
    weighteds[i] += weighted;
  }
}

void RankFenwick::remove(std::size_t rank, double weight, double weighted) {
  --memberCount;
  for (std::size_t i = rank + 1; i <= length; i += i & (~i + 1)) {
    counts[i] -= 1;
    weights[i] -= weight;
    weighteds[i] -= weighted;
  }
}

RankPrefix RankFenwick::below(std::size_t rank) const {
  RankPrefix p;
  // Sums slots rank, then rank minus its lowest bit, and so on: ranks 0 .. rank-1. Rank 0 gives
  // zeros.
  for (std::size_t i = rank; i > 0; i -= i & (~i + 1)) {
    p.count += counts[i];
    p.weight += weights[i];
    p.weighted += weighteds[i];
  }
  return p;
}

RankPrefix RankFenwick::firstAbove(double half, std::size_t& rank) const {
  // Largest prefix of ranks whose weight stays <= half; the next rank is the first above.
  RankPrefix p;
  std::size_t pos = 0;
  for (std::size_t step = topStep; step != 0; step >>= 1) {
    const std::size_t next = pos + step;
    if (next <= length && p.weight + weights[next] <= half) {
      pos = next;
      p.count += counts[next];
      p.weight += weights[next];
      p.weighted += weighteds[next];
    }
  }
  rank = pos;
  return p;
}

std::size_t RankFenwick::rankOfKth(std::size_t k) const {
  return fenwickRankOfKth(counts, length, topStep, k);
}

void NonZeroRanks::build(const std::vector<double>& quantityAtRank) {
  quantity = quantityAtRank.data();
  ranks.clear();
  below.assign(quantityAtRank.size() + 1, 0);
  for (std::size_t r = 0; r < quantityAtRank.size(); ++r) {
    below[r] = ranks.size();
    // below[r] counts the nonzero ranks before r, so for a nonzero r it is r's index in ranks.
    if (quantityAtRank[r] != 0.0) ranks.push_back(r);
  }
  below[quantityAtRank.size()] = ranks.size();
}

void SequentialRankSums::reset(const NonZeroRanks& nonZero) {
  nz = &nonZero;
  added.assign(nonZero.ranks.size(), 0.0);
  partial.assign(nonZero.ranks.size(), 0.0);
  dirty = 0;
}

void SequentialRankSums::setMember(std::size_t rank, bool member) {
  // A zero adds nothing to any running sum, whether it is a member or not.
  if (nz->quantity[rank] == 0.0) return;
  const std::size_t k = nz->below[rank];
  added[k] = member ? nz->quantity[rank] : 0.0;
  // Only lowers dirty; reset sets it to 0, so the first query rebuilds every sum.
  dirty = std::min(dirty, k);
}

void SequentialRankSums::refresh() {
  if (dirty >= partial.size()) return;
  // Restarts from the last valid sum, so each partial[k] is added in the same order as a full
  // pass.
  double sum = dirty > 0 ? partial[dirty - 1] : 0.0;
  for (std::size_t k = dirty; k < partial.size(); ++k) {
    sum += added[k];
    partial[k] = sum;
  }
  dirty = partial.size();
}

double SequentialRankSums::before(std::size_t rank) {
  refresh();
  const std::size_t k = nz->below[rank];
  return k > 0 ? partial[k - 1] : 0.0;
}

double SequentialRankSums::total() {
  refresh();
  return partial.empty() ? 0.0 : partial.back();
}

std::size_t SequentialRankSums::firstAbove(double half) {
  refresh();
  // Non-negative quantities: the running sums never fall. The first entry above half is a
  // member, since a non-member entry repeats the sum before it.
  const auto at = std::upper_bound(partial.begin(), partial.end(), half);
  // No running sum exceeds half, so this returns n, the size of below minus one.
  if (at == partial.end()) return nz->below.size() - 1;
  return nz->ranks[static_cast<std::size_t>(at - partial.begin())];
}
