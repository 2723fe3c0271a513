#pragma once

#include <armadillo>
#include <utility>
#include <vector>

#include "trees/branch_assignment.hpp"
#include "trees/sorted_bin_targets.hpp"
#include "trees/weighted_mae_tree.hpp"

// Absolute-error branch assignments: a partition's loss L_p is the sum over outputs of the
// weighted mean absolute deviation about the weighted median of the (target, weight) pairs its
// bins hold. The three backends below give the same objective up to rounding; they differ in
// what they keep per partition. This base holds the state and the steps they share.
class AbsoluteErrorBranchAssignmentBase : public BranchAssignment {
 public:
  double objective() const final;
  void assignLeaf(arma::uword bin, arma::uword partition) final;
  void removeLeaf(arma::uword bin) final;
  // Same arithmetic as assignLeaf followed by objective, without changing the object.
  double objectiveIfAssigned(arma::uword bin, arma::uword partition) const final;
  // L_p with the unassigned bin added, as assignLeaf would compute it; the object is unchanged.
  double lossWith(arma::uword partition, arma::uword bin) const {
    return partitionLossWith(partition, bin);
  }

  const BinTargetLists& leafYs;            // [bin][output][sample]
  const BinWeightLists& leafWs;            // [bin][sample], in each output's target order
  const std::vector<double>& leafWeights;  // [bin]
  // Target lists of the first bin that has any (0 when none has); every bin holds that many
  // lists or none (a bin without lists holds no samples).
  arma::uword numOutputs = 0;
  double weightedLossSum = 0.0;  // sum_p partitionWeights[p] * partitionLosses[p]
  double totalWeight = 0.0;      // leafWeights summed over the assigned bins
  std::vector<double> partitionWeights;
  std::vector<double> partitionLosses;

 protected:
  // Checks the lists (std::runtime_error); the backend's constructor then prepares its own
  // state and calls addAllBins.
  AbsoluteErrorBranchAssignmentBase(std::vector<arma::uword>& assignments, arma::uword numPartitions,
                                    const BinTargetLists& leafYs, const BinWeightLists& leafWs,
                                    const std::vector<double>& leafWeights,
                                    const std::vector<arma::uword>& leafSampleCounts);

  void addAllBins();

  // Backend steps. The assignment list already shows the move when the loss is recomputed.
  // addAllAssignedBins fills every partition at construction; by default bin by bin in index
  // order through addBinSamples, and a backend may do it in bulk as long as the result is the
  // same.
  virtual void addAllAssignedBins();
  virtual void addBinSamples(arma::uword bin, arma::uword partition) = 0;
  virtual void takeBinSamples(arma::uword bin, arma::uword partition) = 0;
  virtual double partitionLoss(arma::uword partition) const = 0;
  // L_p with the unassigned bin added, leaving the backend's state as it is.
  virtual double partitionLossWith(arma::uword partition, arma::uword bin) const = 0;

  // L_p from the caller's lists: the samples of every bin in the partition (and of extraBin,
  // when it is a valid bin index) gathered in bin order, stably sorted by target.
  double gatheredPartitionLoss(arma::uword partition, arma::uword extraBin) const;

 private:
  mutable std::vector<std::pair<float, float>> gatheredPairs;
  mutable std::vector<float> gatheredYs;
  mutable std::vector<float> gatheredWs;
};

// The default backend: every partition keeps its samples merged in target order per output,
// with their running weight sums, so a move is a linear merge or filter that resumes the sums
// at the first entry it changes, and the median is found by bisection over the sums.
class AbsoluteErrorBranchAssignment final : public AbsoluteErrorBranchAssignmentBase {
 public:
  // presorted: sortBinTargets of the same leafYs and leafWs, kept by reference (it must
  // outlive the object); nullptr sorts here. std::runtime_error when its shape differs.
  AbsoluteErrorBranchAssignment(std::vector<arma::uword>& assignments, arma::uword numPartitions,
                                const BinTargetLists& leafYs, const BinWeightLists& leafWs,
                                const std::vector<double>& leafWeights,
                                const std::vector<arma::uword>& leafSampleCounts,
                                const SortedBinTargets* presorted = nullptr);

 private:
  SortedBinTargets ownSorted;  // filled only when nothing was presorted

 public:
  const std::vector<std::vector<std::vector<float>>>& sortedLeafYs;  // [bin][output], ascending
  const std::vector<std::vector<std::vector<float>>>& sortedLeafWs;  // [bin][output]
  // [partition][output], ascending by target; equal targets in bin order, then in the bin's
  // sorted order: what merging the bins one by one in index order gives.
  std::vector<std::vector<std::vector<float>>> mergedYs;
  std::vector<std::vector<std::vector<float>>> mergedWs;
  std::vector<std::vector<std::vector<arma::uword>>> mergedOwners;  // bin of every entry

 private:
  // Pairwise merges of the bins' sorted runs: O(n log m) for m bins of a partition, where
  // merging them one by one would cost O(n m).
  void addAllAssignedBins() override;
  void addBinSamples(arma::uword bin, arma::uword partition) override;
  void takeBinSamples(arma::uword bin, arma::uword partition) override;
  double partitionLoss(arma::uword partition) const override;
  double partitionLossWith(arma::uword partition, arma::uword bin) const override;

  // Coordinate descent takes out most bins right after putting them in. After a merge the
  // lists it replaced are kept per output (they are the merge buffers, swapped), so taking
  // that bin out again swaps them back and restores the loss they had, instead of filtering
  // and rescanning: the filter would give the same lists in the same order.
  std::vector<std::vector<float>> undoYs;  // [output]
  std::vector<std::vector<float>> undoWs;
  std::vector<std::vector<arma::uword>> undoOwners;
  std::vector<char> undoTouched;  // [output]: the bin had samples there, so the lists swapped
  arma::uword undoPartition = 0;  // numPartitions when nothing can be undone
  arma::uword undoBin = 0;
  double undoLoss = 0.0;
  // The loss of each partition's lists, valid while lossKnown; a bin without samples leaves
  // both as they are.
  mutable std::vector<double> knownLoss;
  mutable std::vector<char> lossKnown;
  // weightedMedianAndMaeSorted(...).mae of the merge of two ascending lists (either may be
  // empty), with the same sums in the same order, without writing the merge out.
  double maeOfMerged(const std::vector<float>& aYs, const std::vector<float>& aWs,
                     const std::vector<float>& bYs, const std::vector<float>& bWs) const;
  // The loss of a partition's lists for one output from its running sums.
  double keptMae(arma::uword partition, arma::uword o) const;
  void computeRunningSums(arma::uword partition, arma::uword o, std::size_t from);
  // Running sums of every partition's lists, [partition][output], entry k over entries
  // 0 .. k in order: a merge or filter recomputes them only from the first entry it changes,
  // and a what-if walk only from the first entry of the bin. Kept when keepsRunningSums.
  bool keepsRunningSums = false;
  std::vector<std::vector<std::vector<double>>> runningWeights;
  std::vector<std::vector<std::vector<double>>> runningWeighted;
  std::vector<std::vector<double>> undoRunningWeights;  // [output], swapped like undoYs
  std::vector<std::vector<double>> undoRunningWeighted;
  // Targets and running sums of the latest loss computation (buffers, reused).
  mutable std::vector<float> prefixYs;
  mutable std::vector<double> prefixWeights;
  mutable std::vector<double> prefixWeighted;
};

// One WeightedMAETree per partition and output: logarithmic insertion and erasure per sample.
class AbsoluteErrorBranchAssignmentBst final : public AbsoluteErrorBranchAssignmentBase {
 public:
  AbsoluteErrorBranchAssignmentBst(std::vector<arma::uword>& assignments,
                                   arma::uword numPartitions, const BinTargetLists& leafYs,
                                   const BinWeightLists& leafWs,
                                   const std::vector<double>& leafWeights,
                                   const std::vector<arma::uword>& leafSampleCounts);

  std::vector<std::vector<WeightedMAETree>> partitionTrees;  // [partition][output]

 private:
  void addBinSamples(arma::uword bin, arma::uword partition) override;
  void takeBinSamples(arma::uword bin, arma::uword partition) override;
  double partitionLoss(arma::uword partition) const override;
  double partitionLossWith(arma::uword partition, arma::uword bin) const override;
};

// Keeps nothing per partition: every loss re-sorts the partition's samples.
class AbsoluteErrorBranchAssignmentSort final : public AbsoluteErrorBranchAssignmentBase {
 public:
  AbsoluteErrorBranchAssignmentSort(std::vector<arma::uword>& assignments,
                                    arma::uword numPartitions, const BinTargetLists& leafYs,
                                    const BinWeightLists& leafWs,
                                    const std::vector<double>& leafWeights,
                                    const std::vector<arma::uword>& leafSampleCounts);

 private:
  void addBinSamples(arma::uword bin, arma::uword partition) override;
  void takeBinSamples(arma::uword bin, arma::uword partition) override;
  double partitionLoss(arma::uword partition) const override;
  double partitionLossWith(arma::uword partition, arma::uword bin) const override;
};
