/*
 * Builds the branch-assignment object for one learning criterion and reports bad requests with
 * std::invalid_argument. The first overload serves Entropy, Gini and SquaredError from nested
 * per-bin statistics. The two pointer overloads serve only AbsoluteError from per-bin target and
 * weight lists, and they ignore the nested statistics. The shorter pointer overload forwards with
 * no presorted targets. The absolute-error class that gets built is read from the environment at
 * each call, so two calls can return different backends.
 */
#include <memory>
#include <stdexcept>

#include "trees/absolute_error_branch_assignment.hpp"
#include "trees/branch_assignment.hpp"
#include "trees/leaf_aggregate_branch_assignment.hpp"
#include "trees/mae_backend.hpp"
#include "trees/sorted_bin_targets.hpp"

std::unique_ptr<BranchAssignment> makeBranchAssignment(
    LearningCriterion criterion, std::vector<arma::uword>& assignments, arma::uword numPartitions,
    const NestedBinStatistics& leafStats, const std::vector<double>& leafWeights,
    const std::vector<arma::uword>& leafSampleCounts,
    const std::vector<arma::uword>& classesPerOutput, arma::uword numOutputs) {
  switch (criterion) {
    case Entropy:
      if (classesPerOutput.empty()) {
        throw std::invalid_argument(
            "makeBranchAssignment(Entropy): classesPerOutput must be non-empty");
      }
      // For classification, the number of outputs comes from the length of classesPerOutput; the
      // numOutputs argument is read only by SquaredError.
      return std::make_unique<EntropyBranchAssignment>(assignments, numPartitions, leafStats,
                                                       leafWeights, leafSampleCounts,
                                                       classesPerOutput.size());
    case Gini:
      if (classesPerOutput.empty()) {
        throw std::invalid_argument(
            "makeBranchAssignment(Gini): classesPerOutput must be non-empty");
      }
      return std::make_unique<GiniBranchAssignment>(assignments, numPartitions, leafStats,
                                                    leafWeights, leafSampleCounts,
                                                    classesPerOutput.size());
    // Regression takes numOutputs as passed and never reads classesPerOutput.
    case SquaredError:
      return std::make_unique<SquaredErrorBranchAssignment>(
          assignments, numPartitions, leafStats, leafWeights, leafSampleCounts, numOutputs);
    // Any other criterion, AbsoluteError included, must go through the pointer overloads.
    default:
      throw std::invalid_argument(
          "makeBranchAssignment: nested leaf stats overload supports SquaredError/Entropy/Gini "
          "only");
  }
}

std::unique_ptr<BranchAssignment> makeBranchAssignment(
    LearningCriterion criterion, std::vector<arma::uword>& assignments, arma::uword numPartitions,
    const NestedBinStatistics& leafStats, const std::vector<double>& leafWeights,
    const std::vector<arma::uword>& leafSampleCounts, const BinTargetLists* maeLeafYs,
    const BinWeightLists* maeLeafWs) {
  // Forwards with presorted set to null, so a Merged backend gets no presorted targets.
  return makeBranchAssignment(criterion, assignments, numPartitions, leafStats, leafWeights,
                              leafSampleCounts, maeLeafYs, maeLeafWs, nullptr);
}

std::unique_ptr<BranchAssignment> makeBranchAssignment(
    LearningCriterion criterion, std::vector<arma::uword>& assignments, arma::uword numPartitions,
    const NestedBinStatistics& /*leafStats*/, const std::vector<double>& leafWeights,
    const std::vector<arma::uword>& leafSampleCounts, const BinTargetLists* maeLeafYs,
    const BinWeightLists* maeLeafWs, const SortedBinTargets* presorted) {
  // Only AbsoluteError falls through to the construction below; every other criterion throws
  // before any pointer is read.
  switch (criterion) {
    case Entropy:
    case Gini:
    case SquaredError:
      throw std::invalid_argument(
          "makeBranchAssignment: SquaredError/Entropy/Gini require nested leaf stats (use the "
          "nested-stats overload)");
    case AbsoluteError:
      break;
    default:
      throw std::invalid_argument("makeBranchAssignment: unsupported learning criterion");
  }
  // Both lists are dereferenced below for every backend, so a null in either is refused before the
  // backend is chosen.
  if (maeLeafYs == nullptr || maeLeafWs == nullptr) {
    throw std::invalid_argument(
        "makeBranchAssignment(AbsoluteError): maeLeafYs and maeLeafWs required");
  }
  // Sort and Bst never receive presorted; only the Merged default below is passed it, and it may
  // be null.
  const MaeBackend backend = maeBackendFromEnvironment();
  if (backend == MaeBackend::Sort) {
    return std::make_unique<AbsoluteErrorBranchAssignmentSort>(
        assignments, numPartitions, *maeLeafYs, *maeLeafWs, leafWeights, leafSampleCounts);
  }
  if (backend == MaeBackend::Bst) {
    return std::make_unique<AbsoluteErrorBranchAssignmentBst>(
        assignments, numPartitions, *maeLeafYs, *maeLeafWs, leafWeights, leafSampleCounts);
  }
  return std::make_unique<AbsoluteErrorBranchAssignment>(assignments, numPartitions, *maeLeafYs,
                                                         *maeLeafWs, leafWeights,
                                                         leafSampleCounts, presorted);
}
