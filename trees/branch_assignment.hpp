#pragma once

#include <armadillo>
#include <memory>
#include <vector>

#include "discretizers/learning_criterion.hpp"

// The objective of one assignment of a router's bins (the leaves of its inner tree) to K
// child partitions, kept current while single bins are taken out and put back. Every list
// it references belongs to the caller and must outlive it; in the assignment list the value
// K marks a bin that is out.
class BranchAssignment {
 public:
  BranchAssignment(std::vector<arma::uword>& assignments, arma::uword numPartitions,
                   const std::vector<arma::uword>& leafSampleCounts)
      : assignments(assignments),
        numPartitions(numPartitions),
        leafSampleCounts(leafSampleCounts),
        partitionSampleCounts(numPartitions, 0) {}
  BranchAssignment(const BranchAssignment&) = delete;
  BranchAssignment& operator=(const BranchAssignment&) = delete;
  virtual ~BranchAssignment() = default;

  // sum_p W_p * I_p / sum_p W_p over the assigned bins; 0 when no weight is assigned. Not
  // divided by the number of outputs.
  virtual double objective() const = 0;
  // Puts an unassigned bin into partition p < K (neither is checked).
  virtual void assignLeaf(arma::uword bin, arma::uword partition) = 0;
  // Takes a bin out of its partition; std::runtime_error when it is not in one.
  virtual void removeLeaf(arma::uword bin) = 0;
  // The objective the assignment would have with the unassigned bin put into partition p,
  // leaving the object as it is; a filter for searches. It may differ from the objective of a
  // from-scratch construction of that assignment by rounding. This fallback puts the bin in,
  // reads the objective and takes the bin out again, so the state afterwards equals the state
  // before only up to rounding; every branch assignment here overrides it without that round
  // trip. std::runtime_error when the bin is assigned or either index is out of range.
  virtual double objectiveIfAssigned(arma::uword bin, arma::uword partition) const;

  std::vector<arma::uword>& assignments;
  arma::uword numPartitions;
  const std::vector<arma::uword>& leafSampleCounts;
  std::vector<arma::uword> partitionSampleCounts;  // read directly by callers
};

using NestedBinStatistics = std::vector<std::vector<std::vector<double>>>;  // [bin][output][k]
using BinTargetLists = std::vector<std::vector<std::vector<float>>>;        // [bin][output][i]
using BinWeightLists = std::vector<std::vector<float>>;                     // [bin][i]
struct SortedBinTargets;  // trees/sorted_bin_targets.hpp

// Entropy, Gini (output count = classesPerOutput.size()) and SquaredError (numOutputs).
std::unique_ptr<BranchAssignment> makeBranchAssignment(
    LearningCriterion criterion, std::vector<arma::uword>& assignments, arma::uword numPartitions,
    const NestedBinStatistics& leafStats, const std::vector<double>& leafWeights,
    const std::vector<arma::uword>& leafSampleCounts,
    const std::vector<arma::uword>& classesPerOutput, arma::uword numOutputs);

// AbsoluteError over per-bin targets and weights; leafStats is a placeholder and not read.
// The backend is chosen by VARNELKIT_MAE_BACKEND, read at every call.
std::unique_ptr<BranchAssignment> makeBranchAssignment(
    LearningCriterion criterion, std::vector<arma::uword>& assignments, arma::uword numPartitions,
    const NestedBinStatistics& leafStats, const std::vector<double>& leafWeights,
    const std::vector<arma::uword>& leafSampleCounts, const BinTargetLists* maeLeafYs,
    const BinWeightLists* maeLeafWs);

// The same with every bin's targets already sorted by sortBinTargets over maeLeafYs and
// maeLeafWs, for callers that create many assignments over the same bins; presorted must
// outlive the object. nullptr sorts internally. The results do not depend on which is used.
std::unique_ptr<BranchAssignment> makeBranchAssignment(
    LearningCriterion criterion, std::vector<arma::uword>& assignments, arma::uword numPartitions,
    const NestedBinStatistics& leafStats, const std::vector<double>& leafWeights,
    const std::vector<arma::uword>& leafSampleCounts, const BinTargetLists* maeLeafYs,
    const BinWeightLists* maeLeafWs, const SortedBinTargets* presorted);
