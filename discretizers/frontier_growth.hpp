#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "discretizers/numeric_tolerances.hpp"
#include "discretizers/frontiers.hpp"

// Limits of one inner-tree growth.
struct FrontierGrowthParams {
  std::uint64_t minLeafSize = 1;
  double minGain = 0.0;
  std::uint64_t maxDepth = 0;      // 0: unbounded
  std::uint64_t maxLeafNodes = 0;  // 0: unbounded, depth-first; else best-first budget
  double epsilon = kGainSlack;
};

// Grows an inner tree from root: best-first over a gain heap when there is a leaf budget,
// depth-first otherwise. T needs depth, impurity and gain. The callbacks find a candidate's
// best split (storing it in the candidate), make its children and record the split.
template <typename T>
void growTreeWithFrontier(const FrontierGrowthParams& params, T& root,
                          std::function<bool(T&, std::uint64_t)> findBestSplit,
                          std::function<std::vector<T>(T&)> makeChildren,
                          std::function<void(T&, std::vector<T>&)> commit) {
  std::unique_ptr<frontiers::IFrontier<T>> frontier;
  if (params.maxLeafNodes != 0) {
    frontier = std::make_unique<frontiers::Heap<T>>();
  } else {
    frontier = std::make_unique<frontiers::Stack<T>>();
  }

  std::uint64_t leaves = 0;  // of the tree as committed so far
  if (params.epsilon < root.impurity && findBestSplit(root, params.minLeafSize)) {
    frontier->push(root);
    leaves = 1;
  }

  // The frontier holds candidates whose best split is already stored in them.
  while (!frontier->empty()) {
    if (params.maxLeafNodes != 0 && leaves >= params.maxLeafNodes) break;
    // Candidates are moved, not copied: one may carry its samples (categorical chains).
    T candidate = std::move(frontier->top());
    frontier->pop();

    if (candidate.impurity <= params.epsilon) continue;
    if (params.epsilon + candidate.gain < params.minGain) continue;  // NaN gain is kept
    if (params.maxDepth != 0 && candidate.depth >= params.maxDepth) continue;

    std::vector<T> children = makeChildren(candidate);
    commit(candidate, children);
    leaves = leaves + (children.size() - 1);

    // After commit nothing reads the children again, so each is moved into the frontier.
    for (T& child : children) {
      if (params.epsilon < child.impurity &&
          (params.maxDepth == 0 || child.depth < params.maxDepth) &&
          findBestSplit(child, params.minLeafSize)) {
        frontier->push(std::move(child));
      }
    }
  }
}
