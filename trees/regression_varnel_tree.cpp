/*
 * Fits a regression tree on float targets under squared or absolute error, growing it best-first
 * from a root that holds every sample. fit checks every input before changing any model state,
 * then seeds the root leaf and hands growTreeBestFirst three callbacks: findSplitCandidates runs
 * the shared NodeSplitSearch through RegressionSplitTraits, makeChildren gives each child its
 * prediction and impurity, and commitSplit records the split. Leaf data lives in three vectors
 * that grow together, one entry for the root and one per child. Under squared error the children's
 * means come from the per-bin sums kept by keepSplitLeafStats; under absolute error the medians
 * are recomputed from the routed samples.
 */
#include <cmath>
#include <stdexcept>
#include <string>

#include "discretizers/categorical_discretizer.hpp"
#include "discretizers/categorical_splitters.hpp"
#include "discretizers/discretizer_factories.hpp"
#include "discretizers/impurity.hpp"
#include "discretizers/pair_discretizer.hpp"
#include "trees/best_first_growth.hpp"
#include "trees/fit_input_checks.hpp"
#include "trees/node_split_search.hpp"
#include "trees/numeric_fallback_discretizer.hpp"
#include "trees/varnel_tree.hpp"

namespace {

// Prefix for the error messages raised by the input checks of fit.
constexpr const char* kFit = "RegressionVarnelTree::fit";

// Non-finite targets would reach sorts and ordered containers (median search) or turn the
// tree into NaN leaves.
void checkTargetsFinite(const arma::Mat<float>& y) {
  // Every output of every sample is checked, and the first non-finite one is named in the message.
  for (arma::uword s = 0; s < y.n_cols; ++s) {
    for (arma::uword o = 0; o < y.n_rows; ++o) {
      if (!std::isfinite(y(o, s))) {
        throw std::invalid_argument(std::string(kFit) + ": y must be finite (output " +
                                    std::to_string(o) + " of sample " + std::to_string(s) +
                                    " is not)");
      }
    }
  }
}

// Median of each output over samples, in sample order.
WeightedMedianResult outputMedian(const arma::Mat<float>& y, arma::uword output,
                                  const std::vector<arma::uword>& samples,
                                  const arma::Row<float>& weights) {
  // Builds value and weight lists that run in parallel, in the order of samples, so
  // weightedMedianAndMae sees each value with its own sample's weight; its result gives both the
  // median prediction and the MAE used as child impurity.
  std::vector<float> values, sampleWeights;
  values.reserve(samples.size());
  sampleWeights.reserve(samples.size());
  for (const arma::uword s : samples) {
    values.push_back(y(output, s));
    sampleWeights.push_back(weights(s));
  }
  return weightedMedianAndMae(values, sampleWeights);
}

// True when at least one sample has a finite value and a positive weight; values and weights are
// indexed by the same position, so both must come from the same node subset. For example, values
// {NaN, 2} with weights {1, 0} give false.
bool finiteValueCarriesWeight(const arma::subview_row<float>& values,
                              const arma::Row<float>& weights) {
  for (arma::uword s = 0; s < values.n_elem; ++s) {
    if (std::isfinite(values(s)) && weights(s) > 0.0f) return true;
  }
  return false;
}

// Copies the feature's columns into a std::vector for the categorical splitter and router APIs.
std::vector<arma::uword> columnList(const FeatureInfo& info) {
  return {info.columns.begin(), info.columns.end()};
}

}  // namespace

// What the shared split search needs to know about float targets.
struct RegressionSplitTraits {
  using Model = RegressionVarnelTree;
  using Targets = arma::Mat<float>;
  using RouterPtr = std::shared_ptr<InnerDiscretizerD>;

  static RouterPtr makeTrainedRouter(const Model& model, const FeatureInfo& info,
                                     const arma::Mat<float>& Xsub, const Targets& ysub,
                                     const arma::Row<float>& wsub) {
    std::shared_ptr<RegressionDiscretizer> router =
        makeRegressionDiscretizer(model.learningCriterion, info);
    // A squared-error threshold tree has no mean to give a leaf without weight. When every
    // weighted sample of the node is non-finite in this feature, nothing weighted can be
    // told apart either: the router stays untrained, as when no value is finite.
    if (model.learningCriterion == SquaredError && info.kind == Continuous &&
        !finiteValueCarriesWeight(Xsub.row(info.columns(0)), wsub)) {
      // The untrained router is returned as it is, and the search is left to deal with it.
      return router;
    }
    const TreeBuildingParams& inner = model.innerParams;
    // Threshold routers are trained with the inner tree parameters, not the outer ones used for
    // the node's own split.
    router->trainOnFeature(Xsub, info, ysub, inner.min_leaf_size, inner.min_impurity_decrease,
                           inner.max_depth, inner.max_leaf_nodes, wsub);
    return router;
  }

  static ShapeBranchAssignmentSearch searchRouter(const Model& model,
                                                  const InnerDiscretizerD& router,
                                                  double impurity, arma::uword maxPartitions,
                                                  const CoordinateDescentParams& cd,
                                                  std::mt19937_64& rng, const Targets& ysub,
                                                  const arma::Row<float>& wsub, arma::uword n,
                                                  bool separateLastBin) {
    // Only absolute error hands the search the node's targets and weights; under squared error
    // both are passed as null.
    const bool absolute = model.learningCriterion == AbsoluteError;
    return searchShapeBranchAssignmentFromDiscretizer(
        router, model.learningCriterion, impurity, maxPartitions, model.outerParams, cd, rng, {},
        model.numOutputs, absolute ? &ysub : nullptr, absolute ? &wsub : nullptr, n,
        separateLastBin);
  }

  // Trains a categorical router with a single split, bounded by the outer min_leaf_size rather
  // than the inner tree parameters.
  static RouterPtr categoricalSecondChance(const Model& model, const FeatureInfo& info,
                                           const arma::Mat<float>& Xsub, const Targets& ysub,
                                           const arma::Row<float>& wsub) {
    auto router = std::make_shared<CategoricalRegressionDiscretizer>(model.learningCriterion);
    const std::vector<arma::uword> rows = columnList(info);
    CategoricalRegressionSplitter splitter(Xsub, wsub, rows, ysub, model.learningCriterion);
    router->trainOneSplit(Xsub, rows, splitter, model.outerParams.min_leaf_size);
    return router;
  }

  static RouterPtr numericFallback(const Model& model, const arma::Mat<float>& Xsub,
                                   arma::uword row, const Targets& ysub,
                                   const arma::Row<float>& wsub, arma::uword minLeafSize,
                                   const InnerDiscretizerD& sortedBy) {
    return searchNumericFallbackBranching(model.learningCriterion, Xsub, row, ysub, wsub,
                                          minLeafSize, &sortedBy);
  }

  // The callback captures model by reference, so it must not outlive the model.
  static BranchingStatsCallback statsCallback(const Model& model) {
    return [&model](ShapeBestBranchingState& state, const ShapeBranchAssignmentSearchResult& r,
                    const std::vector<std::vector<std::vector<double>>>& binStats) {
      model.keepSplitLeafStats(state, r, binStats);
    };
  }

  // Scores two features' existing sample partitions taken jointly, under the model's criterion and
  // averaged over its outputs.
  static double pairJointImpurity(const Model& model, const FeatureSplitRecord& a,
                                  const FeatureSplitRecord& b, const Targets& ysub,
                                  const arma::Row<float>& wsub) {
    return RegressionVarnelTree::pairJointImpurity(a.samplePartitions, a.numPartitions,
                                                   b.samplePartitions, b.numPartitions, ysub,
                                                   wsub, model.learningCriterion,
                                                   model.numOutputs);
  }

  static RouterPtr makeTrainedPairRouter(const Model& model, const FeatureInfo& a,
                                         const FeatureInfo& b, const arma::Col<arma::uword>& rows,
                                         const arma::Mat<float>& Xsub, const Targets& ysub,
                                         const arma::Row<float>& wsub) {
    auto router = std::make_shared<PairRegressionDiscretizer>(model.learningCriterion, a, b);
    const TreeBuildingParams& inner = model.innerParams;
    router->train(Xsub, rows, ysub, inner.min_leaf_size, inner.min_impurity_decrease,
                  inner.max_depth, inner.max_leaf_nodes, wsub);
    return router;
  }

  // These bin statistics are what partitionOutputStats later sums when makeChildren builds the
  // children.
  static void storeBinStatistics(ShapeFunctionNode& candidate,
                                 std::vector<std::vector<std::vector<double>>>&& stats) {
    candidate.binStatistics = std::move(stats);
  }
};

void RegressionVarnelTree::keepSplitLeafStats(
    ShapeBestBranchingState& state, const ShapeBranchAssignmentSearchResult& /*result*/,
    const std::vector<std::vector<std::vector<double>>>& binStats) const {
  // Only squared error keeps the bin sums; the absolute-error children take medians from samples,
  // so binStatistics is left empty and makeChildren's size check applies to squared error alone.
  if (learningCriterion == SquaredError) {
    state.binStatistics = binStats;
  } else {
    state.binStatistics.clear();
  }
}

void RegressionVarnelTree::fit(const arma::Mat<float>& X, const arma::Mat<float>& y,
                               const arma::Row<float>& weights,
                               const std::vector<FeatureInfo>& features) {
  // Every check runs before the model changes: a refit on bad input keeps the old tree.
  if (X.n_cols != y.n_cols) {
    throw std::invalid_argument("RegressionVarnelTree::fit: X.n_cols must match y.n_cols");
  }
  if (y.n_rows == 0) {
    throw std::invalid_argument("RegressionVarnelTree::fit: y must have at least one output (row)");
  }
  if (X.n_rows == 0) {
    throw std::invalid_argument(
        "RegressionVarnelTree::fit: X must have at least one feature (row)");
  }
  if (weights.n_elem != X.n_cols) {
    throw std::invalid_argument(
        "RegressionVarnelTree::fit: sample_weights length must match number of samples");
  }
  // Weight values are checked only after their count is known to match the samples.
  checkTrainingSampleWeights(weights, kFit);
  checkTargetsFinite(y);
  checkFeatureDescriptions(features, X.n_rows, kFit);

  numOutputs = y.n_rows;
  sampleWeights = weights;
  featureInfos = features;
  // Reseeding from randomState means two fits on the same input draw the same random sequence.
  rng.seed(randomState);
  // From here the old tree is discarded; the leaf vectors are cleared next so their first entry is
  // the root's.
  resetForFit(featureInfos.size());
  leafRegressionStats.clear();
  leafNumSamples.clear();
  leafPredictions.clear();

  ShapeFunctionNode root;
  root.sampleIndices = allSamples(X.n_cols);
  root.numPartitions = numPartitions;
  // A plain copy of the sample indices, in the form outputMedian takes.
  const std::vector<arma::uword> samples(root.sampleIndices.begin(), root.sampleIndices.end());
  std::vector<double> prediction(numOutputs, 0.0);
  if (learningCriterion == SquaredError) {
    // Each output's list holds a sum in entry 0 and a sum of squares in entry 1, as their use
    // below shows. For example, a first entry of 10 over a total weight of 4 gives a prediction of
    // 2.5.
    const std::vector<std::vector<double>> sums = nodeOutputStats(root, y);
    double totalWeight = 0.0;
    for (arma::uword s = 0; s < weights.n_elem; ++s) totalWeight += weights(s);
    std::vector<float> stats;
    for (arma::uword o = 0; o < numOutputs; ++o) {
      // Stats are stored as floats, interleaved per output: sum, then square, for output 0, then
      // output 1, and so on.
      stats.push_back(static_cast<float>(sums[o][0]));
      stats.push_back(static_cast<float>(sums[o][1]));
      // A zero total weight gives a prediction of 0 rather than a division by zero.
      prediction[o] = totalWeight <= 0.0 ? 0.0 : sums[o][0] / totalWeight;
    }
    leafRegressionStats.push_back(std::move(stats));
    // Impurity is averaged over outputs, so it stays on the same scale whatever the output count.
    root.impurity =
        squaredErrorImpurity(sums, totalWeight) / static_cast<double>(numOutputs);
  } else {
    for (arma::uword o = 0; o < numOutputs; ++o) {
      prediction[o] = outputMedian(y, o, samples, weights).median;
    }
    // An empty entry keeps leafRegressionStats aligned with the other leaf vectors.
    leafRegressionStats.emplace_back();
    root.impurity = impurityAtNode(y, root);
  }
  leafNumSamples.push_back(X.n_cols);
  leafPredictions.push_back(std::move(prediction));
  nodes.push_back(std::move(root));
  // The root starts with an empty child list, which commitSplit fills if it is split.
  childIndices.emplace_back();
  rootIndex = 0;

  growTreeBestFirst(
      growthParams, nodes[0],
      [&](ShapeFunctionNode& node, arma::uword minLeafSize, arma::uword maxChildren) {
        return findSplitCandidates(node, X, y, minLeafSize, maxChildren);
      },
      [&](ShapeFunctionNode& candidate) { return makeChildren(candidate, y); },
      [&](ShapeFunctionNode& candidate, std::vector<ShapeFunctionNode>& kids) {
        commitSplit(candidate, kids);
      });
  finishFit();
}

std::vector<ShapeFunctionNode> RegressionVarnelTree::findSplitCandidates(
    ShapeFunctionNode& node, const arma::Mat<float>& X, const arma::Mat<float>& y,
    arma::uword minLeafSize, arma::uword maxChildren) {
  node.impurity = impurityAtNode(y, node);
  // A node becomes a leaf when no two children could each hold minLeafSize samples, or when it is
  // already pure. With 7 samples, 7 / 2 is 3, so a minLeafSize of 4 stops here and one of 3 goes
  // on to search.
  if (minLeafSize > node.sampleIndices.n_elem / 2 || node.impurity <= 0.0) {
    node.makeLeaf();
    return {};
  }
  return NodeSplitSearch<RegressionSplitTraits>(*this, node, X, y, node.impurity, maxChildren)
      .run();
}

// Adds up the sums, squares and weights of every bin that the candidate maps to this partition.
RegressionVarnelTree::PartitionStats RegressionVarnelTree::partitionOutputStats(
    const ShapeFunctionNode& candidate, arma::uword partition) const {
  PartitionStats out;
  out.sums.assign(numOutputs, 0.0);
  out.squares.assign(numOutputs, 0.0);
  for (arma::uword bin = 0; bin < candidate.binToPartition.size(); ++bin) {
    if (candidate.binToPartition[bin] != partition) continue;
    // A bin without statistics or weight adds nothing; a stat list shorter than two entries is
    // skipped for that output.
    if (bin < candidate.binStatistics.size()) {
      const auto& binStats = candidate.binStatistics[bin];
      for (arma::uword o = 0; o < numOutputs && o < binStats.size(); ++o) {
        if (binStats[o].size() < 2) continue;
        out.sums[o] += binStats[o][0];
        out.squares[o] += binStats[o][1];
      }
    }
    if (bin < candidate.binWeights.size()) out.weight += candidate.binWeights[bin];
  }
  return out;
}

std::vector<ShapeFunctionNode> RegressionVarnelTree::makeChildren(ShapeFunctionNode& candidate,
                                                                  const arma::Mat<float>& y) {
  // Child i receives the samples of partition i, and the loop below uses the same index for its
  // stats.
  const std::vector<std::vector<arma::uword>> lists = routeSamplesToPartitions(candidate);
  std::vector<ShapeFunctionNode> kids = makeChildNodes(candidate, lists, numPartitions);
  const bool squared = learningCriterion == SquaredError;
  // Under squared error each bin needs both its statistics and its weight, or the partition sums
  // would mix bins.
  if (squared && candidate.binStatistics.size() != candidate.binWeights.size()) {
    throw std::runtime_error(
        "RegressionVarnelTree::fit: splitBinWeights / splitLeafStats size mismatch");
  }
  const double outputs = static_cast<double>(numOutputs);
  for (arma::uword i = 0; i < kids.size(); ++i) {
    std::vector<double> prediction(numOutputs, 0.0);
    std::vector<float> stats;
    if (squared) {
      const PartitionStats part = partitionOutputStats(candidate, i);
      std::vector<std::vector<double>> sums(numOutputs);
      for (arma::uword o = 0; o < numOutputs; ++o) {
        stats.push_back(static_cast<float>(part.sums[o]));
        stats.push_back(static_cast<float>(part.squares[o]));
        // The child's mean is sum over weight, or 0 for a weightless partition, as for the root.
        prediction[o] = part.weight <= 0.0 ? 0.0 : part.sums[o] / part.weight;
        sums[o] = {part.sums[o], part.squares[o]};
      }
      kids[i].impurity = squaredErrorImpurity(sums, part.weight) / outputs;
    } else {
      // Medians cannot be combined from bin sums, so each output's median and MAE are taken over
      // the child's own samples, and the MAE is averaged over outputs.
      double maeSum = 0.0;
      for (arma::uword o = 0; o < numOutputs; ++o) {
        const WeightedMedianResult r = outputMedian(y, o, lists[i], sampleWeights);
        prediction[o] = r.median;
        maeSum += r.mae;
      }
      kids[i].impurity = maeSum / outputs;
    }
    // Children start as leaves; a later split of a child makes it an inner node.
    kids[i].isLeaf = true;
    leafRegressionStats.push_back(std::move(stats));
    leafNumSamples.push_back(lists[i].size());
    leafPredictions.push_back(std::move(prediction));
  }
  return kids;
}
