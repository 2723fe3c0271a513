/*
 * Chooses the threshold of a sorted position range that minimises the summed absolute-error
 * impurity, using one wavelet median tree per target output to answer weighted-median queries.
 * Either constructor checks sizes, builds the trees, then calls prepareBounds, which attaches cost
 * bounds only for a single output whose tree carries target codes. findBestSplit then either runs
 * boundedScan, which uses those bounds to query only thresholds that could still be best, or falls
 * back to the generic scanBestSplit. boundedScan also records the chosen children's medians, which
 * leafPrediction reads back when asked about exactly those ranges.
 */
#include "discretizers/absolute_error_splitter.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>


namespace {

// With two positions both scans evaluate the one threshold.
constexpr arma::uword kBoundedScanMinimum = 3;

}  // namespace

// This constructor passes no target codes to the trees; prepareBounds attaches bounds only when
// the first tree's codes are non-empty.
AbsoluteErrorSplitter::AbsoluteErrorSplitter(const arma::Row<float>& sortedValues,
                                             const arma::Row<float>& sortedWeights,
                                             const arma::Mat<float>& targets)
    : Splitter(sortedValues, sortedWeights, targets.n_rows),
      targets(targets),
      outputs(targets.n_rows),
      emptyStatistics(targets.n_rows) {
  checkSizes();
  // The weights are copied once into one row that every output's tree receives.
  const arma::Row<float> weights(sortedWeights);
  medianTrees.reserve(outputs);
  for (arma::uword o = 0; o < outputs; ++o) {
    const arma::Row<float> row = targets.row(o);
    medianTrees.push_back(std::make_unique<WaveletTreeMAE>(row, weights));
  }
  prepareBounds();
}

// This constructor maps each position p through samples[p] to that sample's rank code, so the
// trees receive codes shared across ranges.
AbsoluteErrorSplitter::AbsoluteErrorSplitter(const arma::Row<float>& sortedValues,
                                             const arma::Row<float>& sortedWeights,
                                             const arma::Mat<float>& targets,
                                             const TargetRanks& ranks,
                                             const arma::Col<arma::uword>& samples)
    : Splitter(sortedValues, sortedWeights, targets.n_rows),
      targets(targets),
      outputs(targets.n_rows),
      emptyStatistics(targets.n_rows) {
  checkSizes();
  if (ranks.numOutputs() != outputs || samples.n_elem != targets.n_cols) {
    throw std::invalid_argument(
        "AbsoluteErrorSplitter: target ranks must cover every output and position");
  }
  const arma::Row<float> weights(sortedWeights);
  // Reused for each output: every entry is overwritten before that output's tree is built.
  std::vector<std::int32_t> codes(samples.n_elem);
  medianTrees.reserve(outputs);
  for (arma::uword o = 0; o < outputs; ++o) {
    for (arma::uword p = 0; p < samples.n_elem; ++p) {
      const arma::uword s = samples[p];
      if (s >= ranks.numSamples()) {
        throw std::invalid_argument("AbsoluteErrorSplitter: sample beyond the target ranks");
      }
      codes[p] = ranks.code(o, s);
    }
    const arma::Row<float> row = targets.row(o);
    medianTrees.push_back(
        std::make_unique<WaveletTreeMAE>(row, weights, codes, ranks.distinctValues(o)));
  }
  prepareBounds();
}

void AbsoluteErrorSplitter::checkSizes() const {
  if (targets.n_cols != sortedValues.n_elem) {
    throw std::invalid_argument(
        "AbsoluteErrorSplitter: targets must have one column per position");
  }
  // The median trees address positions with 32-bit integers.
  if (sortedValues.n_elem > static_cast<arma::uword>(std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument("AbsoluteErrorSplitter: at most 2^31 - 1 samples are supported");
  }
}

// Bounds apply only to a single output with codes. They are built from the same prefix sums the
// median queries use, and are dropped when unavailable (a negative or non-finite weight), so that
// findBestSplit then always takes the generic scan.
void AbsoluteErrorSplitter::prepareBounds() {
  if (outputs != 1 || medianTrees[0]->codes().empty()) return;
  const WaveletTreeMAE& tree = *medianTrees[0];
  costBounds.emplace(targets.memptr(), sortedWeights.memptr(), tree.codes().data(),
                     static_cast<std::int32_t>(tree.distinct().size()), sortedValues.n_elem,
                     weightPrefix.data(), tree.weightedValueSums());
  if (!costBounds->available()) costBounds.reset();
}

UnivariateSplitCandidate AbsoluteErrorSplitter::rootCandidate() {
  return rootOver(emptyStats());
}

std::vector<float> AbsoluteErrorSplitter::leafPrediction(const UnivariateSplitCandidate& candidate) {
  std::vector<float> prediction(outputs, 0.0f);
  if (candidate.end < candidate.start) return prediction;
  // The cache is filled only by boundedScan, which runs only for a single output, so a hit serves
  // output 0 alone. A left child [start, j-1] is keyed by its end and a right child [j, end] by
  // its start; any other range falls through to fresh queries.
  if (!leftSideMedians.empty()) {
    if (leftSideMedians[candidate.end].otherEnd == candidate.start) {
      prediction[0] = leftSideMedians[candidate.end].median;
      return prediction;
    }
    if (rightSideMedians[candidate.start].otherEnd == candidate.end) {
      prediction[0] = rightSideMedians[candidate.start].median;
      return prediction;
    }
  }
  // The casts hold because checkSizes caps positions at 2^31 - 1.
  const auto start = static_cast<std::int32_t>(candidate.start);
  const auto end = static_cast<std::int32_t>(candidate.end);
  for (arma::uword o = 0; o < outputs; ++o) {
    prediction[o] = static_cast<float>(medianTrees[o]->medianQuery(start, end).median);
  }
  return prediction;
}

double AbsoluteErrorSplitter::candidateImpurity(const UnivariateSplitCandidate& candidate) {
  return impurity(emptyStats(), candidate.start, candidate.end);
}

// The statistics are unused: each output's impurity comes straight from a median query on [start,
// end].
double AbsoluteErrorSplitter::impurity(const Statistics&, arma::uword start, arma::uword end) const {
  if (end < start) return 0.0;
  const auto s = static_cast<std::int32_t>(start);
  const auto e = static_cast<std::int32_t>(end);
  double total = 0.0;
  for (arma::uword o = 0; o < outputs; ++o) {
    total += medianTrees[o]->medianQuery(s, e).meanAbsoluteDeviation;
  }
  return total;
}

bool AbsoluteErrorSplitter::findBestSplit(UnivariateSplitCandidate& candidate,
                                          arma::uword minLeafSize) {
  // Halved, not doubled: minLeafSize may be near 2^64.
  if (candidate.count / 2 < minLeafSize || candidate.weight <= 0.0) return false;
  // thresholdCosts runs only after the count check passes. It advances the bounds' record of
  // ranges and refuses a range that is not a side of an earlier split; either refusal falls back
  // to the full scan.
  if (costBounds && candidate.count >= kBoundedScanMinimum &&
      costBounds->thresholdCosts(candidate.start, candidate.end)) {
    return boundedScan(candidate, minLeafSize);
  }
  return scanBestSplit(*this, candidate, minLeafSize);
}

bool AbsoluteErrorSplitter::boundedScan(UnivariateSplitCandidate& c, arma::uword minLeafSize) {
  const float* values = sortedValues.memptr();
  const double* prefix = weightPrefix.data();
  const double* thresholdCost = costBounds->costs();
  const double* thresholdSlack = costBounds->slacks();
  const arma::uword start = c.start;
  const arma::uword end = c.end;

  // The thresholds the full scan scores, in its order and with its stopping rules.
  auto forEachScoredThreshold = [&](auto&& visit) {
    forEachThreshold(values, start, end, minLeafSize, [](arma::uword) {}, visit);
  };

  // A threshold whose cost cannot come below the lowest proven upper bound cannot score
  // best, nor tie with the best: only the others are evaluated.
  double lowestUpper = std::numeric_limits<double>::infinity();
  // First pass: the smallest upper bound, cost plus slack, over every threshold the full scan
  // would score.
  forEachScoredThreshold([&](arma::uword j, float, float) {
    const arma::uword k = j - start - 1;
    lowestUpper = std::min(lowestUpper, thresholdCost[k] + thresholdSlack[k]);
  });

  bool found = false;
  double best = -std::numeric_limits<double>::infinity();
  ThresholdChoice choice;
  MedianQueryResult bestLeft, bestRight;
  const WaveletTreeMAE& tree = *medianTrees[0];
  forEachScoredThreshold([&](arma::uword j, float lo, float hi) {
    const arma::uword k = j - start - 1;
    // A threshold is skipped only when its lower bound exceeds that smallest upper bound; equal
    // bounds are still evaluated. Example: costs 10 and 13, each with slack 1, give a smallest
    // upper bound of 11; since 13 - 1 = 12 > 11, the second threshold is skipped.
    if (thresholdCost[k] - thresholdSlack[k] > lowestUpper) return;
    const double wl = prefix[j] - prefix[start];
    const double wr = prefix[end + 1] - prefix[j];
    // As impurity() sums them (from 0.0) for the one output.
    const MedianQueryResult left =
        tree.medianQuery(static_cast<std::int32_t>(start), static_cast<std::int32_t>(j - 1));
    const MedianQueryResult right =
        tree.medianQuery(static_cast<std::int32_t>(j), static_cast<std::int32_t>(end));
    const double il = 0.0 + left.meanAbsoluteDeviation;
    const double ir = 0.0 + right.meanAbsoluteDeviation;
    const double score = -wr * ir - wl * il;
    // The strict comparison keeps the first threshold in scan order among equal scores.
    if (score > best) {
      best = score;
      found = true;
      choice = {j, lo, hi, wl, wr, il, ir};
      bestLeft = left;
      bestRight = right;
    }
  });
  if (!found) return false;
  // The children's medians, for their predictions should they stay leaves.
  leftSideMedians.resize(sortedValues.n_elem);
  rightSideMedians.resize(sortedValues.n_elem);
  // Each entry is stored under the key that leafPrediction checks: the left child under its end j
  // - 1 and the right child under its start j, each paired with the child's other end.
  leftSideMedians[choice.j - 1] = {start, static_cast<float>(bestLeft.median)};
  rightSideMedians[choice.j] = {end, static_cast<float>(bestRight.median)};

  recordSplit(c, choice);
  childCache.add(start, end);  // no statistics: makeChildren only asks whether a split was found
  return true;
}
