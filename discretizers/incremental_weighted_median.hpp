#pragma once

#include <cstddef>
#include <vector>

#include "discretizers/impurity.hpp"

// Weighted median and mean absolute deviation of a growing set of values, each query in
// O(log n). The candidate values are fixed up front in ascending order (a value's index is its
// rank); insert adds one of them with its weight. A query gives what weightedMedianAndMaeSorted
// gives for the inserted values, up to rounding in the last bits (sums are grouped by a Fenwick
// tree instead of being added in sorted order).
class IncrementalWeightedMedian {
 public:
  // Empties the set. valuesByRank must hold n ascending values and outlive the queries.
  void reset(const float* valuesByRank, std::size_t n);
  void insert(std::size_t rank, float weight);
  // Negative weights give {0, 0, 0}, NaN or infinite weights a NaN mae, as the sorted scan does.
  WeightedMedianResult result() const;

 private:
  // Rank of the k-th inserted value (k >= 1) in rank order.
  std::size_t rankOfKth(std::size_t k) const;

  const float* values = nullptr;
  std::size_t length = 0;
  std::size_t topStep = 0;  // largest power of two <= length
  std::size_t inserted = 0;
  bool hasNegative = false;
  bool hasNonFinite = false;
  double totalWeight = 0.0;
  double totalWeightedValue = 0.0;
  // Fenwick trees over ranks, 1-based.
  std::vector<double> weightTree;
  std::vector<double> weightedValueTree;
  std::vector<std::size_t> countTree;
};
