#pragma once

#include <armadillo>
#include <functional>
#include <vector>

#include "discretizers/learning_criterion.hpp"
#include "refine/routing_problem.hpp"
#include "refine/sample_routing.hpp"
#include "refine/sweep_state.hpp"
#include "trees/shape_function_node.hpp"
#include "trees/tree_building_params.hpp"
#include "trees/varnel_tree.hpp"

namespace zel {

// What the refinement needs from a fitted tree and its refinement data. The refinement core
// never names a model class: everything that depends on the kind of tree sits behind this.
class ZelAdapter {
 public:
  virtual ~ZelAdapter() = default;

  virtual std::vector<ShapeFunctionNode>& nodes() = 0;
  virtual const std::vector<std::vector<arma::uword>>& childIndices() const = 0;
  virtual arma::uword rootIndex() const = 0;
  // One row per feature, one column per sample.
  virtual const arma::Mat<float>& featureMatrix() const = 0;
  virtual arma::uword numFeatures() const = 0;
  virtual const arma::Row<float>& sampleWeights() const = 0;
  virtual LearningCriterion treeCriterion() const = 0;
  // Criterion of the candidate routers; their problems are classification over child positions.
  virtual LearningCriterion routerCriterion() const = 0;
  virtual const TreeBuildingParams& routerParams() const = 0;
  // Fills problem for an internal node from its samples and its child list.
  virtual void buildRoutingProblem(RoutingProblem& problem, const std::vector<arma::uword>& samples,
                                   const std::vector<arma::uword>& children) = 0;
  // Recomputes the leaf statistics from the sample lists of every node.
  virtual void refreshLeaves(const std::vector<std::vector<arma::uword>>& nodeSamples) = 0;
  // Rewrites the per-bin statistics of node from its router and samples. node may be a copy
  // that is not yet in the tree: it is read and written, nothing else is.
  virtual void installRouter(ShapeFunctionNode& node, const std::vector<arma::uword>& samples) = 0;
  // Refuses refinement data that the tree cannot take (labels beyond the class counts,
  // non-finite targets or weights, ...) before anything changes. std::invalid_argument.
  virtual void checkRefinementData() const = 0;
  // Adds every leaf statistic of the model that a sweep reads or refreshes (those kept outside
  // the nodes), so that states of the tree between sweeps can be compared.
  virtual void addLeafState(StateWords& words) const = 0;
};

// The part shared by both tree kinds: the model's node tables and the refinement data.
class VarnelZelAdapter : public ZelAdapter {
 public:
  std::vector<ShapeFunctionNode>& nodes() override;
  const std::vector<std::vector<arma::uword>>& childIndices() const override;
  arma::uword rootIndex() const override;
  const arma::Mat<float>& featureMatrix() const override;
  arma::uword numFeatures() const override;
  const arma::Row<float>& sampleWeights() const override;
  LearningCriterion treeCriterion() const override;
  const TreeBuildingParams& routerParams() const override;

 protected:
  VarnelZelAdapter(VarnelTree& tree, const arma::Mat<float>& X,
                   const arma::Row<float>& sampleWeights);

  // rewards gets one reward per child position for the sample, given the leaf each child
  // position leads it to.
  using RewardFunction = std::function<void(const std::vector<arma::uword>& leaves,
                                            arma::uword sample, std::vector<double>& rewards)>;
  // The problem-building scan common to both kinds. With onlyBestChildren the good children
  // of a sample are those within tolerance of its best reward; otherwise every child better
  // than its worst.
  void fillRoutingProblem(RoutingProblem& problem, const std::vector<arma::uword>& samples,
                          const std::vector<arma::uword>& children,
                          const RewardFunction& rewardsOf, bool onlyBestChildren);
  // Sample weights and feature-pair columns, shared by both kinds' data checks.
  void checkCommonData() const;
  // The bin of every sample of samples under node's router, each below the length of its
  // bin-to-partition map; errors are prefixed with owner (the adapter's class name).
  std::vector<arma::uword> binsOfNodeSamples(const ShapeFunctionNode& node,
                                             const std::vector<arma::uword>& samples,
                                             const char* owner) const;

  VarnelTree* tree;  // not owned
  const arma::Mat<float>* X;
  const arma::Row<float>* weights;
};

// The leaf that a sample reaches from node start, routed by the routers as they stand.
arma::uword walkToLeaf(ZelAdapter& adapter, arma::uword start, arma::uword sample);
// The same walk, reusing router's buffer (router must route over the adapter's X).
arma::uword walkToLeaf(ZelAdapter& adapter, arma::uword start, arma::uword sample,
                       SampleRouter& router);

}  // namespace zel
