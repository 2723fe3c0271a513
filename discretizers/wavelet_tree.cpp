#include "discretizers/numeric_tolerances.hpp"
#include "discretizers/wavelet_tree.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

// Deepest possible path: codes are int32, so at most 31 halvings of [0, 2^31 - 1].
constexpr int kMaxDepth = 64;

std::size_t internalLevelsFor(std::int32_t maxCode) {
  std::size_t levels = 0;
  for (std::int64_t width = static_cast<std::int64_t>(maxCode) + 1; width > 1;
       width = (width + 1) / 2) {
    ++levels;
  }
  return levels;
}

struct RangeTotals {
  double weight = 0.0;
  double weightedSum = 0.0;
  std::int32_t count = 0;
};

bool validRootRange(const WaveletTree& tree, std::int32_t start, std::int32_t end) {
  return !tree.empty() && start >= 0 && end >= start && end < tree.size();
}

}  // namespace

WaveletTree::WaveletTree(const std::vector<std::int32_t>& codes,
                         const std::vector<double>& weights,
                         const std::vector<double>& weightedValues, std::int32_t maxCode)
    : largestCode(maxCode) {
  if (weights.size() != codes.size() || weightedValues.size() != codes.size()) {
    throw std::invalid_argument(
        "WaveletTree: codes, weights and weightedValues must have equal lengths");
  }
  if (codes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("WaveletTree: at most 2^31 - 1 elements are supported");
  }
  if (codes.empty()) return;
  const std::size_t n = codes.size();
  codeStart.assign(static_cast<std::size_t>(std::max(maxCode, 0)) + 2, 0);
  for (const std::int32_t code : codes) {
    // Node offsets come from the code counts; a code outside the root would corrupt them.
    if (code < 0 || code > maxCode) {
      throw std::invalid_argument("WaveletTree: every code must lie in [0, maxCode]");
    }
    ++codeStart[static_cast<std::size_t>(code) + 1];
  }
  for (std::size_t c = 1; c < codeStart.size(); ++c) codeStart[c] += codeStart[c - 1];

  rootWeightPrefix.resize(n + 1);
  rootWeightedValuePrefix.resize(n + 1);
  rootWeightPrefix[0] = 0.0;
  rootWeightedValuePrefix[0] = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    rootWeightPrefix[i + 1] = rootWeightPrefix[i] + weights[i];
    rootWeightedValuePrefix[i + 1] = rootWeightedValuePrefix[i] + weightedValues[i];
  }

  const std::size_t levels = internalLevelsFor(maxCode);
  levelOffset.resize(levels + 1);
  levelOffset[0] = 0;
  for (std::size_t k = 0; k < levels; ++k) {
    levelOffset[k + 1] = levelOffset[k] + n + (std::size_t{1} << k);
  }
  // Every entry a descent can read is written before it is read; slots of absent nodes stay
  // unused.
  entries.reset(new WaveletSplitEntry[levelOffset[levels]]);
  elementCount = static_cast<std::int32_t>(n);
  nodesPerLevel = static_cast<std::size_t>(maxCode) + 1;
  built.assign((levels * nodesPerLevel + 63) / 64, 0);

  // Left uninitialised: a half is read only where a build has written it.
  codeBuffer.reset(new std::int32_t[2 * n]);
  weightBuffer.reset(new double[2 * n]);
  weightedValueBuffer.reset(new double[2 * n]);
  std::copy(codes.begin(), codes.end(), codeBuffer.get());
  std::copy(weights.begin(), weights.end(), weightBuffer.get());
  std::copy(weightedValues.begin(), weightedValues.end(), weightedValueBuffer.get());
}

void WaveletTree::buildNode(const WaveletNode& node) const {
  const std::size_t flag =
      static_cast<std::size_t>(node.depth) * nodesPerLevel + static_cast<std::size_t>(node.lo);
  built[flag >> 6] |= std::uint64_t{1} << (flag & 63);
  const auto begin = static_cast<std::size_t>(codeStart[static_cast<std::size_t>(node.lo)]);
  const auto count =
      static_cast<std::size_t>(codeStart[static_cast<std::size_t>(node.hi) + 1]) - begin;
  WaveletSplitEntry* out = entries.get() + levelOffset[static_cast<std::size_t>(node.depth)] +
                           begin + node.path;
  out[0] = {0, 0.0, 0.0};
  if (count == 0) return;

  // The node's elements sit in half node.depth % 2; its children's go to the other half.
  const std::size_t n = static_cast<std::size_t>(elementCount);
  const std::size_t in = (static_cast<std::size_t>(node.depth) & 1u) * n + begin;
  const std::size_t to = n - (static_cast<std::size_t>(node.depth) & 1u) * n + begin;
  const std::int32_t mid = node.mid();
  const std::int32_t* codesIn = codeBuffer.get() + in;
  const double* weightsIn = weightBuffer.get() + in;
  const double* weightedValuesIn = weightedValueBuffer.get() + in;
  std::int32_t* codesOut = codeBuffer.get() + to;
  double* weightsOut = weightBuffer.get() + to;
  double* weightedValuesOut = weightedValueBuffer.get() + to;

  std::int32_t leftCount = 0;
  double leftWeight = 0.0;
  double leftWeightedSum = 0.0;
  std::size_t rightAt =
      static_cast<std::size_t>(codeStart[static_cast<std::size_t>(mid) + 1]) - begin;
  for (std::size_t i = 0; i < count; ++i) {
    const bool goesLeft = codesIn[i] <= mid;
    const std::size_t at = goesLeft ? static_cast<std::size_t>(leftCount) : rightAt++;
    codesOut[at] = codesIn[i];
    weightsOut[at] = weightsIn[i];
    weightedValuesOut[at] = weightedValuesIn[i];
    // Adding 0.0 for the elements that go right keeps every value equal to the left child's own
    // prefix sums (no sum here can be -0.0).
    leftCount += goesLeft ? 1 : 0;
    leftWeight = leftWeight + (goesLeft ? weightsIn[i] : 0.0);
    leftWeightedSum = leftWeightedSum + (goesLeft ? weightedValuesIn[i] : 0.0);
    out[i + 1] = {leftCount, leftWeight, leftWeightedSum};
  }
}

namespace {

// Weight, weighted sum and count of the elements with code <= a of the range [s, e) (prefix
// indices) of an internal node with lo <= a < hi, for a non-empty range. A node's result is the
// right child's result plus the left child's; along the path the left child either counts whole
// (its totals are in the parent's entries) or is where the path continues. The fold below adds
// the per-level terms deepest first, so every total equals the node-by-node recursion.
template <bool kWeight, bool kSum, bool kCount>
RangeTotals totalsWithin(const WaveletTree& tree, WaveletNode node, std::int32_t s,
                         std::int32_t e, std::int32_t a) {
  double weightTerms[kMaxDepth];
  double sumTerms[kMaxDepth];
  int depth = 0;
  double weight = 0.0;
  double sum = 0.0;
  std::int32_t count = 0;
  for (;;) {
    const WaveletSplitEntry* x = tree.splitEntries(node);
    const std::int32_t ls = x[s].leftCount;
    const std::int32_t le = x[e].leftCount;
    const bool leftFilled = le > ls;
    const double leftWeight = kWeight && leftFilled ? x[e].leftWeight - x[s].leftWeight : 0.0;
    const double leftSum =
        kSum && leftFilled ? x[e].leftWeightedSum - x[s].leftWeightedSum : 0.0;
    const std::int32_t mid = node.mid();
    if (a <= mid) {
      // The right child starts above a and adds 0.
      weightTerms[depth] = 0.0;
      sumTerms[depth] = 0.0;
      ++depth;
      if (!leftFilled) break;
      if (a == mid) {  // the left child ends at a and counts whole
        weight = leftWeight;
        sum = leftSum;
        count += le - ls;
        break;
      }
      node = node.leftChild();  // still lo <= a < hi
      s = ls;
      e = le;
    } else {
      // Every element of the left child lies at or below a.
      weightTerms[depth] = leftWeight;
      sumTerms[depth] = leftSum;
      count += le - ls;
      ++depth;
      node = node.rightChild();  // same hi, so still lo <= a < hi
      s -= ls;
      e -= le;
      if (e <= s) break;
    }
  }
  while (depth > 0) {
    --depth;
    if (kWeight) weight = weight + weightTerms[depth];
    if (kSum) sum = sum + sumTerms[depth];
  }
  return {weight, sum, count};
}

// The same from the root, for a root range [start, end].
template <bool kWeight, bool kSum, bool kCount>
RangeTotals totalsUpTo(const WaveletTree& tree, std::int32_t start, std::int32_t end,
                       std::int32_t a) {
  RangeTotals out;
  if (!validRootRange(tree, start, end) || a < 0) return out;
  const WaveletNode root = tree.root();
  if (a >= root.hi) {
    if (kWeight) out.weight = tree.rootWeights()[end + 1] - tree.rootWeights()[start];
    if (kSum) {
      out.weightedSum = tree.rootWeightedValues()[end + 1] - tree.rootWeightedValues()[start];
    }
    if (kCount) out.count = end - start + 1;
    return out;
  }
  return totalsWithin<kWeight, kSum, kCount>(tree, root, start, end + 1, a);
}

}  // namespace

double WaveletTree::weightUpTo(std::int32_t start, std::int32_t end, std::int32_t code) const {
  return totalsUpTo<true, false, false>(*this, start, end, code).weight;
}

double WaveletTree::weightedSumUpTo(std::int32_t start, std::int32_t end,
                                    std::int32_t code) const {
  return totalsUpTo<false, true, false>(*this, start, end, code).weightedSum;
}

std::int32_t WaveletTree::countLessEqual(std::int32_t start, std::int32_t end,
                                         std::int32_t code) const {
  return totalsUpTo<false, false, true>(*this, start, end, code).count;
}

std::int32_t WaveletTree::kthCode(std::int32_t start, std::int32_t end, std::int32_t k) const {
  // k beyond the range size has no answer; rejecting it here keeps k within every subrange.
  if (!validRootRange(*this, start, end) || k <= 0 || k > end - start + 1) return -1;
  WaveletNode node = root();
  std::int32_t s = start;
  std::int32_t e = end + 1;
  while (!node.isLeaf()) {
    const WaveletSplitEntry* x = splitEntries(node);
    const std::int32_t ls = x[s].leftCount;
    const std::int32_t le = x[e].leftCount;
    const std::int32_t leftCount = le - ls;
    if (leftCount < k) {
      k -= leftCount;
      node = node.rightChild();
      s -= ls;
      e -= le;
    } else {
      node = node.leftChild();
      s = ls;
      e = le;
    }
    if (e <= s) return -1;
  }
  return node.lo;
}

std::int32_t WaveletTree::quantileCode(std::int32_t start, std::int32_t end,
                                       double target) const {
  if (!validRootRange(*this, start, end)) return -1;
  WaveletNode node = root();
  std::int32_t s = start;
  std::int32_t e = end + 1;
  while (!node.isLeaf()) {
    const WaveletSplitEntry* x = splitEntries(node);
    const double leftWeight = x[e].leftWeight - x[s].leftWeight;
    const std::int32_t ls = x[s].leftCount;
    const std::int32_t le = x[e].leftCount;
    if (target < leftWeight) {
      node = node.leftChild();
      s = ls;
      e = le;
    } else {
      target = target - leftWeight;
      node = node.rightChild();
      s -= ls;
      e -= le;
    }
    if (e <= s) return -1;
  }
  return node.lo;
}

WaveletTreeMAE::WaveletTreeMAE(const arma::Row<float>& arr, const arma::Row<float>& weights)
    : values(arr) {
  const std::vector<double> products = sumPrefixes(arr, weights);
  const std::size_t n = arr.n_elem;
  const float* y = arr.memptr();

  // Ascending distinct values. NaN has no place in an ordering and is left out.
  distinctValues.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isnan(y[i])) distinctValues.push_back(y[i]);
  }
  std::sort(distinctValues.begin(), distinctValues.end());
  distinctValues.erase(std::unique(distinctValues.begin(), distinctValues.end()),
                       distinctValues.end());
  distinctValues.shrink_to_fit();
  representZeroByFirst();

  if (n == 0 || distinctCount == 0) return;
  positionCodes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = std::lower_bound(distinctValues.begin(), distinctValues.end(), y[i]);
    positionCodes[i] = std::min<std::int32_t>(
        static_cast<std::int32_t>(it - distinctValues.begin()), distinctCount - 1);
  }
  buildTree(products);
}

WaveletTreeMAE::WaveletTreeMAE(const arma::Row<float>& arr, const arma::Row<float>& weights,
                               const std::vector<std::int32_t>& alphabetCodes,
                               const std::vector<float>& alphabet)
    : values(arr) {
  const std::vector<double> products = sumPrefixes(arr, weights);
  const std::size_t n = arr.n_elem;
  if (alphabetCodes.size() != n) {
    throw std::invalid_argument("WaveletTreeMAE: alphabetCodes length must match arr length");
  }
  // The distinct values are the alphabet's values present in arr, and a code the index among
  // them: what sorting arr's values would give.
  std::vector<std::int32_t> compact(alphabet.size(), -1);
  for (const std::int32_t c : alphabetCodes) {
    if (c < 0 || static_cast<std::size_t>(c) >= alphabet.size()) {
      throw std::invalid_argument("WaveletTreeMAE: every code must index the alphabet");
    }
    compact[static_cast<std::size_t>(c)] = 0;
  }
  for (std::size_t c = 0; c < alphabet.size(); ++c) {
    if (compact[c] < 0) continue;
    compact[c] = static_cast<std::int32_t>(distinctValues.size());
    distinctValues.push_back(alphabet[c]);
  }
  representZeroByFirst();

  if (n == 0 || distinctCount == 0) return;
  positionCodes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    positionCodes[i] = compact[static_cast<std::size_t>(alphabetCodes[i])];
  }
  buildTree(products);
}

std::vector<double> WaveletTreeMAE::sumPrefixes(const arma::Row<float>& arr,
                                                const arma::Row<float>& weights) {
  if (weights.n_elem != arr.n_elem) {
    throw std::invalid_argument("WaveletTreeMAE: weights length must match arr length");
  }
  // Positions, counts and codes are int32.
  if (arr.n_elem > static_cast<arma::uword>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("WaveletTreeMAE: arr length must be below 2^31");
  }
  const std::size_t n = arr.n_elem;
  length = static_cast<std::int32_t>(n);
  const float* y = arr.memptr();
  const float* w = weights.memptr();

  // Filled by appending: every entry is written once, none zeroed first.
  valuesAsDouble.assign(y, y + n);
  weightsAsDouble.assign(w, w + n);
  std::vector<double> products;
  products.reserve(n);
  weightedValuePrefix.reserve(n + 1);
  weightPrefix.reserve(n + 1);
  weightedValuePrefix.push_back(0.0);
  weightPrefix.push_back(0.0);
  for (std::size_t i = 0; i < n; ++i) {
    products.push_back(valuesAsDouble[i] * weightsAsDouble[i]);
    weightedValuePrefix.push_back(weightedValuePrefix[i] + products[i]);
    weightPrefix.push_back(weightPrefix[i] + weightsAsDouble[i]);
  }
  return products;
}

void WaveletTreeMAE::representZeroByFirst() {
  // Of the equal zeros 0.0 and -0.0 the first in position order stands for both.
  const auto zero = std::lower_bound(distinctValues.begin(), distinctValues.end(), 0.0f);
  if (zero != distinctValues.end() && *zero == 0.0f) {
    *zero = *std::find(values.begin(), values.end(), 0.0f);
  }
  distinctCount = static_cast<std::int32_t>(distinctValues.size());
}

void WaveletTreeMAE::buildTree(const std::vector<double>& products) {
  const std::int32_t maxCode = *std::max_element(positionCodes.begin(), positionCodes.end());
  tree = WaveletTree(positionCodes, weightsAsDouble, products, maxCode);
}

namespace {

// Sum of w * |y - x| over the range divided by its weight, from the totals of the codes below x
// and of the codes at or below x.
double deviationFromTotals(double x, double totalWeight, double weightedSum,
                           const RangeTotals& below, const RangeTotals& upTo) {
  return (below.weight * x - below.weightedSum + (weightedSum - upTo.weightedSum) -
          (totalWeight - upTo.weight) * x) /
         totalWeight;
}

// One root-to-leaf quantile descent toward half the range weight. Its leaf code d comes with
// what the totals up to d and up to d - 1 need, so no further descent is made for them: both
// descents agree with this one until they end. Only the levels that turned right add to those
// totals (a left turn adds 0, and since no total is -0.0, skipping that addition changes no bit);
// they are kept per level, the last left turn's left child in lastLeft*.
struct MedianPath {
  std::int32_t code = -1;
  int depth = 0;
  std::uint64_t rightTurns = 0;  // bit j set when level j turned right
  std::int32_t rightCount = 0;   // elements of the left children at the right turns
  double lastLeftWeight = 0.0;
  double lastLeftSum = 0.0;
  // At each right turn: the left child's weight and weighted sum over the range (raw
  // differences; an empty left range counts as 0) and the range's prefix indices in it.
  double leftWeight[kMaxDepth];
  double leftSum[kMaxDepth];
  std::int32_t leftStart[kMaxDepth];
  std::int32_t leftEnd[kMaxDepth];

  int lastRight() const { return rightTurns == 0 ? -1 : 63 - std::countl_zero(rightTurns); }
  int lastLeft() const {
    const std::uint64_t levels = depth == 0 ? 0 : (~std::uint64_t{0} >> (64 - depth));
    const std::uint64_t leftTurns = ~rightTurns & levels;
    return leftTurns == 0 ? -1 : 63 - std::countl_zero(leftTurns);
  }
  bool leftFilled(int level) const { return leftEnd[level] > leftStart[level]; }
  double filledWeight(int level) const { return leftFilled(level) ? leftWeight[level] : 0.0; }
  double filledSum(int level) const { return leftFilled(level) ? leftSum[level] : 0.0; }

  // Adds the terms of the right turns above level, deepest first, to a total that ends there.
  void addTermsAbove(int level, double& weight, double& sum) const {
    std::uint64_t turns = rightTurns & ((std::uint64_t{1} << level) - 1);
    while (turns != 0) {
      const int j = 63 - std::countl_zero(turns);
      turns ^= std::uint64_t{1} << j;
      weight = weight + filledWeight(j);
      sum = sum + filledSum(j);
    }
  }
};

// Leaves path.code = -1 where the separate quantile descent returns -1.
void quantileDescent(const WaveletTree& tree, std::int32_t start, std::int32_t end, double target,
                     MedianPath& path) {
  std::int32_t lo = 0;
  std::int32_t hi = tree.maxCode();
  std::uint32_t nodePath = 0;
  std::int32_t s = start;
  std::int32_t e = end + 1;
  int depth = 0;
  std::uint64_t rightTurns = 0;
  std::int32_t rightCount = 0;
  double lastLeftWeight = 0.0;
  double lastLeftSum = 0.0;
  while (lo < hi) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    const WaveletSplitEntry* x = tree.splitEntries(depth, lo, hi, nodePath);
    const std::int32_t ls = x[s].leftCount;
    const std::int32_t le = x[e].leftCount;
    const double leftWeight = x[e].leftWeight - x[s].leftWeight;
    const double leftSum = x[e].leftWeightedSum - x[s].leftWeightedSum;
    if (target < leftWeight) {
      lastLeftWeight = leftWeight;
      lastLeftSum = leftSum;
      s = ls;
      e = le;
      hi = mid;
      nodePath = 2 * nodePath;
    } else {
      path.leftWeight[depth] = leftWeight;
      path.leftSum[depth] = leftSum;
      path.leftStart[depth] = ls;
      path.leftEnd[depth] = le;
      rightTurns |= std::uint64_t{1} << depth;
      rightCount += le - ls;
      target = target - leftWeight;
      s -= ls;
      e -= le;
      lo = mid + 1;
      nodePath = 2 * nodePath + 1;
    }
    ++depth;
    if (e <= s) return;
  }
  path.code = lo;
  path.depth = depth;
  path.rightTurns = rightTurns;
  path.rightCount = rightCount;
  path.lastLeftWeight = lastLeftWeight;
  path.lastLeftSum = lastLeftSum;
}

// Weight and weighted sum up to the path's code d (the count is not kept). The descent for d ends
// at the first node whose interval ends at d: the root, or the left child of the last left turn
// (which holds part of the range, as the path went on in it); every later turn goes right.
RangeTotals totalsUpToCode(const WaveletTree& tree, const MedianPath& path, std::int32_t start,
                           std::int32_t end) {
  const int top = path.lastLeft();
  if (top < 0) {
    return {tree.rootWeights()[end + 1] - tree.rootWeights()[start],
            tree.rootWeightedValues()[end + 1] - tree.rootWeightedValues()[start], 0};
  }
  double weight = path.lastLeftWeight;
  double sum = path.lastLeftSum;
  path.addTermsAbove(top, weight, sum);
  return {weight, sum, 0};
}

// Totals up to d - 1 (d > 0). The last right turn is where d - 1 and d part: d - 1 is the last
// code of that level's left child, which counts whole; above it both descents agree.
RangeTotals totalsBelowCode(const MedianPath& path) {
  const int split = path.lastRight();
  if (split < 0) return {};
  double weight = path.filledWeight(split);
  double sum = path.filledSum(split);
  path.addTermsAbove(split, weight, sum);
  return {weight, sum, path.rightCount};
}

// Totals up to a code c below the path's code d. The descent for c agrees with the path down to
// the first right turn at a node whose left child holds c; there c turns left, and the rest of
// its descent stays inside that left child.
RangeTotals totalsUpToCodeBelow(const WaveletTree& tree, const MedianPath& path,
                                std::int32_t start, std::int32_t end, std::int32_t c) {
  WaveletNode node = tree.root();
  int level = 0;
  for (; level < path.depth; ++level) {
    const bool right = (path.rightTurns >> level) & 1u;
    if (right && c <= node.mid()) break;
    node = right ? node.rightChild() : node.leftChild();
  }
  if (level == path.depth) return totalsUpTo<true, true, false>(tree, start, end, c);
  const WaveletNode left = node.leftChild();
  RangeTotals out;
  if (path.leftFilled(level)) {
    if (c == left.hi) {
      out = {path.leftWeight[level], path.leftSum[level],
             path.leftEnd[level] - path.leftStart[level]};
    } else {
      out = totalsWithin<true, true, true>(tree, left, path.leftStart[level], path.leftEnd[level],
                                           c);
    }
  }
  path.addTermsAbove(level, out.weight, out.weightedSum);
  return out;
}

// Largest code below d present in the range (-1 when there is none): the largest code of the
// deepest right turn's left child that holds part of the range.
std::int32_t largestCodeBelow(const WaveletTree& tree, const MedianPath& path) {
  std::uint64_t turns = path.rightTurns;
  int level = -1;
  while (turns != 0) {
    const int j = 63 - std::countl_zero(turns);
    turns ^= std::uint64_t{1} << j;
    if (path.leftFilled(j)) {
      level = j;
      break;
    }
  }
  if (level < 0) return -1;
  WaveletNode node = tree.root();
  for (int j = 0; j < level; ++j) {
    node = (path.rightTurns >> j) & 1u ? node.rightChild() : node.leftChild();
  }
  node = node.leftChild();
  std::int32_t s = path.leftStart[level];
  std::int32_t e = path.leftEnd[level];
  while (!node.isLeaf()) {
    const WaveletSplitEntry* x = tree.splitEntries(node);
    const std::int32_t ls = x[s].leftCount;
    const std::int32_t le = x[e].leftCount;
    if ((e - s) - (le - ls) > 0) {
      node = node.rightChild();
      s -= ls;
      e -= le;
    } else {
      node = node.leftChild();
      s = ls;
      e = le;
    }
  }
  return node.lo;
}

}  // namespace

MedianQueryResult WaveletTreeMAE::medianQuery(std::int32_t start, std::int32_t end) const {
  if (!validRange(start, end) || tree.empty() || distinctCount == 0) return {};
  const double totalWeight = weightPrefix[end + 1] - weightPrefix[start];
  if (totalWeight <= 0.0) return {};
  const double half = 0.5 * totalWeight;

  MedianPath path;
  quantileDescent(tree, start, end, half, path);
  const std::int32_t d = path.code;
  if (d < 0 || d >= distinctCount) return {};

  MedianQueryResult result;
  result.count = end - start + 1;
  result.median = static_cast<double>(distinctValues[d]);
  RangeTotals below;  // codes strictly below the median's value
  if (d > 0) {
    below = totalsBelowCode(path);
    if (std::abs(below.weight - half) <= kMedianHalfTolerance && below.count > 0) {
      const std::int32_t k = largestCodeBelow(tree, path);
      if (k >= 0 && k < distinctCount) {
        const double x =
            (static_cast<double>(distinctValues[k]) + static_cast<double>(distinctValues[d])) *
            0.5;
        result.median = x;
        // As maeAround(start, end, x). No value of the range lies strictly between codes k and
        // d, so the codes around x are found between them, and their totals follow the path.
        auto totalsFor = [&](std::int32_t code) {
          if (code < 0) return RangeTotals{};
          if (code == d - 1) return below;
          if (code == d) return totalsUpToCode(tree, path, start, end);
          if (code < d) return totalsUpToCodeBelow(tree, path, start, end, code);
          return totalsUpTo<true, true, false>(tree, start, end, code);
        };
        const double lower = static_cast<double>(distinctValues[k]);
        const double upper = static_cast<double>(distinctValues[d]);
        std::int32_t a;  // codeBelow(x)
        std::int32_t b;  // codeAtMost(x)
        if (lower < x && x < upper) {
          const auto first = distinctValues.begin() + k + 1;
          const auto last = distinctValues.begin() + d;
          const auto it = std::lower_bound(first, last, x, [](float v, double bound) {
            return static_cast<double>(v) < bound;
          });
          a = static_cast<std::int32_t>(it - distinctValues.begin()) - 1;
          b = it != last && static_cast<double>(*it) == x ? a + 1 : a;
        } else {
          a = codeBelow(x);
          b = codeAtMost(x);
        }
        const RangeTotals belowX = totalsFor(a);
        const RangeTotals upToX = b == a ? belowX : totalsFor(b);
        const double weightedSum = weightedValuePrefix[end + 1] - weightedValuePrefix[start];
        result.meanAbsoluteDeviation =
            deviationFromTotals(x, totalWeight, weightedSum, belowX, upToX);
        return result;
      }
    }
  }
  // The median is the value of code d, so the codes below it end at d - 1 and those at or
  // below it at d.
  const RangeTotals upTo = totalsUpToCode(tree, path, start, end);
  const double weightedSum = weightedValuePrefix[end + 1] - weightedValuePrefix[start];
  result.meanAbsoluteDeviation =
      deviationFromTotals(result.median, totalWeight, weightedSum, below, upTo);
  return result;
}

double WaveletTreeMAE::maeAround(std::int32_t start, std::int32_t end, double x) const {
  if (!validRange(start, end) || tree.empty()) return 0.0;
  const double totalWeight = weightPrefix[end + 1] - weightPrefix[start];
  if (totalWeight <= 0.0) return 0.0;

  const std::int32_t a = codeBelow(x);
  RangeTotals below;
  if (a >= 0) below = totalsUpTo<true, true, false>(tree, start, end, a);
  const std::int32_t b = codeAtMost(x);
  RangeTotals upTo;
  if (b == a) {
    upTo = below;  // x is no distinct value: same codes, same descent
  } else if (b >= 0) {
    upTo = totalsUpTo<true, true, false>(tree, start, end, b);
  }
  const double weightedSum = weightedValuePrefix[end + 1] - weightedValuePrefix[start];
  return deviationFromTotals(x, totalWeight, weightedSum, below, upTo);
}

double WaveletTreeMAE::weightUpTo(std::int32_t start, std::int32_t end,
                                  std::int32_t code) const {
  if (!validRange(start, end) || tree.empty()) return 0.0;
  return tree.weightUpTo(start, end, code);
}

double WaveletTreeMAE::rangeWeightedSum(std::int32_t start, std::int32_t end) const {
  if (!validRange(start, end)) return 0.0;
  return weightedValuePrefix[end + 1] - weightedValuePrefix[start];
}

std::int32_t WaveletTreeMAE::codeBelow(double x) const {
  const auto it = std::lower_bound(distinctValues.begin(), distinctValues.end(), x,
                                   [](float v, double bound) { return static_cast<double>(v) < bound; });
  return static_cast<std::int32_t>(it - distinctValues.begin()) - 1;
}

std::int32_t WaveletTreeMAE::codeAtMost(double x) const {
  const auto it = std::upper_bound(distinctValues.begin(), distinctValues.end(), x,
                                   [](double bound, float v) { return bound < static_cast<double>(v); });
  return static_cast<std::int32_t>(it - distinctValues.begin()) - 1;
}
