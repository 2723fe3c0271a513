/*
 * Builds a second-chance router for one continuous feature row and searches its best two-way
 * threshold. Samples are sorted finite-first, or the sample order is read off a given router's
 * bins. Runs of finite values separated by more than kThresholdGap become bins with midpoint
 * thresholds, followed by a non-finite bin. Per-bin weights and statistics go into flat arrays:
 * class weights for labels, weighted sums and sums of squares for float targets. The search scores
 * every threshold index with the non-finite bin on either side and honours minLeafSize. It then
 * constructs the router already collapsed to the winner, which is what collapseBins makes of a
 * router holding all bins.
 */
#include "trees/numeric_fallback_discretizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "discretizers/class_count_storage.hpp"
#include "discretizers/impurity.hpp"
#include "discretizers/numeric_tolerances.hpp"
#include "discretizers/training_checks.hpp"
#include "trees/branch_assignment.hpp"
#include "trees/fallback_absolute_error_scan.hpp"

namespace {

using Stats = std::vector<std::vector<double>>;  // [output][k]

// Threshold of the last finite bin, so every finite value falls below some threshold.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Entries of every bin's statistics list of output o.
std::vector<arma::uword> statisticsLengths(const std::vector<arma::uword>& classesPerOutput,
                                           arma::uword outputs) {
  // Without class counts every output gets two entries, enough for the regression sums {sum w*y,
  // sum (w*y)*y}.
  if (classesPerOutput.empty()) return std::vector<arma::uword>(outputs, 2);
  if (classesPerOutput.size() != outputs) {
    throw std::invalid_argument(
        "NumericFallbackDiscretizer: classesPerOutput must have one entry per row of y");
  }
  return classesPerOutput;
}

// Element-wise sum; target must be at least as long as source.
void addInto(std::vector<double>& target, const std::vector<double>& source) {
  for (std::size_t k = 0; k < source.size(); ++k) target[k] += source[k];
}

}  // namespace

// ---- NumericFallbackDiscretizer ------------------------------------------------------------

NumericFallbackDiscretizer::Bins NumericFallbackDiscretizer::binsOf(
    const arma::Mat<float>& X, arma::uword row, const arma::Mat<arma::uword>& y,
    const arma::Row<float>& weights, const std::vector<arma::uword>& classesPerOutput,
    const InnerDiscretizerD* sortedBy) {
  // Checked before the row is read, with the bounds error Armadillo itself would raise.
  if (row >= X.n_rows) throw std::out_of_range("Mat::operator(): index out of bounds");
  const std::vector<arma::uword> lengths = statisticsLengths(classesPerOutput, y.n_rows);
  // Labels index the class-weight lists: refuse any that would land outside them.
  requireLabelsBelowClassCounts(y, lengths);

  // The sort and bin bounds come first; the statistics are then filled bin by bin in that order.
  Bins bins = sortedBins(X, row, lengths, sortedBy);
  const arma::uword outputs = y.n_rows;
  fillBinStatistics(bins, weights, [&y, outputs](double* stats, const std::size_t* offsets,
                                                 arma::uword u, float w) {
    // Output o's label picks one entry inside that output's block, which
    // requireLabelsBelowClassCounts has bounded.
    for (arma::uword o = 0; o < outputs; ++o) stats[offsets[o] + y(o, u)] += static_cast<double>(w);
  });
  return bins;
}

NumericFallbackDiscretizer::Bins NumericFallbackDiscretizer::binsOf(
    const arma::Mat<float>& X, arma::uword row, const arma::Mat<float>& y,
    const arma::Row<float>& weights, const std::vector<arma::uword>& classesPerOutput,
    const InnerDiscretizerD* sortedBy) {
  if (row >= X.n_rows) throw std::out_of_range("Mat::operator(): index out of bounds");
  const std::vector<arma::uword> lengths = statisticsLengths(classesPerOutput, y.n_rows);
  // Lists padded through classesPerOutput must still hold both sums.
  for (const arma::uword length : lengths) {
    if (length < 2) {
      throw std::invalid_argument(
          "NumericFallbackDiscretizer: regression statistics need 2 entries per output");
    }
  }

  Bins bins = sortedBins(X, row, lengths, sortedBy);
  const arma::uword outputs = y.n_rows;
  fillBinStatistics(bins, weights, [&y, outputs](double* stats, const std::size_t* offsets,
                                                 arma::uword u, float w) {
    for (arma::uword o = 0; o < outputs; ++o) {
      const double target = static_cast<double>(y(o, u));
      const double weighted = target * static_cast<double>(w);
      // Entry 0 of output o's list is sum w*y and entry 1 is sum (w*y)*y; any further padded
      // entries stay zero.
      stats[offsets[o]] += weighted;
      stats[offsets[o] + 1] += weighted * target;
    }
  });
  return bins;
}

NumericFallbackDiscretizer::NumericFallbackDiscretizer(
    const arma::Mat<float>& X, arma::uword row, const arma::Mat<arma::uword>& y,
    const arma::Row<float>& weights, const std::vector<arma::uword>& classesPerOutput)
    : NumericFallbackDiscretizer(binsOf(X, row, y, weights, classesPerOutput)) {}

NumericFallbackDiscretizer::NumericFallbackDiscretizer(
    const arma::Mat<float>& X, arma::uword row, const arma::Mat<float>& y,
    const arma::Row<float>& weights, const std::vector<arma::uword>& classesPerOutput)
    : NumericFallbackDiscretizer(binsOf(X, row, y, weights, classesPerOutput)) {}

// appendBin over b = 0..leaves yields every finite bin and, at b = leaves, the non-finite bin,
// whose end is the sample count; trainedState 1 marks the router as trained.
NumericFallbackDiscretizer::NumericFallbackDiscretizer(const Bins& bins) {
  trainedRow = bins.row;
  perLeafThresholds = bins.thresholds;
  for (arma::uword b = 0; b <= bins.leaves(); ++b) appendBin(bins, b, b + 1);
  leafCount = bins.leaves();
  trainedState = 1;
}

// For example, with 4 leaves and a = 2 the router keeps thresholds {thresholds[1], +inf} and bins
// [0,2), [2,4), non-finite; a = 0 or a >= 4 keeps {+inf} and one bin [0,4).
NumericFallbackDiscretizer::NumericFallbackDiscretizer(const Bins& bins, arma::uword a) {
  const arma::uword leaves = bins.leaves();
  const bool split = a > 0 && a < leaves;
  trainedRow = bins.row;
  perLeafThresholds.clear();
  if (split) perLeafThresholds.push_back(bins.thresholds[a - 1]);
  perLeafThresholds.push_back(kInf);
  if (split) {
    appendBin(bins, 0, a);
    appendBin(bins, a, leaves);
  } else {
    appendBin(bins, 0, leaves);
  }
  // The non-finite bin is always last, whatever a is.
  appendBin(bins, leaves, leaves + 1);
  leafCount = split ? 2 : 1;
  trainedState = 1;
}

NumericFallbackDiscretizer::~NumericFallbackDiscretizer() = default;

// Concatenates the router's bins and accepts them only as a permutation of 0..n-1 that is
// finite-first and sorted; order is written only on success.
bool NumericFallbackDiscretizer::orderFromBins(const InnerDiscretizerD& router,
                                               const arma::Row<float>& values,
                                               FiniteFirstOrder& order) {
  const arma::uword n = values.n_elem;
  const auto& lists = router.binSampleIndices();
  arma::Col<arma::uword> concatenated(n);
  std::vector<char> seen(n, 0);
  arma::uword filled = 0;
  for (const auto& list : lists) {
    for (const arma::uword u : list) {
      // More indices than samples, an index past the row, or a repeated index all reject the bins.
      if (filled == n || u >= n || seen[u]) return false;
      seen[u] = 1;
      concatenated[filled++] = u;
    }
  }
  // Fewer indices than samples: some sample is in no bin.
  if (filled != n) return false;
  // The finite values ascending, then the others by index, as the sort leaves them. Among
  // equal values the order cannot be checked: the router sorted this very row the same way.
  const float* v = values.memptr();
  arma::uword finite = 0;
  while (finite < n && std::isfinite(v[concatenated[finite]])) ++finite;
  for (arma::uword i = 1; i < finite; ++i) {
    if (v[concatenated[i]] < v[concatenated[i - 1]]) return false;
  }
  // After the finite prefix, only non-finite values may follow, in ascending sample index.
  for (arma::uword i = finite; i < n; ++i) {
    if (std::isfinite(v[concatenated[i]])) return false;
    if (i > finite && concatenated[i] < concatenated[i - 1]) return false;
  }
  order.order = std::move(concatenated);
  order.finiteCount = finite;
  return true;
}

NumericFallbackDiscretizer::Bins NumericFallbackDiscretizer::sortedBins(
    const arma::Mat<float>& X, arma::uword row, const std::vector<arma::uword>& lengths,
    const InnerDiscretizerD* sortedBy) {
  Bins bins;
  bins.row = row;
  const arma::Row<float> values = featureRow(X, row);
  FiniteFirstOrder sorted;
  // Falls back to a full sort when there is no router or its bins are not such an order.
  if (sortedBy == nullptr || !orderFromBins(*sortedBy, values, sorted)) {
    sorted = sortedOrderFiniteFirst(values);
  }
  const arma::uword finite = sorted.finiteCount;
  bins.order = std::move(sorted.order);
  const arma::uword* order = bins.order.memptr();
  const float* v = values.memptr();

  bins.starts.assign(1, 0);
  // A new bin starts wherever a value exceeds its predecessor plus the gap; values within the gap
  // stay in one bin.
  for (arma::uword i = 1; i < finite; ++i) {
    const float prev = v[order[i - 1]];
    const float value = v[order[i]];
    // The gap is added and compared in single precision, like the values themselves.
    const float bound = prev + kThresholdGap;
    if (value > bound) {
      // The midpoint in double; for example, prev 1 and value 2 give t = 1.5, which sends 1 below
      // and 2 above.
      double t = 0.5 * static_cast<double>(prev) + 0.5 * static_cast<double>(value);
      // A midpoint that rounds onto the upper value would put it in the lower bin.
      if (t == static_cast<double>(value) || !std::isfinite(t)) t = prev;
      bins.thresholds.push_back(t);
      bins.starts.push_back(i);
    }
  }
  bins.thresholds.push_back(kInf);
  bins.starts.push_back(finite);  // one finite bin at least, even without finite values

  // Every bin, the non-finite one too, holds each output's list flat in one block: refused
  // before it is sized when the lists' total or the block cannot be held. Then the offsets
  // below cannot wrap.
  checkClassStorage(lengths,
                    {bins.starts.size(), sizeof(double), "statistics of", "bins"},
                    "NumericFallbackDiscretizer");
  // Prefix sums of the list lengths; for example, lengths {3, 2} give offsets {0, 3, 5} and width
  // 5.
  bins.offsets.assign(lengths.size() + 1, 0);
  for (std::size_t o = 0; o < lengths.size(); ++o) {
    bins.offsets[o + 1] = bins.offsets[o] + lengths[o];
  }
  return bins;
}

template <typename AddSample>
void NumericFallbackDiscretizer::fillBinStatistics(Bins& bins, const arma::Row<float>& weights,
                                                   AddSample&& addSample) {
  // leaves counts finite bins only; index leaves is the non-finite bin, which ends at the sample
  // count.
  const arma::uword leaves = bins.leaves();
  const std::size_t width = bins.width();
  const arma::uword n = bins.order.n_elem;
  // Both arrays are reset so a refill starts from zero.
  bins.weights.assign(leaves + 1, 0.0);
  bins.statistics.assign((leaves + 1) * width, 0.0);
  for (arma::uword b = 0; b <= leaves; ++b) {
    const arma::uword end = b < leaves ? bins.starts[b + 1] : n;
    double* stats = bins.statistics.data() + b * width;
    // Samples are visited in sorted position, so each bin's sums follow that order.
    for (arma::uword pos = bins.starts[b]; pos < end; ++pos) {
      const arma::uword u = bins.order[pos];
      const float w = weights(u);  // bounds-checked: a sample beyond the weights is refused
      bins.weights[b] += static_cast<double>(w);
      addSample(stats, bins.offsets.data(), u, w);
    }
  }
}

// Appends one router bin covering flat bins [from, to); to = leaves + 1 takes in the non-finite
// bin, which ends at the sample count.
void NumericFallbackDiscretizer::appendBin(const Bins& bins, arma::uword from, arma::uword to) {
  const arma::uword leaves = bins.leaves();
  const arma::uword n = bins.order.n_elem;
  const arma::uword begin = bins.starts[from];
  const arma::uword end = to <= leaves ? bins.starts[to] : n;
  const arma::uword* order = bins.order.memptr();
  perBinSampleIndices.emplace_back(order + begin, order + end);
  perBinSampleCounts.push_back(end - begin);

  // Summed bin by bin in order, as collapsing the uncollapsed bins sums them.
  const std::size_t width = bins.width();
  double weight = 0.0;
  // The summed flat block is then cut back into one list per output along offsets.
  std::vector<double> flat(width, 0.0);
  for (arma::uword b = from; b < to; ++b) {
    weight += bins.weights[b];
    const double* stats = bins.statistics.data() + b * width;
    for (std::size_t k = 0; k < width; ++k) flat[k] += stats[k];
  }
  perBinWeights.push_back(weight);
  std::vector<std::vector<double>> statistics(bins.offsets.size() - 1);
  for (std::size_t o = 0; o + 1 < bins.offsets.size(); ++o) {
    statistics[o].assign(flat.begin() + bins.offsets[o], flat.begin() + bins.offsets[o + 1]);
  }
  perBinStatistics.push_back(std::move(statistics));
}

void NumericFallbackDiscretizer::collapseBins(arma::uword a) {
  // Works on the router's current fields, so a equals a threshold index of its present finite
  // bins.
  const arma::uword leaves = leafCount;
  const bool split = a > 0 && a < leaves;
  const arma::uword newLeaves = split ? 2 : 1;

  std::vector<double> thresholds;
  if (split) thresholds.push_back(perLeafThresholds[a - 1]);
  thresholds.push_back(kInf);

  // A zero template with bin 0's per-output list lengths, which every bin shares.
  Stats zero = perBinStatistics[0];
  for (std::vector<double>& list : zero) std::fill(list.begin(), list.end(), 0.0);
  BinIndexLists indices(newLeaves + 1);
  BinCounts counts(newLeaves + 1, 0);
  BinWeights binWeights(newLeaves + 1, 0.0);
  BinStatistics statistics(newLeaves + 1, zero);
  for (arma::uword i = 0; i <= leaves; ++i) {
    // The non-finite bin goes to newLeaves and finite bins to 0 or 1; for example, 3 leaves and a
    // = 1 map bins 0, 1, 2, 3 to 0, 1, 1, 2.
    const arma::uword target = i == leaves ? newLeaves : (split && i >= a ? 1 : 0);
    indices[target].insert(indices[target].end(), perBinSampleIndices[i].begin(),
                           perBinSampleIndices[i].end());
    counts[target] += perBinSampleCounts[i];
    binWeights[target] += perBinWeights[i];
    for (std::size_t o = 0; o < statistics[target].size(); ++o) {
      addInto(statistics[target][o], perBinStatistics[i][o]);
    }
  }

  perLeafThresholds = std::move(thresholds);
  perBinSampleIndices = std::move(indices);
  perBinSampleCounts = std::move(counts);
  perBinWeights = std::move(binWeights);
  perBinStatistics = std::move(statistics);
  leafCount = newLeaves;
}

std::vector<arma::uword> NumericFallbackDiscretizer::initialBinToPartition(
    arma::uword lastBinPartition) const {
  // The non-finite bin, last in either layout, is given lastBinPartition.
  if (leafCount == 2) return {0, 1, lastBinPartition};
  return {0, lastBinPartition};
}

// ---- threshold choice for the summed-statistics criteria -----------------------------------

namespace {

// Entropy and Gini read the class weights; any other criterion is treated as squared error over
// the sums and weight.
double aggregateImpurity(LearningCriterion criterion, const Stats& stats, double weight) {
  switch (criterion) {
    case Entropy:
      return entropyImpurity(stats);
    case Gini:
      return giniImpurity(stats);
    default:
      return squaredErrorImpurity(stats, weight);
  }
}

// The objective a two-partition branch assignment reports, with its arithmetic order.
double twoPartitionObjective(LearningCriterion criterion, const Stats& stats0, double weight0,
                             const Stats& stats1, double weight1) {
  // The weight-averaged impurity of the two sides; for example, weights 1 and 3 with impurities
  // 0.4 and 0.2 give (0.4 + 0.6) / 4 = 0.25. Zero total weight gives 0.
  double total = 0.0;
  double weightedSum = 0.0;
  total += weight0;
  weightedSum += weight0 * aggregateImpurity(criterion, stats0, weight0);
  total += weight1;
  weightedSum += weight1 * aggregateImpurity(criterion, stats1, weight1);
  return total > 0.0 ? weightedSum / total : 0.0;
}

// One partition's summed statistics: zeros, plus the first side, plus the second if any.
void sumSides(Stats& partition, const double* first, const double* second,
              const std::vector<std::size_t>& offsets) {
  // Each entry starts at 0.0 and adds first, then second when given, so results do not depend on
  // partition's previous contents.
  for (std::size_t o = 0; o < partition.size(); ++o) {
    std::vector<double>& list = partition[o];
    for (std::size_t k = 0; k < list.size(); ++k) {
      double sum = 0.0;
      sum += first[offsets[o] + k];
      if (second != nullptr) sum += second[offsets[o] + k];
      list[k] = sum;
    }
  }
}

// Threshold index of the lowest objective for Entropy, Gini and SquaredError: every side is
// the sum of its bins' statistics, so each index costs one pass over the statistics shape.
arma::uword bestSummedStatisticsThreshold(LearningCriterion criterion,
                                          const NumericFallbackDiscretizer::Bins& bins,
                                          const std::vector<arma::uword>& classesPerOutput,
                                          arma::uword outputs, arma::uword minLeafSize) {
  const arma::uword leaves = bins.leaves();
  const std::vector<std::size_t>& offsets = bins.offsets;
  const std::size_t width = bins.width();
  const double* stats = bins.statistics.data();
  // The start index of the non-finite bin equals the count of finite samples.
  const arma::uword finite = bins.starts[leaves];
  Stats shape(offsets.size() - 1);
  for (std::size_t o = 0; o < shape.size(); ++o) shape[o].assign(offsets[o + 1] - offsets[o], 0.0);

  // Right sides of every threshold index, summed from the last finite bin down.
  std::vector<double> right((leaves + 1) * width, 0.0);
  std::vector<double> rightWeight(leaves + 1, 0.0);
  // right[i] sums bins i..leaves-1, and right[leaves] stays zero as an empty right side; for
  // example, bin weights {2, 1, 3} give rightWeight {6, 4, 3, 0}.
  for (arma::uword i = leaves; i-- > 0;) {
    double* target = &right[i * width];
    const double* above = &right[(i + 1) * width];
    for (std::size_t k = 0; k < width; ++k) target[k] = above[k] + stats[i * width + k];
    rightWeight[i] = rightWeight[i + 1] + bins.weights[i];
  }
  // The non-finite bin's statistics and weight sit at index leaves of the flat arrays.
  const double* nonFinite = stats + leaves * width;
  const double nonFiniteWeight = bins.weights[leaves];
  const arma::uword nonFiniteCount = bins.order.n_elem - finite;

  {
    // The first map as a real assignment, so that its argument errors (a criterion it does
    // not take, classification without class counts) surface as they would for any map.
    NestedBinStatistics sides{shape, shape, shape};
    // Index 0 puts every finite bin on the right side and the non-finite bin on the left.
    sumSides(sides[1], right.data(), nullptr, offsets);
    sumSides(sides[2], nonFinite, nullptr, offsets);
    std::vector<double> sideWeights{0.0, rightWeight[0], nonFiniteWeight};
    std::vector<arma::uword> sideCounts{0, finite, nonFiniteCount};
    std::vector<arma::uword> assignments{0, 1, 0};
    makeBranchAssignment(criterion, assignments, 2, sides, sideWeights, sideCounts,
                         classesPerOutput, outputs);
  }

  std::vector<double> left(width, 0.0);
  double leftWeight = 0.0;
  Stats partition0 = shape;
  Stats partition1 = shape;
  double best = kInf;
  arma::uword bestIndex = 0;
  // Threshold index idx sends bins below idx left; idx 0 leaves the left empty and idx leaves
  // empties the right.
  for (arma::uword idx = 0; idx <= leaves; ++idx) {
    const double* rightSide = &right[idx * width];
    const arma::uword leftCount = bins.starts[idx];
    for (int j = 0; j < 2; ++j) {
      // j: the partition of the non-finite side.
      const arma::uword count0 = leftCount + (j == 0 ? nonFiniteCount : 0);
      const arma::uword count1 = finite - leftCount + (j == 1 ? nonFiniteCount : 0);
      // minLeafSize bounds sample counts, not weights.
      if (count0 < minLeafSize || count1 < minLeafSize) continue;
      double weight0 = 0.0 + leftWeight;
      double weight1 = 0.0 + rightWeight[idx];
      if (j == 0) {
        weight0 += nonFiniteWeight;
      } else {
        weight1 += nonFiniteWeight;
      }
      sumSides(partition0, left.data(), j == 0 ? nonFinite : nullptr, offsets);
      sumSides(partition1, rightSide, j == 1 ? nonFinite : nullptr, offsets);
      const double q = twoPartitionObjective(criterion, partition0, weight0, partition1, weight1);
      // Strictly lower only: ties keep the smaller index and, within one, j = 0.
      if (std::isfinite(q) && q < best) {
        best = q;
        bestIndex = idx;
      }
    }
    // The left side grows only after idx is scored, so at idx it covers bins 0..idx-1.
    if (idx < leaves) {
      for (std::size_t k = 0; k < width; ++k) left[k] += stats[idx * width + k];
      leftWeight += bins.weights[idx];
    }
  }
  // When no index meets minLeafSize or gives a finite objective, index 0 is returned, and the
  // router then keeps one finite bin.
  return bestIndex;
}

// The router of the bins, collapsed to the threshold the criterion picks.
template <typename Targets>
std::shared_ptr<InnerDiscretizerD> collapsedAtBestThreshold(
    LearningCriterion criterion, const NumericFallbackDiscretizer::Bins& bins,
    const Targets& y, const arma::Row<float>& weights, arma::uword minLeafSize,
    const std::vector<arma::uword>& classesPerOutput) {
  arma::uword best = 0;
  // Absolute error cannot be scored from summed statistics, so it scans the sorted targets along
  // order and starts.
  if (criterion == AbsoluteError) {
    if constexpr (std::is_same_v<Targets, arma::Mat<float>>) {
      best = bestAbsoluteErrorThreshold(bins.order, bins.starts, y, weights, minLeafSize);
    } else {
      // Labels scored as targets: outside the classification contract, but well defined.
      const arma::Mat<float> targets = arma::conv_to<arma::Mat<float>>::from(y);
      best = bestAbsoluteErrorThreshold(bins.order, bins.starts, targets, weights, minLeafSize);
    }
  } else {
    best = bestSummedStatisticsThreshold(criterion, bins, classesPerOutput, y.n_rows,
                                         minLeafSize);
  }
  // Collapsed straight from the flat bins, matching collapseBins on the uncollapsed router.
  return std::make_shared<NumericFallbackDiscretizer>(bins, best);
}

}  // namespace

// ---- searches ------------------------------------------------------------------------------

std::shared_ptr<InnerDiscretizerD> searchNumericFallbackBranching(
    LearningCriterion criterion, const arma::Mat<float>& X, arma::uword row,
    const arma::Mat<arma::uword>& y, const arma::Row<float>& weights, arma::uword minLeafSize,
    const std::vector<arma::uword>& classesPerOutput, const InnerDiscretizerD* sortedBy) {
  // The bins carry class weights with classesPerOutput lengths, or two per output without them.
  const NumericFallbackDiscretizer::Bins bins =
      NumericFallbackDiscretizer::binsOf(X, row, y, weights, classesPerOutput, sortedBy);
  return collapsedAtBestThreshold(criterion, bins, y, weights, minLeafSize, classesPerOutput);
}

std::shared_ptr<InnerDiscretizerD> searchNumericFallbackBranching(
    LearningCriterion criterion, const arma::Mat<float>& X, arma::uword row,
    const arma::Mat<float>& y, const arma::Row<float>& weights, arma::uword minLeafSize,
    const InnerDiscretizerD* sortedBy) {
  // An empty class list gives every output the two regression sums.
  const std::vector<arma::uword> noClasses;
  const NumericFallbackDiscretizer::Bins bins =
      NumericFallbackDiscretizer::binsOf(X, row, y, weights, noClasses, sortedBy);
  return collapsedAtBestThreshold(criterion, bins, y, weights, minLeafSize, noClasses);
}
