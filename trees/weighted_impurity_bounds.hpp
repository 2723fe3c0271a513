#pragma once

#include <limits>
#include <vector>

#include "discretizers/learning_criterion.hpp"

// Guaranteed enclosures of what the leaf-aggregation branch assignments compute, for searches
// that know a partition's sums only up to a proven distance. Every bound covers the rounding of
// the computation it encloses and of its own arithmetic, so a decision taken on an enclosure
// is the decision the straightforward arithmetic would take.

// A closed interval; unbounded when either end is infinite.
struct ValueBounds {
  double lo = -std::numeric_limits<double>::infinity();
  double hi = std::numeric_limits<double>::infinity();
  bool bounded() const {
    return lo >= -std::numeric_limits<double>::max() && hi <= std::numeric_limits<double>::max();
  }
};

// 2^-53: the largest relative rounding error of one operation (round to nearest).
inline constexpr double kUnitRoundoff = 0x1p-53;

// Outward rounding of a computed value: wider than the rounding of the operation that gave it
// (also in the subnormal range).
inline double roundedDown(double x) {
  return x - ((x < 0.0 ? -x : x) * 0x1p-51 + 0x1p-1060);
}
inline double roundedUp(double x) { return x + ((x < 0.0 ? -x : x) * 0x1p-51 + 0x1p-1060); }

// One partition's summed statistics known up to a distance: every entry of the true sums lies
// within its radius, plus room times (|entry| + radius + |bin entry|), of center (+ the bin's
// entry when withBin), entry by entry; the partition weight likewise. The bin is one that
// moves in and out of the partition (its lists extended with zeros as the branch assignments
// extend them); the room covers the rounding of those moves.
struct UncertainPartition {
  const std::vector<std::vector<double>>* center = nullptr;  // [output][k]
  const std::vector<std::vector<double>>* radius = nullptr;  // same shape
  const std::vector<std::vector<double>>* bin = nullptr;     // [output][k], or null
  double weight = 0.0;
  double weightRadius = 0.0;
  double binWeight = 0.0;
  bool withBin = false;
  double room = 0.0;
};

// Encloses weight * impurity(stats, weight) as the Entropy, Gini or SquaredError processor
// and the product in a branch assignment compute them, for any statistics and weight within
// the partition's radii. Class weights and partition weights are taken to be >= 0 (the caller
// checks its bins); unbounded when a weight or class total may be 0.
ValueBounds weightedImpurityBounds(LearningCriterion criterion, const UncertainPartition& part);

// One output's [sum w*y, sum w*y^2] as weightedImpurityBounds(SquaredError, part) takes it for a
// partition with a single list of two entries (and a bin list of two entries when withBin), with
// the same arithmetic in the same order, so the same bounds; without walking the nested lists.
struct UncertainSquaredErrorPartition {
  double a = 0.0, b = 0.0;              // the partition's running sums
  double aRadius = 0.0, bRadius = 0.0;  // their radii
  double binA = 0.0, binB = 0.0;        // the moving bin's entries (0 without a bin)
  double weight = 0.0;
  double weightRadius = 0.0;
  double binWeight = 0.0;
  bool withBin = false;
  double room = 0.0;
};
ValueBounds squaredErrorTermBounds(const UncertainSquaredErrorPartition& part);
