/*
 * Fits a classification tree whose splits route the bins of a trained per-feature or feature-pair
 * discretizer into partitions. fit validates every input first, then resets model state, builds a
 * root holding all samples with its class counts and impurity, and hands control to best-first
 * growth through three callbacks: findSplitCandidates, makeChildren and commitSplit.
 * ClassificationSplitTraits supplies the class-label pieces of the shared NodeSplitSearch:
 * training routers, searching bin assignments, pair impurity and where bin class counts are kept.
 * classCounts is read by node id, and entries are appended as nodes are created, starting with the
 * root at index 0.
 */
#include <stdexcept>
#include <string>
#include <utility>

#include "discretizers/categorical_discretizer.hpp"
#include "discretizers/categorical_splitters.hpp"
#include "discretizers/class_count_storage.hpp"
#include "discretizers/discretizer_factories.hpp"
#include "discretizers/pair_discretizer.hpp"
#include "trees/best_first_growth.hpp"
#include "trees/fit_input_checks.hpp"
#include "trees/node_split_search.hpp"
#include "trees/numeric_fallback_discretizer.hpp"
#include "trees/varnel_tree.hpp"

namespace {

// Passed to the shared check helpers so their error messages name this method.
constexpr const char* kFit = "ClassificationVarnelTree::fit";

// X stores features as rows and samples as columns, so a feature's column indices are row indices
// of Xsub, which is how the categorical splitter and discretizer receive them.
std::vector<arma::uword> columnList(const FeatureInfo& info) {
  return {info.columns.begin(), info.columns.end()};
}

}  // namespace

// What the shared split search needs to know about class labels.
struct ClassificationSplitTraits {
  using Model = ClassificationVarnelTree;
  using Targets = arma::Mat<arma::uword>;
  using RouterPtr = std::shared_ptr<InnerDiscretizerD>;

  // Classification needs no per-node state shared across features, so the split search gets an
  // empty object.
  struct NodeTraining {};  // nothing shared between features

  // The router is trained with innerParams limits, while outerParams are used later by the
  // partition search and the categorical fallback.
  static RouterPtr makeTrainedRouter(const Model& model, const FeatureInfo& info,
                                     const arma::Mat<float>& Xsub, const Targets& ysub,
                                     const arma::Row<float>& wsub, NodeTraining&) {
    std::shared_ptr<ClassificationDiscretizer> router =
        makeClassificationDiscretizer(model.learningCriterion, info);
    const TreeBuildingParams& inner = model.innerParams;
    router->trainOnFeature(Xsub, info, ysub, model.classesPerOutput, inner.min_leaf_size,
                           inner.min_impurity_decrease, inner.max_depth, inner.max_leaf_nodes,
                           wsub);
    return router;
  }

  // Targets, weights and sample count are dropped and nullptr, nullptr, 0 are passed, since the
  // search reads them only for AbsoluteError.
  static ShapeBranchAssignmentSearch searchRouter(const Model& model,
                                                  const InnerDiscretizerD& router,
                                                  double impurity, arma::uword maxPartitions,
                                                  const CoordinateDescentParams& cd,
                                                  std::mt19937_64& rng, const Targets&,
                                                  const arma::Row<float>&, arma::uword,
                                                  bool separateLastBin) {
    return searchShapeBranchAssignmentFromDiscretizer(
        router, model.learningCriterion, impurity, maxPartitions, model.outerParams, cd, rng,
        model.classesPerOutput, model.numOutputs, nullptr, nullptr, 0, separateLastBin);
  }

  // Categorical fallback that trains a single split, with the leaf-size limit taken from
  // outerParams rather than innerParams.
  static RouterPtr categoricalSecondChance(const Model& model, const FeatureInfo& info,
                                           const arma::Mat<float>& Xsub, const Targets& ysub,
                                           const arma::Row<float>& wsub) {
    auto router = std::make_shared<CategoricalClassificationDiscretizer>(model.learningCriterion);
    const std::vector<arma::uword> rows = columnList(info);
    CategoricalClassificationSplitter splitter(Xsub, wsub, rows, ysub, model.classesPerOutput,
                                               model.learningCriterion);
    router->trainOneSplit(Xsub, rows, splitter, model.outerParams.min_leaf_size);
    return router;
  }

  // The router passed as sortedBy is forwarded by address to the numeric fallback search together
  // with the per-output class counts.
  static RouterPtr numericFallback(const Model& model, const arma::Mat<float>& Xsub,
                                   arma::uword row, const Targets& ysub,
                                   const arma::Row<float>& wsub, arma::uword minLeafSize,
                                   const InnerDiscretizerD& sortedBy) {
    return searchNumericFallbackBranching(model.learningCriterion, Xsub, row, ysub, wsub,
                                          minLeafSize, model.classesPerOutput, &sortedBy);
  }

  static BranchingStatsCallback statsCallback(const Model&) {
    return &ClassificationVarnelTree::keepSplitClassCounts;
  }

  // Joint impurity of two already-found feature splits, computed from the labels and weights of
  // the node's samples.
  static double pairJointImpurity(const Model& model, const FeatureSplitRecord& a,
                                  const FeatureSplitRecord& b, const Targets& ysub,
                                  const arma::Row<float>& wsub) {
    return classificationPairJointImpurity(a, b, ysub, wsub, model.classesPerOutput,
                                           model.numOutputs, model.learningCriterion);
  }

  // The pair router is trained only on the given rows, under the same innerParams limits as
  // single-feature routers.
  static RouterPtr makeTrainedPairRouter(const Model& model, const FeatureInfo& a,
                                         const FeatureInfo& b, const arma::Col<arma::uword>& rows,
                                         const arma::Mat<float>& Xsub, const Targets& ysub,
                                         const arma::Row<float>& wsub) {
    auto router = std::make_shared<PairClassificationDiscretizer>(model.learningCriterion, a, b);
    const TreeBuildingParams& inner = model.innerParams;
    router->train(Xsub, rows, ysub, model.classesPerOutput, inner.min_leaf_size,
                  inner.min_impurity_decrease, inner.max_depth, inner.max_leaf_nodes, wsub);
    return router;
  }

  // Clearing binStatistics leaves class counts as the candidate's only per-bin data; makeChildren
  // later checks their size against binToPartition.
  static void storeBinStatistics(ShapeFunctionNode& candidate,
                                 std::vector<std::vector<std::vector<double>>>&& stats) {
    candidate.binClassCounts = std::move(stats);
    candidate.binStatistics.clear();
  }
};

// Only the per-bin class counts are kept; the search result is ignored for classification.
void ClassificationVarnelTree::keepSplitClassCounts(
    ShapeBestBranchingState& state, const ShapeBranchAssignmentSearchResult& /*result*/,
    const std::vector<std::vector<std::vector<double>>>& binStats) {
  state.binStatistics = binStats;
}

void ClassificationVarnelTree::fit(const arma::Mat<float>& X, const arma::Mat<arma::uword>& y,
                                   const arma::Row<float>& weights,
                                   const std::vector<FeatureInfo>& features) {
  // Every check runs before the model changes: a refit on bad input keeps the old tree.
  if (X.n_cols != y.n_cols) {
    throw std::invalid_argument("ClassificationVarnelTree::fit: X.n_cols must match y.n_cols");
  }
  if (y.n_rows == 0) {
    throw std::invalid_argument(
        "ClassificationVarnelTree::fit: y must have at least one output (row)");
  }
  if (X.n_rows == 0) {
    throw std::invalid_argument(
        "ClassificationVarnelTree::fit: X must have at least one feature (row)");
  }
  // A single entry is shared by every output; for example numClasses {3} with two outputs becomes
  // {3, 3} below.
  if (numClasses.size() != 1 && numClasses.size() != y.n_rows) {
    throw std::invalid_argument(
        "ClassificationVarnelTree::fit: numClasses length must be 1 or match y.n_rows");
  }
  for (arma::uword o = 0; o < y.n_rows; ++o) {
    const arma::uword classes = numClasses.size() == 1 ? numClasses[0] : numClasses[o];
    for (arma::uword s = 0; s < y.n_cols; ++s) {
      // Labels are unsigned, so this bound alone keeps each one in 0 .. classes-1.
      if (y(o, s) >= classes) {
        throw std::invalid_argument("ClassificationVarnelTree::fit: label >= numClasses");
      }
    }
  }
  if (weights.n_elem != X.n_cols) {
    throw std::invalid_argument(
        "ClassificationVarnelTree::fit: sample_weights length must match number of samples");
  }
  checkTrainingSampleWeights(weights, kFit);
  checkFeatureDescriptions(features, X.n_rows, kFit);
  std::vector<arma::uword> perOutput =
      numClasses.size() == 1 ? std::vector<arma::uword>(y.n_rows, numClasses[0]) : numClasses;
  checkClassWeightStorage(perOutput, kFit);

  numOutputs = y.n_rows;
  classesPerOutput = std::move(perOutput);
  sampleWeights = weights;
  featureInfos = features;
  // Reseeding on every fit makes the random draws of a fit depend only on randomState and the
  // input.
  rng.seed(randomState);
  resetForFit(featureInfos.size());
  classCounts.clear();

  ShapeFunctionNode root;
  // The root's counts are pushed first, so classCounts[0] belongs to rootIndex 0.
  root.sampleIndices = allSamples(X.n_cols);
  root.numPartitions = numPartitions;
  classCounts.push_back(classCountsForSamples(root, y));
  root.impurity = impurityForClassCounts(classCounts.back());
  nodes.push_back(std::move(root));
  // Gives the root its own, initially empty, child list.
  childIndices.emplace_back();
  rootIndex = 0;

  growTreeBestFirst(
      growthParams, nodes[0],
      [&](ShapeFunctionNode& node, arma::uword minLeafSize, arma::uword maxChildren) {
        return findSplitCandidates(node, X, y, minLeafSize, maxChildren);
      },
      [&](ShapeFunctionNode& candidate) { return makeChildren(candidate); },
      [&](ShapeFunctionNode& candidate, std::vector<ShapeFunctionNode>& kids) {
        commitSplit(candidate, kids);
      });
  finishFit();
}

std::vector<ShapeFunctionNode> ClassificationVarnelTree::findSplitCandidates(
    ShapeFunctionNode& node, const arma::Mat<float>& X, const arma::Mat<arma::uword>& y,
    arma::uword minLeafSize, arma::uword maxChildren) {
  // Impurity is recomputed from the stored counts of this node id rather than trusted from the
  // node.
  node.impurity = impurityForClassCounts(classCounts.at(node.id));
  // Two children of at least minLeafSize need 2 * minLeafSize samples; with 9 samples, 9 / 2 = 4,
  // so minLeafSize 5 makes a leaf. A node of zero impurity is also left as a leaf.
  if (minLeafSize > node.sampleIndices.n_elem / 2 || node.impurity <= 0.0) {
    node.makeLeaf();
    return {};
  }
  return NodeSplitSearch<ClassificationSplitTraits>(*this, node, X, y, node.impurity,
                                                    maxChildren)
      .run();
}

std::vector<ShapeFunctionNode> ClassificationVarnelTree::makeChildren(
    ShapeFunctionNode& candidate) {
  const std::vector<std::vector<arma::uword>> lists = routeSamplesToPartitions(candidate);
  // Each bin needs one count entry for the summing below to cover every bin.
  if (candidate.binClassCounts.size() != candidate.binToPartition.size()) {
    throw std::runtime_error(
        "ClassificationVarnelTree::fit: splitClassCounts / binToPartition size mismatch");
  }
  std::vector<ShapeFunctionNode> kids = makeChildNodes(candidate, lists, numPartitions);
  // Child i collects every bin mapped to partition label i; with binToPartition {0, 1, 0}, child 0
  // sums bins 0 and 2 and child 1 gets bin 1.
  for (arma::uword i = 0; i < kids.size(); ++i) {
    ClassCounts counts = zeroClassCounts();
    for (arma::uword bin = 0; bin < candidate.binToPartition.size(); ++bin) {
      if (candidate.binToPartition[bin] != i) continue;
      const auto& binCounts = candidate.binClassCounts[bin];
      // Both loops stop at the shorter length, so a short bin count vector adds nothing for the
      // missing outputs or classes.
      for (arma::uword o = 0; o < numOutputs && o < binCounts.size(); ++o) {
        for (arma::uword k = 0; k < counts[o].size() && k < binCounts[o].size(); ++k) {
          counts[o][k] += binCounts[o][k];
        }
      }
    }
    kids[i].impurity = impurityForClassCounts(counts);
    // Each new child starts as a leaf with impurity taken from its summed counts.
    kids[i].isLeaf = true;
    // Appended in child order so the counts line up with the ids the new nodes receive.
    classCounts.push_back(std::move(counts));
  }
  return kids;
}
