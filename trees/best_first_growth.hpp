#pragma once

#include <armadillo>
#include <functional>
#include <vector>

#include "trees/shape_function_node.hpp"
#include "trees/tree_building_params.hpp"

// Proposes a node's candidate splits, at most one per partition count: (node, min leaf size,
// max children). May set the node's impurity and make it a leaf.
using SplitSearchFn =
    std::function<std::vector<ShapeFunctionNode>(ShapeFunctionNode&, arma::uword, arma::uword)>;
// Turns a chosen candidate into its child nodes, with their statistics.
using MakeChildrenFn = std::function<std::vector<ShapeFunctionNode>(ShapeFunctionNode&)>;
// Stores a chosen candidate and its children in the tree, giving the children their ids.
using CommitSplitFn = std::function<void(ShapeFunctionNode&, std::vector<ShapeFunctionNode>&)>;

// Grows a tree best-first from root: the best candidate over all open nodes is expanded next,
// within the leaf budget, the depth limit and the minimum node size of limits. The root
// reference is not used after the root's own search (commits append to the node vector).
void growTreeBestFirst(const TreeBuildingParams& limits, ShapeFunctionNode& root,
                       const SplitSearchFn& findSplits, const MakeChildrenFn& makeChildren,
                       const CommitSplitFn& commit);

// One new leaf per list: depth one below the candidate, numPartitions the model's, the list as
// its samples; ids are given at commit.
std::vector<ShapeFunctionNode> makeChildNodes(const ShapeFunctionNode& candidate,
                                              const std::vector<std::vector<arma::uword>>& lists,
                                              arma::uword numPartitions);

// The root's samples: 0 .. n-1.
arma::Col<arma::uword> allSamples(arma::uword n);
