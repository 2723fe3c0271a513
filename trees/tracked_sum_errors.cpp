/*
 * Decides once per search which bin sums are exact, then keeps error radii per partition that
 * bound how far a running leaf-aggregation sum can drift from the sum a from-scratch construction
 * would hold. analyseBinSums scans every bin's weight and statistic lists and records, per
 * component, whether all sums of them are exact. reset or resetWeights then points at the
 * assignment's live vectors and seeds the radii from the initial map through start, and each later
 * move reported to moved widens the radii of the touched partition. The stored pointers refer to
 * the caller's vectors, which must outlive the tracker and stay current.
 */
#include "trees/tracked_sum_errors.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "trees/weighted_impurity_bounds.hpp"

namespace {

// Radii are sums of non-negative increments in plain arithmetic: n additions lose at most
// n u of the sum. Each increment is enlarged by 2^-20 instead, which covers that for any
// descent below 2^33 moves.
constexpr double kAccumulationRoom = 1.0 + 0x1p-20;

// Exponent of the lowest set bit of a finite non-zero value.
int lowestBitExponent(double x) {
  // Worked value: 0.75 = 3 x 2^-2 has biased exponent 1022 and mantissa 2^52 + 2^51, giving 1022 -
  // 1075 + 51 = -2.
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  // Subnormals have no implicit bit and use the exponent of biased 1, hence max(biased, 1) below.
  if (biased != 0) mantissa |= std::uint64_t{1} << 52;  // normal: the implicit bit
  // value = mantissa * 2^(max(biased, 1) - 1075)
  return std::max(biased, 1) - 1075 + std::countr_zero(mantissa);
}

// Tracks one component over all bins: the lowest set bit and the absolute sum.
struct ExactSumCheck {
  int lowest = std::numeric_limits<int>::max();
  double absoluteSum = 0.0;
  void add(double x) {
    if (x == 0.0) return;
    lowest = std::min(lowest, lowestBitExponent(x));
    absoluteSum = roundedUp(absoluteSum + std::abs(x));
  }
  // Every entry is a multiple of 2^lowest, so every partial sum is too, and its magnitude stays
  // within absoluteSum; below 2^(53 + lowest) it fits the 53-bit significand exactly. A component
  // with no non-zero entry sums to zero.
  bool exact() const {
    return lowest == std::numeric_limits<int>::max() ||
           (lowest > -1000 && absoluteSum < std::ldexp(1.0, 53 + lowest));
  }
};

}  // namespace

BinSumFacts analyseBinSums(LearningCriterion criterion, const NestedBinStatistics& stats,
                           const std::vector<double>& weights, arma::uword outputs) {
  BinSumFacts facts;
  // Every criterion but SquaredError counts classes, whose entries must be non-negative;
  // SquaredError lists need at least two entries.
  const bool classes = criterion != SquaredError;
  std::vector<std::vector<ExactSumCheck>> checks(outputs);
  ExactSumCheck weightCheck;
  std::vector<std::size_t> lengths(outputs, 0);
  for (std::size_t b = 0; b < stats.size(); ++b) {
    const double w = weights[b];
    // Any early return leaves boundable and every exactness flag false; !(w >= 0.0) also refuses
    // NaN.
    if (!(w >= 0.0) || !std::isfinite(w)) return facts;
    weightCheck.add(w);
    for (arma::uword o = 0; o < outputs; ++o) {
      const std::vector<double>& list = stats[b][o];
      // Bin 0 fixes each output's list length, and every later bin must match it.
      if (b == 0) {
        lengths[o] = list.size();
        checks[o].resize(list.size());
      }
      if (list.size() != lengths[o] || (!classes && list.size() < 2)) return facts;
      for (std::size_t k = 0; k < list.size(); ++k) {
        const double v = list[k];
        if (!std::isfinite(v) || (classes && v < 0.0)) return facts;
        checks[o][k].add(v);
      }
    }
  }
  facts.boundable = true;
  facts.exactWeights = weightCheck.exact();
  facts.allExact = facts.exactWeights;
  facts.exactComponent.resize(outputs);
  for (arma::uword o = 0; o < outputs; ++o) {
    for (const ExactSumCheck& check : checks[o]) {
      facts.exactComponent[o].push_back(check.exact());
      facts.allExact = facts.allExact && check.exact();
    }
  }
  return facts;
}

void TrackedSumErrors::reset(const BinSumFacts& sumFacts, const LeafAggregation& A) {
  facts = &sumFacts;
  binStats = &A.leafStats;
  sums = &A.partitionStats;
  binWeights = &A.leafWeights;
  sumWeights = &A.partitionWeights;
  start(A.assignments, A.numPartitions);
}

void TrackedSumErrors::resetWeights(const BinSumFacts& sumFacts,
                                    const std::vector<arma::uword>& assignments, arma::uword K,
                                    const std::vector<double>& leafWeights,
                                    const std::vector<double>& partitionWeights) {
  facts = &sumFacts;
  binStats = nullptr;
  sums = nullptr;
  binWeights = &leafWeights;
  sumWeights = &partitionWeights;
  start(assignments, K);
}

void TrackedSumErrors::start(const std::vector<arma::uword>& assignments, arma::uword K) {
  const double B = static_cast<double>(assignments.size());
  // The gamma_B bound for a sum of B terms; since B counts all bins, it also covers any
  // partition's sum, however few bins the partition holds.
  const double gamma = B * kUnitRoundoff / (1.0 - B * kUnitRoundoff);
  perMagnitude = roundedUp(2.0 * roundedUp(gamma)) * kAccumulationRoom;
  radius.resize(K);
  for (arma::uword p = 0; p < K; ++p) {
    // A weights-only tracker has no sums, so its partitions get no output radii.
    const arma::uword outputs = sums == nullptr ? 0 : (*sums)[p].size();
    radius[p].resize(outputs);
    for (arma::uword o = 0; o < outputs; ++o) radius[p][o].assign((*sums)[p][o].size(), 0.0);
  }
  weightRadii.assign(K, 0.0);
  bins.assign(K, 0);
  // The pair path is taken only when every bin and every partition holds exactly one output of two
  // entries and the facts describe that same shape.
  pairs = sums != nullptr && binStats != nullptr && facts->exactComponent.size() == 1 &&
          facts->exactComponent[0].size() == 2;
  for (arma::uword p = 0; pairs && p < K; ++p) pairs = (*sums)[p].size() == 1;
  for (std::size_t b = 0; pairs && b < binStats->size(); ++b) {
    pairs = (*binStats)[b].size() == 1 && (*binStats)[b][0].size() == 2;
  }
  if (pairs) {
    exactPair[0] = facts->exactComponent[0][0] != 0;
    exactPair[1] = facts->exactComponent[0][1] != 0;
  }
  // The construction's sums are the from-scratch sums; what the bins hold now may leave.
  for (arma::uword b = 0; b < assignments.size(); ++b) {
    const arma::uword p = assignments[b];
    // Bins assigned to no partition (index >= K) count nowhere and add no radius.
    if (p >= K) continue;
    ++bins[p];
    grow(b, p);
  }
}

// the rounding of the operation that gave each new running value
constexpr double kPerResult = kUnitRoundoff * kAccumulationRoom;

void TrackedSumErrors::moved(arma::uword bin, arma::uword p, bool added) {
  // bins[p] follows the move in either direction; the radii below grow the same whether the bin
  // entered or left.
  if (added) {
    ++bins[p];
  } else {
    --bins[p];
  }
  if (pairs) {
    movedPair(bin, p);
    return;
  }
  grow(bin, p);
  if (sums != nullptr) {
    const auto& partition = (*sums)[p];
    for (arma::uword o = 0; o < radius[p].size(); ++o) {
      // The partition sums are read after the caller's move, so |s| is the new running value; the
      // fixed 2^-1070 term keeps each increment positive even when that value is zero.
      if (radius[p][o].size() < partition[o].size()) radius[p][o].resize(partition[o].size(), 0.0);
      for (std::size_t k = 0; k < partition[o].size(); ++k) {
        if (facts->exactComponent[o][k]) continue;
        radius[p][o][k] += kPerResult * std::abs(partition[o][k]) + 0x1p-1070;
      }
    }
  }
  if (!facts->exactWeights) {
    weightRadii[p] += kPerResult * std::abs((*sumWeights)[p]) + 0x1p-1070;
  }
}

void TrackedSumErrors::grow(arma::uword bin, arma::uword p) {
  if (binStats != nullptr) {
    const auto& entries = (*binStats)[bin];
    for (arma::uword o = 0; o < radius[p].size(); ++o) {
      if (radius[p][o].size() < entries[o].size()) radius[p][o].resize(entries[o].size(), 0.0);
      for (std::size_t k = 0; k < entries[o].size(); ++k) {
        if (facts->exactComponent[o][k]) continue;
        radius[p][o][k] += perMagnitude * std::abs(entries[o][k]);
      }
    }
  }
  // Bin weights take no absolute value here, since boundable facts require them to be >= 0.
  if (!facts->exactWeights) weightRadii[p] += perMagnitude * (*binWeights)[bin];
}

// moved() for one output of two entries in every bin (single-output squared error, or two
// classes): the same increments in the same order, without walking nested lists.
void TrackedSumErrors::movedPair(arma::uword bin, arma::uword p) {
  const std::vector<double>& entries = (*binStats)[bin][0];
  std::vector<double>& r = radius[p][0];
  // The list is grown on demand in case start sized it shorter than two.
  if (r.size() < 2) r.resize(2, 0.0);
  if (!exactPair[0]) r[0] += perMagnitude * std::abs(entries[0]);
  if (!exactPair[1]) r[1] += perMagnitude * std::abs(entries[1]);
  if (!facts->exactWeights) weightRadii[p] += perMagnitude * (*binWeights)[bin];
  const std::vector<double>& partition = (*sums)[p][0];
  if (!exactPair[0]) r[0] += kPerResult * std::abs(partition[0]) + 0x1p-1070;
  if (!exactPair[1]) r[1] += kPerResult * std::abs(partition[1]) + 0x1p-1070;
  if (!facts->exactWeights) {
    weightRadii[p] += kPerResult * std::abs((*sumWeights)[p]) + 0x1p-1070;
  }
}
