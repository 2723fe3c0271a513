#pragma once

#include <armadillo>
#include <vector>

#include "refine/zel_adapter.hpp"
#include "trees/varnel_tree.hpp"

namespace zel {

// Refines a ClassificationVarnelTree: a child's reward for a sample is the share of outputs
// its leaf predicts correctly; leaf statistics are the class weights of every node.
class ClassificationZelAdapter : public VarnelZelAdapter {
 public:
  // labels: one row per output of the model, one column per sample of X.
  // std::invalid_argument "ClassificationZelAdapter: y.n_rows must match tree nOutputs".
  ClassificationZelAdapter(ClassificationVarnelTree& model, const arma::Mat<float>& X,
                           const arma::Mat<arma::uword>& labels,
                           const arma::Row<float>& sampleWeights);

  LearningCriterion routerCriterion() const override;
  void buildRoutingProblem(RoutingProblem& problem, const std::vector<arma::uword>& samples,
                           const std::vector<arma::uword>& children) override;
  void refreshLeaves(const std::vector<std::vector<arma::uword>>& nodeSamples) override;
  void installRouter(ShapeFunctionNode& node, const std::vector<arma::uword>& samples) override;
  void checkRefinementData() const override;
  void addLeafState(StateWords& words) const override;

 private:
  ClassificationVarnelTree* model;
  const arma::Mat<arma::uword>* y;
  std::vector<arma::uword> classesPerOutput;  // copied at construction
  arma::uword numOutputs;                     // rows of y
};

// Per output the first class with the largest weight (class 0 for an empty list).
std::vector<arma::uword> predictedClasses(const ClassificationVarnelTree::ClassCounts& counts,
                                          arma::uword numOutputs);

}  // namespace zel
