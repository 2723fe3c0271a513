/*
 * Grows a tree best first: each searched node's viable splits form one group sorted best first,
 * the groups sit in a max-heap keyed by their fronts, and the loop commits the best front, counts
 * the leaves it adds, prunes groups the leaf budget can no longer afford and searches the new
 * children while budget remains.
 */
#include "trees/best_first_growth.hpp"

#include <algorithm>
#include <cmath>

#include "discretizers/numeric_tolerances.hpp"

namespace {

// One searched node's candidates, best first; the heap orders groups by their front.
using CandidateGroup = std::vector<ShapeFunctionNode>;

bool groupBelow(const CandidateGroup& a, const CandidateGroup& b) { return a.front() < b.front(); }

// A node is searched only with at least 2 * minLeafSize samples, written without the
// product, which overflows for huge minimum sizes.
bool tooSmallToSplit(arma::uword samples, arma::uword minLeafSize) {
  // Example: minimum 5 with 9 samples gives 9 / 2 = 4 < 5, too small; 10 samples give 5, so the
  // node is searched.
  return minLeafSize > samples / 2;
}

class BestFirstGrowth {
 public:
  BestFirstGrowth(const TreeBuildingParams& limits, const SplitSearchFn& findSplits)
      : limits(limits), findSplits(findSplits) {}

  // max_leaf_nodes 0 means no leaf limit.
  bool budgetLeft() const { return limits.max_leaf_nodes == 0 || leaves < limits.max_leaf_nodes; }

  void expand(ShapeFunctionNode& node) {
    // Splitting a leaf into c children adds c - 1 leaves: with a limit of 8 and 5 leaves, at most
    // 8 - 5 + 1 = 4 children.
    arma::uword maxChildren = node.numPartitions;
    if (limits.max_leaf_nodes != 0) {
      // Only called while leaves < max_leaf_nodes, so this is at least 2.
      maxChildren = std::min(limits.max_leaf_nodes - leaves + 1, node.numPartitions);
    }
    // max_depth 0 means no depth limit.
    if (limits.max_depth != 0 && node.depth >= limits.max_depth) return;
    if (tooSmallToSplit(node.sampleIndices.n_elem, limits.min_leaf_size)) return;

    CandidateGroup found = findSplits(node, limits.min_leaf_size, maxChildren);
    CandidateGroup kept;
    for (ShapeFunctionNode& candidate : found) {
      // Drops candidates over the child limit and those whose gain is non-finite or not above
      // kGainSlack; a node with none left never enters the frontier.
      if (candidate.numPartitions <= maxChildren && std::isfinite(candidate.gain) &&
          candidate.gain > kGainSlack) {
        kept.push_back(std::move(candidate));
      }
    }
    if (kept.empty()) return;
    // Sorted descending by operator>, so each group's front is its best candidate and its heap
    // key.
    std::sort(kept.begin(), kept.end(),
              [](const ShapeFunctionNode& a, const ShapeFunctionNode& b) { return a > b; });
    frontier.push_back(std::move(kept));
    std::push_heap(frontier.begin(), frontier.end(), groupBelow);
  }

  // Takes the best group off the heap and returns its front candidate.
  ShapeFunctionNode popBest() {
    std::pop_heap(frontier.begin(), frontier.end(), groupBelow);
    // The group's other candidates split the same node, so they are discarded with it.
    ShapeFunctionNode best = std::move(frontier.back().front());
    frontier.pop_back();
    return best;
  }

  // Drops candidates that need more leaves than the budget has left.
  void pruneToBudget(arma::uword budget) {
    for (CandidateGroup& group : frontier) {
      std::erase_if(group, [budget](const ShapeFunctionNode& c) { return c.numPartitions > budget; });
    }
    std::erase_if(frontier, [](const CandidateGroup& group) { return group.empty(); });
    // erase_if keeps each group's order, but fronts may have been removed, so the heap is rebuilt.
    std::make_heap(frontier.begin(), frontier.end(), groupBelow);
  }

  const TreeBuildingParams& limits;
  const SplitSearchFn& findSplits;
  std::vector<CandidateGroup> frontier;  // max-heap of candidate groups
  arma::uword leaves = 1;                // leaves of the tree as committed so far
};

}  // namespace

void growTreeBestFirst(const TreeBuildingParams& limits, ShapeFunctionNode& root,
                       const SplitSearchFn& findSplits, const MakeChildrenFn& makeChildren,
                       const CommitSplitFn& commit) {
  BestFirstGrowth growth(limits, findSplits);
  const arma::uword rootPartitions = root.numPartitions;
  // A limit of one leaf leaves the root unsplit.
  if (limits.max_leaf_nodes != 1) growth.expand(root);

  while (!growth.frontier.empty() && growth.budgetLeft()) {
    ShapeFunctionNode chosen = growth.popBest();
    std::vector<ShapeFunctionNode> kids = makeChildren(chosen);
    commit(chosen, kids);
    growth.leaves += kids.size() - 1;
    if (limits.max_leaf_nodes != 0) {
      // budget is the most children the next split may have within the limit, e.g. limit 10 with 7
      // leaves gives 4.
      const arma::uword budget = limits.max_leaf_nodes - growth.leaves + 1;
      if (budget < rootPartitions) growth.pruneToBudget(budget);
    }
    if (growth.budgetLeft()) {
      for (ShapeFunctionNode& kid : kids) growth.expand(kid);
    }
  }
}

std::vector<ShapeFunctionNode> makeChildNodes(const ShapeFunctionNode& candidate,
                                              const std::vector<std::vector<arma::uword>>& lists,
                                              arma::uword numPartitions) {
  // Each list becomes a leaf one level deeper with the given partition count, not the candidate's.
  std::vector<ShapeFunctionNode> kids(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    kids[i].depth = candidate.depth + 1;
    kids[i].numPartitions = numPartitions;
    kids[i].isLeaf = true;
    kids[i].sampleIndices = arma::Col<arma::uword>(lists[i]);
  }
  return kids;
}

arma::Col<arma::uword> allSamples(arma::uword n) {
  arma::Col<arma::uword> samples(n);
  for (arma::uword s = 0; s < n; ++s) samples(s) = s;
  return samples;
}
