#include "trees/branch_assignment_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "discretizers/impurity.hpp"
#include "discretizers/numeric_tolerances.hpp"
#include "discretizers/univariate_thresholds.hpp"
#include "trees/assignment_versions.hpp"
#include "trees/branch_assignment.hpp"
#include "trees/coordinate_descent.hpp"
#include "trees/kmeans_bin_assignment.hpp"
#include "trees/leaf_aggregate_branch_assignment.hpp"
#include "trees/sorted_bin_targets.hpp"

namespace branch_assignment_search_detail {

using arma::uword;
using LeafAggregation = leaf_aggregate::LeafAggregationBranchAssignment<std::vector<double>>;

// How far an objective estimated on an assignment that has seen many moves may lie from the
// objective of the same map built from scratch, relative to the search's objective scale
// (a bound on the sums the objectives come from). Rounding residue grows by about 2^-52 of
// that scale per move, so it stays orders below this for any realistic descent. Estimates
// decide the recording rule only when they are clear of this slack; closer calls are made
// on from-scratch objectives, so recorded results never depend on an estimate.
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

// Names one candidate of a coordinate descent: its map by a version number within the
// descent (epoch), and the partition of the separate last bin. Epoch 0 names nothing.
struct CandidateName {
  uword epoch = 0;
  uword version = 0;
  uword lastPartition = 0;
  bool operator==(const CandidateName&) const = default;
  bool named() const { return epoch != 0; }
};

// How the exact objective of a recorded map is obtained: built from scratch as it is, or
// built with the last bin in 0 and then moved through the partitions up to its own.
enum class ExactRule { WholeMap, LastBinPlacement };

// What the recorder knows about how an entry of the results was recorded. An entry may hold
// an estimate while no comparison has needed its exact objective; it is then known to lie
// within estimate -/+ slack. Post-processing recomputes every figure from the map, so an
// entry that is never compared closely is never rebuilt.
struct Provenance {
  bool estimated = false;
  double estimate = 0.0;  // divided by the output count, like the results' objectives
  double slack = 0.0;
  ExactRule rule = ExactRule::WholeMap;
  CandidateName name;
};

class ExactObjectiveSource {
 public:
  virtual ~ExactObjectiveSource() = default;
  // The objective (not divided by the output count) the recording rule would have read.
  virtual double exactObjective(const ShapeBranchAssignmentSearchResult& r, ExactRule rule) = 0;
};

// The recording rule: keeps, per number k of non-empty partitions, the map of lowest
// objective; an earlier map of equal objective stays. Candidates come with their exact
// objective, or with an estimate that decides the rule when it is clear of the slack.
class ResultRecorder {
 public:
  enum class Verdict { Rejected, Recorded, NeedsExact };

  ResultRecorder(std::vector<ShapeBranchAssignmentSearchResult>& results, double parentImpurity,
                 double nodeWeight, const TreeBuildingParams& outerParams, uword numOutputs,
                 double objectiveScale)
      : results(results),
        provenance(results.size()),
        parentImpurity(parentImpurity),
        nodeWeight(nodeWeight),
        minLeaf(outerParams.min_leaf_size),
        minImpurityDecrease(outerParams.min_impurity_decrease),
        branchingPenalty(outerParams.branching_penalty),
        outputs(static_cast<double>(numOutputs)),
        perOutput(1.0 / outputs),
        scaleSlack(kEstimateSlack * objectiveScale / outputs) {}

  void setExactSource(ExactObjectiveSource& source) { exactSource = &source; }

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
    offerExact(facts.nonEmpty, A.objective(), {}, [&](ShapeBranchAssignmentSearchResult& r) {
      r.binToPartition = A.assignments;
      r.partitionSampleCounts = A.partitionSampleCounts;
    });
  }

  // The rule after the counts, for an exact objective (not yet divided by the output count);
  // fill copies the map and the partition counts into the result.
  template <typename Fill>
  void offerExact(uword k, double rawObjective, CandidateName name, Fill&& fill) {
    const double obj = rawObjective / outputs;
    const double dec = (parentImpurity - obj) * nodeWeight;
    const double score =
        dec - minImpurityDecrease - static_cast<double>(k - 2) * branchingPenalty;
    if (!std::isfinite(dec) || dec <= kGainSlack) return;
    ShapeBranchAssignmentSearchResult& r = results[k];
    Provenance& known = provenance[k];
    if (r.valid) {
      if (known.estimated) {
        if (name.named() && name == known.name) return;  // the same map: the same objective
        if (obj >= known.estimate + known.slack) return;
        if (!(obj < known.estimate - known.slack)) {
          settle(k);
          if (obj >= r.objective) return;
        }
      } else if (obj >= r.objective) {
        return;
      }
    }
    r.score = score;
    r.numPartitions = k;
    fill(r);
    r.impurityDecrease = dec;
    r.objective = obj;
    r.valid = true;
    known = Provenance{false, 0.0, 0.0, ExactRule::WholeMap, name};
  }

  // The rule for a candidate known by an estimate of its objective: decided when the
  // estimate is clear of the slack (an accepted candidate is recorded with its estimate),
  // otherwise left to the caller's exact objective.
  template <typename Fill>
  Verdict offerEstimate(uword k, double rawEstimate, CandidateName name, ExactRule rule,
                        Fill&& fill) {
    // The decrease falls as the objective grows, which the bounds below rely on.
    if (!(nodeWeight >= 0.0)) return Verdict::NeedsExact;
    const double estimate = rawEstimate * perOutput;  // an estimate: no need for the division
    const double slack = scaleSlack + kEstimateSlack * std::abs(estimate);
    const double low = estimate - slack;
    const double high = estimate + slack;
    if ((parentImpurity - low) * nodeWeight <= kGainSlack) return Verdict::Rejected;
    ShapeBranchAssignmentSearchResult& r = results[k];
    Provenance& known = provenance[k];
    double recordedLow = 0.0;
    if (r.valid) {
      if (name.named() && name == known.name) return Verdict::Rejected;
      recordedLow = known.estimated ? known.estimate - known.slack : r.objective;
      const double recordedHigh = known.estimated ? known.estimate + known.slack : r.objective;
      if (low >= recordedHigh) return Verdict::Rejected;
    }
    const double worstDecrease = (parentImpurity - high) * nodeWeight;
    if (!(std::isfinite(worstDecrease) && worstDecrease > kGainSlack)) return Verdict::NeedsExact;
    if (r.valid && !(high < recordedLow)) return Verdict::NeedsExact;
    r.numPartitions = k;
    fill(r);
    r.valid = true;
    setFigures(r, estimate);
    known = Provenance{true, estimate, slack, rule, name};
    return Verdict::Recorded;
  }

  // True when a candidate whose objective is at least rawLowerBound surely fails the rule.
  bool rejectedAtLeast(uword k, double rawLowerBound) const {
    if (!(nodeWeight >= 0.0)) return false;
    const double bound = rawLowerBound * perOutput;
    const double low = bound - (scaleSlack + kEstimateSlack * std::abs(bound));
    if ((parentImpurity - low) * nodeWeight <= kGainSlack) return true;
    const ShapeBranchAssignmentSearchResult& r = results[k];
    if (!r.valid) return false;
    const Provenance& known = provenance[k];
    return low >= (known.estimated ? known.estimate + known.slack : r.objective);
  }

 private:
  void setFigures(ShapeBranchAssignmentSearchResult& r, double obj) const {
    r.objective = obj;
    r.impurityDecrease = (parentImpurity - obj) * nodeWeight;
    r.score = r.impurityDecrease - minImpurityDecrease -
              static_cast<double>(r.numPartitions - 2) * branchingPenalty;
  }

  // Replaces an entry's estimate by the exact objective it was recorded with.
  void settle(uword k) {
    ShapeBranchAssignmentSearchResult& r = results[k];
    Provenance& known = provenance[k];
    setFigures(r, exactSource->exactObjective(r, known.rule) / outputs);
    known.estimated = false;
  }

  std::vector<ShapeBranchAssignmentSearchResult>& results;
  std::vector<Provenance> provenance;  // parallel to results
  ExactObjectiveSource* exactSource = nullptr;
  double parentImpurity;
  double nodeWeight;
  uword minLeaf;
  double minImpurityDecrease;
  double branchingPenalty;
  double outputs;
  double perOutput;
  double scaleSlack;  // the part of every estimate's slack that follows the objective scale
};

// Sees every move coordinate descent makes on the assignment it wraps.
class MoveListener {
 public:
  virtual ~MoveListener() = default;
  virtual void moved(uword bin, uword from, uword to) = 0;
};

// Hands every operation to the wrapped assignment and reports each move, so the evaluation
// callback can name the maps it sees without comparing them.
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

// The evaluation callback. A complete map is offered as it is. A map with the separate last
// bin out is offered once per placement p of that bin, each scored like the assignment
// built from scratch with the last bin in 0 and then moved to 0, 1, ..., p.
//
// While coordinate descent runs on a tracked assignment, each placement is first decided on
// an estimate; the from-scratch objectives are computed only when the estimate is too close
// to call, and are kept with the name of the map they belong to. The estimates are kept per
// partition as the increase of the weighted objective sum the last bin brings to it, which
// depends on that partition's contents alone: a trial move asks the assignment only about
// the partitions it changed, and not even that when the last bin's own impurity already
// shows the placement cannot be recorded.
class PlacementEvaluator final : public MoveListener, public ExactObjectiveSource {
 public:
  // lastBinAlone: the weighted objective sum of the last bin alone when it bounds what the
  // bin adds to any partition from below, NaN otherwise.
  PlacementEvaluator(const AssignmentInputs& inputs, ResultRecorder& recorder,
                     bool separateLastBin, uword bins, double nodeWeight, double lastBinAlone)
      : inputs(inputs),
        recorder(recorder),
        separateLastBin(separateLastBin),
        bins(bins),
        lastWeight(bins > 0 ? inputs.weights[bins - 1] : 0.0),
        othersWeight(nodeWeight - lastWeight),
        perTotal(1.0 / nodeWeight),
        lastBinAlone(lastBinAlone) {
    recorder.setExactSource(*this);
  }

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
    ++epoch;
    othersOut = 0;
    mapVersions.reset();
    exactVersion = kUnusedVersion;
    partitionVersions.reset(k);
    incrementVersion.assign(k, kUnusedVersion);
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
    mapVersions.moved(bin, from, to, K);
    if (to == K) {
      ++othersOut;
      partitionVersions.changed(from, bin, false);
    } else {
      --othersOut;
      partitionVersions.changed(to, bin, true);
    }
  }

  double exactObjective(const ShapeBranchAssignmentSearchResult& r, ExactRule rule) override {
    std::vector<uword> map = r.binToPartition;
    const uword K = r.partitionSampleCounts.size();
    if (rule == ExactRule::WholeMap) return inputs.make(map, K)->objective();
    const uword last = bins - 1;
    const uword placed = map[last];
    map[last] = 0;
    const std::unique_ptr<BranchAssignment> rebuilt = inputs.make(map, K);
    for (uword p = 0; p <= placed; ++p) {
      rebuilt->removeLeaf(last);
      rebuilt->assignLeaf(last, p);
    }
    return rebuilt->objective();
  }

 private:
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
    const uword version = mapVersions.version();
    bool exact = exactVersion == version;
    const double base = exact ? 0.0 : A.objective() * othersWeight;
    const double atLeast = (base + lastBinAlone) * perTotal;
    for (uword p = 0; p < K; ++p) {
      CountFacts facts = without;
      recorder.removeCount(facts, counts[p]);
      recorder.addCount(facts, counts[p] + lastCount);
      if (!facts.admissible()) continue;
      const CandidateName name{epoch, version, p};
      const auto fill = [&](ShapeBranchAssignmentSearchResult& r) {
        r.binToPartition = A.assignments;
        r.binToPartition[last] = p;
        r.partitionSampleCounts = counts;
        r.partitionSampleCounts[p] += lastCount;
      };
      if (!exact) {
        if (incrementVersion[p] != partitionVersions[p] &&
            recorder.rejectedAtLeast(facts.nonEmpty, atLeast)) {
          continue;  // not worth asking the assignment
        }
        const ResultRecorder::Verdict verdict = recorder.offerEstimate(
            facts.nonEmpty, estimate(A, p, base), name, ExactRule::LastBinPlacement, fill);
        if (verdict != ResultRecorder::Verdict::NeedsExact) continue;
        rebuildExactObjectives(A, version);
        exact = true;
      }
      recorder.offerExact(facts.nonEmpty, exactObjectives[p], name, fill);
    }
  }

  // The objective with the last bin in p, from the partition's cached increase when its
  // contents are unchanged since it was asked for.
  double estimate(const BranchAssignment& A, uword p, double base) {
    if (incrementVersion[p] != partitionVersions[p]) {
      increments[p] = A.objectiveIfAssigned(bins - 1, p) * (othersWeight + lastWeight) - base;
      incrementVersion[p] = partitionVersions[p];
    }
    return (base + increments[p]) * perTotal;
  }

  // The objectives of every placement of the last bin, from an assignment built from scratch
  // for the current map, in the order the placements are tried.
  void rebuildExactObjectives(const BranchAssignment& A, uword version) {
    const uword K = A.numPartitions;
    const uword last = bins - 1;
    scratchMap = A.assignments;
    scratchMap[last] = 0;
    const std::unique_ptr<BranchAssignment> rebuilt = inputs.make(scratchMap, K);
    exactObjectives.resize(K);
    for (uword p = 0; p < K; ++p) {
      rebuilt->removeLeaf(last);
      rebuilt->assignLeaf(last, p);
      exactObjectives[p] = rebuilt->objective();
    }
    exactVersion = version;
  }

  const AssignmentInputs& inputs;
  ResultRecorder& recorder;
  bool separateLastBin;
  uword bins;
  double lastWeight;
  double othersWeight;  // of every bin but the last, up to rounding
  double perTotal;      // 1 / the node weight, for estimates
  double lastBinAlone;

  TrackedBranchAssignment* tracked = nullptr;
  uword epoch = 0;      // descents so far; names one descent's map versions
  uword othersOut = 0;  // bins other than the last that the tracked assignment has out
  MapVersions mapVersions;
  // exactObjectives belong to the map named exactVersion in the current descent.
  uword exactVersion = kUnusedVersion;
  std::vector<uword> scratchMap;
  std::vector<double> exactObjectives;
  // increments[p]: what the last bin adds to the weighted objective sum in partition p, for
  // the contents named by incrementVersion[p].
  PartitionVersions partitionVersions;
  std::vector<uword> incrementVersion;
  std::vector<double> increments;
};

// Contiguous splits N | B-N with the last bin on either side, for N = 1 .. B-2. One running
// assignment moves bin N-1 across per step and estimates both places of the last bin; a
// split too close to call is built from scratch and recorded from that.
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
      const auto splitMap = [&]() -> std::vector<uword>& {
        std::fill(map.begin(), map.begin() + N, 0);
        std::fill(map.begin() + N, map.end(), 1);
        map[last] = j;
        return map;
      };
      const ResultRecorder::Verdict verdict = recorder.offerEstimate(
          facts.nonEmpty, R->objectiveIfAssigned(last, j), {}, ExactRule::WholeMap,
          [&](ShapeBranchAssignmentSearchResult& r) {
            r.binToPartition = splitMap();
            r.partitionSampleCounts = R->partitionSampleCounts;
            r.partitionSampleCounts[j] += lastCount;
          });
      if (verdict == ResultRecorder::Verdict::NeedsExact) {
        recorder.record(*inputs.make(splitMap(), 2));
      }
    }
  }
}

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
                      const std::vector<double>& binWeights, double nodeWeight,
                      const std::vector<uword>& classesPerOutput, const BinTargets* binTargets) {
  constexpr double kUnbounded = std::numeric_limits<double>::infinity();
  // Objectives are weighted means of partition impurities only for weights >= 0.
  for (const double w : binWeights) {
    if (!(w >= 0.0) || !std::isfinite(w)) return kUnbounded;
  }
  double scale = 0.0;
  if (criterion == Entropy || criterion == Gini) {
    for (const uword classes : classesPerOutput) {
      scale += 1.0 + std::log2(static_cast<double>(std::max<uword>(classes, 2)));
    }
  } else if (criterion == SquaredError) {
    // The weighted mean of y*y summed over outputs, which bounds every weighted variance;
    // taken as sum w*y^2 + (sum w*y)^2 / w per bin so that it holds for any statistics.
    double sumSquares = 0.0;
    for (uword b = 0; b < stats.size(); ++b) {
      for (const auto& list : stats[b]) {
        const double first = list.empty() ? 0.0 : list[0];
        const double second = list.size() < 2 ? 0.0 : list[1];
        if (binWeights[b] > 0.0) {
          sumSquares += std::abs(second) + first * first / binWeights[b];
        } else if (first != 0.0 || second != 0.0) {
          return kUnbounded;
        }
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
          if (std::isnan(y)) return kUnbounded;
          lo = std::min(lo, y);
          hi = std::max(hi, y);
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

// The weighted objective sum of the last bin on its own. Every objective here is a weighted
// impurity that mixing never lowers (W·I of a union is at least the sum of the parts'), so
// putting the last bin into a partition adds at least this much. That needs partition
// weights to agree with the weights the impurity sees and nothing negative; NaN when the
// inputs do not promise it.
double lastBinAloneBound(const AssignmentInputs& inputs, uword bins) {
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  if (bins == 0) return kNone;
  const auto agrees = [](double sum, double weight) {
    return std::abs(sum - weight) <= 1e-9 * std::abs(weight);
  };
  for (uword b = 0; b < bins; ++b) {
    const double w = inputs.weights[b];
    if (!(w >= 0.0) || !std::isfinite(w)) return kNone;
    if (inputs.criterion == AbsoluteError) {
      double sum = 0.0;
      for (const float v : (*inputs.targetWeights)[b]) {
        if (!(v >= 0.0f) || !std::isfinite(v)) return kNone;
        sum += v;
      }
      for (const auto& list : (*inputs.targets)[b]) {
        for (const float y : list) {
          if (!std::isfinite(y)) return kNone;
        }
      }
      if (!agrees(sum, w)) return kNone;
    } else if (inputs.criterion == SquaredError) {
      for (const auto& list : inputs.stats[b]) {
        for (const double v : list) {
          if (!std::isfinite(v) || (w == 0.0 && v != 0.0)) return kNone;
        }
      }
    } else {
      for (const auto& list : inputs.stats[b]) {
        double sum = 0.0;
        for (const double v : list) {
          if (!(v >= 0.0) || !std::isfinite(v)) return kNone;
          sum += v;
        }
        if (!agrees(sum, w)) return kNone;
      }
    }
  }
  const uword last = bins - 1;
  const double w = inputs.weights[last];
  switch (inputs.criterion) {
    case Entropy:
      return w * entropyImpurity(inputs.stats[last]);
    case Gini:
      return w * giniImpurity(inputs.stats[last]);
    case SquaredError:
      return w * squaredErrorImpurity(inputs.stats[last], w);
    default: {
      double loss = 0.0;
      for (const auto& list : (*inputs.targets)[last]) {
        loss += weightedMedianAndMae(list, (*inputs.targetWeights)[last]).mae;
      }
      return w * loss;
    }
  }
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

namespace branch_assignment_search_detail {

void checkArguments(const InnerDiscretizerD& router, LearningCriterion criterion,
                    uword maxPartitions, const arma::Mat<float>* ysub,
                    const arma::Row<float>* wsub) {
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
  if (criterion == AbsoluteError && (ysub == nullptr || wsub == nullptr)) {
    throw std::invalid_argument(
        "searchShapeBranchAssignmentFromDiscretizer(AbsoluteError): ysub and wsub required");
  }
}

// The router's own maps, then the threshold scan when none of them is feasible.
DefaultMaps recordTwoWayMaps(const InnerDiscretizerD& router, const AssignmentInputs& inputs,
                             ResultRecorder& recorder, uword minLeaf, uword bins) {
  DefaultMaps defaults = tryDefaultMaps(router, inputs, recorder, minLeaf);
  if (defaults.feasible || bins < 3) return defaults;
  const auto* thresholds =
      dynamic_cast<const UnivariateThresholds*>(static_cast<const InnerDiscretizerBase*>(&router));
  if (thresholds != nullptr && !thresholds->thresholds().empty()) {
    scanThresholdSplits(inputs, recorder, bins);
  }
  return defaults;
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
  checkArguments(router, criterion, maxPartitions, ysub, wsub);
  checkRouterShape(criterion, router, classesPerOutput, numOutputs);
  const bool absolute = criterion == AbsoluteError;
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
    binTargets =
        std::make_unique<BinTargets>(gatherBinTargets(router, bins, *ysub, *wsub, nSamples));
    sortedTargets = std::make_unique<SortedBinTargets>(
        sortBinTargets(binTargets->targets, binTargets->weights));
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
                          objectiveScale(criterion, stats, binWeights, nodeWeight,
                                         classesPerOutput, binTargets.get()));
  PlacementEvaluator evaluator(inputs, recorder, separateLastBin, bins, nodeWeight,
                               lastBinAloneBound(inputs, bins));

  const DefaultMaps defaults =
      recordTwoWayMaps(router, inputs, recorder, outerParams.min_leaf_size, bins);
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
