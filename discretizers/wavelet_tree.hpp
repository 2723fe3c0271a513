#pragma once

#include <armadillo>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Weighted range medians over a fixed sequence, answered in O(log sigma) per query.
// Positions and codes are int32 (a code is the rank of a value among the distinct values).

// A node of a wavelet tree: the code interval [lo, hi] and the elements whose codes fall in it,
// in input order. Nodes are not stored; a descent derives each one from its parent. path holds
// the turns taken from the root (1 = right), the first turn in the most significant bit.
struct WaveletNode {
  std::int32_t lo = 0;
  std::int32_t hi = -1;
  std::int32_t depth = 0;
  std::uint32_t path = 0;

  bool isLeaf() const { return lo == hi; }
  std::int32_t mid() const { return lo + (hi - lo) / 2; }
  WaveletNode leftChild() const { return {lo, mid(), depth + 1, path << 1}; }
  WaveletNode rightChild() const { return {mid() + 1, hi, depth + 1, (path << 1) | 1u}; }
};

// Entry i of an internal node: of the node's first i elements, how many go to the left child
// (code <= mid), their total weight and their total w * y. The last two equal the left child's own
// prefix sums, addressed by the parent's positions, so one entry serves a whole level visit. A
// descent needs a node's own sums only where the node counts whole, which happens at the root
// (kept apart) or at a left child (whose sums its parent holds), so no node stores its own.
// Packed to 20 bytes: the tree holds one entry per element and level.
#pragma pack(push, 4)
struct WaveletSplitEntry {
  std::int32_t leftCount;
  double leftWeight;
  double leftWeightedSum;
};
#pragma pack(pop)

// Movable, not copyable (the entries are one large buffer). A node's entries are built the
// first time a descent reaches it: a scan that settles its thresholds with a few queries
// reads a few paths of the tree, not all of it. Building is invisible to readers (the same
// entries, summed in the same order, whenever they are built), hence the const accessors.
class WaveletTree {
 public:
  WaveletTree() = default;
  // Root over [0, maxCode]; every code must lie in that interval.
  WaveletTree(const std::vector<std::int32_t>& codes, const std::vector<double>& weights,
              const std::vector<double>& weightedValues, std::int32_t maxCode);

  bool empty() const { return elementCount == 0; }
  WaveletNode root() const { return {0, largestCode, 0, 0}; }
  std::int32_t maxCode() const { return largestCode; }
  std::int32_t size() const { return elementCount; }
  // Prefix sums (size() + 1 entries) of the weights and of w * y over all elements.
  const double* rootWeights() const { return rootWeightPrefix.data(); }
  const double* rootWeightedValues() const { return rootWeightedValuePrefix.data(); }

  // Ranges are root positions; an empty tree or an invalid range gives 0 (resp. -1).
  double weightUpTo(std::int32_t start, std::int32_t end, std::int32_t code) const;
  double weightedSumUpTo(std::int32_t start, std::int32_t end, std::int32_t code) const;
  std::int32_t countLessEqual(std::int32_t start, std::int32_t end, std::int32_t code) const;
  // Code of the k-th smallest element of the range (k from 1); -1 when there is none.
  std::int32_t kthCode(std::int32_t start, std::int32_t end, std::int32_t k) const;
  // First code at which the range's cumulative weight (in code order) exceeds target; -1 when
  // the range is empty or invalid.
  std::int32_t quantileCode(std::int32_t start, std::int32_t end, double target) const;

  // Entries 0..count of an internal node (count = its number of elements), whose parent a
  // descent has reached before (the root has none). The entries of node [lo, hi] at depth k
  // with path p start at levelOffset[k] + codeStart[lo] + p.
  const WaveletSplitEntry* splitEntries(const WaveletNode& node) const {
    return splitEntries(node.depth, node.lo, node.hi, node.path);
  }
  const WaveletSplitEntry* splitEntries(std::int32_t depth, std::int32_t lo, std::int32_t hi,
                                        std::uint32_t path) const {
    const std::size_t flag = static_cast<std::size_t>(depth) * nodesPerLevel +
                             static_cast<std::size_t>(lo);
    if (!(built[flag >> 6] >> (flag & 63) & 1u)) buildNode({lo, hi, depth, path});
    return entries.get() + levelOffset[static_cast<std::size_t>(depth)] +
           static_cast<std::size_t>(codeStart[static_cast<std::size_t>(lo)]) + path;
  }

 private:
  // Writes the node's entries from its elements and hands them on to its children.
  void buildNode(const WaveletNode& node) const;

  std::int32_t largestCode = -1;
  std::int32_t elementCount = 0;
  // codeStart[c] = number of elements with a code below c (maxCode + 2 entries). The elements of
  // a node [lo, hi] start there in every level's element order.
  std::vector<std::int32_t> codeStart;
  // Prefix sums of the weights and of w * y over all elements, for ranges the root covers whole.
  std::vector<double> rootWeightPrefix;
  std::vector<double> rootWeightedValuePrefix;
  // Split entries of all internal nodes, level by level. In level k a node starts at
  // codeStart[lo] + path: each node before it on the level owns its elements plus one leading
  // zero entry, and there are at most 2^k such nodes.
  std::vector<std::size_t> levelOffset;
  mutable std::unique_ptr<WaveletSplitEntry[]> entries;
  // Which nodes are built: bit depth * nodesPerLevel + lo (a level's intervals are disjoint).
  std::size_t nodesPerLevel = 0;
  mutable std::vector<std::uint64_t> built;
  // Ping-pong element buffers (two halves of n each): a node at depth k finds its elements, in
  // position order, at [codeStart[lo], codeStart[hi + 1]) of half k % 2 once its parent is
  // built, and keeps them there until its own grandchildren are built.
  mutable std::unique_ptr<std::int32_t[]> codeBuffer;
  mutable std::unique_ptr<double[]> weightBuffer;
  mutable std::unique_ptr<double[]> weightedValueBuffer;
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
  // The same structure from the values' ranks known ahead: alphabet holds ascending distinct
  // values (0.0 and -0.0 as one), including every value of arr, and arr[i] is
  // alphabet[alphabetCodes[i]]. Saves the sort of the values; arr must hold no NaN.
  WaveletTreeMAE(const arma::Row<float>& arr, const arma::Row<float>& weights,
                 const std::vector<std::int32_t>& alphabetCodes, const std::vector<float>& alphabet);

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
  // Code of every position (empty when there is no tree).
  const std::vector<std::int32_t>& codes() const { return positionCodes; }
  // Running sums from 0 of w * y in position order (size() + 1 entries).
  const double* weightedValueSums() const { return weightedValuePrefix.data(); }
  const WaveletTree& waveletTree() const { return tree; }

 private:
  bool validRange(std::int32_t start, std::int32_t end) const {
    return start >= 0 && end >= 0 && end >= start && end < length;
  }
  std::int32_t codeAtMost(double x) const;
  // Steps of construction: the copies and prefix sums (returning the products y * w), the
  // zero rule and the count of distinct values, the tree over positionCodes.
  std::vector<double> sumPrefixes(const arma::Row<float>& arr, const arma::Row<float>& weights);
  void representZeroByFirst();
  void buildTree(const std::vector<double>& products);

  std::int32_t distinctCount = 0;
  std::int32_t length = 0;
  std::vector<float> distinctValues;
  arma::Row<float> values;
  std::vector<double> valuesAsDouble;
  std::vector<double> weightsAsDouble;
  std::vector<double> weightedValuePrefix;
  std::vector<double> weightPrefix;
  std::vector<std::int32_t> positionCodes;
  WaveletTree tree;  // empty when there are no positions or no distinct values
};
