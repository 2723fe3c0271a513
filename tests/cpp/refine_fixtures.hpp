#pragma once

// Small trees built by hand for the refinement tests: the nodes, routers and leaf statistics
// a fit would leave, without running a fit.

#include <armadillo>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "discretizers/classification_splitters.hpp"
#include "discretizers/univariate_discretizer.hpp"
#include "refine/node_samples.hpp"
#include "trees/varnel_tree.hpp"

namespace refine_fixtures {

using arma::uword;
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A trained univariate router on row `row` with bins (value <= threshold), (value >
// threshold), (non-finite). Trained on the two values threshold -/+ 1, whose midpoint is
// the threshold.
inline std::shared_ptr<InnerDiscretizerD> thresholdRouter(uword row, float threshold) {
  arma::Mat<float> X(row + 1, 2, arma::fill::zeros);
  X(row, 0) = threshold - 1.0f;
  X(row, 1) = threshold + 1.0f;
  const arma::Mat<uword> y = {{0, 1}};
  auto router = std::make_shared<UnivariateClassificationDiscretizer<GiniSplitter>>();
  router->train(X, arma::Col<uword>{row}, y, {2}, 1, 0.0, 0, 0, arma::Row<float>());
  return router;
}

// A univariate router on `row` with one bin per training value range; trained on the
// given values and labels (classes below numClasses), unlimited leaves.
inline std::shared_ptr<InnerDiscretizerD> trainedRouter(uword row, const arma::Row<float>& values,
                                                        const arma::Row<uword>& labels,
                                                        uword numClasses) {
  arma::Mat<float> X(row + 1, values.n_elem, arma::fill::zeros);
  X.row(row) = values;
  auto router = std::make_shared<UnivariateClassificationDiscretizer<GiniSplitter>>();
  router->train(X, arma::Col<uword>{row}, labels, {numClasses}, 1, 0.0, 0, 0, arma::Row<float>());
  return router;
}

inline ShapeFunctionNode leafNode(uword id, uword depth, uword numPartitions = 2) {
  ShapeFunctionNode node;
  node.id = id;
  node.depth = depth;
  node.numPartitions = numPartitions;
  return node;
}

// An internal node routing on one row (logical feature = row) through router and map.
inline ShapeFunctionNode splitNode(uword id, uword depth, uword row,
                                   std::shared_ptr<InnerDiscretizerD> router,
                                   std::vector<uword> binToPartition, uword children) {
  ShapeFunctionNode node;
  node.id = id;
  node.depth = depth;
  node.isLeaf = false;
  node.numPartitions = children;
  node.feature = row;
  node.logicalFeatures = {row};
  node.routingFeatures = {row};
  node.binToPartition = std::move(binToPartition);
  node.innerDiscretizer = std::move(router);
  node.impurity = 0.25 + 0.01 * static_cast<double>(id);
  node.impurityDecrease = 0.125;
  node.gain = 0.0625;
  return node;
}

inline ClassificationVarnelTree newClassifier(std::vector<uword> numClasses,
                                              LearningCriterion criterion = Gini,
                                              TreeBuildingParams inner = {}) {
  ClassificationVarnelTree tree(criterion, numClasses, 3, TreeBuildingParams{}, inner,
                                CoordinateDescentParams{}, 42, FeatureBaggingFn{}, 0, 0.0);
  tree.classesPerOutput = numClasses;
  tree.numOutputs = numClasses.size();
  tree.fitted = true;
  return tree;
}

inline RegressionVarnelTree newRegressor(LearningCriterion criterion, uword outputs = 1,
                                         TreeBuildingParams inner = {}) {
  RegressionVarnelTree tree(criterion, 3, TreeBuildingParams{}, inner, CoordinateDescentParams{},
                            42, FeatureBaggingFn{}, 0, 0.0);
  tree.numOutputs = outputs;
  tree.fitted = true;
  return tree;
}

// Appends node (its id must be the next index) with its child list.
inline void addNode(VarnelTree& tree, ShapeFunctionNode node, std::vector<uword> children = {}) {
  tree.nodes.push_back(std::move(node));
  tree.childIndices.push_back(std::move(children));
}

// Per-output class counts making `predicted` the leaf's prediction of every output.
inline ClassificationVarnelTree::ClassCounts countsPredicting(const std::vector<uword>& predicted,
                                                              const std::vector<uword>& classes) {
  ClassificationVarnelTree::ClassCounts counts(classes.size());
  for (uword o = 0; o < classes.size(); ++o) {
    counts[o].assign(classes[o], 1.0);
    counts[o][predicted[o]] = 5.0;
  }
  return counts;
}

// The leaf each sample reaches from the root.
inline std::vector<uword> leafOfEverySample(const VarnelTree& tree, const arma::Mat<float>& X) {
  const auto lists = zel::computeNodeSamples(tree.nodes, tree.childIndices, tree.rootIndex, X);
  std::vector<uword> leafOf(X.n_cols, 0);
  for (uword i = 0; i < lists.size(); ++i) {
    if (!tree.nodes[i].isLeaf) continue;
    for (uword s : lists[i]) leafOf[s] = i;
  }
  return leafOf;
}

// A random complete tree of the given depth over the rows of X with `children` children per
// internal node: each router is trained on a random row with random labels, and its bins
// map to random children. Leaves get no statistics: the caller sets them.
inline void growRandomTree(VarnelTree& tree, const arma::Mat<float>& X, uword depth,
                           uword children, std::mt19937_64& gen) {
  auto pick = [&](uword n) { return static_cast<uword>(gen() % n); };
  std::vector<uword> open{0};
  addNode(tree, leafNode(0, 0, children));
  for (uword level = 0; level < depth; ++level) {
    std::vector<uword> next;
    for (uword id : open) {
      const uword row = pick(X.n_rows);
      arma::Row<uword> labels(X.n_cols);
      for (uword s = 0; s < X.n_cols; ++s) labels[s] = pick(children);
      auto router = trainedRouter(row, X.row(row), labels, children);
      std::vector<uword> map(router->binStatistics().size());
      for (uword b = 0; b < map.size(); ++b) map[b] = b < children ? b : pick(children);
      std::vector<uword> kids;
      for (uword c = 0; c < children; ++c) {
        kids.push_back(tree.nodes.size());
        next.push_back(tree.nodes.size());
        addNode(tree, leafNode(tree.nodes.size(), level + 1, children));
      }
      tree.nodes[id] = splitNode(id, level, row, router, map, children);
      tree.childIndices[id] = kids;
    }
    open = next;
  }
}

}  // namespace refine_fixtures
