#pragma once

#include <armadillo>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "discretizers/inner_discretizer.hpp"
#include "trees/branch_assignment_search.hpp"

// The best split found so far at one node for one partition count k; the split search keeps
// one per k and only ever offers k-way results to state k.
struct ShapeBestBranchingState {
  double score = -std::numeric_limits<double>::infinity();  // penalised score kept
  arma::uword feature = 0;  // first logical feature of the kept router
  std::vector<arma::uword> binToPartition;
  double impurityDecrease = 0.0;  // unpenalised
  std::vector<arma::uword> sampleBins;  // bin of every node sample (node sample order)
  std::vector<arma::uword> binSampleCounts;
  arma::uword numPartitions = 0;  // 0 while empty
  std::vector<double> binWeights;
  std::vector<std::vector<std::vector<double>>> binStatistics;  // kept by the stats callback
  std::shared_ptr<InnerDiscretizerD> innerDiscretizer;
  arma::Col<arma::uword> routingFeatures;  // X rows the kept router reads
  std::vector<arma::uword> logicalFeatures;
};

// Copies the per-bin statistics a model keeps for a taken result into the state.
using BranchingStatsCallback =
    std::function<void(ShapeBestBranchingState&, const ShapeBranchAssignmentSearchResult&,
                       const std::vector<std::vector<std::vector<double>>>&)>;

// Offers every valid result of one router's search (ascending k) to the state of its k,
// with penalty subtracted from its score. The states must cover every k the search can
// return with non-empty partitions (k <= node samples); larger k are ignored.
void updateBestBranchingStates(const ShapeBranchAssignmentSearch& search,
                               std::vector<ShapeBestBranchingState>& states,
                               const std::vector<arma::uword>& logicalFeatures, arma::uword n,
                               const arma::Col<arma::uword>& routingRows,
                               const std::shared_ptr<InnerDiscretizerD>& router,
                               const BranchingStatsCallback& keepStats, double penalty);

// Takes result into state when strictly better (on equal score only with fewer partitions);
// true when taken.
bool updateBestBranchingState(const ShapeBranchAssignmentSearchResult& result,
                              ShapeBestBranchingState& state, arma::uword feature, arma::uword n,
                              const arma::Col<arma::uword>& routingRows,
                              const std::shared_ptr<InnerDiscretizerD>& router,
                              const BranchingStatsCallback& keepStats);

void fillSampleBinsFromDiscretizer(ShapeBestBranchingState& state,
                                   const ShapeBranchAssignmentSearchResult& result,
                                   arma::uword feature, arma::uword n,
                                   const std::vector<std::vector<arma::uword>>& binSampleLists);

// Element i is weights(sampleIndices(i)).
arma::Row<float> subsetSampleWeights(const arma::Row<float>& weights,
                                     const arma::Col<arma::uword>& sampleIndices);
