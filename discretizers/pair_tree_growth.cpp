#include "discretizers/numeric_tolerances.hpp"
#include "discretizers/pair_tree_growth.hpp"

#include <numeric>
#include <queue>
#include <utility>

namespace {

constexpr double kEpsilon = kGainSlack;

struct Children {
  arma::uword left = 0;
  arma::uword right = 0;
  arma::uword missing = 0;
  bool separateMissing = false;
};

arma::uword appendChild(std::vector<PairCartTrainingNode>& nodes, PairSplitSearch& search,
                        std::vector<arma::uword>&& samples, arma::uword depth) {
  PairCartTrainingNode child;
  child.samples = std::move(samples);
  child.depth = depth;
  search.summarize(child);
  nodes.push_back(std::move(child));
  return nodes.size() - 1;
}

Children applySplit(std::vector<PairCartTrainingNode>& nodes, PairSplitSearch& search,
                    arma::uword index, PairCartSplit&& split) {
  const arma::uword depth = nodes[index].depth + 1;
  const bool rightIsLarger = split.right.size() > split.left.size();
  Children c;
  c.left = appendChild(nodes, search, std::move(split.left), depth);
  c.right = appendChild(nodes, search, std::move(split.right), depth);
  c.separateMissing = !split.missing.empty();
  if (c.separateMissing) {
    c.missing = appendChild(nodes, search, std::move(split.missing), depth);
  } else {
    // Unseen non-finite values follow the side that held more training samples.
    c.missing = rightIsLarger ? c.right : c.left;
  }

  PairCartTrainingNode& node = nodes[index];  // after the appends: no reallocation below
  node.isLeaf = 0;
  node.featureSlot = split.featureSlot;
  node.splitRow = split.splitRow;
  node.splitKind = split.splitKind;
  node.threshold = split.threshold;
  node.left = c.left;
  node.right = c.right;
  node.missing = c.missing;
  // An internal node's samples live on in its children.
  std::vector<arma::uword>().swap(node.samples);
  std::vector<std::vector<double>>().swap(node.stats);
  return c;
}

bool depthAllowsSplit(const PairCartTrainingNode& node, const PairGrowthLimits& limits) {
  return limits.maxDepth == 0 || node.depth < limits.maxDepth;
}

// Depth-first with an explicit stack: left subtree, then right, then a separate missing one,
// exactly the order a recursive expansion would create the nodes in.
void growDepthFirst(std::vector<PairCartTrainingNode>& nodes, PairSplitSearch& search,
                    double rootWeight, const PairGrowthLimits& limits) {
  std::vector<arma::uword> pending{0};
  while (!pending.empty()) {
    const arma::uword index = pending.back();
    pending.pop_back();
    if (!depthAllowsSplit(nodes[index], limits)) continue;
    PairCartSplit split = search.findBestSplit(nodes[index], rootWeight);
    if (!split.found || split.gain + kEpsilon < limits.minGain) continue;  // NaN gain goes on
    const Children c = applySplit(nodes, search, index, std::move(split));
    if (c.separateMissing) pending.push_back(c.missing);
    pending.push_back(c.right);
    pending.push_back(c.left);
  }
}

// Best-first: split the open leaf with the largest gain (lowest index on ties) until the budget
// is spent. A leaf's best split depends only on its own samples, so each leaf is searched once,
// when it is created, and its split waits in a queue.
void growBestFirst(std::vector<PairCartTrainingNode>& nodes, PairSplitSearch& search,
                   double rootWeight, const PairGrowthLimits& limits) {
  struct Open {
    double gain;
    arma::uword index;
  };
  auto after = [](const Open& a, const Open& b) {  // true when a is chosen after b
    if (a.gain != b.gain) return a.gain < b.gain;
    return a.index > b.index;
  };
  std::priority_queue<Open, std::vector<Open>, decltype(after)> open(after);
  std::vector<PairCartSplit> waiting;  // indexed by node

  auto searchLeaf = [&](arma::uword index) {
    if (!depthAllowsSplit(nodes[index], limits)) return;
    PairCartSplit split = search.findBestSplit(nodes[index], rootWeight);
    // A NaN gain fails this test and is never kept, so the queue order is total.
    if (!split.found || !(split.gain + kEpsilon >= limits.minGain)) return;
    if (waiting.size() <= index) waiting.resize(index + 1);
    open.push({split.gain, index});
    waiting[index] = std::move(split);
  };

  searchLeaf(0);
  arma::uword leafCount = 1;
  while (leafCount < limits.maxLeafNodes && !open.empty()) {
    const arma::uword index = open.top().index;
    open.pop();
    const Children c = applySplit(nodes, search, index, std::move(waiting[index]));
    waiting[index] = PairCartSplit{};
    ++leafCount;  // one per split, also when it adds a separate missing child
    searchLeaf(c.left);
    searchLeaf(c.right);
    if (c.separateMissing) searchLeaf(c.missing);
  }
}

}  // namespace

std::vector<PairCartTrainingNode> growPairCart(PairSplitSearch& search, arma::uword sampleCount,
                                               const PairGrowthLimits& limits) {
  std::vector<PairCartTrainingNode> nodes(1);
  PairCartTrainingNode& root = nodes[0];
  root.samples.resize(sampleCount);
  std::iota(root.samples.begin(), root.samples.end(), arma::uword{0});
  search.summarize(root);
  const double rootWeight = root.weight;

  if (limits.maxLeafNodes == 0) {
    growDepthFirst(nodes, search, rootWeight, limits);
  } else if (limits.maxLeafNodes >= 2) {
    growBestFirst(nodes, search, rootWeight, limits);
  }
  return nodes;
}
