#include "trees/fallback_absolute_error_scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "discretizers/exact_sum_check.hpp"
#include "discretizers/impurity.hpp"
#include "discretizers/incremental_weighted_median.hpp"
#include "discretizers/numeric_tolerances.hpp"
#include "discretizers/training_checks.hpp"
#include "trees/branch_assignment.hpp"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// How far an estimated objective may lie from the one summed in sorted order, relative to
// the magnitudes summed (weights times targets). Both only round in their sums, by about
// n * 2^-53 of those magnitudes: far below this for any sample count a node can hold.
constexpr double kEstimateSlack = 1e-7;
// The two may also disagree on whether the weight below the median lies within
// kMedianHalfTolerance of half the total. That moves the median inside a gap where the
// deviation changes by at most about 4 * kMedianHalfTolerance * max|y| / total weight.
constexpr double kMedianRuleSlack = 16 * kMedianHalfTolerance;
// Most maps summed in sorted order per search, each a pass over every sample. More maps than
// this come within the estimates' reach only when their objectives agree to rounding, as on
// a long run of thresholds where both medians sit on the same value of zero-inflated
// targets and the objective does not change mathematically. Summing them all would make the
// search quadratic; the lowest among those checked (lowest estimates first) is taken instead.
constexpr std::size_t kMaxSortedObjectives = 32;

// Objective of a two-partition assignment from its partition weights and losses, in the
// order the branch assignment sums them.
double combine(double weight0, double loss0, double weight1, double loss1) {
  double total = 0.0;
  double weightedSum = 0.0;
  total += weight0;
  weightedSum += weight0 * loss0;
  total += weight1;
  weightedSum += weight1 * loss1;
  return total > 0.0 ? weightedSum / total : 0.0;
}

// Bounds on one counted map's objective; exact once known.
struct MapBounds {
  arma::uword idx;
  int j;
  double lower;
  double upper;
  bool known;  // lower == upper == the objective
};

struct MapEstimate {
  double objective;
  double total;           // total weight
  double loss0, loss1;    // partition losses, summed over outputs
  double scale0, scale1;  // sums of |weight| of the partitions
};

// Positions: the samples of the bins one after the other, so that bin b covers positions
// start[b] .. start[b+1]-1 and the non-finite samples come last, from `finite` on. The left
// side of threshold index idx is [0, start[idx]), the right side [start[idx], finite).
class AbsoluteErrorThresholdScan {
 public:
  AbsoluteErrorThresholdScan(const std::vector<std::vector<arma::uword>>& binSamples,
                             arma::uword leaves, const arma::Mat<float>& targets,
                             const arma::Row<float>& weights);

  arma::uword bestIndex(arma::uword minLeafSize);

 private:
  void readSamples(const std::vector<std::vector<arma::uword>>& binSamples,
                   const arma::Mat<float>& targets, const arma::Row<float>& weights);
  void sumWeights();
  void surfaceAssignmentErrors() const;
  void rankTargets();
  void estimateSideLosses();
  MapEstimate estimate(arma::uword idx, int j) const;
  MapBounds bounds(arma::uword idx, int j) const;
  // The objective with every sum taken in sorted order, as the branch assignment takes it.
  double sortedObjective(arma::uword idx, int j);

  arma::uword leaves;
  arma::uword outputs;
  arma::uword n = 0;
  arma::uword finite = 0;
  std::vector<arma::uword> start;   // leaves + 1 entries; start[leaves] = finite
  std::vector<float> weightAt;      // [pos]
  std::vector<float> targetAt;      // [o * n + pos]
  double targetScale = 0.0;         // sum over outputs of max |target|
  bool exactSums = false;           // estimates equal the sorted sums to the last bit

  // Weight sums in position order (the left sides exactly as the assignment sums them).
  std::vector<double> prefixWeight, prefixScale;  // [pos], finite + 1 entries
  std::vector<double> suffixWeight, suffixScale;  // [pos], finite + 1 entries
  double nonFiniteWeight = 0.0;
  double nonFiniteScale = 0.0;

  std::vector<float> targetsByRank;      // [o * n + rank], ascending per output
  std::vector<arma::uword> positionAt;   // [o * n + rank]; equal targets by position
  std::vector<arma::uword> rankAt;       // [o * n + pos]

  // Estimated loss of each side per threshold index and output: [idx * outputs + o].
  std::vector<double> lossLeft, lossLeftNonFinite, lossRight, lossRightNonFinite;

  std::vector<float> ys0, ws0, ys1, ws1;  // partition lists of the sorted sums
};

AbsoluteErrorThresholdScan::AbsoluteErrorThresholdScan(
    const std::vector<std::vector<arma::uword>>& binSamples, arma::uword leaves,
    const arma::Mat<float>& targets, const arma::Row<float>& weights)
    : leaves(leaves), outputs(targets.n_rows) {
  readSamples(binSamples, targets, weights);
  sumWeights();
  surfaceAssignmentErrors();
  rankTargets();
  estimateSideLosses();
}

void AbsoluteErrorThresholdScan::readSamples(
    const std::vector<std::vector<arma::uword>>& binSamples, const arma::Mat<float>& targets,
    const arma::Row<float>& weights) {
  start.assign(leaves + 1, 0);
  for (arma::uword b = 0; b <= leaves; ++b) {
    if (b < leaves) start[b + 1] = start[b] + binSamples[b].size();
    n += binSamples[b].size();
  }
  finite = start[leaves];

  weightAt.resize(n);
  targetAt.resize(outputs * n);
  ExactSumCheck weightCheck;
  std::vector<ExactSumCheck> productChecks(outputs);
  bool finiteWeights = true;
  std::vector<float> largest(outputs, 0.0f);
  arma::uword pos = 0;
  for (const std::vector<arma::uword>& bin : binSamples) {
    for (const arma::uword u : bin) {
      const float w = weights(u);
      weightAt[pos] = w;
      finiteWeights = finiteWeights && std::isfinite(w);
      weightCheck.add(static_cast<double>(w));
      for (arma::uword o = 0; o < outputs; ++o) {
        const float y = targets(o, u);
        targetAt[o * n + pos] = y;
        largest[o] = std::max(largest[o], std::fabs(y));
        // A float times a float is exact in double: these are the summed products.
        productChecks[o].add(static_cast<double>(y) * static_cast<double>(w));
      }
      ++pos;
    }
  }
  exactSums = finiteWeights && weightCheck.exact();
  for (arma::uword o = 0; o < outputs; ++o) {
    exactSums = exactSums && productChecks[o].exact();
    targetScale += static_cast<double>(largest[o]);
  }
}

void AbsoluteErrorThresholdScan::sumWeights() {
  prefixWeight.assign(finite + 1, 0.0);
  prefixScale.assign(finite + 1, 0.0);
  suffixWeight.assign(finite + 1, 0.0);
  suffixScale.assign(finite + 1, 0.0);
  for (arma::uword pos = 0; pos < finite; ++pos) {
    const double w = static_cast<double>(weightAt[pos]);
    prefixWeight[pos + 1] = prefixWeight[pos] + w;
    prefixScale[pos + 1] = prefixScale[pos] + std::fabs(w);
  }
  for (arma::uword pos = finite; pos-- > 0;) {
    const double w = static_cast<double>(weightAt[pos]);
    suffixWeight[pos] = suffixWeight[pos + 1] + w;
    suffixScale[pos] = suffixScale[pos + 1] + std::fabs(w);
  }
  for (arma::uword pos = finite; pos < n; ++pos) {
    const double w = static_cast<double>(weightAt[pos]);
    nonFiniteWeight += w;
    nonFiniteScale += std::fabs(w);
  }
}

void AbsoluteErrorThresholdScan::surfaceAssignmentErrors() const {
  // The first map as a real assignment, so that the errors of the chosen backend (such as a
  // negative weight) surface as they would for any map.
  BinTargetLists ys(3, std::vector<std::vector<float>>(outputs));
  BinWeightLists ws(3);
  for (arma::uword pos = 0; pos < n; ++pos) {
    const std::size_t side = pos < finite ? 1 : 2;
    ws[side].push_back(weightAt[pos]);
    for (arma::uword o = 0; o < outputs; ++o) ys[side][o].push_back(targetAt[o * n + pos]);
  }
  const NestedBinStatistics unused;
  const std::vector<double> sideWeights{0.0, prefixWeight[finite], nonFiniteWeight};
  const std::vector<arma::uword> sideCounts{0, finite, n - finite};
  std::vector<arma::uword> assignments{0, 1, 0};
  makeBranchAssignment(AbsoluteError, assignments, 2, unused, sideWeights, sideCounts, &ys, &ws);
}

void AbsoluteErrorThresholdScan::rankTargets() {
  targetsByRank.resize(outputs * n);
  positionAt.resize(outputs * n);
  rankAt.resize(outputs * n);
  std::vector<std::pair<float, arma::uword>> entries(n);
  for (arma::uword o = 0; o < outputs; ++o) {
    for (arma::uword pos = 0; pos < n; ++pos) entries[pos] = {targetAt[o * n + pos], pos};
    // Equal targets by position: a partition's earlier sides come first among equals, as
    // when the assignment merges a later side into the partition.
    std::sort(entries.begin(), entries.end());
    for (arma::uword r = 0; r < n; ++r) {
      targetsByRank[o * n + r] = entries[r].first;
      positionAt[o * n + r] = entries[r].second;
      rankAt[o * n + entries[r].second] = r;
    }
  }
}

void AbsoluteErrorThresholdScan::estimateSideLosses() {
  const std::size_t size = (leaves + 1) * outputs;
  lossLeft.assign(size, 0.0);
  lossLeftNonFinite.assign(size, 0.0);
  lossRight.assign(size, 0.0);
  lossRightNonFinite.assign(size, 0.0);

  IncrementalWeightedMedian side;
  IncrementalWeightedMedian withNonFinite;
  for (arma::uword o = 0; o < outputs; ++o) {
    // data() + offset, not &v[offset]: with no sample the vectors are empty.
    const float* values = targetsByRank.data() + o * n;
    const arma::uword* rank = rankAt.data() + o * n;
    auto restart = [&]() {
      side.reset(values, n);
      withNonFinite.reset(values, n);
      for (arma::uword pos = finite; pos < n; ++pos) withNonFinite.insert(rank[pos], weightAt[pos]);
    };
    auto addBin = [&](arma::uword b) {
      for (arma::uword pos = start[b]; pos < start[b + 1]; ++pos) {
        side.insert(rank[pos], weightAt[pos]);
        withNonFinite.insert(rank[pos], weightAt[pos]);
      }
    };

    // Left sides grow with idx: bins below idx are in.
    restart();
    for (arma::uword idx = 0; idx <= leaves; ++idx) {
      lossLeft[idx * outputs + o] = side.result().mae;
      lossLeftNonFinite[idx * outputs + o] = withNonFinite.result().mae;
      if (idx < leaves) addBin(idx);
    }
    // Right sides grow as idx falls: bins from idx on are in.
    restart();
    for (arma::uword idx = leaves + 1; idx-- > 0;) {
      if (idx < leaves) addBin(idx);
      lossRight[idx * outputs + o] = side.result().mae;
      lossRightNonFinite[idx * outputs + o] = withNonFinite.result().mae;
    }
  }
}

MapEstimate AbsoluteErrorThresholdScan::estimate(arma::uword idx, int j) const {
  const arma::uword s = start[idx];
  const double* loss0 = (j == 0 ? lossLeftNonFinite : lossLeft).data() + idx * outputs;
  const double* loss1 = (j == 0 ? lossRight : lossRightNonFinite).data() + idx * outputs;
  MapEstimate e{};
  for (arma::uword o = 0; o < outputs; ++o) {
    e.loss0 += loss0[o];
    e.loss1 += loss1[o];
  }
  double weight0 = 0.0 + prefixWeight[s];
  double weight1 = 0.0 + suffixWeight[s];
  e.scale0 = prefixScale[s];
  e.scale1 = suffixScale[s];
  if (j == 0) {
    weight0 += nonFiniteWeight;
    e.scale0 += nonFiniteScale;
  } else {
    weight1 += nonFiniteWeight;
    e.scale1 += nonFiniteScale;
  }
  e.total = (0.0 + weight0) + weight1;
  e.objective = combine(weight0, e.loss0, weight1, e.loss1);
  return e;
}

double AbsoluteErrorThresholdScan::sortedObjective(arma::uword idx, int j) {
  const arma::uword s = start[idx];
  double rightWeight = 0.0;
  for (arma::uword pos = s; pos < finite; ++pos) rightWeight += static_cast<double>(weightAt[pos]);
  double weight0 = 0.0 + prefixWeight[s];
  double weight1 = 0.0 + rightWeight;
  if (j == 0) {
    weight0 += nonFiniteWeight;
  } else {
    weight1 += nonFiniteWeight;
  }

  double loss0 = 0.0;
  double loss1 = 0.0;
  for (arma::uword o = 0; o < outputs; ++o) {
    ys0.clear();
    ws0.clear();
    ys1.clear();
    ws1.clear();
    const float* values = targetsByRank.data() + o * n;
    const arma::uword* positions = positionAt.data() + o * n;
    for (arma::uword r = 0; r < n; ++r) {
      const arma::uword pos = positions[r];
      const bool inFirst = pos < s || (pos >= finite && j == 0);
      (inFirst ? ys0 : ys1).push_back(values[r]);
      (inFirst ? ws0 : ws1).push_back(weightAt[pos]);
    }
    loss0 += weightedMedianAndMaeSorted(ys0, ws0).mae;
    loss1 += weightedMedianAndMaeSorted(ys1, ws1).mae;
  }
  return combine(weight0, loss0, weight1, loss1);
}

arma::uword AbsoluteErrorThresholdScan::bestIndex(arma::uword minLeafSize) {
  // The first map in scan order whose objective is the lowest finite one is the map a scan
  // keeping strict improvements ends on. So bound every counted map's objective by its
  // estimate, and sum in sorted order only the maps that can reach the lowest upper bound.
  const arma::uword nonFiniteCount = n - finite;
  std::vector<MapBounds> maps;  // counted maps, in scan order
  double lowestUpper = kInf;
  for (arma::uword idx = 0; idx <= leaves; ++idx) {
    for (int j = 0; j < 2; ++j) {
      // j: the partition of the non-finite side.
      const arma::uword count0 = start[idx] + (j == 0 ? nonFiniteCount : 0);
      const arma::uword count1 = finite - start[idx] + (j == 1 ? nonFiniteCount : 0);
      if (count0 < minLeafSize || count1 < minLeafSize) continue;
      const MapBounds m = bounds(idx, j);
      if (m.known && !std::isfinite(m.lower)) continue;  // never chosen
      lowestUpper = std::min(lowestUpper, m.upper);
      maps.push_back(m);
    }
  }

  double lowestKnown = kInf;
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    if (maps[i].known) {
      lowestKnown = std::min(lowestKnown, maps[i].lower);
    } else if (!(maps[i].lower > lowestUpper)) {
      open.push_back(i);
    }
  }
  std::stable_sort(open.begin(), open.end(),
                   [&maps](std::size_t a, std::size_t b) { return maps[a].lower < maps[b].lower; });
  std::size_t evaluated = 0;
  for (const std::size_t i : open) {
    // Ascending lower bounds: once one cannot reach the lowest objective, none after it can.
    if (maps[i].lower > lowestKnown || evaluated == kMaxSortedObjectives) break;
    const double q = sortedObjective(maps[i].idx, maps[i].j);
    ++evaluated;
    maps[i] = {maps[i].idx, maps[i].j, q, q, true};
    if (std::isfinite(q)) lowestKnown = std::min(lowestKnown, q);
  }

  if (lowestKnown == kInf) return 0;
  for (const MapBounds& m : maps) {
    if (m.known && m.lower == lowestKnown) return m.idx;
  }
  return 0;
}

MapBounds AbsoluteErrorThresholdScan::bounds(arma::uword idx, int j) const {
  const MapEstimate e = estimate(idx, j);
  MapBounds m{idx, j, e.objective, e.objective, true};
  // With exact sums the estimate is the objective. With a non-finite total weight it is too:
  // the total is then NaN or -inf (objective 0) or +inf (NaN) in any order.
  if (exactSums || !std::isfinite(e.total)) return m;
  const double totalSlack = kEstimateSlack * (e.scale0 + e.scale1);
  if (e.total < -totalSlack) return m;  // negative in any order: the objective is 0
  m.known = false;
  if (e.total > totalSlack && std::isfinite(e.objective)) {
    const double magnitude = e.scale0 * (targetScale + std::fabs(e.loss0)) +
                             e.scale1 * (targetScale + std::fabs(e.loss1)) +
                             (e.scale0 + e.scale1) * std::fabs(e.objective);
    const double margin = (kEstimateSlack * magnitude + kMedianRuleSlack * targetScale) / e.total;
    m.lower = e.objective - margin;
    m.upper = e.objective + margin;
  } else {
    // Total weight near 0 (cancelling negative weights): its sign is uncertain.
    m.lower = -kInf;
    m.upper = kInf;
  }
  return m;
}

}  // namespace

arma::uword bestAbsoluteErrorThreshold(const std::vector<std::vector<arma::uword>>& binSamples,
                                       arma::uword leaves, const arma::Mat<float>& targets,
                                       const arma::Row<float>& weights,
                                       arma::uword minLeafSize) {
  // Targets are sorted below: NaN would leave the order undefined.
  requireFiniteTargets(targets);
  AbsoluteErrorThresholdScan scan(binSamples, leaves, targets, weights);
  return scan.bestIndex(minLeafSize);
}
