#pragma once

#include <armadillo>
#include <vector>

#include "refine/zel_adapter.hpp"

namespace zel {

// Refines the adapter's tree in place: up to nRuns bottom-up sweeps, each offering every
// internal node (after all its descendants, children last to first) a univariate router per
// row of X, a pair router per feature pair stored at the node, the router sending every
// sample to one child, and its own router; a strictly better router is installed at once and
// the leaf statistics refreshed. Stops after a sweep that changed nothing, or once the runs
// left would only go round a cycle of trees seen before (ending where they would). The shape
// never changes. lambda is the penalty per node sample of a router reading one feature,
// pairScale its factor for a pair router.
void refine(ZelAdapter& adapter, arma::uword nRuns, double lambda, double pairScale);

// One node step of a sweep; true when it installed a router at node t. nodeSamples are the
// sample lists of every node as the tree stands.
bool optimizeNode(ZelAdapter& adapter, const std::vector<std::vector<arma::uword>>& nodeSamples,
                  arma::uword t, double lambda, double pairScale);

}  // namespace zel
