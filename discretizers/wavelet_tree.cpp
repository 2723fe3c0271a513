#include "discretizers/wavelet_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

// Deepest possible path: codes are int32, so at most 32 halvings of [0, 2^31 - 1].
constexpr int kMaxDepth = 64;

struct BuildTarget {
  std::vector<WaveletNode>& nodes;
  std::vector<double>& weightPrefix;
  std::vector<double>& weightedValuePrefix;
  std::vector<std::int32_t>& leftCountPrefix;
  std::vector<double>& leftWeightPrefix;
  // Ping-pong buffers: a node at parity p reads its elements from buffer p at
  // [offset, offset + count) and writes their stable partition to buffer 1 - p at the same span.
  std::int32_t* codes[2];
  double* weights[2];
  double* weightedValues[2];
};

std::int32_t buildNode(BuildTarget& t, int parity, std::size_t offset, std::int32_t count,
                       std::int32_t lo, std::int32_t hi) {
  const auto id = static_cast<std::int32_t>(t.nodes.size());
  t.nodes.emplace_back();
  {
    WaveletNode& node = t.nodes.back();
    node.lo = lo;
    node.hi = hi;
  }
  if (count == 0 || hi < lo) return id;

  const std::size_t c = static_cast<std::size_t>(count);
  const std::int32_t* codes = t.codes[parity] + offset;
  const double* weights = t.weights[parity] + offset;
  const double* weightedValues = t.weightedValues[parity] + offset;

  const std::size_t prefixOffset = t.weightPrefix.size();
  t.weightPrefix.resize(prefixOffset + c + 1);
  t.weightedValuePrefix.resize(prefixOffset + c + 1);
  double* wp = t.weightPrefix.data() + prefixOffset;
  double* wvp = t.weightedValuePrefix.data() + prefixOffset;
  wp[0] = 0.0;
  wvp[0] = 0.0;
  for (std::size_t i = 0; i < c; ++i) {
    wp[i + 1] = wp[i] + weights[i];
    wvp[i + 1] = wvp[i] + weightedValues[i];
  }
  {
    WaveletNode& node = t.nodes[static_cast<std::size_t>(id)];
    node.count = count;
    node.prefixOffset = prefixOffset;
  }
  if (lo == hi) return id;

  const std::int32_t mid = lo + (hi - lo) / 2;
  const std::size_t splitOffset = t.leftCountPrefix.size();
  t.leftCountPrefix.resize(splitOffset + c + 1);
  t.leftWeightPrefix.resize(splitOffset + c + 1);
  std::int32_t* lcp = t.leftCountPrefix.data() + splitOffset;
  double* lwp = t.leftWeightPrefix.data() + splitOffset;
  lcp[0] = 0;
  lwp[0] = 0.0;
  for (std::size_t i = 0; i < c; ++i) {
    const bool goesLeft = codes[i] <= mid;
    lcp[i + 1] = lcp[i] + (goesLeft ? 1 : 0);
    lwp[i + 1] = lwp[i] + (goesLeft ? weights[i] : 0.0);
  }
  const std::int32_t leftCount = lcp[c];

  const int next = 1 - parity;
  std::int32_t* codesOut = t.codes[next] + offset;
  double* weightsOut = t.weights[next] + offset;
  double* weightedValuesOut = t.weightedValues[next] + offset;
  for (std::size_t i = 0; i < c; ++i) {
    const std::size_t to = codes[i] <= mid
                               ? static_cast<std::size_t>(lcp[i])
                               : static_cast<std::size_t>(leftCount) + (i - lcp[i]);
    codesOut[to] = codes[i];
    weightsOut[to] = weights[i];
    weightedValuesOut[to] = weightedValues[i];
  }
  {
    WaveletNode& node = t.nodes[static_cast<std::size_t>(id)];
    node.splitOffset = splitOffset;
  }

  const std::int32_t leftId = buildNode(t, next, offset, leftCount, lo, mid);
  const std::int32_t rightId = buildNode(t, next, offset + static_cast<std::size_t>(leftCount),
                                         count - leftCount, mid + 1, hi);
  WaveletNode& node = t.nodes[static_cast<std::size_t>(id)];
  node.left = leftId;
  node.right = rightId;
  return id;
}

bool validNodeRange(const WaveletNode& node, std::int32_t start, std::int32_t end) {
  return start >= 0 && end >= start && end < node.count;
}

std::size_t levelCountFor(std::int32_t lo, std::int32_t hi) {
  std::size_t levels = 1;
  for (std::int64_t width = static_cast<std::int64_t>(hi) - lo + 1; width > 1;
       width = (width + 1) / 2) {
    ++levels;
  }
  return levels;
}

}  // namespace

// Raw access to the flat storage for the descents.
struct WaveletDescent {
  const WaveletNode* nodes;
  const double* weightPrefix;
  const double* weightedValuePrefix;
  const std::int32_t* leftCountPrefix;
  const double* leftWeightPrefix;
};

namespace {

struct RangeTotals {
  double weight = 0.0;
  double weightedSum = 0.0;
  std::int32_t count = 0;
};

// Weight, weighted sum and count of the range elements with code <= a. Along the path a node's
// result is the right child's result plus the left child's, and the fold below keeps that
// association (deepest result first), so every total equals the node-by-node recursion.
template <bool kWeight, bool kSum, bool kCount>
RangeTotals totalsUpTo(const WaveletDescent& d, const WaveletNode& start, std::int32_t s,
                       std::int32_t e, std::int32_t a) {
  RangeTotals out;
  if (!validNodeRange(start, s, e)) return out;
  double weightTerms[kMaxDepth];
  double sumTerms[kMaxDepth];
  int depth = 0;
  const WaveletNode* node = &start;
  double weight = 0.0;
  double sum = 0.0;
  std::int32_t count = 0;
  for (;;) {
    if (e < s || a < node->lo) break;
    if (a >= node->hi || node->isLeaf()) {
      if (kWeight) {
        const double* p = d.weightPrefix + node->prefixOffset;
        weight = p[e + 1] - p[s];
      }
      if (kSum) {
        const double* p = d.weightedValuePrefix + node->prefixOffset;
        sum = p[e + 1] - p[s];
      }
      if (kCount) count += e - s + 1;
      break;
    }
    const std::int32_t* lcp = d.leftCountPrefix + node->splitOffset;
    const std::int32_t ls = lcp[s];
    const std::int32_t le = lcp[e + 1];
    const std::int32_t mid = node->lo + (node->hi - node->lo) / 2;
    if (a <= mid) {
      // The right child starts above a and contributes 0.
      if (kWeight) weightTerms[depth] = 0.0;
      if (kSum) sumTerms[depth] = 0.0;
      ++depth;
      node = d.nodes + node->left;
      e = le - 1;
      s = ls;
    } else {
      // Every element of the left child lies at or below a.
      const WaveletNode& leftChild = d.nodes[node->left];
      double leftWeight = 0.0;
      double leftSum = 0.0;
      if (le > ls) {
        if (kWeight) {
          const double* p = d.weightPrefix + leftChild.prefixOffset;
          leftWeight = p[le] - p[ls];
        }
        if (kSum) {
          const double* p = d.weightedValuePrefix + leftChild.prefixOffset;
          leftSum = p[le] - p[ls];
        }
        if (kCount) count += le - ls;
      }
      if (kWeight) weightTerms[depth] = leftWeight;
      if (kSum) sumTerms[depth] = leftSum;
      ++depth;
      node = d.nodes + node->right;
      s = s - ls;
      e = e - le;
    }
  }
  while (depth > 0) {
    --depth;
    if (kWeight) weight = weight + weightTerms[depth];
    if (kSum) sum = sum + sumTerms[depth];
  }
  out.weight = weight;
  out.weightedSum = sum;
  out.count = count;
  return out;
}

}  // namespace

WaveletDescent WaveletTree::descent() const {
  return {nodes.data(), weightPrefix.data(), weightedValuePrefix.data(), leftCountPrefix.data(),
          leftWeightPrefix.data()};
}

std::int32_t WaveletNode::build(WaveletTree& tree, const std::vector<std::int32_t>& codes,
                                const std::vector<double>& weights,
                                const std::vector<double>& weightedValues, std::int32_t lo,
                                std::int32_t hi) {
  if (weights.size() != codes.size() || weightedValues.size() != codes.size()) {
    throw std::invalid_argument(
        "WaveletNode: codes, weights and weightedValues must have equal lengths");
  }
  if (codes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("WaveletNode: at most 2^31 - 1 elements are supported");
  }
  const std::size_t n = codes.size();
  if (n > 0 && hi >= lo) {
    // Each element appears once per level it reaches; reserve for the deepest path.
    const std::size_t levels = levelCountFor(lo, hi);
    const std::size_t width = static_cast<std::size_t>(static_cast<std::int64_t>(hi) - lo + 1);
    const std::size_t nodeBound = std::min<std::size_t>(2 * width - 1, 2 * n * levels);
    tree.nodes.reserve(tree.nodes.size() + nodeBound);
    tree.weightPrefix.reserve(tree.weightPrefix.size() + n * levels + nodeBound);
    tree.weightedValuePrefix.reserve(tree.weightedValuePrefix.size() + n * levels + nodeBound);
    tree.leftCountPrefix.reserve(tree.leftCountPrefix.size() + n * (levels - 1) + nodeBound);
    tree.leftWeightPrefix.reserve(tree.leftWeightPrefix.size() + n * (levels - 1) + nodeBound);
  }

  std::vector<std::int32_t> codeBuffer(2 * n);
  std::vector<double> weightBuffer(2 * n);
  std::vector<double> weightedValueBuffer(2 * n);
  std::copy(codes.begin(), codes.end(), codeBuffer.begin());
  std::copy(weights.begin(), weights.end(), weightBuffer.begin());
  std::copy(weightedValues.begin(), weightedValues.end(), weightedValueBuffer.begin());
  BuildTarget target{tree.nodes,
                     tree.weightPrefix,
                     tree.weightedValuePrefix,
                     tree.leftCountPrefix,
                     tree.leftWeightPrefix,
                     {codeBuffer.data(), codeBuffer.data() + n},
                     {weightBuffer.data(), weightBuffer.data() + n},
                     {weightedValueBuffer.data(), weightedValueBuffer.data() + n}};
  return buildNode(target, 0, 0, static_cast<std::int32_t>(n), lo, hi);
}

std::int32_t WaveletNode::countLessEqual(const WaveletTree& tree, std::int32_t start,
                                         std::int32_t end, std::int32_t code) const {
  const WaveletDescent d = tree.descent();
  return totalsUpTo<false, false, true>(d, *this, start, end, code).count;
}

double WaveletNode::weightUpTo(const WaveletTree& tree, std::int32_t start, std::int32_t end,
                               std::int32_t code) const {
  const WaveletDescent d = tree.descent();
  return totalsUpTo<true, false, false>(d, *this, start, end, code).weight;
}

double WaveletNode::weightedSumUpTo(const WaveletTree& tree, std::int32_t start,
                                    std::int32_t end, std::int32_t code) const {
  const WaveletDescent d = tree.descent();
  return totalsUpTo<false, true, false>(d, *this, start, end, code).weightedSum;
}

std::int32_t WaveletNode::quantileCode(const WaveletTree& tree, std::int32_t start,
                                       std::int32_t end, double target) const {
  if (!validNodeRange(*this, start, end)) return -1;
  const WaveletNode* nodes = tree.nodes.data();
  const WaveletNode* node = this;
  std::int32_t s = start;
  std::int32_t e = end;
  for (;;) {
    if (node->isLeaf()) return node->lo;
    const std::int32_t* lcp = tree.leftCountPrefix.data() + node->splitOffset;
    const double* lwp = tree.leftWeightPrefix.data() + node->splitOffset;
    const double leftWeight = lwp[e + 1] - lwp[s];
    const std::int32_t ls = lcp[s];
    const std::int32_t le = lcp[e + 1];
    std::int32_t child;
    if (target < leftWeight) {
      child = node->left;
      s = ls;
      e = le - 1;
    } else {
      child = node->right;
      target = target - leftWeight;
      s = s - ls;
      e = e - le;
    }
    if (child < 0 || e < s) return -1;
    node = nodes + child;
  }
}

std::int32_t WaveletNode::kthCode(const WaveletTree& tree, std::int32_t start, std::int32_t end,
                                  std::int32_t k) const {
  // k beyond the range size has no answer; rejecting it here keeps k within every subrange.
  if (!validNodeRange(*this, start, end) || k <= 0 || k > end - start + 1) return -1;
  const WaveletNode* nodes = tree.nodes.data();
  const WaveletNode* node = this;
  std::int32_t s = start;
  std::int32_t e = end;
  for (;;) {
    if (e < s || k <= 0) return -1;
    if (node->isLeaf()) return node->lo;
    const std::int32_t* lcp = tree.leftCountPrefix.data() + node->splitOffset;
    const std::int32_t ls = lcp[s];
    const std::int32_t le = lcp[e + 1];
    const std::int32_t leftCount = le - ls;
    if (leftCount < k) {
      k -= leftCount;
      node = nodes + node->right;
      s = s - ls;
      e = e - le;
    } else {
      node = nodes + node->left;
      s = ls;
      e = le - 1;
    }
  }
}

WaveletTree::WaveletTree(const std::vector<std::int32_t>& codes,
                         const std::vector<double>& weights,
                         const std::vector<double>& weightedValues, std::int32_t maxCode)
    : largestCode(maxCode) {
  if (codes.empty()) return;
  WaveletNode::build(*this, codes, weights, weightedValues, 0, maxCode);
}

double WaveletTree::weightUpTo(std::int32_t start, std::int32_t end, std::int32_t code) const {
  return empty() ? 0.0 : nodes.front().weightUpTo(*this, start, end, code);
}

double WaveletTree::weightedSumUpTo(std::int32_t start, std::int32_t end,
                                    std::int32_t code) const {
  return empty() ? 0.0 : nodes.front().weightedSumUpTo(*this, start, end, code);
}

std::int32_t WaveletTree::countLessEqual(std::int32_t start, std::int32_t end,
                                         std::int32_t code) const {
  return empty() ? 0 : nodes.front().countLessEqual(*this, start, end, code);
}

std::int32_t WaveletTree::kthCode(std::int32_t start, std::int32_t end, std::int32_t k) const {
  return empty() ? -1 : nodes.front().kthCode(*this, start, end, k);
}

std::int32_t WaveletTree::quantileCode(std::int32_t start, std::int32_t end,
                                       double target) const {
  return empty() ? -1 : nodes.front().quantileCode(*this, start, end, target);
}

WaveletTreeMAE::WaveletTreeMAE(const arma::Row<float>& arr, const arma::Row<float>& weights)
    : values(arr) {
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

  valuesAsDouble.resize(n);
  weightsAsDouble.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    valuesAsDouble[i] = static_cast<double>(y[i]);
    weightsAsDouble[i] = static_cast<double>(w[i]);
  }

  // Ascending distinct values. NaN has no place in an ordering and is left out. Of the equal
  // zeros 0.0 and -0.0 the first in position order stands for both.
  distinctValues.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isnan(y[i])) distinctValues.push_back(y[i]);
  }
  std::sort(distinctValues.begin(), distinctValues.end());
  distinctValues.erase(std::unique(distinctValues.begin(), distinctValues.end()),
                       distinctValues.end());
  distinctValues.shrink_to_fit();
  const auto zero = std::lower_bound(distinctValues.begin(), distinctValues.end(), 0.0f);
  if (zero != distinctValues.end() && *zero == 0.0f) {
    *zero = *std::find(y, y + n, 0.0f);
  }
  distinctCount = static_cast<std::int32_t>(distinctValues.size());

  weightedValuePrefix.resize(n + 1);
  weightPrefix.resize(n + 1);
  weightedValuePrefix[0] = 0.0;
  weightPrefix[0] = 0.0;
  std::vector<double> products(n);
  for (std::size_t i = 0; i < n; ++i) {
    products[i] = valuesAsDouble[i] * weightsAsDouble[i];
    weightedValuePrefix[i + 1] = weightedValuePrefix[i] + products[i];
    weightPrefix[i + 1] = weightPrefix[i] + weightsAsDouble[i];
  }

  if (n == 0 || distinctCount == 0) return;
  std::vector<std::int32_t> codes(n);
  std::int32_t maxCode = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = std::lower_bound(distinctValues.begin(), distinctValues.end(), y[i]);
    const auto code = std::min<std::int32_t>(
        static_cast<std::int32_t>(it - distinctValues.begin()), distinctCount - 1);
    codes[i] = code;
    maxCode = std::max(maxCode, code);
  }
  tree = WaveletTree(codes, weightsAsDouble, products, maxCode);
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

}  // namespace

MedianQueryResult WaveletTreeMAE::medianQuery(std::int32_t start, std::int32_t end) const {
  if (!validRange(start, end) || tree.empty() || distinctCount == 0) return {};
  const double totalWeight = weightPrefix[end + 1] - weightPrefix[start];
  if (totalWeight <= 0.0) return {};
  const double half = 0.5 * totalWeight;

  const WaveletNode& root = *tree.root();
  const std::int32_t d = root.quantileCode(tree, start, end, half);
  if (d < 0 || d >= distinctCount) return {};

  MedianQueryResult result;
  result.count = end - start + 1;
  result.median = static_cast<double>(distinctValues[d]);
  const WaveletDescent desc = tree.descent();
  RangeTotals below;  // codes strictly below the median's value
  if (d > 0) {
    below = totalsUpTo<true, true, true>(desc, root, start, end, d - 1);
    if (std::abs(below.weight - half) <= 1e-12 && below.count > 0) {
      const std::int32_t k = root.kthCode(tree, start, end, below.count);
      if (k >= 0 && k < distinctCount) {
        result.median =
            (static_cast<double>(distinctValues[k]) + static_cast<double>(distinctValues[d])) *
            0.5;
        result.meanAbsoluteDeviation = maeAround(start, end, result.median);
        return result;
      }
    }
  }
  // The median is the value of code d, so the codes below it end at d - 1 (already summed) and
  // those at or below it at d.
  const RangeTotals upTo = totalsUpTo<true, true, false>(desc, root, start, end, d);
  const double weightedSum = weightedValuePrefix[end + 1] - weightedValuePrefix[start];
  result.meanAbsoluteDeviation =
      deviationFromTotals(result.median, totalWeight, weightedSum, below, upTo);
  return result;
}

double WaveletTreeMAE::maeAround(std::int32_t start, std::int32_t end, double x) const {
  if (!validRange(start, end) || tree.empty()) return 0.0;
  const double totalWeight = weightPrefix[end + 1] - weightPrefix[start];
  if (totalWeight <= 0.0) return 0.0;

  const WaveletDescent desc = tree.descent();
  const WaveletNode& root = *tree.root();
  const std::int32_t a = codeBelow(x);
  RangeTotals below;
  if (a >= 0) below = totalsUpTo<true, true, false>(desc, root, start, end, a);
  const std::int32_t b = codeAtMost(x);
  RangeTotals upTo;
  if (b == a) {
    upTo = below;  // x is no distinct value: same codes, same descent
  } else if (b >= 0) {
    upTo = totalsUpTo<true, true, false>(desc, root, start, end, b);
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
