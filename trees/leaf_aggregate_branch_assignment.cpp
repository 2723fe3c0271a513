/*
 * Keeps the objective of a bin-to-partition assignment up to date from per-bin aggregated
 * statistics (one list of doubles per output). The constructor validates the inputs and sums each
 * bin into its partition. objective is the weight-weighted mean of partition impurities.
 * assignLeaf and removeLeaf change one partition's sums and impurity, keeping weightedImpuritySum
 * and totalWeight in step. objectiveIfAssigned previews adding a bin without changing state. A
 * processor chooses the impurity function, and single-output squared error with two-entry lists
 * takes a shorter path.
 */
#include "trees/leaf_aggregate_branch_assignment.hpp"

#include <stdexcept>

#include "discretizers/impurity.hpp"
#include "trees/objective_if_assigned.hpp"

namespace leaf_aggregate {

namespace {

// Shorter partition lists grow with zeros first: bins may carry lists of different lengths
// (a class seen in one bin only), which then add into the leading entries.
void addInto(std::vector<double>& target, const std::vector<double>& source) {
  if (target.size() < source.size()) target.resize(source.size(), 0.0);
  for (std::size_t k = 0; k < source.size(); ++k) target[k] += source[k];
}

// Mirrors addInto, so removing a bin cancels exactly the entries its addition contributed.
void subtractFrom(std::vector<double>& target, const std::vector<double>& source) {
  if (target.size() < source.size()) target.resize(source.size(), 0.0);
  for (std::size_t k = 0; k < source.size(); ++k) target[k] -= source[k];
}

}  // namespace

// Entropy and Gini work from the class weights in stats alone, so the partition weight is ignored.
double EntropyProcessor::impurity(const std::vector<std::vector<double>>& stats,
                                  double /*weight*/) const {
  return entropyImpurity(stats);
}

double GiniProcessor::impurity(const std::vector<std::vector<double>>& stats,
                               double /*weight*/) const {
  return giniImpurity(stats);
}

// Squared error needs the partition weight alongside the sums.
double SquaredErrorProcessor::impurity(const std::vector<std::vector<double>>& stats,
                                       double weight) const {
  return squaredErrorImpurity(stats, weight);
}

template <typename Stats>
LeafAggregationBranchAssignment<Stats>::LeafAggregationBranchAssignment(
    std::vector<arma::uword>& assignments, arma::uword numPartitions,
    const std::vector<std::vector<Stats>>& leafStats, const std::vector<double>& leafWeights,
    const std::vector<arma::uword>& leafSampleCounts, arma::uword numOutputs,
    std::unique_ptr<ILeafAggregateProcessor<Stats>> processor)
    : BranchAssignment(assignments, numPartitions, leafSampleCounts),
      leafStats(leafStats),
      leafWeights(leafWeights),
      numOutputs(numOutputs),
      processor(std::move(processor)) {
  // Inconsistent inputs throw std::runtime_error before any partition state is built.
  const std::size_t bins = leafStats.size();
  if (bins != assignments.size() || leafWeights.size() != bins) {
    throw std::runtime_error("bin statistics must all be the same length");
  }
  if (leafSampleCounts.size() != bins) {
    throw std::runtime_error("leafSampleCounts must have the same length as bin statistics");
  }
  for (std::size_t b = 0; b < bins; ++b) {
    if (assignments[b] >= numPartitions) {
      throw std::runtime_error("assignments[b] must be a valid partition index");
    }
  }
  // Every move reads one list per output of the moved bin.
  for (std::size_t b = 0; b < bins; ++b) {
    if (leafStats[b].size() < numOutputs) {
      throw std::runtime_error("every bin must hold one statistics list per output");
    }
  }

  // Single-output squared error with two entries per bin: moves skip the generic loops.
  squaredPairs = numOutputs == 1 &&
                 dynamic_cast<const SquaredErrorProcessor*>(this->processor.get()) != nullptr;
  // The shorter path holds only if every bin's single list has exactly two entries; one bin of
  // another length turns it off for the whole object.
  for (std::size_t b = 0; squaredPairs && b < bins; ++b) {
    squaredPairs = leafStats[b][0].size() == 2;
  }
  // Partition lists start empty and grow through addInto to the longest list added.
  partitionStats.assign(numPartitions, std::vector<Stats>(numOutputs));
  partitionWeights.assign(numPartitions, 0.0);
  partitionImpurities.assign(numPartitions, 0.0);
  scratchStats.resize(numOutputs);

  for (std::size_t b = 0; b < bins; ++b) {
    const arma::uword p = assignments[b];
    partitionWeights[p] += leafWeights[b];
    partitionSampleCounts[p] += leafSampleCounts[b];
    for (arma::uword o = 0; o < numOutputs; ++o) addInto(partitionStats[p][o], leafStats[b][o]);
  }
  // weightedImpuritySum is the sum of w_p * I_p: weights 3 and 1 with impurities 0.5 and 0.1 give
  // 1.6, and objective returns 1.6 / 4 = 0.4.
  for (arma::uword p = 0; p < numPartitions; ++p) {
    totalWeight += partitionWeights[p];
    partitionImpurities[p] = this->processor->impurity(partitionStats[p], partitionWeights[p]);
    weightedImpuritySum += partitionWeights[p] * partitionImpurities[p];
  }
}

template <typename Stats>
double LeafAggregationBranchAssignment<Stats>::objective() const {
  // A total weight of zero gives 0 rather than a division by zero.
  return totalWeight > 0.0 ? weightedImpuritySum / totalWeight : 0.0;
}

namespace {

// squaredErrorImpurity of one list of at least two entries: the same arithmetic.
double squaredErrorOfPair(const std::vector<double>& sums, double weight) {
  // A partition without positive weight counts as zero impurity.
  if (weight <= 0.0) return 0.0;
  return impurity_terms::addSquaredError(0.0, sums[0], sums[1], weight);
}

}  // namespace

// Takes out the partition's old term, adds the bin, recomputes that partition's impurity and adds
// the new term back. The bin's current assignment is not read, so pairing this call with
// removeLeaf keeps each bin counted once.
template <typename Stats>
void LeafAggregationBranchAssignment<Stats>::assignLeaf(arma::uword bin, arma::uword partition) {
  const arma::uword p = partition;
  if (squaredPairs) {
    weightedImpuritySum -= partitionImpurities[p] * partitionWeights[p];
    std::vector<double>& sums = partitionStats[p][0];
    const std::vector<double>& entries = leafStats[bin][0];
    // A partition that has never held a bin has an empty list, so it is widened to two entries
    // before adding.
    if (sums.size() < 2) sums.resize(2, 0.0);
    sums[0] += entries[0];
    sums[1] += entries[1];
    partitionWeights[p] += leafWeights[bin];
    partitionSampleCounts[p] += leafSampleCounts[bin];
    totalWeight += leafWeights[bin];
    // Only the two running sums and the weight are read, so the cost does not depend on how many
    // bins the partition holds.
    partitionImpurities[p] = squaredErrorOfPair(sums, partitionWeights[p]);
    weightedImpuritySum += partitionWeights[p] * partitionImpurities[p];
    assignments[bin] = p;
    return;
  }
  // Generic path: the same remove-term, update, add-term order applied to every output's list.
  weightedImpuritySum -= partitionImpurities[p] * partitionWeights[p];
  for (arma::uword o = 0; o < numOutputs; ++o) addInto(partitionStats[p][o], leafStats[bin][o]);
  partitionWeights[p] += leafWeights[bin];
  partitionSampleCounts[p] += leafSampleCounts[bin];
  totalWeight += leafWeights[bin];
  partitionImpurities[p] = processor->impurity(partitionStats[p], partitionWeights[p]);
  weightedImpuritySum += partitionWeights[p] * partitionImpurities[p];
  assignments[bin] = p;
}

template <typename Stats>
void LeafAggregationBranchAssignment<Stats>::removeLeaf(arma::uword bin) {
  // Removed bins hold numPartitions, so removing a bin twice throws here.
  const arma::uword p = assignments[bin];
  if (p >= numPartitions) {
    throw std::runtime_error("removeLeaf: leaf is not assigned to a valid partition");
  }
  // The old term must be subtracted while partitionWeights[p] still includes the bin.
  weightedImpuritySum -= partitionImpurities[p] * partitionWeights[p];
  totalWeight -= leafWeights[bin];
  partitionWeights[p] -= leafWeights[bin];
  partitionSampleCounts[p] -= leafSampleCounts[bin];
  if (squaredPairs) {
    std::vector<double>& sums = partitionStats[p][0];
    const std::vector<double>& entries = leafStats[bin][0];
    if (sums.size() < 2) sums.resize(2, 0.0);
    sums[0] -= entries[0];
    sums[1] -= entries[1];
    partitionImpurities[p] = squaredErrorOfPair(sums, partitionWeights[p]);
  } else {
    for (arma::uword o = 0; o < numOutputs; ++o) {
      subtractFrom(partitionStats[p][o], leafStats[bin][o]);
    }
    partitionImpurities[p] = processor->impurity(partitionStats[p], partitionWeights[p]);
  }
  weightedImpuritySum += partitionWeights[p] * partitionImpurities[p];
  // numPartitions marks the bin as unassigned.
  assignments[bin] = numPartitions;
}

template <typename Stats>
double LeafAggregationBranchAssignment<Stats>::objectiveIfAssigned(arma::uword bin,
                                                                   arma::uword partition) const {
  // requireUnassignedBin is given the bin and target partition before any arithmetic.
  requireUnassignedBin(*this, bin, partition);
  const arma::uword p = partition;
  // Replaces only partition p's term; partitionStats is left unchanged because the sums are copied
  // into the reused scratchStats buffers.
  double sum = weightedImpuritySum - partitionImpurities[p] * partitionWeights[p];
  for (arma::uword o = 0; o < numOutputs; ++o) {
    scratchStats[o].assign(partitionStats[p][o].begin(), partitionStats[p][o].end());
    addInto(scratchStats[o], leafStats[bin][o]);
  }
  // The bin is not counted anywhere yet, so its weight is added to both totals: partition weight
  // 2, bin weight 1 and total 5 give weight 3 and total 6.
  const double weight = partitionWeights[p] + leafWeights[bin];
  const double total = totalWeight + leafWeights[bin];
  sum += weight * processor->impurity(scratchStats, weight);
  return total > 0.0 ? sum / total : 0.0;
}

// Explicit instantiation compiles the template members defined in this file for
// std::vector<double> statistics.
template class LeafAggregationBranchAssignment<std::vector<double>>;

}  // namespace leaf_aggregate

// Entropy variant: the generic path, with class weights as statistics.
EntropyBranchAssignment::EntropyBranchAssignment(std::vector<arma::uword>& assignments,
                                                 arma::uword numPartitions,
                                                 const NestedBinStatistics& leafStats,
                                                 const std::vector<double>& leafWeights,
                                                 const std::vector<arma::uword>& leafSampleCounts,
                                                 arma::uword numOutputs)
    : LeafAggregationBranchAssignment(assignments, numPartitions, leafStats, leafWeights,
                                      leafSampleCounts, numOutputs,
                                      std::make_unique<leaf_aggregate::EntropyProcessor>()) {}

// Gini variant: the generic path, with class weights as statistics.
GiniBranchAssignment::GiniBranchAssignment(std::vector<arma::uword>& assignments,
                                           arma::uword numPartitions,
                                           const NestedBinStatistics& leafStats,
                                           const std::vector<double>& leafWeights,
                                           const std::vector<arma::uword>& leafSampleCounts,
                                           arma::uword numOutputs)
    : LeafAggregationBranchAssignment(assignments, numPartitions, leafStats, leafWeights,
                                      leafSampleCounts, numOutputs,
                                      std::make_unique<leaf_aggregate::GiniProcessor>()) {}

// Squared-error variant: the only processor that can enable the two-entry shorter path.
SquaredErrorBranchAssignment::SquaredErrorBranchAssignment(
    std::vector<arma::uword>& assignments, arma::uword numPartitions,
    const NestedBinStatistics& leafStats, const std::vector<double>& leafWeights,
    const std::vector<arma::uword>& leafSampleCounts, arma::uword numOutputs)
    : LeafAggregationBranchAssignment(assignments, numPartitions, leafStats, leafWeights,
                                      leafSampleCounts, numOutputs,
                                      std::make_unique<leaf_aggregate::SquaredErrorProcessor>()) {}
