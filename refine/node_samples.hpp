#pragma once

#include <armadillo>
#include <vector>

#include "trees/shape_function_node.hpp"

namespace zel {

// The samples (columns of X) that reach every node through the routers as they stand: a
// sample is in the list of every node on its path from the root; each list is ascending.
std::vector<std::vector<arma::uword>> computeNodeSamples(
    const std::vector<ShapeFunctionNode>& nodes,
    const std::vector<std::vector<arma::uword>>& childIndices, arma::uword rootIndex,
    const arma::Mat<float>& X);

// Brings lists up to date after the router of node top changed and nothing above or beside
// it did: the lists below top are rebuilt from top's own, which the change leaves alone.
void recomputeSubtreeSamples(std::vector<std::vector<arma::uword>>& lists,
                             const std::vector<ShapeFunctionNode>& nodes,
                             const std::vector<std::vector<arma::uword>>& childIndices,
                             arma::uword top, const arma::Mat<float>& X);

}  // namespace zel
