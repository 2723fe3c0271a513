/*
 * Assigns every sample of X to the nodes it passes through. The root's list holds every column
 * index, and each internal node splits its own list among its children by the partition a
 * SampleRouter picks. recomputeSubtreeSamples redoes this below any one node and expects that
 * node's list to be set already.
 */
#include "refine/node_samples.hpp"

#include <stdexcept>

#include "refine/sample_routing.hpp"

namespace zel {

std::vector<std::vector<arma::uword>> computeNodeSamples(
    const std::vector<ShapeFunctionNode>& nodes,
    const std::vector<std::vector<arma::uword>>& childIndices, arma::uword rootIndex,
    const arma::Mat<float>& X) {
  std::vector<std::vector<arma::uword>> lists(nodes.size());
  std::vector<arma::uword>& rootList = lists.at(rootIndex);
  // Root list is 0..n-1, ascending, which keeps every derived list ascending.
  rootList.resize(X.n_cols);
  for (arma::uword s = 0; s < X.n_cols; ++s) rootList[s] = s;
  recomputeSubtreeSamples(lists, nodes, childIndices, rootIndex, X);
  return lists;
}

void recomputeSubtreeSamples(std::vector<std::vector<arma::uword>>& lists,
                             const std::vector<ShapeFunctionNode>& nodes,
                             const std::vector<std::vector<arma::uword>>& childIndices,
                             arma::uword top, const arma::Mat<float>& X) {
  SampleRouter router(X);
  // Breadth-first: a parent's list is complete before its children's are read; each list
  // stays ascending because its parent's is.
  std::vector<arma::uword> queue{top};
  for (arma::uword head = 0; head < queue.size(); ++head) {
    const arma::uword g = queue[head];
    const ShapeFunctionNode& node = nodes.at(g);
    if (node.isLeaf) continue;
    const std::vector<arma::uword>& children = childIndices.at(g);
    // Children are cleared first, so a rerun replaces stale lists instead of appending to them.
    for (const arma::uword c : children) lists.at(c).clear();
    for (const arma::uword s : lists.at(g)) {
      const arma::uword p = router.partition(node, s);
      // A partition that indexes no child stops the whole recomputation with std::runtime_error.
      if (p >= children.size()) {
        throw std::runtime_error("zel::computeNodeSamples: routed partition out of range");
      }
      lists[children[p]].push_back(s);
    }
    for (const arma::uword c : children) queue.push_back(c);
  }
}

}  // namespace zel
