/*
 * Keeps a mean absolute error objective while bins are assigned to partitions and taken back out.
 * A partition's loss is the weighted mean absolute deviation of its bins' targets about their
 * weighted median, summed over outputs. The objective weights each partition's loss by its weight
 * and divides by the total. The shared base keeps weights, sample counts and loss sums, and it
 * calls backend steps that add a bin's samples, take them away, give a partition's loss, and give
 * the loss a partition would have with one more bin. The default backend keeps merged ascending
 * lists with owners and running sums, the tree backend keeps balanced trees, and the sort backend
 * re-sorts on every request.
 */
#include "trees/absolute_error_branch_assignment.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "discretizers/impurity.hpp"
#include "discretizers/numeric_tolerances.hpp"
#include "trees/objective_if_assigned.hpp"

namespace {

// Merges a partition's ascending list with a bin's: the partition's entry goes first while its
// target is <= the bin's next target, so ties keep the partition's entries in front. Owners are
// carried along when both owner lists are given.
// visit(target, weight) sees every entry in merged order.
template <typename Visit>
void mergeAscending(const std::vector<float>& partYs, const std::vector<float>& partWs,
                    const std::vector<arma::uword>* partOwners, const std::vector<float>& binYs,
                    const std::vector<float>& binWs, arma::uword bin, std::vector<float>& outYs,
                    std::vector<float>& outWs, std::vector<arma::uword>* outOwners,
                    Visit&& visit, std::size_t start = 0) {
  const std::size_t n = partYs.size();
  const std::size_t m = binYs.size();
  // The outputs are sized to n + m up front, so each slot is written exactly once below; resizing
  // a buffer the caller already sized this way leaves its storage where it is.
  outYs.resize(n + m);
  outWs.resize(n + m);
  if (outOwners != nullptr) outOwners->resize(n + m);
  // The first start entries of the partition come first (none is above the bin's first
  // target); they are copied without being visited.
  std::copy(partYs.begin(), partYs.begin() + start, outYs.begin());
  std::copy(partWs.begin(), partWs.begin() + start, outWs.begin());
  if (outOwners != nullptr) {
    std::copy(partOwners->begin(), partOwners->begin() + start, outOwners->begin());
  }
  // Cursor i walks the partition, j walks the bin and out walks the result, so out always equals i
  // + j.
  std::size_t i = start;
  std::size_t j = 0;
  std::size_t out = start;
  for (; i < n && j < m; ++out) {
    if (partYs[i] <= binYs[j]) {
      outYs[out] = partYs[i];
      outWs[out] = partWs[i];
      if (outOwners != nullptr) (*outOwners)[out] = (*partOwners)[i];
      visit(partYs[i], partWs[i]);
      ++i;
    } else {
      outYs[out] = binYs[j];
      outWs[out] = binWs[j];
      if (outOwners != nullptr) (*outOwners)[out] = bin;
      visit(binYs[j], binWs[j]);
      ++j;
    }
  }
  // Only one of these two tails runs, because the other list is already used up.
  for (; i < n; ++i, ++out) {
    outYs[out] = partYs[i];
    outWs[out] = partWs[i];
    if (outOwners != nullptr) (*outOwners)[out] = (*partOwners)[i];
    visit(partYs[i], partWs[i]);
  }
  for (; j < m; ++j, ++out) {
    outYs[out] = binYs[j];
    outWs[out] = binWs[j];
    if (outOwners != nullptr) (*outOwners)[out] = bin;
    visit(binYs[j], binWs[j]);
  }
}

// Visits the entries of two ascending lists in the order mergeAscending puts them, until
// visit returns false.
template <typename Visit>
void walkMerged(const std::vector<float>& aYs, const std::vector<float>& aWs,
                const std::vector<float>& bYs, const std::vector<float>& bWs, Visit&& visit,
                std::size_t start = 0) {
  const std::size_t n = aYs.size();
  const std::size_t m = bYs.size();
  std::size_t i = start;
  std::size_t j = 0;
  // Uses the same tie rule as mergeAscending, so a walk sees entries in the order a real merge
  // would store them and builds the same running sums.
  while (i < n && j < m) {
    if (aYs[i] <= bYs[j]) {
      if (!visit(aYs[i], aWs[i])) return;
      ++i;
    } else {
      if (!visit(bYs[j], bWs[j])) return;
      ++j;
    }
  }
  for (; i < n; ++i) {
    if (!visit(aYs[i], aWs[i])) return;
  }
  for (; j < m; ++j) {
    if (!visit(bYs[j], bWs[j])) return;
  }
}

// The loss of a list of count entries (none of negative weight) from its targets and running
// sums; lastW is its last weight.
double maeFromRunningSums(const float* ys, const double* weights, const double* weighted,
                          std::size_t count, float lastW) {
  if (count == 0) return 0.0;
  // With running sums, the last entry holds the totals.
  const double total = weights[count - 1];
  const double weightedTotal = weighted[count - 1];
  // A list with zero or negative total weight has no median and costs nothing.
  if (total <= 0.0) return 0.0;
  const double half = total * 0.5;
  std::size_t position = 0;
  double before = 0.0;
  double sumBefore = 0.0;
  if (std::isfinite(total)) {
    // upper_bound finds the first running weight strictly above half, which needs running weights
    // that never fall, so no weight may be negative.
    position =
        static_cast<std::size_t>(std::upper_bound(weights, weights + count, half) - weights);
    if (position > 0) {
      before = weights[position - 1];
      sumBefore = weighted[position - 1];
    }
  } else {  // NaN or infinite weights: no running weight exceeds half the total
    position = count - 1;
    before = total - static_cast<double>(lastW);
    sumBefore = weightedTotal - static_cast<double>(ys[count - 1]) * static_cast<double>(lastW);
  }
  // For example, targets {1, 2, 4} with weights {1, 1, 2} give running weights {1, 2, 4} and
  // running weighted sums {1, 3, 11}. Half is 2 and the position is 2, and because the weight
  // before equals half, the median is (2 + 4) / 2 = 3.
  double median = static_cast<double>(ys[position]);
  if (position > 0 && std::fabs(before - half) <= kMedianHalfTolerance) {
    median = (static_cast<double>(ys[position - 1]) + static_cast<double>(ys[position])) * 0.5;
  }
  // In an ascending list, entries from position on lie at or above the median and earlier ones at
  // or below it, so the absolute deviations split into these two signed sums. In the example this
  // gives ((11 - 3) - 2 * 3) + (3 * 2 - 3) = 5, and 5 / 4 = 1.25.
  return (((weightedTotal - sumBefore) - (total - before) * median) +
          (median * before - sumBefore)) /
         total;
}

// weightedMedianAndMaeSorted(...).mae of a list fed entry by entry in ascending order, with
// the same sums in the same order. Its median scan adds the same weights in the same order as
// its total, so the scan's running weight at every entry is the running total kept here; with
// finite non-negative weights these rise, and the median entry (the first whose running
// weight exceeds half the total) is found by bisection instead of a second pass.
class RunningMae {
 public:
  // n: the number of entries to come; the buffers hold the targets and running sums.
  RunningMae(std::size_t n, std::vector<float>& targets, std::vector<double>& runningWeights,
             std::vector<double>& runningWeighted) {
    // The buffers are sized for all n entries before their raw pointers are taken, so they must
    // keep that size while this object is in use.
    targets.resize(n);
    runningWeights.resize(n);
    runningWeighted.resize(n);
    ys = targets.data();
    weights = runningWeights.data();
    weighted = runningWeighted.data();
  }

  // Takes over the first k entries of a list whose running sums are known (no negative
  // weight among them): the sums go on from there exactly as they would have.
  void seed(const std::vector<float>& knownYs, const std::vector<double>& knownWeights,
            const std::vector<double>& knownWeighted, std::size_t k, float lastWeight) {
    // With k of 0 the object stays empty, as constructed.
    if (k == 0) return;
    lastW = lastWeight;
    std::copy(knownYs.begin(), knownYs.begin() + k, ys);
    std::copy(knownWeights.begin(), knownWeights.begin() + k, weights);
    std::copy(knownWeighted.begin(), knownWeighted.begin() + k, weighted);
    // The totals resume from entry k - 1's running sums, so later adds accumulate exactly as they
    // would in a full pass.
    total = weights[k - 1];
    weightedTotal = weighted[k - 1];
    count = k;
  }

  // False from the first negative weight on, which makes the result 0.
  bool add(float y, float w) {
    // Once a negative weight is seen, every later add is refused, and walkMerged stops at the
    // first refusal.
    if (negative || w < 0.0f) {
      negative = true;
      return false;
    }
    total += static_cast<double>(w);
    weightedTotal += static_cast<double>(y) * static_cast<double>(w);
    ys[count] = y;
    // The running sums are stored, not the weight itself; lastW keeps the raw weight for the
    // non-finite branch of maeFromRunningSums.
    weights[count] = total;
    weighted[count] = weightedTotal;
    lastW = w;
    ++count;
    return true;
  }

  double mae() const {
    return negative ? 0.0 : maeFromRunningSums(ys, weights, weighted, count, lastW);
  }

 private:
  float* ys = nullptr;
  double* weights = nullptr;   // entry k: the weights of entries 0 .. k summed in order
  double* weighted = nullptr;  // the same for target * weight
  std::size_t count = 0;
  double total = 0.0;
  double weightedTotal = 0.0;
  bool negative = false;
  float lastW = 0.0f;
};

// A shared empty list, passed where there is no second list to merge.
const std::vector<float> kNoSamples;

}  // namespace

double AbsoluteErrorBranchAssignment::maeOfMerged(const std::vector<float>& aYs,
                                                  const std::vector<float>& aWs,
                                                  const std::vector<float>& bYs,
                                                  const std::vector<float>& bWs) const {
  // Works in the scratch buffers prefixYs, prefixWeights and prefixWeighted, so both input lists
  // are only read; any negative weight makes the result 0.
  RunningMae running(aYs.size() + bYs.size(), prefixYs, prefixWeights, prefixWeighted);
  walkMerged(aYs, aWs, bYs, bWs, [&](float y, float w) { return running.add(y, w); });
  return running.mae();
}

namespace {

}  // namespace

// ---- shared steps ----

AbsoluteErrorBranchAssignmentBase::AbsoluteErrorBranchAssignmentBase(
    std::vector<arma::uword>& assignments, arma::uword numPartitions, const BinTargetLists& leafYs,
    const BinWeightLists& leafWs, const std::vector<double>& leafWeights,
    const std::vector<arma::uword>& leafSampleCounts)
    : BranchAssignment(assignments, numPartitions, leafSampleCounts),
      leafYs(leafYs),
      leafWs(leafWs),
      leafWeights(leafWeights) {
  // Every per-bin input must have one entry per bin, and any mismatch throws before state is
  // built.
  const std::size_t bins = leafYs.size();
  if (bins != assignments.size() || bins != leafWs.size() || bins != leafWeights.size()) {
    throw std::runtime_error("assignments, leafYs, leafWs, and leafWeights must have the same length");
  }
  if (leafSampleCounts.size() != bins) {
    throw std::runtime_error("leafSampleCounts must have the same length as bin statistics");
  }
  // The output count comes from the first bin that has samples; bins without samples hold no lists
  // and are exempt from the check below.
  for (const auto& lists : leafYs) {
    if (!lists.empty()) {
      numOutputs = lists.size();
      break;
    }
  }
  for (std::size_t b = 0; b < bins; ++b) {
    // Every bin must start assigned; numPartitions marks a bin as unassigned only after
    // removeLeaf.
    if (assignments[b] >= numPartitions) {
      throw std::runtime_error("assignments[i] must be a valid partition index");
    }
    for (const auto& ys : leafYs[b]) {
      if (ys.size() != leafWs[b].size()) {
        throw std::runtime_error("leafYs[i][o] and leafWs[i] must have the same length");
      }
    }
    // Every backend reads one list per output of each bin that has samples.
    if (!leafYs[b].empty() && leafYs[b].size() != numOutputs) {
      throw std::runtime_error("leafYs[i] must hold one target list per output");
    }
  }
  // Weights and losses start at zero and are filled by addAllBins, which each derived constructor
  // calls.
  partitionWeights.assign(numPartitions, 0.0);
  partitionLosses.assign(numPartitions, 0.0);
}

void AbsoluteErrorBranchAssignmentBase::addAllBins() {
  // Weights and counts come first and the backend's samples second, because partitionLoss below
  // reads the backend's state. totalWeight and weightedLossSum are only added to here, so they
  // must start at zero.
  for (std::size_t b = 0; b < assignments.size(); ++b) {
    const arma::uword p = assignments[b];
    partitionWeights[p] += leafWeights[b];
    partitionSampleCounts[p] += leafSampleCounts[b];
  }
  addAllAssignedBins();
  for (arma::uword p = 0; p < numPartitions; ++p) {
    totalWeight += partitionWeights[p];
    partitionLosses[p] = partitionLoss(p);
    weightedLossSum += partitionWeights[p] * partitionLosses[p];
  }
}

void AbsoluteErrorBranchAssignmentBase::addAllAssignedBins() {
  // The default adds bins one at a time in bin order; the merged-list backend replaces this with a
  // single merge per partition.
  for (std::size_t b = 0; b < assignments.size(); ++b) addBinSamples(b, assignments[b]);
}

double AbsoluteErrorBranchAssignmentBase::objective() const {
  // A zero or negative total weight gives 0 instead of a division.
  return totalWeight > 0.0 ? weightedLossSum / totalWeight : 0.0;
}

void AbsoluteErrorBranchAssignmentBase::assignLeaf(arma::uword bin, arma::uword partition) {
  const arma::uword p = partition;
  // The partition's old weight-times-loss term is taken out before its weight changes and the new
  // term is added after, so weightedLossSum stays the sum of weight times loss over partitions.
  // The bin must be unassigned when this is called.
  weightedLossSum -= partitionLosses[p] * partitionWeights[p];
  partitionWeights[p] += leafWeights[bin];
  partitionSampleCounts[p] += leafSampleCounts[bin];
  totalWeight += leafWeights[bin];
  addBinSamples(bin, p);
  // assignments is updated before partitionLoss, because the sort backend gathers a partition by
  // reading assignments.
  assignments[bin] = p;
  partitionLosses[p] = partitionLoss(p);
  weightedLossSum += partitionWeights[p] * partitionLosses[p];
}

void AbsoluteErrorBranchAssignmentBase::removeLeaf(arma::uword bin) {
  const arma::uword p = assignments[bin];
  if (p >= numPartitions) {
    throw std::runtime_error("removeLeaf: leaf is not assigned to a valid partition");
  }
  // This mirrors assignLeaf, with the same order of steps: the old term comes out first and
  // assignments changes before partitionLoss reads it.
  weightedLossSum -= partitionLosses[p] * partitionWeights[p];
  totalWeight -= leafWeights[bin];
  partitionWeights[p] -= leafWeights[bin];
  partitionSampleCounts[p] -= leafSampleCounts[bin];
  takeBinSamples(bin, p);
  assignments[bin] = numPartitions;
  partitionLosses[p] = partitionLoss(p);
  weightedLossSum += partitionWeights[p] * partitionLosses[p];
}

double AbsoluteErrorBranchAssignmentBase::objectiveIfAssigned(arma::uword bin,
                                                              arma::uword partition) const {
  requireUnassignedBin(*this, bin, partition);
  const arma::uword p = partition;
  // Computes the objective as if the bin joined the partition, without changing any state: the
  // partition's term is replaced by its new weight times the what-if loss.
  double sum = weightedLossSum - partitionLosses[p] * partitionWeights[p];
  const double weight = partitionWeights[p] + leafWeights[bin];
  const double total = totalWeight + leafWeights[bin];
  sum += weight * partitionLossWith(p, bin);
  return total > 0.0 ? sum / total : 0.0;
}

double AbsoluteErrorBranchAssignmentBase::gatheredPartitionLoss(arma::uword partition,
                                                                arma::uword extraBin) const {
  double loss = 0.0;
  // For each output, collects the (target, weight) pairs of the partition's bins plus extraBin;
  // passing assignments.size() as extraBin adds no bin. stable_sort keeps equal targets in bin
  // order and then sample order, so repeated calls add the same sums in the same order.
  for (arma::uword o = 0; o < numOutputs; ++o) {
    gatheredPairs.clear();
    for (std::size_t k = 0; k < assignments.size(); ++k) {
      if ((assignments[k] != partition && k != extraBin) || leafYs[k].empty()) continue;
      const std::vector<float>& ys = leafYs[k][o];
      const std::vector<float>& ws = leafWs[k];
      for (std::size_t i = 0; i < ys.size(); ++i) gatheredPairs.emplace_back(ys[i], ws[i]);
    }
    std::stable_sort(gatheredPairs.begin(), gatheredPairs.end(),
                     [](const auto& a, const auto& c) { return a.first < c.first; });
    gatheredYs.resize(gatheredPairs.size());
    gatheredWs.resize(gatheredPairs.size());
    for (std::size_t i = 0; i < gatheredPairs.size(); ++i) {
      gatheredYs[i] = gatheredPairs[i].first;
      gatheredWs[i] = gatheredPairs[i].second;
    }
    loss += weightedMedianAndMaeSorted(gatheredYs, gatheredWs).mae;
  }
  return loss;
}

// ---- default backend: merged sorted lists ----

AbsoluteErrorBranchAssignment::AbsoluteErrorBranchAssignment(
    std::vector<arma::uword>& assignments, arma::uword numPartitions, const BinTargetLists& leafYs,
    const BinWeightLists& leafWs, const std::vector<double>& leafWeights,
    const std::vector<arma::uword>& leafSampleCounts, const SortedBinTargets* presorted)
    : AbsoluteErrorBranchAssignmentBase(assignments, numPartitions, leafYs, leafWs, leafWeights,
                                        leafSampleCounts),
      ownSorted(presorted != nullptr ? SortedBinTargets{} : sortBinTargets(leafYs, leafWs)),
      sortedLeafYs(presorted != nullptr ? presorted->ys : ownSorted.ys),
      sortedLeafWs(presorted != nullptr ? presorted->ws : ownSorted.ws) {
  if (presorted != nullptr) {
    // A presorted set must match leafYs exactly: per bin, one sorted target list and one weight
    // list per output, each as long as the unsorted list.
    bool matches = sortedLeafYs.size() == leafYs.size() && sortedLeafWs.size() == leafYs.size();
    for (std::size_t b = 0; matches && b < leafYs.size(); ++b) {
      matches = sortedLeafYs[b].size() == leafYs[b].size() &&
                sortedLeafWs[b].size() == leafYs[b].size();
      for (std::size_t o = 0; matches && o < leafYs[b].size(); ++o) {
        matches = sortedLeafYs[b][o].size() == leafYs[b][o].size() &&
                  sortedLeafWs[b][o].size() == leafYs[b][o].size();
      }
    }
    if (!matches) throw std::runtime_error("presorted bin targets must match leafYs and leafWs");
  }
  // One merged list per partition and output; owners record each entry's bin so that
  // takeBinSamples can filter that bin out again.
  mergedYs.assign(numPartitions, std::vector<std::vector<float>>(numOutputs));
  mergedWs.assign(numPartitions, std::vector<std::vector<float>>(numOutputs));
  mergedOwners.assign(numPartitions, std::vector<std::vector<arma::uword>>(numOutputs));
  undoYs.resize(numOutputs);
  undoWs.resize(numOutputs);
  undoOwners.resize(numOutputs);
  undoTouched.assign(numOutputs, 0);
  // numPartitions in undoPartition means there is nothing to undo.
  undoPartition = numPartitions;
  knownLoss.assign(numPartitions, 0.0);
  lossKnown.assign(numPartitions, 0);
  // Running sums are kept and reused only when no weight is negative (which zeroes a loss
  // whatever comes after it) and no target is NaN (which breaks the bisection of a list).
  keepsRunningSums = true;
  for (std::size_t b = 0; keepsRunningSums && b < sortedLeafYs.size(); ++b) {
    for (std::size_t o = 0; o < sortedLeafYs[b].size(); ++o) {
      for (std::size_t i = 0; i < sortedLeafYs[b][o].size(); ++i) {
        if (std::isnan(sortedLeafYs[b][o][i]) || sortedLeafWs[b][o][i] < 0.0f) {
          keepsRunningSums = false;
        }
      }
    }
  }
  runningWeights.assign(numPartitions, std::vector<std::vector<double>>(numOutputs));
  runningWeighted.assign(numPartitions, std::vector<std::vector<double>>(numOutputs));
  undoRunningWeights.resize(numOutputs);
  undoRunningWeighted.resize(numOutputs);
  // addAllBins is called here rather than in the base, because the base constructor cannot reach
  // this class's overrides.
  addAllBins();
}

void AbsoluteErrorBranchAssignment::addAllAssignedBins() {
  struct Entry {
    float y;
    float w;
    arma::uword owner;
  };
  const auto byTarget = [](const Entry& a, const Entry& c) { return a.y < c.y; };
  // Bins are grouped per partition in bin order, so the runs below are concatenated in bin order.
  std::vector<std::vector<arma::uword>> binsOf(numPartitions);
  for (std::size_t b = 0; b < assignments.size(); ++b) {
    if (!sortedLeafYs[b].empty()) binsOf[assignments[b]].push_back(b);
  }
  std::vector<Entry> entries;
  std::vector<Entry> buffer;
  std::vector<std::size_t> runStarts;  // start of every sorted run, then the end
  std::vector<std::size_t> nextStarts;
  for (arma::uword p = 0; p < numPartitions; ++p) {
    for (arma::uword o = 0; o < numOutputs; ++o) {
      entries.clear();
      runStarts.clear();
      for (const arma::uword b : binsOf[p]) {
        const std::vector<float>& ys = sortedLeafYs[b][o];
        const std::vector<float>& ws = sortedLeafWs[b][o];
        if (ys.empty()) continue;
        runStarts.push_back(entries.size());
        for (std::size_t i = 0; i < ys.size(); ++i) entries.push_back({ys[i], ws[i], b});
      }
      runStarts.push_back(entries.size());
      // Adjacent runs merge left first on ties (std::merge is stable), so equal targets keep
      // bin order as the one-by-one merge does.
      buffer.resize(entries.size());
      // For example, runs starting at 0, 3 and 5 with end 9 first merge [0,3) with [3,5) and copy
      // [5,9), leaving starts {0, 5, 9}. The next round merges those two, leaving {0, 9}, which is
      // a single run.
      while (runStarts.size() > 2) {
        nextStarts.clear();
        std::size_t r = 0;
        for (; r + 2 < runStarts.size(); r += 2) {
          std::merge(entries.begin() + runStarts[r], entries.begin() + runStarts[r + 1],
                     entries.begin() + runStarts[r + 1], entries.begin() + runStarts[r + 2],
                     buffer.begin() + runStarts[r], byTarget);
          nextStarts.push_back(runStarts[r]);
        }
        if (r + 1 < runStarts.size()) {  // an odd run left over
          std::copy(entries.begin() + runStarts[r], entries.end(), buffer.begin() + runStarts[r]);
          nextStarts.push_back(runStarts[r]);
        }
        nextStarts.push_back(entries.size());
        // entries and buffer trade places every round, so the finished merge always ends up in
        // entries.
        entries.swap(buffer);
        runStarts.swap(nextStarts);
      }
      std::vector<float>& ys = mergedYs[p][o];
      std::vector<float>& ws = mergedWs[p][o];
      std::vector<arma::uword>& owners = mergedOwners[p][o];
      ys.resize(entries.size());
      ws.resize(entries.size());
      owners.resize(entries.size());
      for (std::size_t i = 0; i < entries.size(); ++i) {
        ys[i] = entries[i].y;
        ws[i] = entries[i].w;
        owners[i] = entries[i].owner;
      }
    }
  }
  // Without running sums only the lists are kept, and every loss is found by walking them.
  if (!keepsRunningSums) return;
  for (arma::uword p = 0; p < numPartitions; ++p) {
    for (arma::uword o = 0; o < numOutputs; ++o) computeRunningSums(p, o, 0);
  }
}

// The merge feeds the loss of the new lists as it writes them, so the loss is known at once.
void AbsoluteErrorBranchAssignment::addBinSamples(arma::uword bin, arma::uword partition) {
  if (sortedLeafYs[bin].empty()) return;  // a bin without samples
  // The undo record is kept only when the old loss is known, because takeBinSamples restores that
  // loss along with the old lists. Any later add replaces the record.
  undoPartition = lossKnown[partition] ? partition : numPartitions;
  undoBin = bin;
  undoLoss = knownLoss[partition];
  bool changed = false;
  for (arma::uword o = 0; o < numOutputs; ++o) {
    // A bin can have samples but an empty list for some output; that output's list stays as it is,
    // and only its loss is added again.
    undoTouched[o] = !sortedLeafYs[bin][o].empty();
    changed = changed || undoTouched[o];
  }
  if (!changed) return;  // the lists and their loss stay as they are
  double loss = 0.0;
  for (arma::uword o = 0; o < numOutputs; ++o) {
    std::vector<float>& ys = mergedYs[partition][o];
    std::vector<float>& ws = mergedWs[partition][o];
    if (!undoTouched[o]) {
      loss += keepsRunningSums ? keptMae(partition, o)
                               : maeOfMerged(ys, ws, kNoSamples, kNoSamples);
      continue;
    }
    const std::vector<float>& binYs = sortedLeafYs[bin][o];
    std::vector<arma::uword>& owners = mergedOwners[partition][o];
    // Without running sums the whole merge is walked. The result is written into the undo buffers
    // and swapped in, which leaves the old lists in the undo buffers.
    if (!keepsRunningSums) {
      RunningMae running(ys.size() + binYs.size(), prefixYs, prefixWeights, prefixWeighted);
      mergeAscending(ys, ws, &owners, binYs, sortedLeafWs[bin][o], bin, undoYs[o], undoWs[o],
                     &undoOwners[o], [&](float y, float w) { running.add(y, w); });
      ys.swap(undoYs[o]);
      ws.swap(undoWs[o]);
      owners.swap(undoOwners[o]);
      loss += running.mae();
      continue;
    }
    // Entries up to the bin's first target keep their places and running sums.
    const std::size_t start =
        static_cast<std::size_t>(std::upper_bound(ys.begin(), ys.end(), binYs[0]) - ys.begin());
    // running's target buffer is undoYs[o], the same buffer mergeAscending writes. Both put the
    // same target in the same slot and both size it to ys.size() + binYs.size(), so the raw
    // pointer inside running stays valid.
    RunningMae running(ys.size() + binYs.size(), undoYs[o], undoRunningWeights[o],
                       undoRunningWeighted[o]);
    // Seeding at start copies the unchanged prefix of targets and running sums, so only later
    // entries are added again. Finding start by upper_bound needs ascending lists with no NaN,
    // which keepsRunningSums guarantees.
    running.seed(ys, runningWeights[partition][o], runningWeighted[partition][o], start,
                 start > 0 ? ws[start - 1] : 0.0f);
    mergeAscending(ys, ws, &owners, binYs, sortedLeafWs[bin][o], bin, undoYs[o], undoWs[o],
                   &undoOwners[o], [&](float y, float w) { running.add(y, w); }, start);
    ys.swap(undoYs[o]);
    ws.swap(undoWs[o]);
    owners.swap(undoOwners[o]);
    // After the swaps, the pre-add lists and sums sit in the undo buffers for takeBinSamples.
    runningWeights[partition][o].swap(undoRunningWeights[o]);
    runningWeighted[partition][o].swap(undoRunningWeighted[o]);
    loss += running.mae();
  }
  // The loss is cached so that the partitionLoss call assignLeaf makes right after this does not
  // recompute it.
  knownLoss[partition] = loss;
  lossKnown[partition] = 1;
}

void AbsoluteErrorBranchAssignment::takeBinSamples(arma::uword bin, arma::uword partition) {
  if (sortedLeafYs[bin].empty()) return;
  // Removing the bin that was just added to this same partition swaps the pre-add lists, running
  // sums and loss back in, with no merge.
  if (undoPartition == partition && undoBin == bin) {
    for (arma::uword o = 0; o < numOutputs; ++o) {
      if (!undoTouched[o]) continue;
      mergedYs[partition][o].swap(undoYs[o]);
      mergedWs[partition][o].swap(undoWs[o]);
      mergedOwners[partition][o].swap(undoOwners[o]);
      if (keepsRunningSums) {
        runningWeights[partition][o].swap(undoRunningWeights[o]);
        runningWeighted[partition][o].swap(undoRunningWeighted[o]);
      }
    }
    knownLoss[partition] = undoLoss;
    lossKnown[partition] = 1;
    undoPartition = numPartitions;
    return;
  }
  if (undoPartition == partition) undoPartition = numPartitions;  // its lists change below
  for (arma::uword o = 0; o < numOutputs; ++o) {
    if (sortedLeafYs[bin][o].empty()) continue;  // nothing of this bin to filter out
    std::vector<float>& ys = mergedYs[partition][o];
    std::vector<float>& ws = mergedWs[partition][o];
    std::vector<arma::uword>& owners = mergedOwners[partition][o];
    // Entries before the bin's first entry keep their places and running sums; from there the loop
    // compacts the lists, dropping the bin's entries and keeping the rest in order.
    std::size_t kept = 0;
    while (kept < ys.size() && owners[kept] != bin) ++kept;
    const std::size_t firstChange = kept;
    for (std::size_t i = kept; i < ys.size(); ++i) {
      if (owners[i] == bin) continue;
      ys[kept] = ys[i];
      ws[kept] = ws[i];
      owners[kept] = owners[i];
      ++kept;
    }
    ys.resize(kept);
    ws.resize(kept);
    owners.resize(kept);
    // Running sums are rebuilt only from the first dropped entry, and the loss is left for
    // partitionLoss to find.
    if (keepsRunningSums) computeRunningSums(partition, o, firstChange);
    lossKnown[partition] = 0;
  }
}

double AbsoluteErrorBranchAssignment::partitionLoss(arma::uword partition) const {
  // Uses the loss cached by addBinSamples or by an earlier call; the cache is written from this
  // const method.
  if (lossKnown[partition]) return knownLoss[partition];
  double loss = 0.0;
  for (arma::uword o = 0; o < numOutputs; ++o) {
    loss += keepsRunningSums
                ? keptMae(partition, o)
                : maeOfMerged(mergedYs[partition][o], mergedWs[partition][o], kNoSamples,
                              kNoSamples);
  }
  knownLoss[partition] = loss;
  lossKnown[partition] = 1;
  return loss;
}

double AbsoluteErrorBranchAssignment::partitionLossWith(arma::uword partition,
                                                        arma::uword bin) const {
  double loss = 0.0;
  for (arma::uword o = 0; o < numOutputs; ++o) {
    // If the bin has no samples, or none for this output, that output's loss stays as it is.
    const bool binHas = !sortedLeafYs[bin].empty() && !sortedLeafYs[bin][o].empty();
    if (keepsRunningSums) {
      if (!binHas) {
        loss += keptMae(partition, o);
        continue;
      }
      const std::vector<float>& ys = mergedYs[partition][o];
      const std::vector<float>& binYs = sortedLeafYs[bin][o];
      const std::size_t start = static_cast<std::size_t>(
          std::upper_bound(ys.begin(), ys.end(), binYs[0]) - ys.begin());
      // The bin's entries are walked in on scratch buffers, seeded the same way as in
      // addBinSamples, so the partition's lists and cache are only read.
      RunningMae running(ys.size() + binYs.size(), prefixYs, prefixWeights, prefixWeighted);
      running.seed(ys, runningWeights[partition][o], runningWeighted[partition][o], start,
                   start > 0 ? mergedWs[partition][o][start - 1] : 0.0f);
      walkMerged(ys, mergedWs[partition][o], binYs, sortedLeafWs[bin][o],
                 [&](float y, float w) { return running.add(y, w); }, start);
      loss += running.mae();
      continue;
    }
    loss += maeOfMerged(mergedYs[partition][o], mergedWs[partition][o],
                        binHas ? sortedLeafYs[bin][o] : kNoSamples,
                        binHas ? sortedLeafWs[bin][o] : kNoSamples);
  }
  return loss;
}

double AbsoluteErrorBranchAssignment::keptMae(arma::uword partition, arma::uword o) const {
  const std::vector<float>& ys = mergedYs[partition][o];
  // An empty list costs 0; otherwise the stored running sums are read without walking the list.
  if (ys.empty()) return 0.0;
  return maeFromRunningSums(ys.data(), runningWeights[partition][o].data(),
                            runningWeighted[partition][o].data(), ys.size(),
                            mergedWs[partition][o].back());
}

void AbsoluteErrorBranchAssignment::computeRunningSums(arma::uword partition, arma::uword o,
                                                       std::size_t from) {
  const std::vector<float>& ys = mergedYs[partition][o];
  const std::vector<float>& ws = mergedWs[partition][o];
  std::vector<double>& weights = runningWeights[partition][o];
  std::vector<double>& weighted = runningWeighted[partition][o];
  weights.resize(ys.size());
  weighted.resize(ys.size());
  // Resumes from entry from - 1, which must already hold the sums of the unchanged prefix.
  double total = from > 0 ? weights[from - 1] : 0.0;
  double weightedTotal = from > 0 ? weighted[from - 1] : 0.0;
  for (std::size_t i = from; i < ys.size(); ++i) {
    total += static_cast<double>(ws[i]);
    weightedTotal += static_cast<double>(ys[i]) * static_cast<double>(ws[i]);
    weights[i] = total;
    weighted[i] = weightedTotal;
  }
}

// ---- balanced trees ----

AbsoluteErrorBranchAssignmentBst::AbsoluteErrorBranchAssignmentBst(
    std::vector<arma::uword>& assignments, arma::uword numPartitions, const BinTargetLists& leafYs,
    const BinWeightLists& leafWs, const std::vector<double>& leafWeights,
    const std::vector<arma::uword>& leafSampleCounts)
    : AbsoluteErrorBranchAssignmentBase(assignments, numPartitions, leafYs, leafWs, leafWeights,
                                        leafSampleCounts) {
  // One tree per partition and output; addAllBins fills them with one batch insert per bin.
  partitionTrees.resize(numPartitions);
  for (auto& trees : partitionTrees) trees.resize(numOutputs);
  addAllBins();
}

void AbsoluteErrorBranchAssignmentBst::addBinSamples(arma::uword bin, arma::uword partition) {
  // Bins without samples hold no lists, and each batch pairs one output's targets with the bin's
  // single weight list.
  if (leafYs[bin].empty()) return;
  for (arma::uword o = 0; o < numOutputs; ++o) {
    partitionTrees[partition][o].insert_batch(leafYs[bin][o], leafWs[bin]);
  }
}

void AbsoluteErrorBranchAssignmentBst::takeBinSamples(arma::uword bin, arma::uword partition) {
  if (leafYs[bin].empty()) return;
  for (arma::uword o = 0; o < numOutputs; ++o) {
    partitionTrees[partition][o].remove_batch(leafYs[bin][o], leafWs[bin]);
  }
}

double AbsoluteErrorBranchAssignmentBst::partitionLoss(arma::uword partition) const {
  double loss = 0.0;
  // The partition's loss is the sum of its trees' MAE over the outputs.
  for (arma::uword o = 0; o < numOutputs; ++o) loss += partitionTrees[partition][o].mae();
  return loss;
}

// The trees answer only for what they hold; a trial insertion would leave rounding residue
// in them, so the what-if loss is gathered from the caller's lists instead.
double AbsoluteErrorBranchAssignmentBst::partitionLossWith(arma::uword partition,
                                                           arma::uword bin) const {
  return gatheredPartitionLoss(partition, bin);
}

// ---- re-sorting ----

AbsoluteErrorBranchAssignmentSort::AbsoluteErrorBranchAssignmentSort(
    std::vector<arma::uword>& assignments, arma::uword numPartitions, const BinTargetLists& leafYs,
    const BinWeightLists& leafWs, const std::vector<double>& leafWeights,
    const std::vector<arma::uword>& leafSampleCounts)
    : AbsoluteErrorBranchAssignmentBase(assignments, numPartitions, leafYs, leafWs, leafWeights,
                                        leafSampleCounts) {
  // Nothing is built here: every loss is gathered and sorted from the bins' lists when asked for.
  addAllBins();
}

// No state is kept, because losses read assignments directly and the base updates it before asking
// for a loss.
void AbsoluteErrorBranchAssignmentSort::addBinSamples(arma::uword, arma::uword) {}

void AbsoluteErrorBranchAssignmentSort::takeBinSamples(arma::uword, arma::uword) {}

double AbsoluteErrorBranchAssignmentSort::partitionLoss(arma::uword partition) const {
  return gatheredPartitionLoss(partition, assignments.size());  // no extra bin
}

double AbsoluteErrorBranchAssignmentSort::partitionLossWith(arma::uword partition,
                                                            arma::uword bin) const {
  // Gathers the partition with the bin added, without touching assignments.
  return gatheredPartitionLoss(partition, bin);
}
