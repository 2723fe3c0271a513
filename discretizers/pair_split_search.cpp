/*
 * Finds the best split of one node of a two-axis CART. For each axis, findBestSplit scores every
 * indicator row (categorical) or every gap between sorted present values (continuous) by the
 * weight-averaged impurity of left, right and that axis's missing samples, and keeps the lowest
 * score beyond kGainSlack. The classification and regression searches supply the statistics:
 * class-weight vectors with Gini or entropy, or per-output {sum w*y, sum w*y*y} with squared
 * error, and weighted medians for absolute error. Scratch lists, statistics and side marks are
 * members that every call overwrites.
 */
#include "discretizers/numeric_tolerances.hpp"
#include "discretizers/pair_split_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "discretizers/impurity.hpp"

namespace {

constexpr double kEpsilon = kGainSlack;

}  // namespace

PairSplitSearch::PairSplitSearch(const arma::Mat<float>& X, const std::array<FeatureInfo, 2>& axes,
                                 const arma::Row<float>& weights, arma::uword minLeafSize)
    : X(X), weightData(weights.memptr()), minLeafSize(minLeafSize), axes(axes) {}

// Splits the node's samples into present and missing for one axis, keeping node order; a
// continuous axis needs a finite value and a categorical one needs at least one set indicator.
void PairSplitSearch::splitPresent(const std::vector<arma::uword>& samples, arma::uword axis) {
  AxisScratch& a = scratch[axis];
  a.present.clear();
  a.missing.clear();
  const FeatureInfo& feature = axes[axis];
  if (feature.kind == Continuous) {
    const arma::uword row = feature.columns[0];
    for (const arma::uword s : samples) {
      (std::isfinite(X.at(row, s)) ? a.present : a.missing).push_back(s);
    }
    return;
  }
  const arma::uword* rows = feature.columns.memptr();
  const arma::uword rowCount = feature.columns.n_elem;
  for (const arma::uword s : samples) {
    bool anySet = false;
    for (arma::uword q = 0; q < rowCount && !anySet; ++q) anySet = indicatorIsSet(X.at(rows[q], s));
    (anySet ? a.present : a.missing).push_back(s);
  }
}

// Among the present samples, a set indicator on row sends a sample right and anything else left,
// written into the shared leftList and rightList.
void PairSplitSearch::splitByIndicator(const std::vector<arma::uword>& present, arma::uword row) {
  leftList.clear();
  rightList.clear();
  for (const arma::uword s : present) {
    (indicatorIsSet(X.at(row, s)) ? rightList : leftList).push_back(s);
  }
}

PairCartSplit PairSplitSearch::findBestSplit(const PairCartTrainingNode& node, double rootWeight) {
  const double nodeWeight = node.weight;
  double best = std::numeric_limits<double>::infinity();
  bool found = false;
  arma::uword bestAxis = 0;
  arma::uword bestRow = 0;
  arma::uword bestBoundary = 0;  // continuous: size of the left side
  double bestThreshold = 0.0;

  // Runs once per node, before either axis. In the regression search with absolute error it sorts
  // every node sample by target, which the absolute-error scorers below read.
  prepareNode(node.samples);
  for (arma::uword axis = 0; axis < 2; ++axis) {
    const FeatureInfo& feature = axes[axis];
    AxisScratch& a = scratch[axis];
    splitPresent(node.samples, axis);
    double missingWeight = 0.0;
    for (const arma::uword s : a.missing) missingWeight += weightOf(s);
    // The missing samples are the same for every split on this axis, so their weighted impurity is
    // computed once and added to each candidate's score.
    const double missingImpurity = a.missing.empty() ? 0.0 : listImpurity(a.missing, missingWeight);
    const double missingTerm = missingWeight * missingImpurity;

    auto consider = [&](const SideScores& sides, arma::uword row, double threshold,
                        arma::uword boundary) {
      // Example: node weight 10, left weight 4 with impurity 0.5, right weight 6 and pure, nothing
      // missing, gives (2 + 0 + 0) / 10 = 0.2. A node weight of 0 or less scores every candidate
      // 0.
      const double s = nodeWeight > 0.0
                           ? (sides.leftWeight * sides.leftImpurity +
                              sides.rightWeight * sides.rightImpurity + missingTerm) /
                                 nodeWeight
                           : 0.0;
      // Only a score lower by more than kGainSlack replaces the best, so on near-ties the first
      // candidate wins: axis 0 before axis 1, and lower rows and boundaries first. A NaN score is
      // taken, and after that only another NaN can replace it.
      if (s < best - kEpsilon || std::isnan(s)) {
        best = s;
        found = true;
        bestAxis = axis;
        bestRow = row;
        bestThreshold = threshold;
        bestBoundary = boundary;
      }
    };

    if (feature.kind != Continuous) {
      for (arma::uword q = 0; q < feature.columns.n_elem; ++q) {
        const arma::uword row = feature.columns[q];
        splitByIndicator(a.present, row);
        // minLeafSize bounds the sample counts of left and right only; the missing group is not
        // checked.
        if (leftList.size() < minLeafSize || rightList.size() < minLeafSize) continue;
        // All samples on one side would repeat the node forever.
        const int nonEmpty = int(!leftList.empty()) + int(!rightList.empty()) + int(!a.missing.empty());
        if (nonEmpty < 2) continue;
        consider(scoreLists(leftList, rightList), row, 0.5, 0);
      }
      continue;
    }

    const arma::uword row = feature.columns[0];
    const arma::uword n = a.present.size();
    // With fewer than two present samples there is no boundary; this also keeps the unsigned
    // downward loops in the boundary scorers from starting at n - 1 with n = 0.
    if (n < 2) continue;
    // Sorting by (value, position) equals a stable sort by value.
    sortEntries.resize(n);
    for (arma::uword i = 0; i < n; ++i) sortEntries[i] = {X.at(row, a.present[i]), i};
    std::sort(sortEntries.begin(), sortEntries.end(), [](const SortEntry& l, const SortEntry& r) {
      return l.value < r.value || (l.value == r.value && l.position < r.position);
    });
    a.sorted.resize(n);
    a.sortedValues.resize(n);
    for (arma::uword i = 0; i < n; ++i) {
      a.sorted[i] = a.present[sortEntries[i].position];
      a.sortedValues[i] = sortEntries[i].value;
    }
    // isCandidate[j] marks the boundary between sorted positions j - 1 and j, whose left side is
    // the first j samples.
    a.isCandidate.assign(n, 0);
    bool anyCandidate = false;
    for (arma::uword j = 1; j < n; ++j) {
      // Example: with n = 5 and minLeafSize 2, only j = 2 and j = 3 are allowed.
      if (j < minLeafSize || n - j < minLeafSize) continue;
      const float lo = a.sortedValues[j - 1];
      const float hi = a.sortedValues[j];
      const float bound = lo + kThresholdGap;  // single precision on purpose
      // At large magnitudes lo + kThresholdGap rounds to lo itself, and then any strictly larger
      // hi is a candidate.
      if (hi > bound) {
        a.isCandidate[j] = 1;
        anyCandidate = true;
      }
    }
    if (!anyCandidate) continue;
    // Scores are reset for every axis because the absolute-error scorer adds each output's
    // impurity into them.
    a.scores.assign(n, SideScores{});
    scoreBoundaries(a.sorted, a.isCandidate, nodeWeight, missingWeight, a.scores);
    for (arma::uword j = 1; j < n; ++j) {
      if (!a.isCandidate[j]) continue;
      // The threshold is the midpoint of the two neighbouring values, taken in double; routing
      // later sends a value left when it is at most this threshold.
      const double threshold = 0.5 * static_cast<double>(a.sortedValues[j - 1]) +
                               0.5 * static_cast<double>(a.sortedValues[j]);
      consider(a.scores[j], row, threshold, j);
    }
  }

  PairCartSplit split;
  if (!found) return split;
  const FeatureInfo& feature = axes[bestAxis];
  const AxisScratch& a = scratch[bestAxis];
  split.found = true;
  split.featureSlot = bestAxis;
  split.splitRow = bestRow;
  split.splitKind = feature.kind == Continuous ? 0 : 1;
  split.threshold = bestThreshold;
  // Only a root weight of 0 or less zeroes the gain; a NaN one gives a NaN gain.
  split.gain = rootWeight <= 0.0 ? 0.0 : (nodeWeight / rootWeight) * (node.impurity - best);
  // Each axis has its own scratch, so the best axis's missing, present and sorted lists are still
  // intact after the other axis ran.
  split.missing = a.missing;
  if (feature.kind == Continuous) {
    split.left.assign(a.sorted.begin(), a.sorted.begin() + bestBoundary);
    split.right.assign(a.sorted.begin() + bestBoundary, a.sorted.end());
  } else {
    // Later candidates overwrote leftList and rightList, so the winning indicator row is split
    // again.
    splitByIndicator(a.present, bestRow);
    split.left = leftList;
    split.right = rightList;
  }
  return split;
}

// ---------------------------------------------------------------------------------------------

PairClassificationSplitSearch::PairClassificationSplitSearch(
    const arma::Mat<float>& X, const std::array<FeatureInfo, 2>& axes,
    const arma::Row<float>& weights, arma::uword minLeafSize, const arma::Mat<arma::uword>& y,
    const std::vector<arma::uword>& numClasses, LearningCriterion criterion)
    : PairSplitSearch(X, axes, weights, minLeafSize),
      y(y),
      numClasses(numClasses),
      criterion(criterion) {}

double PairClassificationSplitSearch::impurityOf(
    const std::vector<std::vector<double>>& classWeights) const {
  // Any criterion other than Gini is scored as entropy; train rejects the rest before a search is
  // built.
  return criterion == Gini ? giniImpurity(classWeights) : entropyImpurity(classWeights);
}

// Zeroes one class-weight vector per output, sized by that output's class count, then adds each
// sample's weight at its label and returns the samples' total weight.
double PairClassificationSplitSearch::accumulate(const std::vector<arma::uword>& samples,
                                                 std::vector<std::vector<double>>& stats) const {
  const arma::uword outputs = y.n_rows;
  stats.resize(outputs);
  for (arma::uword o = 0; o < outputs; ++o) stats[o].assign(numClasses[o], 0.0);
  double total = 0.0;
  for (const arma::uword s : samples) {
    const double w = weightOf(s);
    total += w;
    for (arma::uword o = 0; o < outputs; ++o) stats[o][y.at(o, s)] += w;
  }
  return total;
}

void PairClassificationSplitSearch::summarize(PairCartTrainingNode& node) {
  node.weight = accumulate(node.samples, node.stats);
  // An empty node is pure; its statistics are still sized and all zero.
  node.impurity = node.samples.empty() ? 0.0 : impurityOf(node.stats);
}

double PairClassificationSplitSearch::listImpurity(const std::vector<arma::uword>& samples,
                                                   double weight) {
  (void)weight;
  // Uses leftStats as scratch, which the candidate scorers reinitialize before they read it.
  accumulate(samples, leftStats);
  return impurityOf(leftStats);
}

PairSplitSearch::SideScores PairClassificationSplitSearch::scoreLists(
    const std::vector<arma::uword>& left, const std::vector<arma::uword>& right) {
  SideScores sides;
  sides.leftWeight = accumulate(left, leftStats);
  sides.leftImpurity = left.empty() ? 0.0 : impurityOf(leftStats);
  sides.rightWeight = accumulate(right, rightStats);
  sides.rightImpurity = right.empty() ? 0.0 : impurityOf(rightStats);
  return sides;
}

void PairClassificationSplitSearch::scoreBoundaries(const std::vector<arma::uword>& sorted,
                                                    const std::vector<unsigned char>& isCandidate,
                                                    double nodeWeight, double missingWeight,
                                                    std::vector<SideScores>& out) {
  const arma::uword outputs = y.n_rows;
  // Right starts with every present sample and left starts empty. Each step moves sorted[j - 1]
  // across, so at boundary j the left side holds the first j samples; for example, sorted a, b, c
  // at j = 1 gives left {a} and right {b, c}.
  accumulate(sorted, rightStats);
  leftStats.resize(outputs);
  for (arma::uword o = 0; o < outputs; ++o) leftStats[o].assign(numClasses[o], 0.0);
  double leftWeight = 0.0;
  for (arma::uword j = 1; j < sorted.size(); ++j) {
    const arma::uword s = sorted[j - 1];
    const double w = weightOf(s);
    for (arma::uword o = 0; o < outputs; ++o) {
      const arma::uword c = y.at(o, s);
      leftStats[o][c] += w;
      rightStats[o][c] -= w;
    }
    leftWeight += w;
    if (!isCandidate[j]) continue;
    SideScores& sides = out[j];
    sides.leftWeight = leftWeight;
    sides.leftImpurity = impurityOf(leftStats);
    // The right weight is derived by subtraction (node weight minus missing minus left) rather
    // than summed, and rightStats likewise shrinks by subtraction.
    sides.rightWeight = nodeWeight - missingWeight - leftWeight;
    sides.rightImpurity = impurityOf(rightStats);
  }
}

// ---------------------------------------------------------------------------------------------

PairRegressionSplitSearch::PairRegressionSplitSearch(const arma::Mat<float>& X,
                                                     const std::array<FeatureInfo, 2>& axes,
                                                     const arma::Row<float>& weights,
                                                     arma::uword minLeafSize,
                                                     const arma::Mat<float>& y,
                                                     LearningCriterion criterion)
    : PairSplitSearch(X, axes, weights, minLeafSize),
      y(y),
      criterion(criterion),
      leftSums(y.n_rows, std::vector<double>(2, 0.0)),
      rightSums(y.n_rows, std::vector<double>(2, 0.0)) {
  // Scratch for absolute error, indexed by column of X. A sideOf value of 2 means the sample is in
  // neither list; scoreLists expects every mark at 2 on entry and puts them back.
  if (criterion == AbsoluteError) {
    targetOrder.resize(y.n_rows);
    targetsByRank.resize(y.n_rows);
    rankOf.assign(X.n_cols, 0);
    sideOf.assign(X.n_cols, 2);
  }
}

// Uses the layout the squared-error impurity reads: per output, the sum of w*y and of w*y*y,
// zeroed first; returns the total weight.
double PairRegressionSplitSearch::accumulate(const std::vector<arma::uword>& samples,
                                             std::vector<std::vector<double>>& sums) const {
  const arma::uword outputs = y.n_rows;
  sums.resize(outputs);
  for (arma::uword o = 0; o < outputs; ++o) sums[o].assign(2, 0.0);
  double total = 0.0;
  for (const arma::uword s : samples) {
    const double w = weightOf(s);
    total += w;
    for (arma::uword o = 0; o < outputs; ++o) {
      const double target = static_cast<double>(y.at(o, s));
      const double wy = w * target;
      sums[o][0] += wy;
      sums[o][1] += wy * target;
    }
  }
  return total;
}

// Absolute-error impurity of an unsorted list: for each output, the weighted mean absolute
// deviation about the weighted median, summed over the outputs.
double PairRegressionSplitSearch::absoluteErrorOf(const std::vector<arma::uword>& samples) {
  std::vector<float>& values = valueBuffer[0];
  std::vector<float>& weights = weightBuffer[0];
  double total = 0.0;
  for (arma::uword o = 0; o < y.n_rows; ++o) {
    values.clear();
    weights.clear();
    for (const arma::uword s : samples) {
      values.push_back(y.at(o, s));
      weights.push_back(weightData[s]);
    }
    total += weightedMedianAndMae(values, weights).mae;
  }
  return total;
}

void PairRegressionSplitSearch::summarize(PairCartTrainingNode& node) {
  node.weight = accumulate(node.samples, node.stats);
  if (node.samples.empty()) {
    node.impurity = 0.0;
  } else if (criterion == SquaredError) {
    node.impurity = squaredErrorImpurity(node.stats, node.weight);
  } else {
    node.impurity = absoluteErrorOf(node.samples);
  }
}

// Runs for absolute error only. For each output it sorts all node samples, missing ones included,
// by target, with ties broken by sample index through pair order. targetOrder[o][k] is the sample
// at rank k and targetsByRank[o][k] is its target.
void PairRegressionSplitSearch::prepareNode(const std::vector<arma::uword>& samples) {
  if (criterion != AbsoluteError) return;
  const arma::uword n = samples.size();
  std::vector<std::pair<float, arma::uword>> entries(n);
  for (arma::uword o = 0; o < y.n_rows; ++o) {
    for (arma::uword i = 0; i < n; ++i) entries[i] = {y.at(o, samples[i]), samples[i]};
    std::sort(entries.begin(), entries.end());
    std::vector<arma::uword>& order = targetOrder[o];
    std::vector<float>& values = targetsByRank[o];
    order.resize(n);
    values.resize(n);
    for (arma::uword i = 0; i < n; ++i) {
      values[i] = entries[i].first;
      order[i] = entries[i].second;
    }
  }
}

double PairRegressionSplitSearch::listImpurity(const std::vector<arma::uword>& samples,
                                               double weight) {
  // Only squared error reads weight; the absolute-error path works from the targets.
  if (criterion == SquaredError) {
    accumulate(samples, leftSums);
    return squaredErrorImpurity(leftSums, weight);
  }
  return absoluteErrorOf(samples);
}

PairSplitSearch::SideScores PairRegressionSplitSearch::scoreLists(
    const std::vector<arma::uword>& left, const std::vector<arma::uword>& right) {
  SideScores sides;
  if (criterion == SquaredError) {
    sides.leftWeight = accumulate(left, leftSums);
    sides.leftImpurity = squaredErrorImpurity(leftSums, sides.leftWeight);
    sides.rightWeight = accumulate(right, rightSums);
    sides.rightImpurity = squaredErrorImpurity(rightSums, sides.rightWeight);
    return sides;
  }
  // Walk the node's samples in target order once per output, so each side comes out sorted.
  for (const arma::uword s : left) {
    sides.leftWeight += weightOf(s);
    // Marks each sample's side so the walk below keeps each list's members; node samples in
    // neither list stay at 2 and are skipped.
    sideOf[s] = 0;
  }
  for (const arma::uword s : right) {
    sides.rightWeight += weightOf(s);
    sideOf[s] = 1;
  }
  for (arma::uword o = 0; o < y.n_rows; ++o) {
    for (int side = 0; side < 2; ++side) {
      valueBuffer[side].clear();
      weightBuffer[side].clear();
    }
    const std::vector<arma::uword>& order = targetOrder[o];
    const std::vector<float>& values = targetsByRank[o];
    for (arma::uword k = 0; k < order.size(); ++k) {
      const unsigned char side = sideOf[order[k]];
      if (side > 1) continue;
      valueBuffer[side].push_back(values[k]);
      weightBuffer[side].push_back(weightData[order[k]]);
    }
    // Walking targetOrder leaves each buffer in ascending target order, which the sorted median
    // scan requires.
    sides.leftImpurity += weightedMedianAndMaeSorted(valueBuffer[0], weightBuffer[0]).mae;
    sides.rightImpurity += weightedMedianAndMaeSorted(valueBuffer[1], weightBuffer[1]).mae;
  }
  // Puts every mark back to 2 for the next call.
  for (const arma::uword s : left) sideOf[s] = 2;
  for (const arma::uword s : right) sideOf[s] = 2;
  return sides;
}

void PairRegressionSplitSearch::scoreBoundaries(const std::vector<arma::uword>& sorted,
                                                const std::vector<unsigned char>& isCandidate,
                                                double nodeWeight, double missingWeight,
                                                std::vector<SideScores>& out) {
  (void)nodeWeight;
  (void)missingWeight;
  // nodeWeight and missingWeight are needed only by classification, which derives the right weight
  // from them.
  if (criterion == SquaredError) {
    squaredErrorBoundaries(sorted, isCandidate, out);
  } else {
    absoluteErrorBoundaries(sorted, isCandidate, out);
  }
}

void PairRegressionSplitSearch::squaredErrorBoundaries(const std::vector<arma::uword>& sorted,
                                                       const std::vector<unsigned char>& isCandidate,
                                                       std::vector<SideScores>& out) {
  const arma::uword outputs = y.n_rows;
  const arma::uword n = sorted.size();
  auto add = [&](std::vector<std::vector<double>>& sums, arma::uword s, double w) {
    for (arma::uword o = 0; o < outputs; ++o) {
      const double target = static_cast<double>(y.at(o, s));
      const double wy = w * target;
      sums[o][0] += wy;
      sums[o][1] += wy * target;
    }
  };
  // Right sides: suffix sums, built from the end.
  for (auto& sums : rightSums) sums.assign(2, 0.0);
  double rightWeight = 0.0;
  // Suffix walk: at boundary j the right sums cover sorted[j] .. sorted[n - 1]. Since j is
  // unsigned, the loop relies on the caller's n >= 2.
  for (arma::uword j = n - 1; j >= 1; --j) {
    const arma::uword s = sorted[j];
    const double w = weightOf(s);
    rightWeight += w;
    add(rightSums, s, w);
    if (!isCandidate[j]) continue;
    out[j].rightWeight = rightWeight;
    out[j].rightImpurity = squaredErrorImpurity(rightSums, rightWeight);
  }
  // Left sides: prefix sums, in the order the left list has.
  for (auto& sums : leftSums) sums.assign(2, 0.0);
  double leftWeight = 0.0;
  // Prefix walk: at boundary j the left sums cover sorted[0] .. sorted[j - 1], added in that
  // order.
  for (arma::uword j = 1; j < n; ++j) {
    const arma::uword s = sorted[j - 1];
    const double w = weightOf(s);
    leftWeight += w;
    add(leftSums, s, w);
    if (!isCandidate[j]) continue;
    out[j].leftWeight = leftWeight;
    out[j].leftImpurity = squaredErrorImpurity(leftSums, leftWeight);
  }
}

void PairRegressionSplitSearch::absoluteErrorBoundaries(const std::vector<arma::uword>& sorted,
                                                        const std::vector<unsigned char>& isCandidate,
                                                        std::vector<SideScores>& out) {
  const arma::uword n = sorted.size();
  // Side weights come first, from the same suffix and prefix walks as squared error.
  double rightWeight = 0.0;
  for (arma::uword j = n - 1; j >= 1; --j) {
    rightWeight += weightOf(sorted[j]);
    if (isCandidate[j]) out[j].rightWeight = rightWeight;
  }
  double leftWeight = 0.0;
  for (arma::uword j = 1; j < n; ++j) {
    leftWeight += weightOf(sorted[j - 1]);
    if (isCandidate[j]) out[j].leftWeight = leftWeight;
  }
  // One output at a time, so each side's impurity adds the outputs in order.
  for (arma::uword o = 0; o < y.n_rows; ++o) {
    const std::vector<arma::uword>& order = targetOrder[o];
    // rankOf maps each node sample to its rank in this output's target order, so a present sample
    // can be inserted by rank.
    for (arma::uword k = 0; k < order.size(); ++k) rankOf[order[k]] = k;
    const float* values = targetsByRank[o].data();

    // Right side: inserting sorted[j] as j falls leaves the set at sorted[j] .. sorted[n - 1] when
    // boundary j is read, and += adds this output's deviation to the zeroed score.
    median.reset(values, order.size());
    for (arma::uword j = n - 1; j >= 1; --j) {
      median.insert(rankOf[sorted[j]], weightData[sorted[j]]);
      if (isCandidate[j]) out[j].rightImpurity += median.result().mae;
    }
    // Left side, from a fresh reset: inserting sorted[j - 1] as j rises leaves the set at
    // sorted[0] .. sorted[j - 1].
    median.reset(values, order.size());
    for (arma::uword j = 1; j < n; ++j) {
      median.insert(rankOf[sorted[j - 1]], weightData[sorted[j - 1]]);
      if (isCandidate[j]) out[j].leftImpurity += median.result().mae;
    }
  }
}
