#pragma once

#include <armadillo>
#include <vector>

#include "discretizers/pair_cart_node.hpp"
#include "discretizers/pair_split_search.hpp"

struct PairGrowthLimits {
  double minGain = 0.0;
  arma::uword maxDepth = 0;      // 0: unbounded
  arma::uword maxLeafNodes = 0;  // 0: depth-first without budget; 1: root only; else best-first
};

// Grows a pair discretizer's tree over the samples 0 .. sampleCount-1 and returns its nodes in
// creation order (a split appends left, right, then a separate missing child). Leaves keep their
// samples and statistics; internal nodes release theirs.
std::vector<PairCartTrainingNode> growPairCart(PairSplitSearch& search, arma::uword sampleCount,
                                               const PairGrowthLimits& limits);
