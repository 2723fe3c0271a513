#pragma once

#include <armadillo>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "discretizers/numeric_tolerances.hpp"
#include "trees/best_branching_state.hpp"
#include "trees/branch_assignment_search.hpp"
#include "trees/pair_ranking.hpp"
#include "trees/shape_function_node.hpp"

// The split search of one node, shared by both tree models. Traits supplies what differs
// between them: the targets' type, how routers are made and trained, what the
// branch-assignment search is given, the statistics callback, the pair ranking's joint
// impurity and the per-bin statistics a candidate carries.
//
// Draws from the model's generator happen in this order: feature bagging; then feature by
// feature the first search and a categorical second chance; then the pair searches. The
// continuous second chance draws from a copy that is thrown away.
template <typename Traits>
class NodeSplitSearch {
 public:
  using Model = typename Traits::Model;
  using Targets = typename Traits::Targets;
  using RouterPtr = std::shared_ptr<InnerDiscretizerD>;

  NodeSplitSearch(Model& model, const ShapeFunctionNode& node, const arma::Mat<float>& X,
                  const Targets& y, double nodeImpurity, arma::uword maxChildren)
      : model(model),
        node(node),
        n(node.sampleIndices.n_elem),
        nodeImpurity(nodeImpurity),
        maxChildren(maxChildren),
        Xsub(X.cols(node.sampleIndices)),
        ysub(y.cols(node.sampleIndices)),
        wsub(subsetSampleWeights(model.sampleWeights, node.sampleIndices)),
        // A k-way result needs k non-empty partitions, so no state beyond n is ever used;
        // sizing by n keeps a huge partition limit from allocating.
        states(std::min(maxChildren, n) + 1),
        keepStats(Traits::statsCallback(model)) {}

  std::vector<ShapeFunctionNode> run() {
    std::vector<arma::uword> all(model.featureInfos.size());
    std::iota(all.begin(), all.end(), arma::uword{0});
    const std::vector<arma::uword> tried = model.featureBagging(all, model.rng);
    for (const arma::uword f : tried) searchFeature(f);
    std::vector<PairRouterCandidate> keptPairs;
    if (model.pairwiseCandidates > 0) keptPairs = searchPairs();
    return candidates(keptPairs);
  }

 private:
  ShapeBranchAssignmentSearch searchRouter(const InnerDiscretizerD& router,
                                           arma::uword maxPartitions,
                                           const CoordinateDescentParams& cd,
                                           std::mt19937_64& rng, bool separateLastBin) const {
    return Traits::searchRouter(model, router, nodeImpurity, maxPartitions, cd, rng, ysub, wsub,
                                n, separateLastBin);
  }

  void offer(const ShapeBranchAssignmentSearch& search, const std::vector<arma::uword>& features,
             const arma::Col<arma::uword>& rows, const RouterPtr& router, double penalty) {
    updateBestBranchingStates(search, states, features, n, rows, router, keepStats, penalty);
  }

  bool holdsNonFinite(arma::uword row) const {
    const arma::subview_row<float> values = Xsub.row(row);
    for (arma::uword s = 0; s < n; ++s) {
      if (!std::isfinite(values(s))) return true;
    }
    return false;
  }

  void searchFeature(arma::uword f) {
    const FeatureInfo& info = model.featureInfos.at(f);
    RouterPtr router = Traits::makeTrainedRouter(model, info, Xsub, ysub, wsub);
    if (!router->isTrained()) return;

    const ShapeBranchAssignmentSearch first =
        searchRouter(*router, maxChildren, model.cdParams, model.rng, true);
    offer(first, {f}, info.columns, router, 0.0);
    ShapeBranchAssignmentSearchResult chosen = first.best;
    RouterPtr chosenRouter = router;

    const bool continuous = info.kind == Continuous;
    const arma::uword row = continuous ? info.columns(0) : 0;
    const bool secondChance =
        !chosen.defaultSplitFeasible ||
        (continuous && (holdsNonFinite(row) ||
                        model.innerParams.min_leaf_size > model.outerParams.min_leaf_size));
    if (secondChance) {
      const CoordinateDescentParams noSweeps{0, model.cdParams.patience};
      RouterPtr second;
      ShapeBranchAssignmentSearch secondSearch;
      if (continuous) {
        // The feature's own router sorted this row already.
        second = Traits::numericFallback(model, Xsub, row, ysub, wsub,
                                         model.outerParams.min_leaf_size, *router);
        std::mt19937_64 scratch = model.rng;  // leaves the model's generator where it is
        secondSearch = searchRouter(*second, 2, noSweeps, scratch, true);
      } else {
        second = Traits::categoricalSecondChance(model, info, Xsub, ysub, wsub);
        secondSearch = searchRouter(*second, 2, noSweeps, model.rng, true);
      }
      offer(secondSearch, {f}, info.columns, second, 0.0);
      const ShapeBranchAssignmentSearchResult& better = secondSearch.best;
      if (better.valid &&
          (!chosen.valid || better.objective < chosen.objective ||
           (better.objective == chosen.objective && better.numPartitions < chosen.numPartitions))) {
        chosen = better;
        chosenRouter = second;
      }
    }
    if (model.pairwiseCandidates > 0) recordFeatureSplit(records, f, chosen, *chosenRouter, n);
  }

  std::vector<PairRouterCandidate> searchPairs() {
    const std::vector<PairRankEntry> ranking = rankFeaturePairs(
        records, model.pairwiseCandidates,
        [this](const FeatureSplitRecord& a, const FeatureSplitRecord& b) {
          return Traits::pairJointImpurity(model, a, b, ysub, wsub);
        });
    std::vector<PairRouterCandidate> kept;
    kept.reserve(ranking.size());
    for (const PairRankEntry& entry : ranking) {
      kept.push_back({entry.featureA, entry.featureB, model.featureInfos.at(entry.featureA),
                      model.featureInfos.at(entry.featureB)});
    }
    for (const PairRouterCandidate& pair : kept) {
      const arma::Col<arma::uword> rows =
          arma::join_cols(pair.featureInfoA.columns, pair.featureInfoB.columns);
      RouterPtr router =
          Traits::makeTrainedPairRouter(model, pair.featureInfoA, pair.featureInfoB, rows, Xsub,
                                        ysub, wsub);
      if (router->numLeaves() < 2) continue;
      const ShapeBranchAssignmentSearch search =
          searchRouter(*router, maxChildren, model.cdParams, model.rng, false);
      offer(search, {pair.featureA, pair.featureB}, rows, router, model.pairwisePenalty);
    }
    return kept;
  }

  std::vector<ShapeFunctionNode> candidates(const std::vector<PairRouterCandidate>& keptPairs) {
    std::vector<ShapeFunctionNode> out;
    for (ShapeBestBranchingState& state : states) {
      if (!(std::isfinite(state.score) && state.score > kGainSlack)) continue;
      ShapeFunctionNode candidate = node;
      candidate.isLeaf = false;
      candidate.gain = state.score;
      candidate.feature = state.feature;
      candidate.logicalFeatures = state.logicalFeatures;
      candidate.routingFeatures.assign(state.routingFeatures.begin(), state.routingFeatures.end());
      candidate.innerDiscretizer = state.innerDiscretizer;
      candidate.binToPartition = std::move(state.binToPartition);
      candidate.sampleBins = std::move(state.sampleBins);
      candidate.binWeights = std::move(state.binWeights);
      candidate.binSampleCounts = std::move(state.binSampleCounts);
      candidate.numPartitions = state.numPartitions;
      candidate.impurityDecrease = state.impurityDecrease;
      candidate.pairCandidates = keptPairs;
      Traits::storeBinStatistics(candidate, std::move(state.binStatistics));
      out.push_back(std::move(candidate));
    }
    return out;
  }

  Model& model;
  const ShapeFunctionNode& node;
  const arma::uword n;
  const double nodeImpurity;
  const arma::uword maxChildren;
  // The node's columns in node sample order: router bins hold positions into these.
  const arma::Mat<float> Xsub;
  const Targets ysub;
  const arma::Row<float> wsub;
  std::vector<ShapeBestBranchingState> states;  // index = partition count
  const BranchingStatsCallback keepStats;
  std::vector<FeatureSplitRecord> records;  // pair ranking's first stage, bagging order
};
