/*
 * Sums bin statistics and weights per partition for a bin-to-partition map, holding the last bin
 * apart, then condenses them into a BranchAssignment of K partition pseudo-bins plus that last
 * bin, so objectives are scored on K + 1 entries instead of every bin. gather must run first,
 * since it sets K and the sums that the other methods read. Buffers are resized rather than
 * rebuilt, so repeated calls reuse their storage.
 */
#include "trees/scratch_partition_sums.hpp"

#include <algorithm>

ScratchPartitionSums::ScratchPartitionSums(LearningCriterion criterion,
                                           const NestedBinStatistics& stats,
                                           const std::vector<double>& weights,
                                           const std::vector<arma::uword>& classesPerOutput,
                                           arma::uword numOutputs)
    : criterion(criterion),
      stats(stats),
      weights(weights),
      classesPerOutput(classesPerOutput),
      numOutputs(numOutputs),
      outputs(criterion == SquaredError ? numOutputs : classesPerOutput.size()) {}

void ScratchPartitionSums::gather(const std::vector<arma::uword>& map, arma::uword partitions) {
  K = partitions;
  // sums only grows, and each list is cleared rather than freed.
  if (sums.size() < K) sums.resize(K);
  sumWeights.assign(K, 0.0);
  for (arma::uword p = 0; p < K; ++p) {
    sums[p].resize(outputs);
    for (auto& list : sums[p]) list.clear();
  }
  // map must be non-empty, and every entry of it except the last must be below partitions.
  const arma::uword last = map.size() - 1;
  for (arma::uword b = 0; b < last; ++b) {
    const arma::uword p = map[b];
    sumWeights[p] += weights[b];
    for (arma::uword o = 0; o < outputs; ++o) {
      std::vector<double>& into = sums[p][o];
      const std::vector<double>& add = stats[b][o];
      // as the construction adds: shorter lists grow with zeros first
      if (into.size() < add.size()) into.resize(add.size(), 0.0);
      for (std::size_t i = 0; i < add.size(); ++i) into[i] += add[i];
    }
  }
}

std::unique_ptr<BranchAssignment> ScratchPartitionSums::condensed(arma::uword placed) {
  const arma::uword last = stats.size() - 1;
  pseudoStats.resize(K + 1);
  pseudoWeights.resize(K + 1);
  pseudoCounts.assign(K + 1, 0);
  pseudoMap.resize(K + 1);
  for (arma::uword p = 0; p < K; ++p) {
    pseudoStats[p].resize(outputs);
    for (arma::uword o = 0; o < outputs; ++o) pseudoStats[p][o] = sums[p][o];
    pseudoWeights[p] = sumWeights[p];
    pseudoMap[p] = p;
  }
  // Pseudo-bin K carries the held-out last bin, placed in partition placed.
  pseudoStats[K] = stats[last];
  pseudoWeights[K] = weights[last];
  pseudoMap[K] = placed;
  return makeBranchAssignment(criterion, pseudoMap, K, pseudoStats, pseudoWeights, pseudoCounts,
                              classesPerOutput, numOutputs);
}

double ScratchPartitionSums::wholeMapObjective(arma::uword placed) {
  return condensed(placed)->objective();
}

// condensed(0) places the last bin in partition 0, and each round moves it to partition p. For K =
// 3 this yields three objectives, one per placement.
void ScratchPartitionSums::placementObjectives(std::vector<double>& objectives) {
  const std::unique_ptr<BranchAssignment> A = condensed(0);
  objectives.resize(K);
  for (arma::uword p = 0; p < K; ++p) {
    A->removeLeaf(K);
    A->assignLeaf(K, p);
    objectives[p] = A->objective();
  }
}
