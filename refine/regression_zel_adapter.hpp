#pragma once

#include <armadillo>
#include <vector>

#include "refine/zel_adapter.hpp"
#include "trees/varnel_tree.hpp"

namespace zel {

// Refines a RegressionVarnelTree: a child's reward for a sample is minus the loss of its leaf
// value (squared or absolute, by the tree's criterion); leaf statistics are the leaves' values.
class RegressionZelAdapter : public VarnelZelAdapter {
 public:
  // targets: one row per output, one column per sample of X.
  RegressionZelAdapter(RegressionVarnelTree& model, const arma::Mat<float>& X,
                       const arma::Mat<float>& targets, const arma::Row<float>& sampleWeights);

  // Always Gini: the routing problems are classification problems over child positions.
  LearningCriterion routerCriterion() const override;
  void buildRoutingProblem(RoutingProblem& problem, const std::vector<arma::uword>& samples,
                           const std::vector<arma::uword>& children) override;
  void refreshLeaves(const std::vector<std::vector<arma::uword>>& nodeSamples) override;
  void installRouter(ShapeFunctionNode& node, const std::vector<arma::uword>& samples) override;
  void checkRefinementData() const override;
  void addLeafState(StateWords& words) const override;

 private:
  RegressionVarnelTree* model;
  const arma::Mat<float>* y;
  bool squaredLoss;  // SquaredError tree; otherwise AbsoluteError
};

}  // namespace zel
