#pragma once

#include <armadillo>
#include <memory>
#include <vector>

#include "trees/branch_assignment.hpp"

// Branch assignments whose objective follows from per-bin statistics summed per partition:
// class weights per output (Entropy, Gini) or [sum w*y, sum w*y^2] per output (SquaredError).
namespace leaf_aggregate {

// Scores one partition's summed statistics (one list per output); stateless.
template <typename Stats>
class ILeafAggregateProcessor {
 public:
  virtual ~ILeafAggregateProcessor() = default;
  virtual double impurity(const std::vector<Stats>& stats, double weight) const = 0;
};

// Entropy in bits of the class weights, summed over outputs; the weight is not used.
class EntropyProcessor final : public ILeafAggregateProcessor<std::vector<double>> {
 public:
  double impurity(const std::vector<std::vector<double>>& stats, double weight) const override;
};

// Gini impurity of the class weights, summed over outputs; the weight is not used.
class GiniProcessor final : public ILeafAggregateProcessor<std::vector<double>> {
 public:
  double impurity(const std::vector<std::vector<double>>& stats, double weight) const override;
};

// Weighted variance from [sum w*y, sum w*y^2] and the weight, summed over outputs.
class SquaredErrorProcessor final : public ILeafAggregateProcessor<std::vector<double>> {
 public:
  double impurity(const std::vector<std::vector<double>>& stats, double weight) const override;
};

// Construction refuses (std::runtime_error) lists of different lengths, a bin with fewer
// statistics lists than outputs and a bin outside every partition. A move costs one pass over
// the moved bin's statistics and one impurity evaluation of its partition.
template <typename Stats>
class LeafAggregationBranchAssignment : public BranchAssignment {
 public:
  LeafAggregationBranchAssignment(std::vector<arma::uword>& assignments, arma::uword numPartitions,
                                  const std::vector<std::vector<Stats>>& leafStats,
                                  const std::vector<double>& leafWeights,
                                  const std::vector<arma::uword>& leafSampleCounts,
                                  arma::uword numOutputs,
                                  std::unique_ptr<ILeafAggregateProcessor<Stats>> processor);

  double objective() const override;
  void assignLeaf(arma::uword bin, arma::uword partition) override;
  void removeLeaf(arma::uword bin) override;
  // Same arithmetic as assignLeaf followed by objective, on a scratch copy of the partition.
  double objectiveIfAssigned(arma::uword bin, arma::uword partition) const override;

  double weightedImpuritySum = 0.0;  // sum_p partitionWeights[p] * partitionImpurities[p]
  double totalWeight = 0.0;          // leafWeights summed over the assigned bins
  const std::vector<std::vector<Stats>>& leafStats;  // [bin][output]
  const std::vector<double>& leafWeights;            // [bin]
  arma::uword numOutputs;
  // [partition][output]: each list as long as the longest list added to it.
  std::vector<std::vector<Stats>> partitionStats;
  std::vector<double> partitionWeights;
  std::vector<double> partitionImpurities;
  std::unique_ptr<ILeafAggregateProcessor<Stats>> processor;

 private:
  mutable std::vector<Stats> scratchStats;  // one partition's statistics for what-if queries
  bool squaredPairs = false;  // SquaredError, one output, two entries in every bin
};

extern template class LeafAggregationBranchAssignment<std::vector<double>>;

}  // namespace leaf_aggregate

// One class per criterion, so that each carries its own type identity.
class EntropyBranchAssignment final
    : public leaf_aggregate::LeafAggregationBranchAssignment<std::vector<double>> {
 public:
  EntropyBranchAssignment(std::vector<arma::uword>& assignments, arma::uword numPartitions,
                          const NestedBinStatistics& leafStats,
                          const std::vector<double>& leafWeights,
                          const std::vector<arma::uword>& leafSampleCounts,
                          arma::uword numOutputs);
};

class GiniBranchAssignment final
    : public leaf_aggregate::LeafAggregationBranchAssignment<std::vector<double>> {
 public:
  GiniBranchAssignment(std::vector<arma::uword>& assignments, arma::uword numPartitions,
                       const NestedBinStatistics& leafStats, const std::vector<double>& leafWeights,
                       const std::vector<arma::uword>& leafSampleCounts, arma::uword numOutputs);
};

class SquaredErrorBranchAssignment final
    : public leaf_aggregate::LeafAggregationBranchAssignment<std::vector<double>> {
 public:
  SquaredErrorBranchAssignment(std::vector<arma::uword>& assignments, arma::uword numPartitions,
                               const NestedBinStatistics& leafStats,
                               const std::vector<double>& leafWeights,
                               const std::vector<arma::uword>& leafSampleCounts,
                               arma::uword numOutputs);
};
