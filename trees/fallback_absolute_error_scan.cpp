#include "trees/fallback_absolute_error_scan.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "discretizers/exact_sum_check.hpp"
#include "discretizers/impurity.hpp"
#include "discretizers/numeric_tolerances.hpp"
#include "discretizers/training_checks.hpp"
#include "trees/branch_assignment.hpp"
#include "trees/mae_backend.hpp"
#include "trees/ranked_side_sums.hpp"
#include "trees/weighted_mae_tree.hpp"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// How far an estimated objective may lie from the backend's, relative to the magnitudes
// summed (weights times targets). Both only round in their sums, by about n * 2^-53 of those
// magnitudes: far below this for any sample count a node can hold.
constexpr double kEstimateSlack = 1e-7;
// The two may also disagree on whether the weight below the median lies within
// kMedianHalfTolerance of half the total. That moves the median inside a gap where the
// deviation changes by at most about 4 * kMedianHalfTolerance * max|y| / total weight.
constexpr double kMedianRuleSlack = 16 * kMedianHalfTolerance;
// Up to this many maps whose objective must be taken exactly are each walked over all ranks;
// beyond, the sides are kept up to date from map to map instead.
constexpr std::size_t kWalkedMaps = 16;

// Built with VARNELKIT_CHECK_ESTIMATES (the C++ tests are), every map not known exactly also
// gets its objective with the backend's arithmetic, pruned or not: std::logic_error when it
// lies outside its bounds.
#ifdef VARNELKIT_CHECK_ESTIMATES
constexpr bool kCheckBounds = true;
#else
constexpr bool kCheckBounds = false;
#endif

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

// The four sides a map's partitions are made of: left, left with the non-finite samples,
// right, right with the non-finite samples.
enum Side { Left = 0, LeftNonFinite = 1, Right = 2, RightNonFinite = 3 };
constexpr int kSides = 4;

// One output's targets in rank order: ascending, equal targets by position. Every backend
// holds a partition's samples in this order (the sides are listed in position order, and
// merges and stable sorts keep earlier sides first among equal targets).
struct RankedOutput {
  std::vector<float> value;             // [rank]
  std::vector<arma::uword> rankOf;      // [position]
  std::vector<arma::uword> positionAt;  // [rank]
  std::vector<arma::uword> runStart;    // [rank]: first rank of an equal target
  std::vector<arma::uword> runEnd;      // [rank]: one past the last rank of an equal target
  std::vector<double> weight;           // [rank]: the weight in double
  std::vector<double> weighted;         // [rank]: target times weight in double (exact)
  bool exactSums = false;               // every sum the backend takes here is exact
  bool exactProducts = false;           // sums of weighted targets are exact
  // Positions of the members whose weighted target is not zero, ascending, with those
  // products and their running sum in this order (the order a tree backend inserts them).
  std::vector<arma::uword> productPositions;
  std::vector<double> productAt;
  std::vector<double> productRunning;
  NonZeroRanks nonZeroWeight;
  NonZeroRanks nonZeroWeighted;
};

// The sums of one side over one output's ranks: a Fenwick tree for estimates (and for exact
// sums when they cannot round), and, where they can round, the sums a merged list takes.
struct SideSums {
  RankFenwick tree;
  double totalWeight = 0.0;    // in insertion order
  double totalWeighted = 0.0;
  // Sequential sums of the members; used only for exact losses of the merged backends when
  // the sums can round.
  bool sequentialWeights = false;
  bool sequentialWeighted = false;
  SequentialRankSums weightSums;
  SequentialRankSums weightedSums;

  void reset(const RankedOutput& out, bool sequentialW, bool sequentialWY) {
    const std::size_t n = out.value.size();
    tree.reset(n);
    totalWeight = 0.0;
    totalWeighted = 0.0;
    sequentialWeights = sequentialW;
    sequentialWeighted = sequentialWY;
    if (sequentialW) weightSums.reset(out.nonZeroWeight);
    if (sequentialWY) weightedSums.reset(out.nonZeroWeighted);
  }
  void insert(const RankedOutput& out, std::size_t rank) {
    tree.insert(rank, out.weight[rank], out.weighted[rank]);
    totalWeight += out.weight[rank];
    totalWeighted += out.weighted[rank];
    markChanged(rank, true);
  }
  // Only where every sum the side keeps is exact or sequential: removal leaves no residue.
  void remove(const RankedOutput& out, std::size_t rank) {
    tree.remove(rank, out.weight[rank], out.weighted[rank]);
    totalWeight -= out.weight[rank];
    totalWeighted -= out.weighted[rank];
    markChanged(rank, false);
  }

 private:
  void markChanged(std::size_t rank, bool member) {
    if (sequentialWeights) weightSums.setMember(rank, member);
    if (sequentialWeighted) weightedSums.setMember(rank, member);
  }
};

// weightedMedianAndMaeSorted(...).mae of a side's merged list: the merged and the sorting
// backends' loss of one output.
double mergedListMae(SideSums& side, const RankedOutput& out) {
  const RankFenwick& tree = side.tree;
  if (tree.members() == 0) return 0.0;
  const double total = side.sequentialWeights ? side.weightSums.total() : side.totalWeight;
  const double weightedTotal =
      side.sequentialWeighted ? side.weightedSums.total() : side.totalWeighted;
  if (total <= 0.0) return 0.0;
  const double half = total * 0.5;
  const std::size_t n = out.value.size();

  std::size_t pos = n;
  RankPrefix below;
  if (side.sequentialWeights) {
    pos = side.weightSums.firstAbove(half);
    if (pos < n) below = tree.below(pos);
  } else {
    below = tree.firstAbove(half, pos);
  }
  if (pos >= n) {
    // Rounding pushed the whole list under half (estimates only): the largest member, as the
    // sorted scan takes when it finds no crossing.
    pos = tree.rankOfKth(tree.members());
    below = tree.below(pos);
  }
  const double before = side.sequentialWeights ? side.weightSums.before(pos) : below.weight;
  const double sumBefore =
      side.sequentialWeighted ? side.weightedSums.before(pos) : below.weighted;
  double median = static_cast<double>(out.value[pos]);
  if (below.count > 0 && std::fabs(before - half) <= kMedianHalfTolerance) {
    const std::size_t lower = tree.rankOfKth(below.count);
    median = (static_cast<double>(out.value[lower]) + static_cast<double>(out.value[pos])) * 0.5;
  }
  return (((weightedTotal - sumBefore) - (total - before) * median) +
          (median * before - sumBefore)) /
         total;
}

// WeightedMAETree::mae of a side's members (the samples of weight above
// kNegligibleWeight), from the side's sums: the tree backend's loss of one output whenever
// the sums are exact, whatever shape the tree takes. With weightedTotal given (the tree's own
// running sum of weighted targets) only the weight sums need be exact: the tree's other
// weighted sums then cover the keys below the centre alone, so the result holds when there is
// none; otherwise needsTree is set and the result is not to be used.
double treeMae(const SideSums& side, const RankedOutput& out, const double* weightedTotal,
               bool& needsTree) {
  const RankFenwick& tree = side.tree;
  if (tree.members() == 0) return 0.0;
  const double total = side.totalWeight;
  if (total <= 0.0) return 0.0;
  const double half = total / 2.0;
  const std::size_t n = out.value.size();

  std::size_t pos = n;
  tree.firstAbove(half, pos);
  if (pos >= n) pos = tree.rankOfKth(tree.members());  // through rounding only
  const double m = static_cast<double>(out.value[pos]);
  const std::size_t keyStart = out.runStart[pos];
  const RankPrefix belowKey = tree.below(keyStart);

  double centre = m;
  if (std::fabs(belowKey.weight - half) <= kMedianHalfTolerance && belowKey.count > 0) {
    centre = (m + static_cast<double>(out.value[tree.rankOfKth(belowKey.count)])) * 0.5;
  }
  // Keys strictly below the centre, and the key at it.
  const auto firstNotBelow = [&out](double x) {
    return static_cast<std::size_t>(
        std::lower_bound(out.value.begin(), out.value.end(), x,
                         [](float v, double c) { return static_cast<double>(v) < c; }) -
        out.value.begin());
  };
  const std::size_t centreRank = centre == m ? keyStart : firstNotBelow(centre);
  RankPrefix below = centre == m ? belowKey : tree.below(centreRank);
  if (weightedTotal != nullptr) {
    if (below.count > 0) {
      needsTree = true;
      return 0.0;
    }
    below.weighted = 0.0;
  }
  double weightAt = 0.0;
  double sumAt = 0.0;
  if (std::fabs(centre - m) <= kMedianHalfTolerance) {
    weightAt = tree.below(out.runEnd[pos]).weight - belowKey.weight;
    sumAt = weightAt * m;
  } else if (centreRank < n && static_cast<double>(out.value[centreRank]) == centre) {
    const RankPrefix through = tree.below(out.runEnd[centreRank]);
    if (through.count > below.count) {
      weightAt = through.weight - below.weight;
      sumAt = weightAt * centre;
    }
  }
  const double weightAbove = total - below.weight - weightAt;
  const double sumAbove =
      (weightedTotal != nullptr ? *weightedTotal : side.totalWeighted) - below.weighted - sumAt;
  return ((sumAbove - weightAbove * centre) + (below.weight * centre - below.weighted)) / total;
}

// Bounds on one counted map's objective; exact once known.
struct MapBounds {
  arma::uword idx;
  int j;
  double lower;
  double upper;
  bool known;  // lower == upper == the objective
};

class AbsoluteErrorThresholdScan {
 public:
  AbsoluteErrorThresholdScan(const arma::Col<arma::uword>& order,
                             const std::vector<arma::uword>& binStarts,
                             const arma::Mat<float>& targets, const arma::Row<float>& weights);

  arma::uword bestIndex(arma::uword minLeafSize);

 private:
  void readSamples(const arma::Col<arma::uword>& order, const arma::Mat<float>& targets,
                   const arma::Row<float>& weights);
  void sumWeights();
  void surfaceAssignmentErrors() const;
  void rankTargets();
  bool member(arma::uword pos) const {
    return !treeBackend || static_cast<double>(weightAt[pos]) > WeightedMAETree::kNegligibleWeight;
  }
  double sideLoss(SideSums& side, const RankedOutput& out) const {
    bool unused = false;
    return treeBackend ? treeMae(side, out, nullptr, unused) : mergedListMae(side, out);
  }
  void estimateSideLosses();
  MapBounds bounds(arma::uword idx, int j) const;
  // The exact objectives of maps in ascending idx order.
  void moveSidesTo(arma::uword idx);
  double exactObjective(arma::uword idx, int j);
  // The objective of every map not known exactly, against its bounds.
  void checkBounds(const std::vector<MapBounds>& maps);
  // weightedMedianAndMaeSorted(...).mae of a partition's list for one output, by one walk
  // over the ranks: for a few maps, cheaper than keeping sides up to date.
  double walkedMergedMae(arma::uword idx, int j, int partition, arma::uword o);
  double treeLoss(arma::uword idx, int j, int partition);
  double rebuiltTreeMae(arma::uword idx, int j, int partition, arma::uword o) const;
  // The tree's running sum of weighted targets over a partition's members, in insertion order.
  double treeWeightedTotal(arma::uword idx, int j, int partition, arma::uword o);
  // The same from the product entries: the left side's below split, the right side's from
  // split to finiteEnd, then the non-finite side's when it joins the partition.
  static double partitionWeightedTotal(const RankedOutput& out, std::size_t split,
                                       std::size_t finiteEnd, int j, int partition);
  double rightWeight(arma::uword s) const;
  // Every map built as a branch assignment: for weights the sums above do not cover.
  arma::uword straightforwardIndex(arma::uword minLeafSize) const;

  const std::vector<arma::uword>& binStarts;
  arma::uword leaves;
  arma::uword outputs;
  arma::uword n = 0;
  arma::uword finite = 0;
  bool treeBackend = false;
  bool plainWeights = true;     // finite and non-negative: the sums below apply
  bool exactWeights = false;    // every weight sum is exact
  bool exactMemberWeights = false;  // every sum of member weights is exact
  bool exactLosses = false;     // every side loss the estimates give is exact
  double targetScale = 0.0;     // sum over outputs of max |target|
  std::vector<float> weightAt;  // [pos]
  std::vector<float> targetAt;  // [o * n + pos]

  // Weight sums in position order (the left sides exactly as the assignment sums them).
  std::vector<double> prefixWeight;  // [pos], finite + 1 entries
  std::vector<double> suffixWeight;  // [pos], finite + 1 entries, summed downwards
  std::vector<double> prefixTreeWeight, suffixTreeWeight;  // members only
  double nonFiniteWeight = 0.0;
  double nonFiniteTreeWeight = 0.0;

  std::vector<RankedOutput> ranked;  // [o]
  // Estimated loss of each side per threshold index, summed over outputs: [side][idx].
  std::vector<double> sideLosses[kSides];

  // Sides of the exact pass: [o * kSides + side], and the index they stand at; kept only when
  // many maps need their exact objective.
  bool keepSides = false;
  std::vector<SideSums> exactSides;
  arma::uword exactIdx = 0;
  std::vector<float> walkYs, walkWs;  // buffers of walkedMergedMae
  // The latest treeWeightedTotal per output, partition and j, with the first product entry
  // of the right side it was summed for: it changes only when a product crosses.
  struct WeightedTotal {
    std::size_t split = static_cast<std::size_t>(-1);
    double value = 0.0;
  };
  std::vector<WeightedTotal> weightedTotals;  // [(o * 2 + partition) * 2 + j]
};

AbsoluteErrorThresholdScan::AbsoluteErrorThresholdScan(const arma::Col<arma::uword>& order,
                                                       const std::vector<arma::uword>& starts,
                                                       const arma::Mat<float>& targets,
                                                       const arma::Row<float>& weights)
    : binStarts(starts), leaves(starts.size() - 1), outputs(targets.n_rows) {
  treeBackend = maeBackendFromEnvironment() == MaeBackend::Bst;
  readSamples(order, targets, weights);
  sumWeights();
  surfaceAssignmentErrors();
}

void AbsoluteErrorThresholdScan::readSamples(const arma::Col<arma::uword>& order,
                                             const arma::Mat<float>& targets,
                                             const arma::Row<float>& weights) {
  n = order.n_elem;
  finite = binStarts[leaves];
  weightAt.resize(n);
  targetAt.resize(outputs * n);
  std::vector<float> largest(outputs, 0.0f);
  for (arma::uword pos = 0; pos < n; ++pos) {
    const arma::uword u = order[pos];
    const float w = weights(u);
    weightAt[pos] = w;
    plainWeights = plainWeights && std::isfinite(w) && !(w < 0.0f);
    for (arma::uword o = 0; o < outputs; ++o) {
      const float y = targets(o, u);
      targetAt[o * n + pos] = y;
      largest[o] = std::max(largest[o], std::fabs(y));
    }
  }
  for (arma::uword o = 0; o < outputs; ++o) targetScale += static_cast<double>(largest[o]);
}

void AbsoluteErrorThresholdScan::sumWeights() {
  prefixWeight.assign(finite + 1, 0.0);
  suffixWeight.assign(finite + 1, 0.0);
  prefixTreeWeight.assign(finite + 1, 0.0);
  suffixTreeWeight.assign(finite + 1, 0.0);
  for (arma::uword pos = 0; pos < finite; ++pos) {
    const double w = static_cast<double>(weightAt[pos]);
    prefixWeight[pos + 1] = prefixWeight[pos] + w;
    prefixTreeWeight[pos + 1] = prefixTreeWeight[pos] + (member(pos) ? w : 0.0);
  }
  for (arma::uword pos = finite; pos-- > 0;) {
    const double w = static_cast<double>(weightAt[pos]);
    suffixWeight[pos] = suffixWeight[pos + 1] + w;
    suffixTreeWeight[pos] = suffixTreeWeight[pos + 1] + (member(pos) ? w : 0.0);
  }
  for (arma::uword pos = finite; pos < n; ++pos) {
    const double w = static_cast<double>(weightAt[pos]);
    nonFiniteWeight += w;
    nonFiniteTreeWeight += member(pos) ? w : 0.0;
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
  // Exactness: the weights (members only for the tree backend) and, per output, the
  // products, summed in any order. The tree also sums products of a key's summed weight
  // with the key: exact when the summed weights times the largest target stay within the
  // bits the lowest weight and target bits leave.
  ExactSumCheck allWeights;
  ExactSumCheck memberWeights;
  for (arma::uword pos = 0; pos < n; ++pos) {
    const double w = static_cast<double>(weightAt[pos]);
    allWeights.add(w);
    if (member(pos)) memberWeights.add(w);
  }
  exactWeights = allWeights.exact();
  exactMemberWeights = memberWeights.exact();
  exactLosses = true;

  ranked.resize(outputs);
  std::vector<std::pair<float, arma::uword>> entries(n);
  for (arma::uword o = 0; o < outputs; ++o) {
    RankedOutput& out = ranked[o];
    const float* y = targetAt.data() + o * n;
    for (arma::uword pos = 0; pos < n; ++pos) entries[pos] = {y[pos], pos};
    // Equal targets by position: a partition's earlier sides come first among equals.
    std::sort(entries.begin(), entries.end());
    out.value.resize(n);
    out.rankOf.resize(n);
    out.positionAt.resize(n);
    out.weight.resize(n);
    out.weighted.resize(n);
    ExactSumCheck products;
    int lowestTargetBit = INT_MAX;
    double largestTarget = 0.0;
    for (arma::uword r = 0; r < n; ++r) {
      const arma::uword pos = entries[r].second;
      const double value = static_cast<double>(entries[r].first);
      const double w = static_cast<double>(weightAt[pos]);
      out.value[r] = entries[r].first;
      out.rankOf[pos] = r;
      out.positionAt[r] = pos;
      out.weight[r] = w;
      out.weighted[r] = value * w;  // a float times a float: exact in double
      if (!member(pos)) continue;
      products.add(out.weighted[r]);
      if (treeBackend && value != 0.0 && w != 0.0) {
        lowestTargetBit = std::min(lowestTargetBit, ExactSumCheck::lowestBitOf(value));
        largestTarget = std::max(largestTarget, std::fabs(value));
      }
    }
    out.exactProducts = products.exact();
    if (treeBackend) {
      // Keys (runs of equal targets), and the products in the order the tree inserts them.
      out.runStart.resize(n);
      out.runEnd.resize(n);
      for (arma::uword r = 0; r < n; ++r) {
        out.runStart[r] = (r > 0 && out.value[r - 1] == out.value[r]) ? out.runStart[r - 1] : r;
      }
      for (arma::uword r = n; r-- > 0;) {
        out.runEnd[r] =
            (r + 1 < n && out.value[r + 1] == out.value[r]) ? out.runEnd[r + 1] : r + 1;
      }
      for (arma::uword pos = 0; pos < n; ++pos) {
        const double product = out.weighted[out.rankOf[pos]];
        if (!member(pos) || product == 0.0) continue;
        out.productPositions.push_back(pos);
        out.productAt.push_back(product);
        out.productRunning.push_back(
            (out.productRunning.empty() ? 0.0 : out.productRunning.back()) + product);
      }
      const bool keyProductsExact =
          largestTarget == 0.0 ||
          memberWeights.absoluteSum * largestTarget <
              std::ldexp(1.0, 51 + memberWeights.lowestBit + lowestTargetBit);
      out.exactSums = memberWeights.exact() && products.exact() && keyProductsExact;
    } else {
      out.exactSums = exactWeights && products.exact();
    }
    exactLosses = exactLosses && out.exactSums;
  }
}

void AbsoluteErrorThresholdScan::estimateSideLosses() {
  for (auto& losses : sideLosses) losses.assign(leaves + 1, 0.0);
  const bool withNonFinite = finite < n;
  SideSums side;
  SideSums sideWithNonFinite;
  for (arma::uword o = 0; o < outputs; ++o) {
    const RankedOutput& out = ranked[o];
    auto restart = [&]() {
      side.reset(out, false, false);
      sideWithNonFinite.reset(out, false, false);
      if (!withNonFinite) return;
      for (arma::uword pos = finite; pos < n; ++pos) {
        if (member(pos)) sideWithNonFinite.insert(out, out.rankOf[pos]);
      }
    };
    auto addBin = [&](arma::uword b) {
      for (arma::uword pos = binStarts[b]; pos < binStarts[b + 1]; ++pos) {
        if (!member(pos)) continue;
        side.insert(out, out.rankOf[pos]);
        if (withNonFinite) sideWithNonFinite.insert(out, out.rankOf[pos]);
      }
    };
    auto record = [&](Side plain, Side mixed, arma::uword idx) {
      const double loss = sideLoss(side, out);
      sideLosses[plain][idx] += loss;
      sideLosses[mixed][idx] += withNonFinite ? sideLoss(sideWithNonFinite, out) : loss;
    };

    // Left sides grow with idx: bins below idx are in.
    restart();
    for (arma::uword idx = 0; idx <= leaves; ++idx) {
      record(Left, LeftNonFinite, idx);
      if (idx < leaves) addBin(idx);
    }
    // Right sides grow as idx falls: bins from idx on are in.
    restart();
    for (arma::uword idx = leaves + 1; idx-- > 0;) {
      if (idx < leaves) addBin(idx);
      record(Right, RightNonFinite, idx);
    }
  }
}

MapBounds AbsoluteErrorThresholdScan::bounds(arma::uword idx, int j) const {
  const arma::uword s = binStarts[idx];
  const double loss0 = sideLosses[j == 0 ? LeftNonFinite : Left][idx];
  const double loss1 = sideLosses[j == 0 ? Right : RightNonFinite][idx];
  double weight0 = 0.0 + prefixWeight[s];
  double weight1 = 0.0 + suffixWeight[s];
  double treeWeight0 = prefixTreeWeight[s];
  double treeWeight1 = suffixTreeWeight[s];
  if (j == 0) {
    weight0 += nonFiniteWeight;
    treeWeight0 += nonFiniteTreeWeight;
  } else {
    weight1 += nonFiniteWeight;
    treeWeight1 += nonFiniteTreeWeight;
  }
  const double objective = combine(weight0, loss0, weight1, loss1);
  MapBounds m{idx, j, objective, objective, true};
  const double total = weight0 + weight1;
  // Exact sums give the objective itself; without weight every order gives 0.
  if ((exactLosses && exactWeights) || total == 0.0) return m;
  m.known = false;
  // Non-negative weights: the weights are their own absolute values.
  const double magnitude = weight0 * (targetScale + std::fabs(loss0)) +
                           weight1 * (targetScale + std::fabs(loss1)) +
                           total * std::fabs(objective);
  // The tree measures deviations against its members' weight alone: a flipped median rule
  // weighs more when the partition's weight is mostly below the tree's threshold.
  double ruleScale = 1.0;
  if (treeBackend) {
    if (treeWeight0 > 0.0) ruleScale = std::max(ruleScale, 1.01 * weight0 / treeWeight0);
    if (treeWeight1 > 0.0) ruleScale = std::max(ruleScale, 1.01 * weight1 / treeWeight1);
  }
  const double margin =
      (kEstimateSlack * magnitude + kMedianRuleSlack * targetScale * ruleScale) / total;
  m.lower = objective - margin;
  m.upper = objective + margin;
  return m;
}

double AbsoluteErrorThresholdScan::rightWeight(arma::uword s) const {
  if (exactWeights) return suffixWeight[s];
  double sum = 0.0;
  for (arma::uword pos = s; pos < finite; ++pos) sum += static_cast<double>(weightAt[pos]);
  return sum;
}

void AbsoluteErrorThresholdScan::moveSidesTo(arma::uword idx) {
  // Without non-finite samples the sides with them are the sides without: not kept.
  const bool withNonFinite = finite < n;
  if (exactSides.empty()) {
    // Exact sums (or the sequential ones where they can round) allow removals.
    exactSides.resize(outputs * kSides);
    for (arma::uword o = 0; o < outputs; ++o) {
      RankedOutput& out = ranked[o];
      const bool sequential = !treeBackend && !out.exactSums;
      const bool sequentialW = sequential && !exactWeights;
      const bool sequentialWY = sequential && !out.exactProducts;
      if (sequentialW) out.nonZeroWeight.build(out.weight);
      if (sequentialWY) out.nonZeroWeighted.build(out.weighted);
      for (const Side side : {Left, LeftNonFinite, Right, RightNonFinite}) {
        if (withNonFinite || side == Left || side == Right) {
          exactSides[o * kSides + side].reset(out, sequentialW, sequentialWY);
        }
      }
      for (arma::uword pos = 0; pos < n; ++pos) {
        if (!member(pos)) continue;
        const arma::uword r = out.rankOf[pos];
        if (pos < finite) {
          exactSides[o * kSides + Right].insert(out, r);
        } else {
          exactSides[o * kSides + LeftNonFinite].insert(out, r);
        }
        if (withNonFinite) exactSides[o * kSides + RightNonFinite].insert(out, r);
      }
    }
    exactIdx = 0;
  }
  for (; exactIdx < idx; ++exactIdx) {
    for (arma::uword pos = binStarts[exactIdx]; pos < binStarts[exactIdx + 1]; ++pos) {
      if (!member(pos)) continue;
      for (arma::uword o = 0; o < outputs; ++o) {
        const RankedOutput& out = ranked[o];
        const arma::uword r = out.rankOf[pos];
        SideSums* sides = &exactSides[o * kSides];
        sides[Right].remove(out, r);
        sides[Left].insert(out, r);
        if (withNonFinite) {
          sides[RightNonFinite].remove(out, r);
          sides[LeftNonFinite].insert(out, r);
        }
      }
    }
  }
}

double AbsoluteErrorThresholdScan::treeWeightedTotal(arma::uword idx, int j, int partition,
                                                     arma::uword o) {
  const RankedOutput& out = ranked[o];
  const std::vector<arma::uword>& positions = out.productPositions;
  const auto entryAt = [&positions](arma::uword pos) {
    return static_cast<std::size_t>(std::lower_bound(positions.begin(), positions.end(), pos) -
                                    positions.begin());
  };
  const arma::uword s = binStarts[idx];
  const std::size_t split = entryAt(s);
  weightedTotals.resize(outputs * 4);
  WeightedTotal& latest = weightedTotals[(o * 2 + partition) * 2 + j];
  if (latest.split == split) return latest.value;
  latest.split = split;
  latest.value = partitionWeightedTotal(out, split, entryAt(finite), j, partition);
  return latest.value;
}

double AbsoluteErrorThresholdScan::partitionWeightedTotal(const RankedOutput& out,
                                                          std::size_t split,
                                                          std::size_t finiteEnd, int j,
                                                          int partition) {
  // The left side's running sum is a prefix of the kept one; the others are summed here.
  double sum = 0.0;
  std::size_t k = finiteEnd;  // first entry still to add
  if (partition == 0) {
    sum = split > 0 ? out.productRunning[split - 1] : 0.0;
    if (j != 0) return sum;
  } else {
    for (std::size_t e = split; e < finiteEnd; ++e) sum += out.productAt[e];
    if (j != 1) return sum;
  }
  for (; k < out.productAt.size(); ++k) sum += out.productAt[k];
  return sum;
}

double AbsoluteErrorThresholdScan::rebuiltTreeMae(arma::uword idx, int j, int partition,
                                                  arma::uword o) const {
  // The partition's sides in position order, as the assignment inserts them.
  const arma::uword s = binStarts[idx];
  const arma::uword from = partition == 0 ? 0 : s;
  const arma::uword to = partition == 0 ? s : finite;
  const bool nonFinite = (partition == 0) == (j == 0);
  WeightedMAETree tree;
  const float* y = targetAt.data() + o * n;
  for (arma::uword pos = from; pos < to; ++pos) tree.insert(y[pos], weightAt[pos]);
  if (nonFinite) {
    for (arma::uword pos = finite; pos < n; ++pos) tree.insert(y[pos], weightAt[pos]);
  }
  return tree.mae();
}

double AbsoluteErrorThresholdScan::treeLoss(arma::uword idx, int j, int partition) {
  if (exactMemberWeights) moveSidesTo(idx);
  const Side side = partition == 0 ? (j == 0 && finite < n ? LeftNonFinite : Left)
                                   : (j == 1 && finite < n ? RightNonFinite : Right);
  double loss = 0.0;
  for (arma::uword o = 0; o < outputs; ++o) {
    bool needsTree = !exactMemberWeights;
    double mae = 0.0;
    if (!needsTree) {
      const double weightedTotal = treeWeightedTotal(idx, j, partition, o);
      mae = treeMae(exactSides[o * kSides + side], ranked[o], &weightedTotal, needsTree);
    }
    loss += needsTree ? rebuiltTreeMae(idx, j, partition, o) : mae;
  }
  return loss;
}

double AbsoluteErrorThresholdScan::walkedMergedMae(arma::uword idx, int j, int partition,
                                                    arma::uword o) {
  const RankedOutput& out = ranked[o];
  const arma::uword s = binStarts[idx];
  const bool nonFiniteHere = (partition == 0) == (j == 0);
  walkYs.clear();
  walkWs.clear();
  for (arma::uword r = 0; r < n; ++r) {
    const arma::uword pos = out.positionAt[r];
    const bool member = pos >= finite ? nonFiniteHere : (pos < s) == (partition == 0);
    if (!member) continue;
    walkYs.push_back(out.value[r]);
    walkWs.push_back(weightAt[pos]);
  }
  return weightedMedianAndMaeSorted(walkYs, walkWs).mae;
}

double AbsoluteErrorThresholdScan::exactObjective(arma::uword idx, int j) {
  const arma::uword s = binStarts[idx];
  double weight0 = 0.0 + prefixWeight[s];
  double weight1 = 0.0 + rightWeight(s);
  if (j == 0) {
    weight0 += nonFiniteWeight;
  } else {
    weight1 += nonFiniteWeight;
  }
  double loss0 = 0.0;
  double loss1 = 0.0;
  if (exactLosses) {
    loss0 = sideLosses[j == 0 ? LeftNonFinite : Left][idx];
    loss1 = sideLosses[j == 0 ? Right : RightNonFinite][idx];
  } else if (treeBackend) {
    loss0 = treeLoss(idx, j, 0);
    loss1 = treeLoss(idx, j, 1);
  } else if (!keepSides) {
    for (arma::uword o = 0; o < outputs; ++o) {
      loss0 += walkedMergedMae(idx, j, 0, o);
      loss1 += walkedMergedMae(idx, j, 1, o);
    }
  } else {
    moveSidesTo(idx);
    const Side side0 = j == 0 && finite < n ? LeftNonFinite : Left;
    const Side side1 = j == 1 && finite < n ? RightNonFinite : Right;
    for (arma::uword o = 0; o < outputs; ++o) {
      loss0 += mergedListMae(exactSides[o * kSides + side0], ranked[o]);
      loss1 += mergedListMae(exactSides[o * kSides + side1], ranked[o]);
    }
  }
  return combine(weight0, loss0, weight1, loss1);
}

arma::uword AbsoluteErrorThresholdScan::bestIndex(arma::uword minLeafSize) {
  if (!plainWeights) return straightforwardIndex(minLeafSize);
  rankTargets();
  estimateSideLosses();

  // The first map in scan order whose objective is the lowest finite one is the map a scan
  // keeping strict improvements ends on. So bound every counted map's objective by its
  // estimate, and take the backend's objective only of the maps that can reach the lowest
  // upper bound: all others lie above it.
  const arma::uword nonFiniteCount = n - finite;
  const int sidesOfNonFinite = nonFiniteCount > 0 ? 2 : 1;  // without, j = 1 repeats j = 0
  std::vector<MapBounds> maps;  // counted maps, in scan order
  double lowestUpper = kInf;
  for (arma::uword idx = 0; idx <= leaves; ++idx) {
    for (int j = 0; j < sidesOfNonFinite; ++j) {
      // j: the partition of the non-finite side.
      const arma::uword count0 = binStarts[idx] + (j == 0 ? nonFiniteCount : 0);
      const arma::uword count1 = finite - binStarts[idx] + (j == 1 ? nonFiniteCount : 0);
      if (count0 < minLeafSize || count1 < minLeafSize) continue;
      const MapBounds m = bounds(idx, j);
      lowestUpper = std::min(lowestUpper, m.upper);
      maps.push_back(m);
    }
  }
  double lowestKnown = kInf;
  for (const MapBounds& m : maps) {
    if (m.known) lowestKnown = std::min(lowestKnown, m.lower);
  }
  // Kept sides pay off only for many maps; a few are walked one by one.
  std::size_t open = 0;
  for (const MapBounds& m : maps) open += !m.known && !(m.lower > lowestUpper);
  keepSides = open > kWalkedMaps;
  std::vector<MapBounds> estimated;
  if constexpr (kCheckBounds) estimated = maps;
  // In scan order, so that the exact sides only ever move forward.
  for (MapBounds& m : maps) {
    if (m.known || m.lower > lowestUpper || m.lower > lowestKnown) continue;
    const double q = exactObjective(m.idx, m.j);
    m = {m.idx, m.j, q, q, true};
    lowestKnown = std::min(lowestKnown, q);
  }
  if constexpr (kCheckBounds) checkBounds(estimated);
  if (lowestKnown == kInf) return 0;
  for (const MapBounds& m : maps) {
    if (m.known && m.lower == lowestKnown) return m.idx;
  }
  return 0;
}

void AbsoluteErrorThresholdScan::checkBounds(const std::vector<MapBounds>& maps) {
  // A second pass over fresh sides, kept from map to map: every map is visited.
  exactSides.clear();
  keepSides = true;
  for (const MapBounds& m : maps) {
    if (m.known) continue;
    const double q = exactObjective(m.idx, m.j);
    if (!(m.lower <= q && q <= m.upper)) {
      throw std::logic_error("absolute-error threshold scan: an objective lies outside its bounds");
    }
  }
}

arma::uword AbsoluteErrorThresholdScan::straightforwardIndex(arma::uword minLeafSize) const {
  double best = kInf;
  arma::uword bestIdx = 0;
  const NestedBinStatistics unused;
  for (arma::uword idx = 0; idx <= leaves; ++idx) {
    const arma::uword s = binStarts[idx];
    BinTargetLists ys(3, std::vector<std::vector<float>>(outputs));
    BinWeightLists ws(3);
    std::vector<double> sideWeights(3, 0.0);
    for (arma::uword pos = 0; pos < n; ++pos) {
      const std::size_t side = pos < s ? 0 : (pos < finite ? 1 : 2);
      sideWeights[side] += static_cast<double>(weightAt[pos]);
      ws[side].push_back(weightAt[pos]);
      for (arma::uword o = 0; o < outputs; ++o) ys[side][o].push_back(targetAt[o * n + pos]);
    }
    const std::vector<arma::uword> sideCounts{s, finite - s, n - finite};
    for (arma::uword j = 0; j < 2; ++j) {
      std::vector<arma::uword> assignments{0, 1, j};
      const auto assignment = makeBranchAssignment(AbsoluteError, assignments, 2, unused,
                                                   sideWeights, sideCounts, &ys, &ws);
      const auto& counts = assignment->partitionSampleCounts;
      if (counts[0] < minLeafSize || counts[1] < minLeafSize) continue;
      const double q = assignment->objective();
      // Strictly lower only: ties keep the smaller index and, within one, j = 0.
      if (std::isfinite(q) && q < best) {
        best = q;
        bestIdx = idx;
      }
    }
  }
  return bestIdx;
}

}  // namespace

arma::uword bestAbsoluteErrorThreshold(const arma::Col<arma::uword>& order,
                                       const std::vector<arma::uword>& binStarts,
                                       const arma::Mat<float>& targets,
                                       const arma::Row<float>& weights,
                                       arma::uword minLeafSize) {
  // Targets are sorted below: NaN would leave the order undefined.
  requireFiniteTargets(targets);
  AbsoluteErrorThresholdScan scan(order, binStarts, targets, weights);
  return scan.bestIndex(minLeafSize);
}
