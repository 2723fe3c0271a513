#pragma once

#include <armadillo>
#include <vector>

#include "discretizers/learning_criterion.hpp"
#include "trees/leaf_aggregate_branch_assignment.hpp"

// What a search may assume about the per-bin sums of one router, checked once per search.
struct BinSumFacts {
  // The enclosures of weighted_impurity_bounds hold: every value finite, weights and class
  // weights >= 0, and every bin's lists of one output as long as every other bin's (so a
  // partition's lists have the same length however its bins came and went).
  bool boundable = false;
  // Every sum of any bins' entries, in any order and with bins taken out again, is exact: the
  // entries of each component are multiples of one power of two whose absolute sum stays below
  // 2^53 of it. A running assignment then holds exactly the sums a from-scratch one would.
  bool allExact = false;
  std::vector<std::vector<char>> exactComponent;  // [output][k]
  bool exactWeights = false;
};

BinSumFacts analyseBinSums(LearningCriterion criterion, const NestedBinStatistics& stats,
                           const std::vector<double>& weights, arma::uword outputs);

// Bounds, per partition of a leaf-aggregation branch assignment that is moved bin by bin, of
// the distance between each running sum and the sum a from-scratch construction of the current
// map would hold (the bins of the partition added in bin order). Both lie within
// gamma_B * (sum of the magnitudes the partition holds) of the exact real sum, and the running
// sum also within the rounding of every operation since its own construction; so the radius
// grows by 2 gamma_B |x| for every entry x that enters or leaves, and by u |s| for every new
// running value s. Exact components keep radius 0.
class TrackedSumErrors {
 public:
  using LeafAggregation = leaf_aggregate::LeafAggregationBranchAssignment<std::vector<double>>;

  // Starts from A as constructed: its sums are the from-scratch sums of its map.
  void reset(const BinSumFacts& facts, const LeafAggregation& A);
  // The same for an assignment of which only the partition weights are summed: sums of the bin
  // weights in partitionWeights, per partition, kept current by the caller's moves.
  void resetWeights(const BinSumFacts& facts, const std::vector<arma::uword>& assignments,
                    arma::uword K, const std::vector<double>& binWeights,
                    const std::vector<double>& partitionWeights);
  // After A moved bin into (added) or out of partition p.
  void moved(arma::uword bin, arma::uword p, bool added);

  const std::vector<std::vector<double>>& statRadius(arma::uword p) const { return radius[p]; }
  double weightRadius(arma::uword p) const { return weightRadii[p]; }
  arma::uword binCount(arma::uword p) const { return bins[p]; }

 private:
  void grow(arma::uword bin, arma::uword p);
  void movedPair(arma::uword bin, arma::uword p);

  void start(const std::vector<arma::uword>& assignments, arma::uword K);

  const BinSumFacts* facts = nullptr;
  const NestedBinStatistics* binStats = nullptr;        // null: weights only
  const std::vector<std::vector<std::vector<double>>>* sums = nullptr;  // [partition][output][k]
  const std::vector<double>* binWeights = nullptr;
  const std::vector<double>* sumWeights = nullptr;
  double perMagnitude = 0.0;                         // 2 gamma_B, with its own rounding
  std::vector<std::vector<std::vector<double>>> radius;  // [partition][output][k]
  std::vector<double> weightRadii;
  std::vector<arma::uword> bins;  // bins in each partition
  bool pairs = false;  // one output of two entries everywhere: moves take movedPair
  bool exactPair[2] = {false, false};
};
