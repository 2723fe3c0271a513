#include "discretizers/numeric_tolerances.hpp"
#include "discretizers/categorical_splitters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "discretizers/impurity.hpp"
#include "discretizers/training_checks.hpp"

namespace {

// Calls f(s) for every sample of samples that is not in excluded, a subsequence of samples.
template <typename F>
void forEachRemaining(const std::vector<arma::uword>& samples,
                      const std::vector<arma::uword>& excluded, F&& f) {
  std::size_t k = 0;
  for (const arma::uword s : samples) {
    if (k < excluded.size() && excluded[k] == s) {
      ++k;
      continue;
    }
    f(s);
  }
}

const std::vector<arma::uword> kNoSamples;

// Sample ids and node positions are kept in 32 bits.
constexpr std::uint64_t kPositionLimit = std::numeric_limits<std::uint32_t>::max();

// weightedMedianAndMaeSorted of a sorted sequence that is fed one entry at a time: add()
// every entry, startSearch(), then step() through the entries again until it returns false.
// Same sums in the same order, same stopping rule and the same midpoint rule.
struct SortedSideScan {
  std::size_t count = 0;
  bool negative = false;
  double total = 0.0;
  double weightedTotal = 0.0;

  bool searching = false;
  double half = 0.0;
  double before = 0.0;     // weight of the entries before the current one
  double sumBefore = 0.0;  // their sum of value * weight
  bool hasPrevious = false;
  float previous = 0.0f;
  double mae = 0.0;

  void add(float value, float weight) {
    const double w = static_cast<double>(weight);
    ++count;
    negative = negative || weight < 0.0f;
    total += w;
    weightedTotal += static_cast<double>(value) * w;
  }

  // Whether a median search is needed: an empty side, a negative weight or a total of 0 or
  // less has deviation 0 (a NaN total goes on).
  bool startSearch(bool measured) {
    searching = measured && count > 0 && !negative && !(total <= 0.0);
    half = total * 0.5;
    return searching;
  }

  // Stops at the first entry that takes the running weight strictly past half.
  bool step(float value, float weight) {
    const double w = static_cast<double>(weight);
    if (before + w > half) {
      settle(before, sumBefore, hasPrevious, previous, value);
      return false;
    }
    before += w;
    sumBefore += static_cast<double>(value) * w;
    previous = value;
    hasPrevious = true;
    return true;
  }

  // The median position when no entry passes half.
  void settleOnLast(float value, float weight, bool hasBeforeLast, float beforeLast) {
    const double w = static_cast<double>(weight);
    settle(total - w, weightedTotal - static_cast<double>(value) * w, hasBeforeLast, beforeLast,
           value);
  }

  void settle(double weightBefore, double valueBefore, bool hasLower, float lower, float value) {
    searching = false;
    double median = static_cast<double>(value);
    if (hasLower && std::fabs(weightBefore - half) <= kMedianHalfTolerance) {
      median = (static_cast<double>(lower) + static_cast<double>(value)) * 0.5;
    }
    mae = (((weightedTotal - valueBefore) - (total - weightBefore) * median) +
           (median * weightBefore - valueBefore)) /
          total;
  }
};

}  // namespace

template <typename S, typename P>
CategoricalSplitMeasure CategoricalSplitter<S, P>::measureSplit(
    const std::vector<arma::uword>& subset) const {
  if (splitNode == nullptr) throw std::logic_error("measureSplit requires beginSplits");
  return {measureComplement(subset, kNoSamples), measureComplement(*splitNode, subset)};
}

template class CategoricalSplitter<std::vector<double>, std::vector<arma::uword>>;
template class CategoricalSplitter<std::vector<double>, std::vector<float>>;

CategoricalClassificationSplitter::CategoricalClassificationSplitter(
    const arma::Mat<float>& X, const arma::Row<float>& weights,
    const std::vector<arma::uword>& rows, const arma::Mat<arma::uword>& y,
    const std::vector<arma::uword>& numClasses, LearningCriterion criterion)
    : CategoricalSplitter(X, weights, rows),
      labels(y),
      classCounts(numClasses),
      numOutputs(y.n_rows),
      criterion(static_cast<int>(criterion)) {
  if (criterion != Entropy && criterion != Gini) {
    throw std::invalid_argument("CategoricalClassificationSplitter requires Gini or Entropy");
  }
  if (numClasses.size() != y.n_rows) {
    throw std::invalid_argument("nClassesPerOutput length must equal y.n_rows");
  }
  requireLabelsBelowClassCounts(y, numClasses);
}

std::vector<std::vector<double>> CategoricalClassificationSplitter::classWeights(
    const std::vector<arma::uword>& samples) const {
  std::vector<std::vector<double>> result(numOutputs);
  for (arma::uword o = 0; o < numOutputs; ++o) result[o].assign(classCounts[o], 0.0);
  for (const arma::uword s : samples) {
    const double w = static_cast<double>(weights(s));
    for (arma::uword o = 0; o < numOutputs; ++o) {
      // Labels were checked against the class counts when the splitter was built.
      result[o][labels(o, s)] += w;
    }
  }
  return result;
}

std::vector<std::vector<double>> CategoricalClassificationSplitter::leafStats(
    const std::vector<arma::uword>& samples) const {
  return classWeights(samples);
}

CategoricalSideMeasure CategoricalClassificationSplitter::measureComplement(
    const std::vector<arma::uword>& samples, const std::vector<arma::uword>& excluded) const {
  // The weight total and every class weight are separate sums in list order, exactly as
  // weightSum() and classWeights() form them.
  std::vector<std::vector<double>> counts(numOutputs);
  for (arma::uword o = 0; o < numOutputs; ++o) counts[o].assign(classCounts[o], 0.0);
  double total = 0.0;  // kept local so that it stays in a register
  std::size_t k = 0;
  for (const arma::uword s : samples) {
    if (k < excluded.size() && excluded[k] == s) {
      ++k;
      continue;
    }
    const double w = static_cast<double>(weights(s));
    total += w;
    for (arma::uword o = 0; o < numOutputs; ++o) counts[o][labels(o, s)] += w;
  }
  CategoricalSideMeasure measure;
  measure.weight = total;
  // An empty list, or a weight total of 0 or less, has impurity 0; a NaN total goes on.
  if (samples.size() == excluded.size() || total <= 0.0) return measure;
  measure.impurity = criterion == Entropy ? entropyImpurity(counts) : giniImpurity(counts);
  return measure;
}

double CategoricalClassificationSplitter::impurity(const std::vector<arma::uword>& samples) const {
  return measureComplement(samples, kNoSamples).impurity;
}

std::vector<arma::uword> CategoricalClassificationSplitter::leafPrediction(
    const std::vector<arma::uword>& samples) const {
  std::vector<arma::uword> prediction(numOutputs, 0);
  if (samples.empty()) return prediction;
  const std::vector<std::vector<double>> counts = classWeights(samples);
  for (arma::uword o = 0; o < numOutputs; ++o) {
    const std::vector<double>& c = counts[o];
    arma::uword best = 0;
    for (arma::uword k = 1; k < c.size(); ++k) {
      if (c[k] > c[best]) best = k;  // first class wins ties
    }
    prediction[o] = best;
  }
  return prediction;
}

CategoricalRegressionSplitter::CategoricalRegressionSplitter(const arma::Mat<float>& X,
                                                             const arma::Row<float>& weights,
                                                             const std::vector<arma::uword>& rows,
                                                             const arma::Mat<float>& y,
                                                             LearningCriterion criterion)
    : CategoricalSplitter(X, weights, rows),
      targets(y),
      numOutputs(y.n_rows),
      criterion(static_cast<int>(criterion)) {
  if (criterion != SquaredError && criterion != AbsoluteError) {
    throw std::invalid_argument(
        "CategoricalRegressionSplitter requires SquaredError or AbsoluteError");
  }
  requireFiniteTargets(y);
}

void CategoricalRegressionSplitter::gatherOutput(const std::vector<arma::uword>& samples,
                                                 const std::vector<arma::uword>& excluded,
                                                 arma::uword o) const {
  scratchValues.clear();
  scratchWeights.clear();
  forEachRemaining(samples, excluded, [&](arma::uword s) {
    scratchValues.push_back(targets(o, s));
    scratchWeights.push_back(weights(s));
  });
}

std::vector<std::vector<double>> CategoricalRegressionSplitter::leafStats(
    const std::vector<arma::uword>& samples) const {
  if (criterion == AbsoluteError) return std::vector<std::vector<double>>(numOutputs);
  std::vector<std::vector<double>> sums(numOutputs, std::vector<double>(2, 0.0));
  for (const arma::uword s : samples) {
    const double w = static_cast<double>(weights(s));
    for (arma::uword o = 0; o < numOutputs; ++o) {
      const double y = static_cast<double>(targets(o, s));
      const double yw = y * w;
      sums[o][0] += yw;
      sums[o][1] += yw * y;
    }
  }
  return sums;
}

CategoricalSideMeasure CategoricalRegressionSplitter::measureComplement(
    const std::vector<arma::uword>& samples, const std::vector<arma::uword>& excluded) const {
  CategoricalSideMeasure measure;
  if (criterion == SquaredError) {
    // Same sums in the same order as weightSum() and leafStats().
    std::vector<std::vector<double>> sums(numOutputs, std::vector<double>(2, 0.0));
    forEachRemaining(samples, excluded, [&](arma::uword s) {
      const double w = static_cast<double>(weights(s));
      measure.weight += w;
      for (arma::uword o = 0; o < numOutputs; ++o) {
        const double y = static_cast<double>(targets(o, s));
        const double yw = y * w;
        sums[o][0] += yw;
        sums[o][1] += yw * y;
      }
    });
    if (measure.weight <= 0.0) return measure;  // NaN goes on
    measure.impurity = squaredErrorImpurity(sums, measure.weight);
    return measure;
  }
  forEachRemaining(samples, excluded,
                   [&](arma::uword s) { measure.weight += static_cast<double>(weights(s)); });
  if (measure.weight <= 0.0) return measure;
  for (arma::uword o = 0; o < numOutputs; ++o) {
    gatherOutput(samples, excluded, o);
    measure.impurity += weightedMedianAndMae(scratchValues, scratchWeights).mae;
  }
  return measure;
}

void CategoricalRegressionSplitter::sortAllSamples() const {
  const arma::uword n = targets.n_cols;
  const float* y = targets.memptr();
  std::vector<std::pair<float, std::uint32_t>> keyed(n);
  sampleOrder.assign(numOutputs, std::vector<std::uint32_t>(n));
  for (arma::uword o = 0; o < numOutputs; ++o) {
    for (arma::uword s = 0; s < n; ++s) {
      keyed[s] = {y[s * numOutputs + o], static_cast<std::uint32_t>(s)};
    }
    // Equal targets in any order, as weightedMedianAndMae sorts them.
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (arma::uword s = 0; s < n; ++s) sampleOrder[o][s] = keyed[s].second;
  }
}

void CategoricalRegressionSplitter::beginSplits(const std::vector<arma::uword>& samples) const {
  CategoricalSplitter::beginSplits(samples);
  sortedNodeReady = false;
  if (criterion != AbsoluteError || numOutputs == 0) return;
  // Samples outside the data, repeated samples, or ids and positions beyond 32 bits take the
  // plain path, which reports what it meets exactly as before.
  const arma::uword n = targets.n_cols;
  if (n > kPositionLimit || samples.size() > kPositionLimit) return;
  const arma::uword limit = std::min<arma::uword>(n, weights.n_elem);
  for (const arma::uword s : samples) {
    if (s >= limit) return;
  }
  // A new stamp unmarks every sample of the previous node at once.
  if (nodeSlot.size() != n || nodeStamp == kPositionLimit) {
    nodeSlot.assign(n, 0);
    nodeStamp = 0;
  }
  ++nodeStamp;
  const std::uint64_t tag = nodeStamp << 32;
  for (std::size_t p = 0; p < samples.size(); ++p) {
    std::uint64_t& slot = nodeSlot[samples[p]];
    if ((slot >> 32) == nodeStamp) return;  // repeated
    slot = tag | p;
  }

  const float* y = targets.memptr();
  const float* w = weights.memptr();
  const std::size_t count = samples.size();
  nodeOrder.resize(numOutputs);
  // A node much smaller than the data sorts itself; a larger one filters the order of all
  // samples, which is sorted once per splitter.
  const bool sortNode = static_cast<double>(count) * std::log2(count + 2.0) < n;
  if (!sortNode && sampleOrder.empty()) sortAllSamples();
  for (arma::uword o = 0; o < numOutputs; ++o) {
    std::vector<SortedEntry>& entries = nodeOrder[o];
    entries.clear();
    entries.reserve(count);
    if (sortNode) {
      for (std::size_t p = 0; p < count; ++p) {
        const arma::uword s = samples[p];
        entries.push_back({y[s * numOutputs + o], w[s], static_cast<std::uint32_t>(p)});
      }
      std::sort(entries.begin(), entries.end(),
                [](const SortedEntry& a, const SortedEntry& b) { return a.value < b.value; });
    } else {
      for (const std::uint32_t s : sampleOrder[o]) {
        const std::uint64_t slot = nodeSlot[s];
        if ((slot >> 32) == nodeStamp) {
          entries.push_back({y[s * numOutputs + o], w[s], static_cast<std::uint32_t>(slot)});
        }
      }
    }
  }
  inSubset.resize(count);
  sortedNodeReady = true;
}

CategoricalSplitMeasure CategoricalRegressionSplitter::measureSplit(
    const std::vector<arma::uword>& subset) const {
  if (!sortedNodeReady) return CategoricalSplitter::measureSplit(subset);
  // Mark the subset's positions; they must rise strictly for a subsequence of the node.
  std::fill(inSubset.begin(), inSubset.end(), 0);
  std::uint64_t nextPosition = 0;
  for (const arma::uword s : subset) {
    if (s >= nodeSlot.size()) return CategoricalSplitter::measureSplit(subset);
    const std::uint64_t slot = nodeSlot[s];
    const std::uint64_t p = slot & 0xffffffffu;
    if ((slot >> 32) != nodeStamp || p < nextPosition) {
      return CategoricalSplitter::measureSplit(subset);
    }
    inSubset[p] = 1;
    nextPosition = p + 1;
  }

  // Both weights in list order, as measureComplement sums them.
  const std::vector<arma::uword>& samples = *splitNode;
  const float* w = weights.memptr();
  CategoricalSplitMeasure measure;
  for (std::size_t p = 0; p < samples.size(); ++p) {
    const double weight = static_cast<double>(w[samples[p]]);
    if (inSubset[p]) {
      measure.set.weight += weight;
    } else {
      measure.rest.weight += weight;
    }
  }
  // A side of weight 0 or less has impurity 0 whatever its deviation; a NaN weight goes on.
  const bool measured[2] = {!(measure.rest.weight <= 0.0), !(measure.set.weight <= 0.0)};
  if (!measured[0] && !measured[1]) return measure;
  for (arma::uword o = 0; o < numOutputs; ++o) {
    double mae[2];
    sideDeviations(nodeOrder[o], measured, mae);
    if (measured[1]) measure.set.impurity += mae[1];
    if (measured[0]) measure.rest.impurity += mae[0];
  }
  return measure;
}

void CategoricalRegressionSplitter::sideDeviations(const std::vector<SortedEntry>& entries,
                                                   const bool (&measured)[2],
                                                   double (&mae)[2]) const {
  // weightedMedianAndMaeSorted of both subsequences of entries that inSubset picks, without
  // building them: the same sums over the same sequences in the same order. Each side is
  // handled by its own branch so that its running sums stay in registers.
  const unsigned char* side = inSubset.data();
  const std::size_t n = entries.size();
  SortedSideScan sides[2];
  SortedSideScan& rest = sides[0];
  SortedSideScan& set = sides[1];
  for (const SortedEntry& e : entries) {
    if (side[e.position]) {
      set.add(e.value, e.weight);
    } else {
      rest.add(e.value, e.weight);
    }
  }

  unsigned open = 0;
  for (unsigned k = 0; k < 2; ++k) open += sides[k].startSearch(measured[k]);
  for (std::size_t i = 0; open > 0 && i < n; ++i) {
    const SortedEntry& e = entries[i];
    if (side[e.position]) {
      if (set.searching && !set.step(e.value, e.weight)) --open;
    } else {
      if (rest.searching && !rest.step(e.value, e.weight)) --open;
    }
  }

  for (unsigned k = 0; k < 2; ++k) {
    if (!sides[k].searching) continue;
    // Only NaN or infinite weights leave a side unsettled: its last entry is the median
    // position.
    const SortedEntry* last = nullptr;
    const SortedEntry* beforeLast = nullptr;
    for (std::size_t i = n; i-- > 0 && beforeLast == nullptr;) {
      if (side[entries[i].position] != k) continue;
      (last == nullptr ? last : beforeLast) = &entries[i];
    }
    sides[k].settleOnLast(last->value, last->weight, beforeLast != nullptr,
                          beforeLast != nullptr ? beforeLast->value : 0.0f);
  }
  mae[0] = rest.mae;
  mae[1] = set.mae;
}

double CategoricalRegressionSplitter::impurity(const std::vector<arma::uword>& samples) const {
  return measureComplement(samples, kNoSamples).impurity;
}

std::vector<float> CategoricalRegressionSplitter::leafPrediction(
    const std::vector<arma::uword>& samples) const {
  std::vector<float> prediction(numOutputs, 0.0f);
  if (criterion == SquaredError) {
    const double total = weightSum(samples);
    if (!(total > 0.0)) return prediction;
    for (arma::uword o = 0; o < numOutputs; ++o) {
      double weighted = 0.0;
      for (const arma::uword s : samples) {
        weighted += static_cast<double>(targets(o, s)) * static_cast<double>(weights(s));
      }
      prediction[o] = static_cast<float>(weighted / total);
    }
    return prediction;
  }
  if (samples.empty()) return prediction;
  for (arma::uword o = 0; o < numOutputs; ++o) {
    gatherOutput(samples, kNoSamples, o);
    prediction[o] = static_cast<float>(weightedMedianAndMae(scratchValues, scratchWeights).median);
  }
  return prediction;
}
