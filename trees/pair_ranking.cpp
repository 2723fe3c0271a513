/*
 * Ranks pairs of features by how much the joint split of their partitionings lowers impurity
 * beyond the better single split. recordFeatureSplit turns a valid search result and its router
 * into one partition label per sample. rankFeaturePairs sorts the records by feature in place,
 * scores every pair with a caller-given joint impurity, and keeps the lowest scores in ascending
 * order. The two joint-impurity functions, for classification and for regression, sum a weighted
 * impurity over the occupied cells of two partitionings, which jointCells numbers in ascending
 * cell order.
 */
#include "trees/pair_ranking.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "discretizers/class_count_storage.hpp"
#include "discretizers/impurity.hpp"
#include "trees/varnel_tree.hpp"

// NaN scores sort after numbers; equal scores fall back to featureA, then featureB, so distinct
// pairs never tie.
bool operator<(const PairRankEntry& a, const PairRankEntry& b) {
  const bool aNaN = std::isnan(a.score);
  const bool bNaN = std::isnan(b.score);
  if (aNaN != bNaN) return bNaN;  // the number first
  if (!aNaN && a.score != b.score) return a.score < b.score;
  if (a.featureA != b.featureA) return a.featureA < b.featureA;
  return a.featureB < b.featureB;
}

void recordFeatureSplit(std::vector<FeatureSplitRecord>& records, arma::uword feature,
                        const ShapeBranchAssignmentSearchResult& result,
                        const InnerDiscretizerD& router, arma::uword n) {
  // Invalid results add no record; samples in no bin keep partition 0.
  if (!result.valid) return;
  const InnerDiscretizerD::BinIndexLists& binSamples = router.binSampleIndices();
  std::vector<arma::uword> samplePartitions(n, 0);
  for (arma::uword bin = 0; bin < binSamples.size(); ++bin) {
    for (const arma::uword s : binSamples[bin]) {
      if (bin >= result.binToPartition.size()) {
        throw std::runtime_error("recordFeatureSplit: bin out of range");
      }
      if (s >= n) throw std::runtime_error("recordFeatureSplit: sample index >= Xsub columns");
      samplePartitions[s] = result.binToPartition[bin];
    }
  }
  records.push_back({feature, result.numPartitions, result.objective, std::move(samplePartitions)});
}

std::vector<PairRankEntry> rankFeaturePairs(std::vector<FeatureSplitRecord>& records,
                                            arma::uword pairwiseCandidates,
                                            const PairJointImpurityFn& jointImpurity) {
  std::vector<PairRankEntry> kept;
  if (records.size() < 2 || pairwiseCandidates == 0) return kept;
  // Stable sort by feature, so pairs are enumerated with featureA below featureB in a fixed order;
  // the caller's vector is reordered.
  std::stable_sort(records.begin(), records.end(),
                   [](const FeatureSplitRecord& a, const FeatureSplitRecord& b) {
                     return a.feature < b.feature;
                   });

  // The cap comes from users and may be 2^64 - 1: size by the pairs that exist instead.
  const arma::uword numRecords = records.size();
  // All unordered pairs; for example, 5 records give 10.
  const arma::uword numPairs = numRecords * (numRecords - 1) / 2;
  const arma::uword capacity = std::min(pairwiseCandidates, numPairs);
  kept.reserve(capacity);
  // kept: the smallest entries scored so far, ascending, at most capacity of them.
  for (arma::uword i = 0; i < numRecords; ++i) {
    for (arma::uword j = i + 1; j < numRecords; ++j) {
      const FeatureSplitRecord& a = records[i];
      const FeatureSplitRecord& b = records[j];
      // The joint impurity minus the lower single objective; for example, joint 0.2 against
      // objectives 0.3 and 0.25 scores -0.05, and lower scores rank first.
      const PairRankEntry entry{jointImpurity(a, b) - std::min(a.objective, b.objective),
                                a.feature, b.feature};
      // Inserting at the sorted position and dropping the last keeps the same list as
      // appending, sorting and cutting.
      const auto at = std::upper_bound(kept.begin(), kept.end(), entry) - kept.begin();
      if (kept.size() < capacity) {
        kept.insert(kept.begin() + at, entry);
      } else if (static_cast<arma::uword>(at) < capacity) {
        kept.pop_back();
        kept.insert(kept.begin() + at, entry);
      }
    }
  }
  return kept;
}

namespace {

// The occupied joint cells of two partitionings, numbered by ascending cell (partition of a
// major, of b minor), and the slot of every sample position. Sums over slots in slot order
// are sums over the cells in cell order: an empty cell would only add 0.
struct JointCells {
  std::vector<arma::uword> slotOfSample;
  arma::uword numSlots = 0;
};

// Rejects mismatched lengths and out-of-range partitions, then gives every sample the slot of its
// occupied cell.
JointCells jointCells(const std::vector<arma::uword>& partitionsA, arma::uword kA,
                      const std::vector<arma::uword>& partitionsB, arma::uword kB,
                      const std::string& caller) {
  const arma::uword n = partitionsA.size();
  if (partitionsB.size() != n) {
    throw std::runtime_error(caller + ": sample partition lengths differ");
  }
  for (arma::uword s = 0; s < n; ++s) {
    if (partitionsA[s] >= kA || partitionsB[s] >= kB) {
      throw std::runtime_error(caller + ": sample partition out of range");
    }
  }

  JointCells cells;
  cells.slotOfSample.resize(n);
  constexpr arma::uword kUnused = std::numeric_limits<arma::uword>::max();
  // A table over all kA * kB cells while it stays within a few times n; beyond that (many
  // partitions, or counts too large to multiply) sort the samples by cell instead.
  const arma::uword tableLimit = 2 * n + 64;
  // For example, n = 10 gives a limit of 84, so kA 4 and kB 20 use an 80-cell table; the division
  // avoids overflowing kA * kB.
  if (kA > 0 && kB <= tableLimit / kA) {
    std::vector<arma::uword> slotOfCell(kA * kB, kUnused);
    // Occupied cells are marked first and then numbered in ascending cell index, that is,
    // partition of a major.
    for (arma::uword s = 0; s < n; ++s) slotOfCell[partitionsA[s] * kB + partitionsB[s]] = 0;
    for (arma::uword& slot : slotOfCell) {
      if (slot != kUnused) slot = cells.numSlots++;
    }
    for (arma::uword s = 0; s < n; ++s) {
      cells.slotOfSample[s] = slotOfCell[partitionsA[s] * kB + partitionsB[s]];
    }
    return cells;
  }
  std::vector<arma::uword> order(n);
  std::iota(order.begin(), order.end(), arma::uword{0});
  const auto cellOf = [&](arma::uword s) { return std::make_pair(partitionsA[s], partitionsB[s]); };
  // Pairs compare lexicographically, so this path numbers slots in the same cell order as the
  // table.
  std::sort(order.begin(), order.end(),
            [&](arma::uword x, arma::uword y) { return cellOf(x) < cellOf(y); });
  for (arma::uword i = 0; i < n; ++i) {
    if (i > 0 && cellOf(order[i]) != cellOf(order[i - 1])) ++cells.numSlots;
    cells.slotOfSample[order[i]] = cells.numSlots;
  }
  // The last group's slot index becomes a count; n = 0 leaves zero slots.
  if (n > 0) ++cells.numSlots;
  return cells;
}

}  // namespace

double classificationPairJointImpurity(const FeatureSplitRecord& a, const FeatureSplitRecord& b,
                                       const arma::Mat<arma::uword>& ysub,
                                       const arma::Row<float>& wsub,
                                       const std::vector<arma::uword>& classesPerOutput,
                                       arma::uword numOutputs, LearningCriterion criterion) {
  if (criterion != Gini && criterion != Entropy) {
    throw std::runtime_error("ClassificationVarnelTree::impurityForClassCounts: invalid criterion");
  }
  // classesPerOutput may have more entries than numOutputs; the extra lists take part in sizing
  // but stay zero.
  if (numOutputs > classesPerOutput.size()) {
    throw std::invalid_argument(
        "classificationPairJointImpurity: classesPerOutput has fewer entries than numOutputs");
  }
  const JointCells cells = jointCells(a.samplePartitions, a.numPartitions, b.samplePartitions,
                                      b.numPartitions, "classificationPairJointImpurity");

  // Single precision, even and odd positions apart: the classification ranking's node weight.
  float evenSum = 0.0f;
  float oddSum = 0.0f;
  for (arma::uword i = 0; i < wsub.n_elem; ++i) (i % 2 == 0 ? evenSum : oddSum) += wsub[i];
  evenSum += oddSum;
  // The node weight in single precision, as the ranking expects, though cell weights below are
  // summed in double.
  const double totalWeight = static_cast<double>(evenSum);

  // Class weights of every slot in one block: slot-major, then output, then class. Refused
  // before it is sized when the machine cannot hold it; then no offset or index below wraps.
  checkClassStorage(classesPerOutput,
                    {cells.numSlots, sizeof(double), "class weights of", "joint cells"},
                    "classificationPairJointImpurity");
  std::vector<arma::uword> classOffset(classesPerOutput.size() + 1, 0);
  for (std::size_t o = 0; o < classesPerOutput.size(); ++o) {
    // For example, class counts {3, 2} give offsets {0, 3, 5} and a stride of 5 per slot.
    classOffset[o + 1] = classOffset[o] + classesPerOutput[o];
  }
  const arma::uword stride = classOffset.back();
  std::vector<double> cellWeights(cells.numSlots, 0.0);
  std::vector<double> cellClassWeights(cells.numSlots * stride, 0.0);
  for (arma::uword s = 0; s < cells.slotOfSample.size(); ++s) {
    const arma::uword slot = cells.slotOfSample[s];
    const double w = static_cast<double>(wsub(s));
    cellWeights[slot] += w;
    for (arma::uword o = 0; o < numOutputs; ++o) {
      const arma::uword label = ysub(o, s);
      // Checked, not trusted: a label past its output would count for the next output.
      if (label >= classesPerOutput[o]) {
        throw std::invalid_argument("ClassificationVarnelTree::fit: class label out of range");
      }
      cellClassWeights[slot * stride + classOffset[o] + label] += w;
    }
  }
  // Checked only after the labels, so a bad label still throws when the weights sum to zero.
  if (totalWeight <= 0.0) return 0.0;

  // One scratch in the shape of the model's class counts, refilled per cell.
  std::vector<std::vector<double>> counts(classesPerOutput.size());
  for (std::size_t o = 0; o < counts.size(); ++o) counts[o].resize(classesPerOutput[o]);
  const double outputs = static_cast<double>(numOutputs);
  double joint = 0.0;
  for (arma::uword slot = 0; slot < cells.numSlots; ++slot) {
    const double* block = cellClassWeights.data() + slot * stride;
    for (std::size_t o = 0; o < counts.size(); ++o) {
      std::copy(block + classOffset[o], block + classOffset[o + 1], counts[o].begin());
    }
    const double impurity = criterion == Gini ? giniImpurity(counts) : entropyImpurity(counts);
    // Each cell counts by its weight share; for example, weight 2 of 8 with impurity 0.5 and one
    // output adds 0.125.
    joint += (cellWeights[slot] / totalWeight) * (impurity / outputs);
  }
  return joint;
}

double RegressionVarnelTree::pairJointImpurity(const std::vector<arma::uword>& partitionsA,
                                               arma::uword kA,
                                               const std::vector<arma::uword>& partitionsB,
                                               arma::uword kB, const arma::Mat<float>& ysub,
                                               const arma::Row<float>& wsub,
                                               LearningCriterion criterion,
                                               arma::uword numOutputs) {
  const JointCells cells =
      jointCells(partitionsA, kA, partitionsB, kB, "RegressionVarnelTree::pairJointImpurity");
  const arma::uword n = cells.slotOfSample.size();
  double totalWeight = 0.0;
  // Summed in double in index order, unlike the single-precision classification total.
  for (arma::uword i = 0; i < wsub.n_elem; ++i) totalWeight += static_cast<double>(wsub[i]);

  std::vector<double> cellWeights(cells.numSlots, 0.0);
  std::vector<double> cellImpurity(cells.numSlots, 0.0);
  if (criterion == SquaredError) {
    // Per slot and output {sum w*y, sum (w*y)*y}, slot-major.
    std::vector<double> sums(cells.numSlots * numOutputs * 2, 0.0);
    for (arma::uword s = 0; s < n; ++s) {
      const arma::uword slot = cells.slotOfSample[s];
      const double w = static_cast<double>(wsub(s));
      cellWeights[slot] += w;
      for (arma::uword o = 0; o < numOutputs; ++o) {
        const double target = static_cast<double>(ysub(o, s));
        const double weighted = w * target;
        double* pair = sums.data() + (slot * numOutputs + o) * 2;
        pair[0] += weighted;
        pair[1] += weighted * target;
      }
    }
    std::vector<std::vector<double>> outputSums(numOutputs, std::vector<double>(2));
    for (arma::uword slot = 0; slot < cells.numSlots; ++slot) {
      for (arma::uword o = 0; o < numOutputs; ++o) {
        const double* pair = sums.data() + (slot * numOutputs + o) * 2;
        outputSums[o][0] = pair[0];
        outputSums[o][1] = pair[1];
      }
      // Each slot's output sums are copied into per-output pairs so the squared-error helper sees
      // one cell at a time.
      cellImpurity[slot] = squaredErrorImpurity(outputSums, cellWeights[slot]);
    }
  } else {
    // Absolute error: each cell's samples in sample order (a stable bucket pass by slot).
    std::vector<arma::uword> start(cells.numSlots + 1, 0);
    for (arma::uword s = 0; s < n; ++s) ++start[cells.slotOfSample[s] + 1];
    for (arma::uword slot = 0; slot < cells.numSlots; ++slot) start[slot + 1] += start[slot];
    std::vector<arma::uword> bySlot(n);
    std::vector<arma::uword> next(start.begin(), start.end() - 1);
    for (arma::uword s = 0; s < n; ++s) bySlot[next[cells.slotOfSample[s]]++] = s;

    std::vector<float> weights;
    std::vector<float> targets;
    for (arma::uword slot = 0; slot < cells.numSlots; ++slot) {
      weights.clear();
      for (arma::uword i = start[slot]; i < start[slot + 1]; ++i) {
        weights.push_back(wsub(bySlot[i]));
        cellWeights[slot] += static_cast<double>(weights.back());
      }
      double impurity = 0.0;
      for (arma::uword o = 0; o < numOutputs; ++o) {
        targets.clear();
        for (arma::uword i = start[slot]; i < start[slot + 1]; ++i) {
          targets.push_back(ysub(o, bySlot[i]));
        }
        // Targets and weights go in sample order within the cell, and each output's MAE is added
        // to the cell's impurity.
        impurity += weightedMedianAndMae(targets, weights).mae;
      }
      cellImpurity[slot] = impurity;
    }
  }
  // Taken after the cell pass, so partition errors still throw when the weights sum to zero.
  if (totalWeight <= 0.0) return 0.0;

  double joint = 0.0;
  for (arma::uword slot = 0; slot < cells.numSlots; ++slot) {
    joint += (cellWeights[slot] / totalWeight) * cellImpurity[slot];
  }
  // The weighted sum over cells, divided once by numOutputs for both criteria.
  return joint / static_cast<double>(numOutputs);
}
