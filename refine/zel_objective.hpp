#pragma once

#include <armadillo>
#include <vector>

#include "discretizers/inner_discretizer.hpp"
#include "refine/routing_problem.hpp"
#include "trees/shape_function_node.hpp"

namespace zel {

// Scores the routers considered for one internal node on its routing problem, all in one
// unit: the weighted mean reward of the kept samples when each goes to the child the router
// picks, minus lambda * scale * nodeSampleCount / W for a router reading scale-weighted
// features (no penalty when lambda, scale or W is 0).
class ZelObjective {
 public:
  // nodeSampleCount: every sample reaching the node, not only the kept ones.
  ZelObjective(const RoutingProblem& problem, const arma::Mat<float>& X, double lambda,
               double nodeSampleCount);

  // The node's router and bin-to-partition map as installed.
  double scoreCurrentRouter(const ShapeFunctionNode& node, double scale) const;
  // Every kept sample to the problem's default child; never penalised.
  double scoreDummyRouter() const;
  // A router trained with child positions as classes, reading routingRows of X (in its order).
  // binToChild becomes the child with the most training weight in each bin. A router that
  // found nothing to train on (no leaves) scores -infinity and leaves binToChild alone.
  double scoreDiscretizer(const InnerDiscretizerD& router,
                          const std::vector<arma::uword>& routingRows,
                          std::vector<arma::uword>& binToChild, double scale) const;
  // Weighted reward sum of the kept samples sent through router and binToChild.
  double rewardSumForDiscretizer(const InnerDiscretizerD& router,
                                 const std::vector<arma::uword>& routingRows,
                                 const std::vector<arma::uword>& binToChild) const;

 private:
  double weightOf(arma::uword i) const;
  double penalised(double rewardSum, double scale) const;

  const RoutingProblem* problem;
  const arma::Mat<float>* X;
  double lambda;
  double nodeSampleCount;
  arma::uword sampleCount;  // kept samples
  double totalWeight;       // their weight sum, or their number when that sum is not positive
};

}  // namespace zel
