#include "trees/numeric_fallback_discretizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "discretizers/impurity.hpp"
#include "discretizers/numeric_tolerances.hpp"
#include "discretizers/training_checks.hpp"
#include "trees/branch_assignment.hpp"
#include "trees/fallback_absolute_error_scan.hpp"

namespace {

using Stats = std::vector<std::vector<double>>;  // [output][k]

constexpr double kInf = std::numeric_limits<double>::infinity();

// Entries of every bin's statistics list of output o.
std::vector<arma::uword> statisticsLengths(const std::vector<arma::uword>& classesPerOutput,
                                           arma::uword outputs) {
  if (classesPerOutput.empty()) return std::vector<arma::uword>(outputs, 2);
  if (classesPerOutput.size() != outputs) {
    throw std::invalid_argument(
        "NumericFallbackDiscretizer: classesPerOutput must have one entry per row of y");
  }
  return classesPerOutput;
}

void addInto(std::vector<double>& target, const std::vector<double>& source) {
  for (std::size_t k = 0; k < source.size(); ++k) target[k] += source[k];
}

}  // namespace

// ---- NumericFallbackDiscretizer ------------------------------------------------------------

NumericFallbackDiscretizer::NumericFallbackDiscretizer(
    const arma::Mat<float>& X, arma::uword row, const arma::Mat<arma::uword>& y,
    const arma::Row<float>& weights, const std::vector<arma::uword>& classesPerOutput) {
  if (row >= X.n_rows) throw std::out_of_range("Mat::operator(): index out of bounds");
  const std::vector<arma::uword> lengths = statisticsLengths(classesPerOutput, y.n_rows);
  // Labels index the class-weight lists: refuse any that would land outside them.
  requireLabelsBelowClassCounts(y, lengths);

  buildBins(X, row);
  const arma::uword outputs = y.n_rows;
  fillBinStatistics(weights, lengths, [&y, outputs](Stats& stats, arma::uword u, float w) {
    for (arma::uword o = 0; o < outputs; ++o) stats[o][y(o, u)] += static_cast<double>(w);
  });
}

NumericFallbackDiscretizer::NumericFallbackDiscretizer(
    const arma::Mat<float>& X, arma::uword row, const arma::Mat<float>& y,
    const arma::Row<float>& weights, const std::vector<arma::uword>& classesPerOutput) {
  if (row >= X.n_rows) throw std::out_of_range("Mat::operator(): index out of bounds");
  const std::vector<arma::uword> lengths = statisticsLengths(classesPerOutput, y.n_rows);
  for (const arma::uword length : lengths) {
    if (length < 2) {
      throw std::invalid_argument(
          "NumericFallbackDiscretizer: regression statistics need 2 entries per output");
    }
  }

  buildBins(X, row);
  const arma::uword outputs = y.n_rows;
  fillBinStatistics(weights, lengths, [&y, outputs](Stats& stats, arma::uword u, float w) {
    for (arma::uword o = 0; o < outputs; ++o) {
      const double target = static_cast<double>(y(o, u));
      const double weighted = target * static_cast<double>(w);
      stats[o][0] += weighted;
      stats[o][1] += weighted * target;
    }
  });
}

NumericFallbackDiscretizer::~NumericFallbackDiscretizer() = default;

void NumericFallbackDiscretizer::buildBins(const arma::Mat<float>& X, arma::uword row) {
  trainedRow = row;
  const arma::Row<float> values = featureRow(X, row);
  const FiniteFirstOrder sorted = sortedOrderFiniteFirst(values);
  const arma::uword n = sorted.order.n_elem;
  const arma::uword finite = sorted.finiteCount;
  const arma::uword* order = sorted.order.memptr();
  const float* v = values.memptr();

  perLeafThresholds.clear();
  perBinSampleIndices.assign(1, {});
  for (arma::uword i = 0; i < finite; ++i) {
    const float value = v[order[i]];
    if (i > 0) {
      const float prev = v[order[i - 1]];
      // The gap is added and compared in single precision, like the values themselves.
      const float bound = prev + kThresholdGap;
      if (value > bound) {
        double t = 0.5 * static_cast<double>(prev) + 0.5 * static_cast<double>(value);
        // A midpoint that rounds onto the upper value would put it in the lower bin.
        if (t == static_cast<double>(value) || !std::isfinite(t)) t = prev;
        perLeafThresholds.push_back(t);
        perBinSampleIndices.emplace_back();
      }
    }
    perBinSampleIndices.back().push_back(order[i]);
  }
  perLeafThresholds.push_back(kInf);
  leafCount = perBinSampleIndices.size();
  perBinSampleIndices.emplace_back(order + finite, order + n);
}

template <typename AddSample>
void NumericFallbackDiscretizer::fillBinStatistics(const arma::Row<float>& weights,
                                                   const std::vector<arma::uword>& lengths,
                                                   AddSample&& addSample) {
  Stats zero(lengths.size());
  for (std::size_t o = 0; o < lengths.size(); ++o) zero[o].assign(lengths[o], 0.0);

  const std::size_t bins = perBinSampleIndices.size();
  perBinSampleCounts.assign(bins, 0);
  perBinWeights.assign(bins, 0.0);
  perBinStatistics.assign(bins, zero);
  for (std::size_t b = 0; b < bins; ++b) {
    perBinSampleCounts[b] = perBinSampleIndices[b].size();
    for (const arma::uword u : perBinSampleIndices[b]) {
      const float w = weights(u);  // bounds-checked: a sample beyond the weights is refused
      perBinWeights[b] += static_cast<double>(w);
      addSample(perBinStatistics[b], u, w);
    }
  }
  trainedState = 1;
}

void NumericFallbackDiscretizer::collapseBins(arma::uword a) {
  const arma::uword leaves = leafCount;
  const bool split = a > 0 && a < leaves;
  const arma::uword newLeaves = split ? 2 : 1;

  std::vector<double> thresholds;
  if (split) thresholds.push_back(perLeafThresholds[a - 1]);
  thresholds.push_back(kInf);

  Stats zero = perBinStatistics[0];
  for (std::vector<double>& list : zero) std::fill(list.begin(), list.end(), 0.0);
  BinIndexLists indices(newLeaves + 1);
  BinCounts counts(newLeaves + 1, 0);
  BinWeights binWeights(newLeaves + 1, 0.0);
  BinStatistics statistics(newLeaves + 1, zero);
  for (arma::uword i = 0; i <= leaves; ++i) {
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
  if (leafCount == 2) return {0, 1, lastBinPartition};
  return {0, lastBinPartition};
}

// ---- threshold choice for the summed-statistics criteria -----------------------------------

namespace {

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
                                          const NumericFallbackDiscretizer& router,
                                          const std::vector<arma::uword>& classesPerOutput,
                                          arma::uword outputs, arma::uword minLeafSize) {
  const auto& stats = router.binStatistics();
  const auto& weights = router.binWeights();
  const auto& counts = router.binSampleCounts();
  const arma::uword leaves = router.numLeaves();

  // Flat layout of one side's statistics: the bins' per-output lists one after the other.
  Stats shape = stats[0];
  std::vector<std::size_t> offsets(shape.size() + 1, 0);
  for (std::size_t o = 0; o < shape.size(); ++o) {
    std::fill(shape[o].begin(), shape[o].end(), 0.0);
    offsets[o + 1] = offsets[o] + shape[o].size();
  }
  const std::size_t width = offsets.back();
  auto flatten = [&](const Stats& source, double* target) {
    for (std::size_t o = 0; o < source.size(); ++o) {
      std::copy(source[o].begin(), source[o].end(), target + offsets[o]);
    }
  };

  // Right sides of every threshold index, summed from the last finite bin down.
  std::vector<double> right((leaves + 1) * width, 0.0);
  std::vector<double> rightWeight(leaves + 1, 0.0);
  std::vector<arma::uword> rightCount(leaves + 1, 0);
  for (arma::uword i = leaves; i-- > 0;) {
    double* target = &right[i * width];
    const double* above = &right[(i + 1) * width];
    for (std::size_t o = 0; o < shape.size(); ++o) {
      for (std::size_t k = 0; k < stats[i][o].size(); ++k) {
        target[offsets[o] + k] = above[offsets[o] + k] + stats[i][o][k];
      }
    }
    rightWeight[i] = rightWeight[i + 1] + weights[i];
    rightCount[i] = rightCount[i + 1] + counts[i];
  }
  std::vector<double> nonFinite(width, 0.0);
  flatten(stats[leaves], nonFinite.data());
  const double nonFiniteWeight = weights[leaves];
  const arma::uword nonFiniteCount = counts[leaves];

  {
    // The first map as a real assignment, so that its argument errors (a criterion it does
    // not take, classification without class counts) surface as they would for any map.
    NestedBinStatistics sides{shape, stats[leaves], stats[leaves]};
    for (std::size_t o = 0; o < shape.size(); ++o) {
      std::copy(right.begin() + offsets[o], right.begin() + offsets[o + 1], sides[1][o].begin());
    }
    std::vector<double> sideWeights{0.0, rightWeight[0], nonFiniteWeight};
    std::vector<arma::uword> sideCounts{0, rightCount[0], nonFiniteCount};
    std::vector<arma::uword> assignments{0, 1, 0};
    makeBranchAssignment(criterion, assignments, 2, sides, sideWeights, sideCounts,
                         classesPerOutput, outputs);
  }

  std::vector<double> left(width, 0.0);
  double leftWeight = 0.0;
  arma::uword leftCount = 0;
  Stats partition0 = shape;
  Stats partition1 = shape;
  double best = kInf;
  arma::uword bestIndex = 0;
  for (arma::uword idx = 0; idx <= leaves; ++idx) {
    const double* rightSide = &right[idx * width];
    for (int j = 0; j < 2; ++j) {
      // j: the partition of the non-finite side.
      const arma::uword count0 = leftCount + (j == 0 ? nonFiniteCount : 0);
      const arma::uword count1 = rightCount[idx] + (j == 1 ? nonFiniteCount : 0);
      if (count0 < minLeafSize || count1 < minLeafSize) continue;
      double weight0 = 0.0 + leftWeight;
      double weight1 = 0.0 + rightWeight[idx];
      if (j == 0) {
        weight0 += nonFiniteWeight;
      } else {
        weight1 += nonFiniteWeight;
      }
      sumSides(partition0, left.data(), j == 0 ? nonFinite.data() : nullptr, offsets);
      sumSides(partition1, rightSide, j == 1 ? nonFinite.data() : nullptr, offsets);
      const double q = twoPartitionObjective(criterion, partition0, weight0, partition1, weight1);
      // Strictly lower only: ties keep the smaller index and, within one, j = 0.
      if (std::isfinite(q) && q < best) {
        best = q;
        bestIndex = idx;
      }
    }
    if (idx < leaves) {
      double* target = left.data();
      for (std::size_t o = 0; o < shape.size(); ++o) {
        for (std::size_t k = 0; k < stats[idx][o].size(); ++k) {
          target[offsets[o] + k] += stats[idx][o][k];
        }
      }
      leftWeight += weights[idx];
      leftCount += counts[idx];
    }
  }
  return bestIndex;
}

arma::uword absoluteErrorThreshold(const NumericFallbackDiscretizer& router,
                                   const arma::Mat<float>& targets,
                                   const arma::Row<float>& weights, arma::uword minLeafSize) {
  std::vector<arma::uword> order;
  std::vector<arma::uword> binStarts{0};
  for (const auto& bin : router.binSampleIndices()) {
    order.insert(order.end(), bin.begin(), bin.end());
    binStarts.push_back(order.size());
  }
  binStarts.pop_back();  // the non-finite bin starts where the finite ones end
  return bestAbsoluteErrorThreshold(order, binStarts, targets, weights, minLeafSize);
}

}  // namespace

// ---- searches ------------------------------------------------------------------------------

std::shared_ptr<InnerDiscretizerD> searchNumericFallbackBranching(
    LearningCriterion criterion, const arma::Mat<float>& X, arma::uword row,
    const arma::Mat<arma::uword>& y, const arma::Row<float>& weights, arma::uword minLeafSize,
    const std::vector<arma::uword>& classesPerOutput) {
  auto router = std::make_shared<NumericFallbackDiscretizer>(X, row, y, weights, classesPerOutput);
  arma::uword best = 0;
  if (criterion == AbsoluteError) {
    // Labels scored as targets: outside the classification contract, but well defined.
    const arma::Mat<float> targets = arma::conv_to<arma::Mat<float>>::from(y);
    best = absoluteErrorThreshold(*router, targets, weights, minLeafSize);
  } else {
    best = bestSummedStatisticsThreshold(criterion, *router, classesPerOutput, y.n_rows,
                                         minLeafSize);
  }
  router->collapseBins(best);
  return router;
}

std::shared_ptr<InnerDiscretizerD> searchNumericFallbackBranching(
    LearningCriterion criterion, const arma::Mat<float>& X, arma::uword row,
    const arma::Mat<float>& y, const arma::Row<float>& weights, arma::uword minLeafSize) {
  const std::vector<arma::uword> noClasses;
  auto router = std::make_shared<NumericFallbackDiscretizer>(X, row, y, weights, noClasses);
  arma::uword best = 0;
  if (criterion == AbsoluteError) {
    best = absoluteErrorThreshold(*router, y, weights, minLeafSize);
  } else {
    best = bestSummedStatisticsThreshold(criterion, *router, noClasses, y.n_rows, minLeafSize);
  }
  router->collapseBins(best);
  return router;
}
