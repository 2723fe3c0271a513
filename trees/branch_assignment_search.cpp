#include "trees/branch_assignment_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "discretizers/numeric_tolerances.hpp"
#include "discretizers/univariate_thresholds.hpp"
#include "trees/branch_assignment.hpp"
#include "trees/coordinate_descent.hpp"
#include "trees/kmeans_bin_assignment.hpp"
#include "trees/leaf_aggregate_branch_assignment.hpp"
#include "trees/sorted_bin_targets.hpp"

namespace branch_assignment_search_detail {

using arma::uword;
using LeafAggregation = leaf_aggregate::LeafAggregationBranchAssignment<std::vector<double>>;

// How far an objective estimated on an assignment that has seen many moves may lie from the
// objective of the same map built from scratch, relative to the search's objective scale.
// Rounding residue of incremental sums stays many orders below it; a candidate is skipped
// only when it loses by more than this, so recorded values never depend on the estimate.
constexpr double kEstimateSlack = 1e-7;

// The per-bin inputs every branch assignment of one search is made from.
struct AssignmentInputs {
  LearningCriterion criterion;
  const NestedBinStatistics& stats;  // the router's, or B empty entries for AbsoluteError
  const std::vector<double>& weights;
  const std::vector<uword>& counts;
  const std::vector<uword>& classesPerOutput;
  uword numOutputs;
  const BinTargetLists* targets = nullptr;      // AbsoluteError only
  const BinWeightLists* targetWeights = nullptr;
  const SortedBinTargets* sortedTargets = nullptr;

  std::unique_ptr<BranchAssignment> make(std::vector<uword>& map, uword K) const {
    if (criterion == AbsoluteError) {
      return makeBranchAssignment(criterion, map, K, stats, weights, counts, targets,
                                  targetWeights, sortedTargets);
    }
    return makeBranchAssignment(criterion, map, K, stats, weights, counts, classesPerOutput,
                                numOutputs);
  }
};

// Partition count facts of one candidate: k non-empty partitions, every one of them with at
// least minLeaf samples.
struct CountFacts {
  uword nonEmpty = 0;
  uword tooSmall = 0;
  bool admissible() const { return tooSmall == 0 && nonEmpty >= 2; }
};

// The recording rule: keeps, per number k of non-empty partitions, the map of lowest
// objective; an earlier map of equal objective stays.
class ResultRecorder {
 public:
  ResultRecorder(std::vector<ShapeBranchAssignmentSearchResult>& results, double parentImpurity,
                 double nodeWeight, const TreeBuildingParams& outerParams, uword numOutputs,
                 double objectiveScale)
      : results(results),
        parentImpurity(parentImpurity),
        nodeWeight(nodeWeight),
        minLeaf(outerParams.min_leaf_size),
        minImpurityDecrease(outerParams.min_impurity_decrease),
        branchingPenalty(outerParams.branching_penalty),
        outputs(static_cast<double>(numOutputs)),
        objectiveScale(objectiveScale) {}

  void addCount(CountFacts& facts, uword count) const {
    if (count == 0) return;
    ++facts.nonEmpty;
    if (count < minLeaf) ++facts.tooSmall;
  }
  void removeCount(CountFacts& facts, uword count) const {
    if (count == 0) return;
    --facts.nonEmpty;
    if (count < minLeaf) --facts.tooSmall;
  }
  CountFacts factsOf(const std::vector<uword>& partitionCounts) const {
    CountFacts facts;
    for (const uword c : partitionCounts) addCount(facts, c);
    return facts;
  }

  void record(const BranchAssignment& A) {
    const CountFacts facts = factsOf(A.partitionSampleCounts);
    if (!facts.admissible()) return;
    offer(facts.nonEmpty, A.objective(), [&](ShapeBranchAssignmentSearchResult& r) {
      r.binToPartition = A.assignments;
      r.partitionSampleCounts = A.partitionSampleCounts;
    });
  }

  // Steps after the counts: rawObjective is the assignment's objective before the division
  // by the output count; fill copies the map and the partition counts into the result.
  template <typename Fill>
  void offer(uword k, double rawObjective, Fill&& fill) {
    const double obj = rawObjective / outputs;
    const double dec = (parentImpurity - obj) * nodeWeight;
    const double score =
        dec - minImpurityDecrease - static_cast<double>(k - 2) * branchingPenalty;
    if (!std::isfinite(dec) || dec <= kGainSlack) return;
    ShapeBranchAssignmentSearchResult& r = results[k];
    if (r.valid && obj >= r.objective) return;
    r.score = score;
    r.numPartitions = k;
    fill(r);
    r.impurityDecrease = dec;
    r.objective = obj;
    r.valid = true;
  }

  // True when a candidate whose objective is estimated at rawEstimate surely fails the
  // recording rule for k. NaN or infinite estimates are never skipped.
  bool surelyRejected(uword k, double rawEstimate) const {
    const double estimate = rawEstimate / outputs;
    const double low = estimate - kEstimateSlack * (objectiveScale / outputs + std::abs(estimate));
    const ShapeBranchAssignmentSearchResult& r = results[k];
    if (r.valid && low >= r.objective) return true;
    // The decrease falls as the objective grows (for a non-negative node weight), so the
    // decrease at the low end bounds the exact one from above.
    return nodeWeight >= 0.0 && (parentImpurity - low) * nodeWeight <= kGainSlack;
  }

 private:
  std::vector<ShapeBranchAssignmentSearchResult>& results;
  double parentImpurity;
  double nodeWeight;
  uword minLeaf;
  double minImpurityDecrease;
  double branchingPenalty;
  double outputs;
  double objectiveScale;
};

// Sees every move coordinate descent makes on the assignment it wraps.
class MoveListener {
 public:
  virtual ~MoveListener() = default;
  virtual void moved(uword bin, uword from, uword to) = 0;
};

// Hands every operation to the wrapped assignment and reports each move, so the evaluation
// callback knows how far the current map is from the one it last built from scratch
// without comparing whole maps.
class TrackedBranchAssignment final : public BranchAssignment {
 public:
  TrackedBranchAssignment(BranchAssignment& inner, MoveListener& listener)
      : BranchAssignment(inner.assignments, inner.numPartitions, inner.leafSampleCounts),
        inner(inner),
        listener(listener) {
    partitionSampleCounts = inner.partitionSampleCounts;
  }

  double objective() const override { return inner.objective(); }
  double objectiveIfAssigned(uword bin, uword partition) const override {
    return inner.objectiveIfAssigned(bin, partition);
  }
  void assignLeaf(uword bin, uword partition) override {
    inner.assignLeaf(bin, partition);
    partitionSampleCounts[partition] += leafSampleCounts[bin];
    listener.moved(bin, numPartitions, partition);
  }
  void removeLeaf(uword bin) override {
    const uword from = assignments[bin];
    inner.removeLeaf(bin);  // throws for a bin that is out, before anything here changes
    partitionSampleCounts[from] -= leafSampleCounts[bin];
    listener.moved(bin, from, numPartitions);
  }

  BranchAssignment& inner;

 private:
  MoveListener& listener;
};

// Names the contents of every partition (counting the bins other than the last) by a version
// number. Undoing the latest change of a partition restores the version it had, so the state
// coordinate descent returns to after each trial keeps its name.
class PartitionVersions {
 public:
  void reset(uword K) {
    versions.assign(K, 0);
    latest.assign(K, {});
    next = 1;
  }
  uword operator[](uword p) const { return versions[p]; }
  void changed(uword p, uword bin, bool added) {
    Change& c = latest[p];
    if (c.valid && c.bin == bin && c.added != added) {
      versions[p] = c.before;
      c.valid = false;
      return;
    }
    c = Change{true, bin, added, versions[p]};
    versions[p] = next++;
  }

 private:
  struct Change {
    bool valid = false;
    uword bin = 0;
    bool added = false;
    uword before = 0;  // the version the change replaced
  };
  std::vector<uword> versions;
  std::vector<Change> latest;
  uword next = 1;
};

// The evaluation callback. A complete map is offered as it is. A map with the separate last
// bin out is offered once per placement p of that bin, each scored like the assignment
// built from scratch with the last bin in 0 and then moved to 0, 1, ..., p.
//
// While coordinate descent runs on a tracked assignment, those from-scratch objectives are
// computed only when a placement could be recorded (its estimate does not surely lose), and
// are kept with the map they belong to; every later visit of the same map reuses them. The
// estimates themselves are kept per partition as the increase of the weighted objective sum
// that the last bin brings to it, which depends on that partition's contents alone: a
// trial move asks the assignment only about the partitions it changed.
class PlacementEvaluator final : public MoveListener {
 public:
  PlacementEvaluator(const AssignmentInputs& inputs, ResultRecorder& recorder,
                     bool separateLastBin, uword bins, double nodeWeight)
      : inputs(inputs),
        recorder(recorder),
        separateLastBin(separateLastBin),
        bins(bins),
        lastWeight(bins > 0 ? inputs.weights[bins - 1] : 0.0),
        othersWeight(nodeWeight - lastWeight) {}

  void evaluate(BranchAssignment& A) {
    const uword K = A.numPartitions;
    if (!separateLastBin || A.assignments[bins - 1] < K) {
      recorder.record(A);
    } else if (&A == tracked && othersOut == 0) {
      evaluatePlacementsTracked(*tracked);
    } else {
      evaluatePlacementsFromScratch(A);
    }
  }

  // Coordinate descent for k partitions on A, every visited state through evaluate().
  void descend(uword k, BranchAssignment& A, std::mt19937_64& rng,
               const CoordinateDescentParams& cdParams) {
    TrackedBranchAssignment wrapper(A, *this);
    tracked = &wrapper;
    othersOut = 0;
    exactValid = false;
    versions.reset(k);
    incrementVersion.assign(k, kNoVersion);
    increments.assign(k, 0.0);
    try {
      coordinateDescentBranchAssignment(k, wrapper, rng, cdParams.max_iters, cdParams.patience,
                                        separateLastBin,
                                        [this](BranchAssignment& seen) { evaluate(seen); });
    } catch (...) {
      tracked = nullptr;
      throw;
    }
    tracked = nullptr;
  }

  void moved(uword bin, uword from, uword to) override {
    if (bin == bins - 1) return;
    const uword K = tracked->numPartitions;
    if (to == K) {
      ++othersOut;
      versions.changed(from, bin, false);
    } else {
      --othersOut;
      versions.changed(to, bin, true);
    }
    if (exactValid) {
      differing -= (from != exactMap[bin] ? 1 : 0);
      differing += (to != exactMap[bin] ? 1 : 0);
    }
  }

 private:
  static constexpr uword kNoVersion = std::numeric_limits<uword>::max();

  void evaluatePlacementsFromScratch(const BranchAssignment& A) {
    const uword last = bins - 1;
    std::vector<uword> map = A.assignments;
    map[last] = 0;
    const std::unique_ptr<BranchAssignment> rebuilt = inputs.make(map, A.numPartitions);
    for (uword p = 0; p < A.numPartitions; ++p) {
      rebuilt->removeLeaf(last);
      rebuilt->assignLeaf(last, p);
      recorder.record(*rebuilt);
    }
  }

  void evaluatePlacementsTracked(const TrackedBranchAssignment& A) {
    const uword K = A.numPartitions;
    const uword last = bins - 1;
    const uword lastCount = inputs.counts[last];
    const std::vector<uword>& counts = A.inner.partitionSampleCounts;
    const CountFacts without = recorder.factsOf(counts);
    bool exact = exactValid && differing == 0;
    const double base = exact ? 0.0 : A.objective() * othersWeight;
    for (uword p = 0; p < K; ++p) {
      CountFacts facts = without;
      recorder.removeCount(facts, counts[p]);
      recorder.addCount(facts, counts[p] + lastCount);
      if (!facts.admissible()) continue;
      if (!exact) {
        if (recorder.surelyRejected(facts.nonEmpty, estimate(A, p, base))) continue;
        rebuildExactObjectives(A);
        exact = true;
      }
      recorder.offer(facts.nonEmpty, exactObjectives[p], [&](ShapeBranchAssignmentSearchResult& r) {
        r.binToPartition = A.assignments;
        r.binToPartition[last] = p;
        r.partitionSampleCounts = counts;
        r.partitionSampleCounts[p] += lastCount;
      });
    }
  }

  // The objective with the last bin in p, from the partition's cached increase when its
  // contents are unchanged since it was asked for.
  double estimate(const BranchAssignment& A, uword p, double base) {
    const double total = othersWeight + lastWeight;
    if (incrementVersion[p] != versions[p]) {
      increments[p] = A.objectiveIfAssigned(bins - 1, p) * total - base;
      incrementVersion[p] = versions[p];
    }
    return (base + increments[p]) / total;
  }

  // The objectives of every placement of the last bin, from an assignment built from scratch
  // for the current map, in the order the placements are tried.
  void rebuildExactObjectives(const BranchAssignment& A) {
    const uword K = A.numPartitions;
    const uword last = bins - 1;
    exactMap = A.assignments;
    scratchMap = A.assignments;
    scratchMap[last] = 0;
    const std::unique_ptr<BranchAssignment> rebuilt = inputs.make(scratchMap, K);
    exactObjectives.resize(K);
    for (uword p = 0; p < K; ++p) {
      rebuilt->removeLeaf(last);
      rebuilt->assignLeaf(last, p);
      exactObjectives[p] = rebuilt->objective();
    }
    exactValid = true;
    differing = 0;
  }

  const AssignmentInputs& inputs;
  ResultRecorder& recorder;
  bool separateLastBin;
  uword bins;
  double lastWeight;
  double othersWeight;  // of every bin but the last, up to rounding

  TrackedBranchAssignment* tracked = nullptr;
  uword othersOut = 0;  // bins other than the last that the tracked assignment has out
  // exactObjectives belong to exactMap (last entry aside); differing counts the other bins
  // whose entry in the tracked map differs from it.
  bool exactValid = false;
  uword differing = 0;
  std::vector<uword> exactMap;
  std::vector<uword> scratchMap;
  std::vector<double> exactObjectives;
  // increments[p]: what the last bin adds to the weighted objective sum in partition p, for
  // the contents named by incrementVersion[p].
  PartitionVersions versions;
  std::vector<uword> incrementVersion;
  std::vector<double> increments;
};

// The router's own two-way maps: the best of them by raw objective, feasible or not.
struct DefaultMaps {
  std::vector<uword> best;
  double bestObjective = std::numeric_limits<double>::infinity();
  bool feasible = false;
};

DefaultMaps tryDefaultMaps(const InnerDiscretizerD& router, const AssignmentInputs& inputs,
                           ResultRecorder& recorder, uword minLeaf) {
  DefaultMaps out;
  for (const uword side : {uword{0}, uword{1}}) {
    std::vector<uword> map = router.initialBinToPartition(side);
    if (map.empty()) continue;
    const std::unique_ptr<BranchAssignment> A = inputs.make(map, 2);
    const double q = A->objective();
    if (q < out.bestObjective) {
      out.best = map;
      out.bestObjective = q;
    }
    uword nonEmpty = 0;
    bool bigEnough = true;
    for (const uword c : A->partitionSampleCounts) {
      if (c == 0) continue;
      ++nonEmpty;
      bigEnough = bigEnough && c >= minLeaf;
    }
    if (nonEmpty >= 2 && bigEnough) out.feasible = true;
    recorder.record(*A);
  }
  return out;
}

// Contiguous splits N | B-N with the last bin on either side, for N = 1 .. B-2. One running
// assignment moves bin N-1 across per step and estimates both places of the last bin; a
// split that could be recorded is built from scratch and recorded from that.
void scanThresholdSplits(const AssignmentInputs& inputs, ResultRecorder& recorder, uword bins) {
  const uword last = bins - 1;
  std::vector<uword> running(bins, 1);
  running[0] = 0;
  running[last] = 0;
  const std::unique_ptr<BranchAssignment> R = inputs.make(running, 2);
  R->removeLeaf(last);
  const uword lastCount = inputs.counts[last];
  std::vector<uword> map(bins);
  for (uword N = 1; N + 1 < bins; ++N) {
    if (N > 1) {
      R->removeLeaf(N - 1);
      R->assignLeaf(N - 1, 0);
    }
    for (const uword j : {uword{0}, uword{1}}) {
      CountFacts facts = recorder.factsOf(R->partitionSampleCounts);
      recorder.removeCount(facts, R->partitionSampleCounts[j]);
      recorder.addCount(facts, R->partitionSampleCounts[j] + lastCount);
      if (!facts.admissible()) continue;
      if (recorder.surelyRejected(facts.nonEmpty, R->objectiveIfAssigned(last, j))) continue;
      std::fill(map.begin(), map.begin() + N, 0);
      std::fill(map.begin() + N, map.end(), 1);
      map[last] = j;
      recorder.record(*inputs.make(map, 2));
    }
  }
}

// One point per bin for the k-means seeds, and its weight.
struct SeedingData {
  arma::Mat<double> points;
  arma::Col<double> weights;
};

SeedingData seedingData(LearningCriterion criterion, const NestedBinStatistics& stats,
                        const std::vector<double>& binWeights, uword numOutputs) {
  const uword bins = stats.size();
  SeedingData out;
  out.weights = arma::Col<double>(binWeights);
  if (criterion == SquaredError) {
    // Bin means per output; bins without weight sit at the origin.
    out.points.zeros(bins, numOutputs);
    for (uword b = 0; b < bins; ++b) {
      if (!(binWeights[b] > 0.0)) continue;
      for (uword o = 0; o < numOutputs; ++o) {
        if (!stats[b][o].empty()) out.points(b, o) = stats[b][o][0] / binWeights[b];
      }
    }
    return out;
  }
  // Class proportions, every output's list concatenated, padded to the longest bin.
  uword width = 0;
  for (const auto& bin : stats) {
    uword length = 0;
    for (const auto& list : bin) length += list.size();
    width = std::max(width, length);
  }
  out.points.zeros(bins, width);
  for (uword b = 0; b < bins; ++b) {
    double total = 0.0;
    for (const auto& list : stats[b]) {
      for (const double v : list) total += v;
    }
    if (!(total > 0.0)) continue;
    uword column = 0;
    for (const auto& list : stats[b]) {
      for (const double v : list) out.points(b, column++) = v / total;
    }
  }
  return out;
}

bool maeCoordinateDescentRequested() {
  const char* value = std::getenv("VARNELKIT_MAE_CD");
  if (value == nullptr) return false;
  for (const char* accepted : {"1", "true", "TRUE", "yes"}) {
    if (std::strcmp(value, accepted) == 0) return true;
  }
  return false;
}

uword firstLargest(const std::vector<uword>& values) {
  uword at = 0;
  for (uword i = 1; i < values.size(); ++i) {
    if (values[i] > values[at]) at = i;
  }
  return at;
}

// Targets and weights of every bin's samples, one target list per output.
struct BinTargets {
  BinTargetLists targets;
  BinWeightLists weights;
};

BinTargets gatherBinTargets(const InnerDiscretizerD& router, uword bins,
                            const arma::Mat<float>& ysub, const arma::Row<float>& wsub,
                            uword nSamples) {
  const uword outputs = std::max<uword>(1, ysub.n_rows);
  BinTargets out;
  out.targets.assign(bins, std::vector<std::vector<float>>(outputs));
  out.weights.assign(bins, {});
  const auto& indices = router.binSampleIndices();
  for (uword b = 0; b < bins; ++b) {
    for (const uword s : indices[b]) {
      if (s >= nSamples) {
        throw std::runtime_error(
            "searchShapeBranchAssignmentFromDiscretizer: discretizer sample index >= Xsub "
            "columns");
      }
      for (uword o = 0; o < outputs; ++o) out.targets[b][o].push_back(ysub(o, s));
      out.weights[b].push_back(wsub(s));
    }
  }
  return out;
}

// A bound on any objective of the search, in raw units, which sizes the estimate slack. It
// follows the magnitude of the sums the objectives are computed from, not the objectives
// themselves, since rounding residue scales with those sums.
double objectiveScale(LearningCriterion criterion, const NestedBinStatistics& stats,
                      double nodeWeight, const std::vector<uword>& classesPerOutput,
                      const BinTargets* binTargets) {
  constexpr double kUnbounded = std::numeric_limits<double>::infinity();
  double scale = 0.0;
  if (criterion == Entropy || criterion == Gini) {
    for (const uword classes : classesPerOutput) {
      scale += 1.0 + std::log2(static_cast<double>(std::max<uword>(classes, 2)));
    }
  } else if (criterion == SquaredError) {
    // Weighted mean of y*y summed over outputs: bounds every weighted variance.
    double sumSquares = 0.0;
    for (const auto& bin : stats) {
      for (const auto& list : bin) {
        if (list.size() >= 2) sumSquares += std::abs(list[1]);
      }
    }
    if (!(nodeWeight > 0.0)) return kUnbounded;
    scale = sumSquares / nodeWeight;
  } else if (binTargets != nullptr && !binTargets->targets.empty()) {
    // Range of every output's targets: bounds every weighted absolute deviation.
    const uword outputs = binTargets->targets.front().size();
    for (uword o = 0; o < outputs; ++o) {
      float lo = std::numeric_limits<float>::infinity();
      float hi = -std::numeric_limits<float>::infinity();
      for (const auto& bin : binTargets->targets) {
        for (const float y : bin[o]) {
          lo = std::min(lo, y);
          hi = std::max(hi, y);
          if (std::isnan(y)) return kUnbounded;
        }
      }
      if (lo <= hi) scale += static_cast<double>(hi) - static_cast<double>(lo);
    }
  }
  return std::isfinite(scale) ? scale : kUnbounded;
}

void checkRouterShape(LearningCriterion criterion, const InnerDiscretizerD& router,
                      const std::vector<uword>& classesPerOutput, uword numOutputs) {
  const NestedBinStatistics& stats = router.binStatistics();
  const uword bins = stats.size();
  if (router.binWeights().size() != bins || router.binSampleCounts().size() != bins ||
      (criterion == AbsoluteError && router.binSampleIndices().size() != bins)) {
    throw std::runtime_error(
        "searchShapeBranchAssignmentFromDiscretizer: the router's per-bin vectors differ in "
        "length");
  }
  if (criterion == AbsoluteError) return;
  const uword outputs = criterion == SquaredError ? numOutputs : classesPerOutput.size();
  for (const auto& bin : stats) {
    if (bin.size() < outputs) {
      throw std::runtime_error(
          "searchShapeBranchAssignmentFromDiscretizer: bin statistics must hold one list per "
          "output");
    }
  }
}

// Labels the partitions that hold samples 0, 1, 2, ... in order; empty ones join label 0.
void relabelPartitions(ShapeBranchAssignmentSearchResult& r) {
  std::vector<uword> label(r.partitionSampleCounts.size(), 0);
  uword next = 0;
  for (uword p = 0; p < label.size(); ++p) {
    if (r.partitionSampleCounts[p] != 0) label[p] = next++;
  }
  for (uword& partition : r.binToPartition) partition = label[partition];
}

// Final form of a recorded result: the empty separate last bin joins the fullest partition,
// labels become 0 .. k-1, and every figure is recomputed on the relabelled map.
void finishResult(ShapeBranchAssignmentSearchResult& r, const AssignmentInputs& inputs,
                  bool feasible, bool separateLastBin, double parentImpurity, double nodeWeight,
                  const TreeBuildingParams& outerParams) {
  r.defaultSplitFeasible = feasible;
  const uword last = r.binToPartition.size() - 1;
  if (separateLastBin && inputs.counts[last] == 0) {
    r.binToPartition[last] = firstLargest(r.partitionSampleCounts);
  }
  relabelPartitions(r);
  const std::unique_ptr<BranchAssignment> A = inputs.make(r.binToPartition, r.numPartitions);
  r.partitionSampleCounts = A->partitionSampleCounts;
  if (const auto* sums = dynamic_cast<const LeafAggregation*>(A.get())) {
    (inputs.criterion == SquaredError ? r.partitionStatistics : r.partitionClassWeights) =
        sums->partitionStats;
    r.partitionWeights = sums->partitionWeights;
  }
  r.objective = A->objective() / static_cast<double>(inputs.numOutputs);
  r.impurityDecrease = (parentImpurity - r.objective) * nodeWeight;
  r.score = r.impurityDecrease - outerParams.min_impurity_decrease -
            static_cast<double>(r.numPartitions - 2) * outerParams.branching_penalty;
  r.valid = std::isfinite(r.impurityDecrease) && r.impurityDecrease > kGainSlack;
}

// The valid result of lowest objective; equal objectives keep the smaller k.
ShapeBranchAssignmentSearchResult chooseBest(
    const std::vector<ShapeBranchAssignmentSearchResult>& results, bool feasible) {
  ShapeBranchAssignmentSearchResult best;
  best.defaultSplitFeasible = feasible;
  for (const ShapeBranchAssignmentSearchResult& r : results) {
    if (r.valid && (!best.valid || r.objective < best.objective)) best = r;
  }
  return best;
}

// Seeds k partitions, records the seed, falls back to the best default map when the seed is
// no better (always for AbsoluteError), then improves it by coordinate descent.
void searchPartitionCount(uword k, const AssignmentInputs& inputs, const SeedingData* seeds,
                          const DefaultMaps& defaults, PlacementEvaluator& evaluator,
                          std::mt19937_64& rng, const CoordinateDescentParams& cdParams) {
  const bool absolute = inputs.criterion == AbsoluteError;
  std::vector<uword> map;
  if (absolute) {
    map.resize(inputs.counts.size());
    for (uword b = 0; b < map.size(); ++b) map[b] = b % k;
  } else {
    kMeansBinAssignment(seeds->points, seeds->weights, k, rng, map);
  }
  std::unique_ptr<BranchAssignment> A = inputs.make(map, k);
  evaluator.evaluate(*A);
  if (!defaults.best.empty() && (absolute || !(A->objective() < defaults.bestObjective))) {
    A.reset();
    map = defaults.best;
    A = inputs.make(map, k);
  }
  if (!absolute || maeCoordinateDescentRequested()) evaluator.descend(k, *A, rng, cdParams);
}

}  // namespace branch_assignment_search_detail

ShapeBranchAssignmentSearch searchShapeBranchAssignmentFromDiscretizer(
    const InnerDiscretizerD& router, LearningCriterion criterion, double parentImpurity,
    arma::uword maxPartitions, const TreeBuildingParams& outerParams,
    const CoordinateDescentParams& cdParams, std::mt19937_64& rng,
    const std::vector<arma::uword>& classesPerOutput, arma::uword numOutputs,
    const arma::Mat<float>* ysub, const arma::Row<float>* wsub, arma::uword nSamples,
    bool separateLastBin) {
  using namespace branch_assignment_search_detail;
  if (!router.isTrained()) {
    throw std::runtime_error("Cannot use discretizer outputs without first training it");
  }
  if (criterion != Entropy && criterion != Gini && criterion != SquaredError &&
      criterion != AbsoluteError) {
    throw std::invalid_argument(
        "makeBranchAssignment: nested leaf stats overload supports SquaredError/Entropy/Gini "
        "only");
  }
  if (maxPartitions < 2) {
    throw std::invalid_argument(
        "searchShapeBranchAssignmentFromDiscretizer: maxPartitions must be at least 2");
  }
  const bool absolute = criterion == AbsoluteError;
  if (absolute && (ysub == nullptr || wsub == nullptr)) {
    throw std::invalid_argument(
        "searchShapeBranchAssignmentFromDiscretizer(AbsoluteError): ysub and wsub required");
  }
  checkRouterShape(criterion, router, classesPerOutput, numOutputs);

  const NestedBinStatistics& stats = router.binStatistics();
  const std::vector<double>& binWeights = router.binWeights();
  const uword bins = stats.size();
  double nodeWeight = 0.0;
  for (const double w : binWeights) nodeWeight += w;

  // AbsoluteError assignments read per-bin targets, sorted once here for every assignment.
  std::unique_ptr<BinTargets> binTargets;
  std::unique_ptr<SortedBinTargets> sortedTargets;
  const NestedBinStatistics placeholder(absolute ? bins : 0);
  if (absolute) {
    binTargets = std::make_unique<BinTargets>(gatherBinTargets(router, bins, *ysub, *wsub, nSamples));
    sortedTargets =
        std::make_unique<SortedBinTargets>(sortBinTargets(binTargets->targets, binTargets->weights));
  }
  const AssignmentInputs inputs{criterion,
                                absolute ? placeholder : stats,
                                binWeights,
                                router.binSampleCounts(),
                                classesPerOutput,
                                numOutputs,
                                absolute ? &binTargets->targets : nullptr,
                                absolute ? &binTargets->weights : nullptr,
                                sortedTargets.get()};

  // Sized by the partition counts that can occur, whatever maxPartitions says.
  const uword kmax = std::min<uword>(maxPartitions, bins);
  ShapeBranchAssignmentSearch out;
  out.results.resize(kmax + 1);
  ResultRecorder recorder(out.results, parentImpurity, nodeWeight, outerParams, numOutputs,
                          objectiveScale(criterion, stats, nodeWeight, classesPerOutput,
                                         binTargets.get()));
  PlacementEvaluator evaluator(inputs, recorder, separateLastBin, bins, nodeWeight);

  const DefaultMaps defaults = tryDefaultMaps(router, inputs, recorder, outerParams.min_leaf_size);
  if (!defaults.feasible && bins >= 3) {
    const auto* thresholds =
        dynamic_cast<const UnivariateThresholds*>(static_cast<const InnerDiscretizerBase*>(&router));
    if (thresholds != nullptr && !thresholds->thresholds().empty()) {
      scanThresholdSplits(inputs, recorder, bins);
    }
  }

  if (kmax >= 2) {
    std::unique_ptr<SeedingData> seeds;
    if (!absolute) {
      seeds = std::make_unique<SeedingData>(seedingData(criterion, stats, binWeights, numOutputs));
    }
    for (uword k = 2; k <= kmax; ++k) {
      searchPartitionCount(k, inputs, seeds.get(), defaults, evaluator, rng, cdParams);
    }
  }

  for (ShapeBranchAssignmentSearchResult& r : out.results) {
    if (!r.valid) continue;
    finishResult(r, inputs, defaults.feasible, separateLastBin, parentImpurity, nodeWeight,
                 outerParams);
  }
  out.best = chooseBest(out.results, defaults.feasible);
  return out;
}
