/*
 * Keeps the best k-way split per partition count at a node: each valid search result is penalised,
 * filtered and, when better, copied with its router, sample bins and statistics into the state of
 * its k.
 */
#include "trees/best_branching_state.hpp"

#include <cmath>
#include <stdexcept>

#include "discretizers/numeric_tolerances.hpp"

void updateBestBranchingStates(const ShapeBranchAssignmentSearch& search,
                               std::vector<ShapeBestBranchingState>& states,
                               const std::vector<arma::uword>& logicalFeatures, arma::uword n,
                               const arma::Col<arma::uword>& routingRows,
                               const std::shared_ptr<InnerDiscretizerD>& router,
                               const BranchingStatsCallback& keepStats, double penalty) {
  // An empty logical feature list records feature 0.
  const arma::uword feature = logicalFeatures.empty() ? 0 : logicalFeatures.front();
  for (const ShapeBranchAssignmentSearchResult& result : search.results) {
    if (!result.valid) continue;
    // A valid result has k non-empty partitions, so k <= n and its state exists; the
    // guard only keeps a larger k from ever indexing past the states.
    if (result.numPartitions >= states.size()) continue;
    // The penalty is taken off a copy, so the search results keep their raw scores.
    ShapeBranchAssignmentSearchResult penalised = result;
    penalised.score -= penalty;
    ShapeBestBranchingState& state = states[penalised.numPartitions];
    if (updateBestBranchingState(penalised, state, feature, n, routingRows, router, keepStats)) {
      // Replaces the single feature updateBestBranchingState stored with the full list.
      state.logicalFeatures = logicalFeatures;
    }
  }
}

bool updateBestBranchingState(const ShapeBranchAssignmentSearchResult& result,
                              ShapeBestBranchingState& state, arma::uword feature, arma::uword n,
                              const arma::Col<arma::uword>& routingRows,
                              const std::shared_ptr<InnerDiscretizerD>& router,
                              const BranchingStatsCallback& keepStats) {
  if (!result.valid || result.binToPartition.empty()) return false;
  // Only finite scores above kGainSlack pass, so a state still at minus infinity takes any result
  // that gets past here.
  if (!std::isfinite(result.score) || result.score <= kGainSlack) return false;
  if (result.score < state.score) return false;
  // Equal scores keep the result offered first (a state holds one partition count).
  if (result.score == state.score && result.numPartitions >= state.numPartitions) return false;

  // From here the state is overwritten; the router supplies the bins' sample lists, counts and
  // weights.
  fillSampleBinsFromDiscretizer(state, result, feature, n, router->binSampleIndices());
  state.binSampleCounts = router->binSampleCounts();
  state.binWeights = router->binWeights();
  // keepStats runs after the split fields are set, so it sees the state already holding this
  // result.
  keepStats(state, result, router->binStatistics());
  state.routingFeatures = routingRows;
  state.logicalFeatures = {feature};
  state.innerDiscretizer = router;
  return true;
}

void fillSampleBinsFromDiscretizer(ShapeBestBranchingState& state,
                                   const ShapeBranchAssignmentSearchResult& result,
                                   arma::uword feature, arma::uword n,
                                   const std::vector<std::vector<arma::uword>>& binSampleLists) {
  state.score = result.score;
  state.binToPartition = result.binToPartition;
  state.impurityDecrease = result.impurityDecrease;
  state.numPartitions = result.numPartitions;
  state.feature = feature;
  // Every node sample starts in bin 0, so a sample no list names stays there, and one listed twice
  // keeps the later bin.
  state.sampleBins.assign(n, 0);
  for (arma::uword bin = 0; bin < binSampleLists.size(); ++bin) {
    for (const arma::uword s : binSampleLists[bin]) {
      if (s >= n) {
        // The state is already partly overwritten when this throws.
        throw std::runtime_error("fillSampleBinsFromDiscretizer: sample index >= Xsub columns");
      }
      state.sampleBins[s] = bin;
    }
  }
}

arma::Row<float> subsetSampleWeights(const arma::Row<float>& weights,
                                     const arma::Col<arma::uword>& sampleIndices) {
  // Keeps the order of sampleIndices; a repeated index repeats its weight.
  arma::Row<float> subset(sampleIndices.n_elem);
  for (arma::uword i = 0; i < sampleIndices.n_elem; ++i) subset(i) = weights(sampleIndices(i));
  return subset;
}
