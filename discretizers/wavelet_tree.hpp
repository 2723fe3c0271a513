#pragma once

#include <armadillo>
#include <cstddef>
#include <cstdint>
#include <vector>

// Weighted range medians over a fixed sequence, answered in O(log sigma) per query.
// Positions and codes are int32 (a code is the rank of a value among the distinct values).

class WaveletTree;
struct WaveletDescent;

// One node of a wavelet tree over the code interval [lo, hi]. Its prefix arrays live in
// the owning tree's flat storage (no allocation per node): weightPrefix and
// weightedValuePrefix start at prefixOffset, leftCountPrefix and leftWeightPrefix (internal
// nodes only) at splitOffset; each has count + 1 entries. Children are indices into the
// tree's node list, -1 when absent.
struct WaveletNode {
  std::int32_t lo = 0;
  std::int32_t hi = -1;
  std::int32_t count = 0;
  std::int32_t left = -1;
  std::int32_t right = -1;
  std::size_t prefixOffset = 0;
  std::size_t splitOffset = 0;

  bool isLeaf() const { return lo == hi; }

  // Appends the subtree over the given elements (in input order) to tree; returns its node id.
  static std::int32_t build(WaveletTree& tree, const std::vector<std::int32_t>& codes,
                            const std::vector<double>& weights,
                            const std::vector<double>& weightedValues, std::int32_t lo,
                            std::int32_t hi);

  // Range [start, end] in this node's own positions; an empty or invalid range gives 0.
  std::int32_t countLessEqual(const WaveletTree& tree, std::int32_t start, std::int32_t end,
                              std::int32_t code) const;
  double weightUpTo(const WaveletTree& tree, std::int32_t start, std::int32_t end,
                    std::int32_t code) const;
  double weightedSumUpTo(const WaveletTree& tree, std::int32_t start, std::int32_t end,
                         std::int32_t code) const;
  // First code at which the range's cumulative weight (in code order) exceeds target; -1 when
  // the range is empty or invalid.
  std::int32_t quantileCode(const WaveletTree& tree, std::int32_t start, std::int32_t end,
                            double target) const;
  // Code of the k-th smallest element of the range (k from 1); -1 when there is none.
  std::int32_t kthCode(const WaveletTree& tree, std::int32_t start, std::int32_t end,
                       std::int32_t k) const;
};

class WaveletTree {
 public:
  WaveletTree() = default;
  // Root over [0, maxCode]; every code must lie in that interval.
  WaveletTree(const std::vector<std::int32_t>& codes, const std::vector<double>& weights,
              const std::vector<double>& weightedValues, std::int32_t maxCode);

  bool empty() const { return nodes.empty(); }
  const WaveletNode* root() const { return nodes.empty() ? nullptr : &nodes.front(); }
  std::int32_t maxCode() const { return largestCode; }
  const std::vector<WaveletNode>& nodeList() const { return nodes; }

  // Ranges are root positions; an empty tree or an invalid range gives 0 (resp. -1).
  double weightUpTo(std::int32_t start, std::int32_t end, std::int32_t code) const;
  double weightedSumUpTo(std::int32_t start, std::int32_t end, std::int32_t code) const;
  std::int32_t countLessEqual(std::int32_t start, std::int32_t end, std::int32_t code) const;
  std::int32_t kthCode(std::int32_t start, std::int32_t end, std::int32_t k) const;
  std::int32_t quantileCode(std::int32_t start, std::int32_t end, double target) const;

 private:
  friend struct WaveletNode;
  friend class WaveletTreeMAE;
  WaveletDescent descent() const;  // raw view of the flat storage

  std::int32_t largestCode = -1;
  std::vector<WaveletNode> nodes;  // nodes[0] is the root
  std::vector<double> weightPrefix;
  std::vector<double> weightedValuePrefix;
  std::vector<std::int32_t> leftCountPrefix;
  std::vector<double> leftWeightPrefix;
};

struct MedianQueryResult {
  double median = 0.0;
  std::int32_t count = 0;
  double meanAbsoluteDeviation = 0.0;
};

// Weighted median and mean absolute deviation of any position range of one sequence.
// Read-only after construction; weights are expected non-negative, values finite.
class WaveletTreeMAE {
 public:
  WaveletTreeMAE(const arma::Row<float>& arr, const arma::Row<float>& weights);

  MedianQueryResult medianQuery(std::int32_t start, std::int32_t end) const;
  // Weighted mean of |y - x| over the range.
  double maeAround(std::int32_t start, std::int32_t end, double x) const;
  // Total weight of the range elements whose code is <= code.
  double weightUpTo(std::int32_t start, std::int32_t end, std::int32_t code) const;
  // Sum of w * y over the range.
  double rangeWeightedSum(std::int32_t start, std::int32_t end) const;
  // Code of the largest distinct value strictly below x; -1 when there is none.
  std::int32_t codeBelow(double x) const;

  std::int32_t size() const { return length; }
  const std::vector<float>& distinct() const { return distinctValues; }
  const WaveletTree& waveletTree() const { return tree; }

 private:
  bool validRange(std::int32_t start, std::int32_t end) const {
    return start >= 0 && end >= 0 && end >= start && end < length;
  }
  std::int32_t codeAtMost(double x) const;

  std::int32_t distinctCount = 0;
  std::int32_t length = 0;
  std::vector<float> distinctValues;
  arma::Row<float> values;
  std::vector<double> valuesAsDouble;
  std::vector<double> weightsAsDouble;
  std::vector<double> weightedValuePrefix;
  std::vector<double> weightPrefix;
  WaveletTree tree;  // empty when there are no positions or no distinct values
};
