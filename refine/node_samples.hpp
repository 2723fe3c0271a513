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

}  // namespace zel
