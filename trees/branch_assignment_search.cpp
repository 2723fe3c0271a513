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
#include "trees/absolute_error_branch_assignment.hpp"
#include "trees/assignment_versions.hpp"
#include "trees/branch_assignment.hpp"
#include "trees/coordinate_descent.hpp"
#include "trees/kmeans_bin_assignment.hpp"
#include "trees/leaf_aggregate_branch_assignment.hpp"
#include "trees/placement_enclosure.hpp"
#include "trees/scratch_partition_sums.hpp"
#include "trees/sorted_bin_targets.hpp"
#include "trees/tracked_sum_errors.hpp"
#include "trees/weighted_impurity_bounds.hpp"

namespace branch_assignment_search_detail {

using arma::uword;
using LeafAggregation = leaf_aggregate::LeafAggregationBranchAssignment<std::vector<double>>;

// Estimates decide the recording rule only through enclosures: intervals proven to hold the
// objective the from-scratch arithmetic gives, so a decision taken on one is that arithmetic's
// decision. Calls an enclosure cannot decide are made on from-scratch objectives. Built with
// VARNELKIT_CHECK_ESTIMATES (the C++ tests are), every decision taken on an enclosure is
// checked against the from-scratch objective: std::logic_error when it lies outside.
#ifdef VARNELKIT_CHECK_ESTIMATES
constexpr bool kCheckEnclosures = true;
#else
constexpr bool kCheckEnclosures = false;
#endif

void checkEnclosure(double exact, double low, double high) {
  if (!(low <= exact && exact <= high)) {
    throw std::logic_error("branch-assignment search: an objective lies outside its enclosure");
  }
}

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

// What the recorder knows about how an entry of the results was recorded. An entry may hold a
// candidate known by an enclosure of its objective while no comparison has needed the exact
// value. Post-processing recomputes every figure from the map, so an entry that is never
// compared closely is never rebuilt.
struct Provenance {
  bool enclosed = false;
  double low = 0.0;  // divided by the output count, like the results' objectives
  double high = 0.0;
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
// objective, or with an enclosure of it that decides the rule when it can.
class ResultRecorder {
 public:
  enum class Verdict { Rejected, Recorded, NeedsExact };

  ResultRecorder(std::vector<ShapeBranchAssignmentSearchResult>& results, double parentImpurity,
                 double nodeWeight, const TreeBuildingParams& outerParams, uword numOutputs)
      : results(results),
        provenance(results.size()),
        parentImpurity(parentImpurity),
        nodeWeight(nodeWeight),
        minLeaf(outerParams.min_leaf_size),
        minImpurityDecrease(outerParams.min_impurity_decrease),
        branchingPenalty(outerParams.branching_penalty),
        outputs(static_cast<double>(numOutputs)) {}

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
      if (known.enclosed) {
        if (name.named() && name == known.name) return;  // the same map: the same objective
        if (obj >= known.high) return;
        if (!(obj < known.low)) {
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

  // The rule for a candidate whose raw objective lies in [rawLow, rawHigh]: decided when the
  // enclosure decides it (an accepted candidate is recorded with its enclosure), otherwise
  // left to the caller's exact objective. Dividing by the output count and the decrease are
  // monotone under rounding, so the ends of the enclosure bound them too.
  template <typename Fill>
  Verdict offerBounds(uword k, double rawLow, double rawHigh, CandidateName name,
                      ExactRule rule, Fill&& fill) {
    if (!(nodeWeight >= 0.0) || !(rawLow <= rawHigh)) return Verdict::NeedsExact;
    const double low = outputs == 1.0 ? rawLow : rawLow / outputs;
    const double high = outputs == 1.0 ? rawHigh : rawHigh / outputs;
    const double bestDecrease = (parentImpurity - low) * nodeWeight;
    if (bestDecrease <= kGainSlack) return Verdict::Rejected;
    ShapeBranchAssignmentSearchResult& r = results[k];
    Provenance& known = provenance[k];
    if (r.valid) {
      if (name.named() && name == known.name) return Verdict::Rejected;
      if (low >= (known.enclosed ? known.high : r.objective)) return Verdict::Rejected;
    }
    const double worstDecrease = (parentImpurity - high) * nodeWeight;
    if (!(std::isfinite(worstDecrease) && std::isfinite(bestDecrease) &&
          worstDecrease > kGainSlack)) {
      return Verdict::NeedsExact;
    }
    if (r.valid && !(high < (known.enclosed ? known.low : r.objective))) {
      return Verdict::NeedsExact;
    }
    r.numPartitions = k;
    fill(r);
    r.valid = true;
    setFigures(r, high);
    known = Provenance{true, low, high, rule, name};
    return Verdict::Recorded;
  }

 private:
  void setFigures(ShapeBranchAssignmentSearchResult& r, double obj) const {
    r.objective = obj;
    r.impurityDecrease = (parentImpurity - obj) * nodeWeight;
    r.score = r.impurityDecrease - minImpurityDecrease -
              static_cast<double>(r.numPartitions - 2) * branchingPenalty;
  }

  // Replaces an entry's enclosure by the exact objective it was recorded with.
  void settle(uword k) {
    ShapeBranchAssignmentSearchResult& r = results[k];
    Provenance& known = provenance[k];
    const double exact = exactSource->exactObjective(r, known.rule) / outputs;
    if constexpr (kCheckEnclosures) checkEnclosure(exact, known.low, known.high);
    setFigures(r, exact);
    known.enclosed = false;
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
// While coordinate descent runs on a tracked leaf-aggregation assignment, those objectives
// come without a from-scratch build: when every partial sum of the bins is exact, the running
// sums are the from-scratch sums and the objectives follow from each partition's impurity
// with and without the last bin (kept per partition while its contents are unchanged);
// otherwise each placement is decided on an enclosure built from the running sums and their
// proven distance to the from-scratch sums, and only calls the enclosure cannot decide are
// computed from scratch, once per map. Either way the partition sums are gathered in one pass
// over the bins, never by a full construction.
class PlacementEvaluator final : public MoveListener, public ExactObjectiveSource {
 public:
  // sumFacts: what the bins' sums allow (for AbsoluteError, of the weights alone); null when
  // every objective is computed from scratch.
  PlacementEvaluator(const AssignmentInputs& inputs, ResultRecorder& recorder,
                     bool separateLastBin, uword bins, const BinSumFacts* sumFacts)
      : inputs(inputs),
        recorder(recorder),
        separateLastBin(separateLastBin),
        bins(bins),
        sumFacts(sumFacts),
        lastBinEmpty(bins > 0 && binIsEmpty(inputs.stats[bins - 1], inputs.weights[bins - 1])),
        scratchSums(inputs.criterion, inputs.stats, inputs.weights, inputs.classesPerOutput,
                    inputs.numOutputs) {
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
    offeredVersions.clear();
    exactVersion = kUnusedVersion;
    partitionVersions.reset(k);
    termsVersion.assign(k, kUnusedVersion);
    terms.resize(k);
    impurities.resize(k);
    startRunningSums(A, k);
    try {
      coordinateDescentBranchAssignment(k, wrapper, rng, cdParams.max_iters, cdParams.patience,
                                        separateLastBin,
                                        [this](BranchAssignment& seen) { evaluate(seen); });
    } catch (...) {
      tracked = nullptr;
      running = nullptr;
      runningLoss = nullptr;
      throw;
    }
    tracked = nullptr;
    running = nullptr;
    runningLoss = nullptr;
  }

  void moved(uword bin, uword from, uword to) override {
    const uword K = tracked->numPartitions;
    if (trackingErrors) errors.moved(bin, to == K ? from : to, to != K);
    if (bin == bins - 1) return;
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
    const uword K = r.partitionSampleCounts.size();
    const uword placed = r.binToPartition[bins - 1];
    if (inputs.criterion == AbsoluteError) {
      std::vector<uword> map = r.binToPartition;
      if (rule == ExactRule::WholeMap) return inputs.make(map, K)->objective();
      return fromScratchPlacements(map, K)[placed];
    }
    scratchSums.gather(r.binToPartition, K);
    if (rule == ExactRule::WholeMap) return scratchSums.wholeMapObjective(placed);
    scratchSums.placementObjectives(scratchObjectives);
    return scratchObjectives[placed];
  }

 private:
  // Which running sums the descent of A may use: leaf-aggregation sums when their distance to
  // the from-scratch sums can be bounded; for AbsoluteError the partition weights, when the
  // backend's partition losses are those of the from-scratch lists (the default and Sort
  // backends hold the same lists as a from-scratch build when no target value is shared by two
  // bins; sumFacts is null otherwise).
  void startRunningSums(BranchAssignment& A, uword k) {
    running = nullptr;
    runningLoss = nullptr;
    trackingErrors = false;
    if (sumFacts == nullptr || !sumFacts->boundable) return;
    if (inputs.criterion == AbsoluteError) {
      auto* loss = dynamic_cast<AbsoluteErrorBranchAssignmentBase*>(&A);
      if (dynamic_cast<AbsoluteErrorBranchAssignment*>(&A) == nullptr &&
          dynamic_cast<AbsoluteErrorBranchAssignmentSort*>(&A) == nullptr) {
        return;
      }
      runningLoss = loss;
      trackingErrors = !sumFacts->exactWeights;
      if (trackingErrors) {
        errors.resetWeights(*sumFacts, A.assignments, k, inputs.weights, loss->partitionWeights);
      }
      return;
    }
    running = dynamic_cast<LeafAggregation*>(&A);
    trackingErrors = running != nullptr && !sumFacts->allExact;
    if (trackingErrors) errors.reset(*sumFacts, *running);
  }

  // Every placement of the last bin on an assignment built from scratch: the reference.
  const std::vector<double>& fromScratchPlacements(std::vector<uword>& map, uword K) {
    const uword last = bins - 1;
    map[last] = 0;
    const std::unique_ptr<BranchAssignment> rebuilt = inputs.make(map, K);
    referenceObjectives.resize(K);
    for (uword p = 0; p < K; ++p) {
      rebuilt->removeLeaf(last);
      rebuilt->assignLeaf(last, p);
      referenceObjectives[p] = rebuilt->objective();
    }
    return referenceObjectives;
  }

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
    const uword version = mapVersions.version();
    // A map seen before in this descent: every placement was offered then, and the recorder
    // would turn each down now (what an entry must beat only falls, and an accepted map is
    // recognised by its name).
    if (version < offeredVersions.size() && offeredVersions[version] != 0) return;
    const CountFacts without = recorder.factsOf(counts);
    bool boundsReady = false;
    if (exactVersion != version) {
      if (running == nullptr && runningLoss == nullptr) {
        rebuildExactObjectives(A, version);
      } else if (!trackingErrors) {
        exactObjectivesFromRunningSums(K);
        exactVersion = version;
      } else {
        refreshTerms(K);
      }
    }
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
      if (exactVersion != version) {
        if (!boundsReady) {
          placementBounds(terms, lastBinEmpty, placementEnclosures);
          boundsReady = true;
        }
        const ValueBounds& bounds = placementEnclosures[p];
        const ResultRecorder::Verdict verdict = recorder.offerBounds(
            facts.nonEmpty, bounds.lo, bounds.hi, name, ExactRule::LastBinPlacement, fill);
        if (verdict != ResultRecorder::Verdict::NeedsExact) {
          if constexpr (kCheckEnclosures) {
            std::vector<uword> map = A.assignments;
            checkEnclosure(fromScratchPlacements(map, K)[p], bounds.lo, bounds.hi);
          }
          continue;
        }
        rebuildExactObjectives(A, version);
      }
      recorder.offerExact(facts.nonEmpty, exactObjectives[p], name, fill);
    }
    if (offeredVersions.size() <= version) offeredVersions.resize(version + 1, 0);
    offeredVersions[version] = 1;
  }

  // The objectives of every placement of the last bin, from the partition sums gathered for
  // the current map, in the order the placements are tried.
  void rebuildExactObjectives(const BranchAssignment& A, uword version) {
    const uword K = A.numPartitions;
    if (inputs.criterion == AbsoluteError) {
      scratchMap = A.assignments;
      exactObjectives = fromScratchPlacements(scratchMap, K);
    } else {
      scratchSums.gather(A.assignments, K);
      scratchSums.placementObjectives(exactObjectives);
      if constexpr (kCheckEnclosures) {
        scratchMap = A.assignments;
        if (fromScratchPlacements(scratchMap, K) != exactObjectives) {
          throw std::logic_error("branch-assignment search: gathered sums differ from scratch");
        }
      }
    }
    exactVersion = version;
  }

  // Exact sums: the running sums are the from-scratch sums. The assignment built from scratch
  // holds the last bin in 0, then takes it out of the partition it is in and puts it into
  // 0, 1, ...: each partition's term with and without the last bin is all that changes.
  void exactObjectivesFromRunningSums(uword K) {
    const uword last = bins - 1;
    const double lastWeight = inputs.weights[last];
    for (uword q = 0; q < K; ++q) {
      if (termsVersion[q] == partitionVersions[q]) continue;
      PartitionImpurities& part = impurities[q];
      if (runningLoss != nullptr) {
        part.weightOut = runningLoss->partitionWeights[q];
        part.impurityOut = runningLoss->partitionLosses[q];
        part.weightIn = part.weightOut + lastWeight;
        part.impurityIn = runningLoss->lossWith(q, last);
      } else {
        part.weightOut = running->partitionWeights[q];
        part.impurityOut =
            running->processor->impurity(running->partitionStats[q], part.weightOut);
        withLastBin.resize(running->partitionStats[q].size());
        for (uword o = 0; o < withLastBin.size(); ++o) {
          withLastBin[o] = running->partitionStats[q][o];
          addEntries(withLastBin[o], inputs.stats[last][o]);
        }
        part.weightIn = part.weightOut + lastWeight;
        part.impurityIn = running->processor->impurity(withLastBin, part.weightIn);
      }
      termsVersion[q] = partitionVersions[q];
    }
    // The construction, last bin in 0.
    double sum = 0.0;
    double total = 0.0;
    for (uword q = 0; q < K; ++q) {
      const PartitionImpurities& part = impurities[q];
      const double w = q == 0 ? part.weightIn : part.weightOut;
      total += w;
      sum += w * (q == 0 ? part.impurityIn : part.impurityOut);
    }
    exactObjectives.resize(K);
    for (uword p = 0; p < K; ++p) {
      const PartitionImpurities& from = impurities[p == 0 ? 0 : p - 1];
      sum -= from.impurityIn * from.weightIn;  // removeLeaf
      total -= lastWeight;
      sum += from.weightOut * from.impurityOut;
      const PartitionImpurities& to = impurities[p];
      sum -= to.impurityOut * to.weightOut;  // assignLeaf
      total += lastWeight;
      sum += to.weightIn * to.impurityIn;
      exactObjectives[p] = total > 0.0 ? sum / total : 0.0;
    }
    if constexpr (kCheckEnclosures) {
      scratchMap = tracked->assignments;
      if (fromScratchPlacements(scratchMap, K) != exactObjectives) {
        throw std::logic_error("branch-assignment search: exact sums give another objective");
      }
    }
  }

  // Enclosures of every partition's terms, kept while its contents are unchanged.
  void refreshTerms(uword K) {
    const uword last = bins - 1;
    for (uword q = 0; q < K; ++q) {
      if (termsVersion[q] == partitionVersions[q]) continue;
      if (runningLoss != nullptr) {
        terms[q] = lossTerms(q);
      } else {
        terms[q] = enclosePartition(inputs.criterion, running->partitionStats[q],
                                    errors.statRadius(q), running->partitionWeights[q],
                                    errors.weightRadius(q), errors.binCount(q) == 0,
                                    inputs.stats[last], inputs.weights[last], lastBinEmpty,
                                    enclosureScratch);
      }
      termsVersion[q] = partitionVersions[q];
    }
  }

  // AbsoluteError: the losses are the from-scratch losses, the weights known up to a radius.
  PartitionTerms lossTerms(uword q) const {
    const uword last = bins - 1;
    const double w = runningLoss->partitionWeights[q];
    const double lastWeight = inputs.weights[last];
    // the radius, and the roundings of the last bin's moves in and out (as for the sums)
    const double room = errors.weightRadius(q) + 8.0 * kUnitRoundoff *
                                                     (std::abs(w) + errors.weightRadius(q) +
                                                      lastWeight);
    const auto product = [](const ValueBounds& weight, double loss) -> ValueBounds {
      if (!(loss >= 0.0) || !std::isfinite(loss)) return {};
      return {roundedDown(std::max(0.0, weight.lo) * loss), roundedUp(weight.hi * loss)};
    };
    PartitionTerms out;
    out.weightOut = {roundedDown(w - room), roundedUp(w + room)};
    out.termOut = product(out.weightOut, runningLoss->partitionLosses[q]);
    if (lastBinEmpty) {
      out.weightIn = out.weightOut;
      out.termIn = out.termOut;
    } else {
      out.weightIn = {roundedDown(w + lastWeight - room), roundedUp(w + lastWeight + room)};
      out.termIn = product(out.weightIn, runningLoss->lossWith(q, last));
    }
    out.termMagnitude = std::max({std::abs(out.termOut.lo), std::abs(out.termOut.hi),
                                  std::abs(out.termIn.lo), std::abs(out.termIn.hi)});
    out.weightMagnitude = std::max({std::abs(out.weightOut.lo), std::abs(out.weightOut.hi),
                                    std::abs(out.weightIn.lo), std::abs(out.weightIn.hi)});
    return out;
  }

  static void addEntries(std::vector<double>& into, const std::vector<double>& add) {
    if (into.size() < add.size()) into.resize(add.size(), 0.0);
    for (std::size_t i = 0; i < add.size(); ++i) into[i] += add[i];
  }

  // One partition's impurity and weight without and with the last bin.
  struct PartitionImpurities {
    double weightOut = 0.0, impurityOut = 0.0, weightIn = 0.0, impurityIn = 0.0;
  };

  const AssignmentInputs& inputs;
  ResultRecorder& recorder;
  bool separateLastBin;
  uword bins;
  const BinSumFacts* sumFacts;
  bool lastBinEmpty;  // then every placement of it holds the same sums
  ScratchPartitionSums scratchSums;

  TrackedBranchAssignment* tracked = nullptr;
  // The tracked assignment when its running sums are usable, by family.
  LeafAggregation* running = nullptr;
  AbsoluteErrorBranchAssignmentBase* runningLoss = nullptr;
  bool trackingErrors = false;  // the sums are inexact: errors bounds their distance
  TrackedSumErrors errors;
  uword epoch = 0;      // descents so far; names one descent's map versions
  uword othersOut = 0;  // bins other than the last that the tracked assignment has out
  MapVersions mapVersions;
  std::vector<char> offeredVersions;  // [version]: every placement of that map was offered
  // exactObjectives belong to the map named exactVersion in the current descent.
  uword exactVersion = kUnusedVersion;
  std::vector<uword> scratchMap;
  std::vector<double> exactObjectives;
  std::vector<double> scratchObjectives;
  std::vector<double> referenceObjectives;
  // terms[q] or impurities[q] belong to the contents of partition q named termsVersion[q].
  PartitionVersions partitionVersions;
  std::vector<uword> termsVersion;
  std::vector<PartitionTerms> terms;
  std::vector<ValueBounds> placementEnclosures;
  std::vector<PartitionImpurities> impurities;
  std::vector<std::vector<double>> withLastBin;
  EnclosureScratch enclosureScratch;
};

// Contiguous splits N | B-N with the last bin on either side, for N = 1 .. B-2. The left
// sums grow bin by bin in bin order, so they are the from-scratch sums; the right sums start as
// the from-scratch sums of bins 1 .. B-2 and lose one bin per step, their distance to the
// from-scratch sums tracked. A split the enclosure cannot decide is built from scratch. Without
// usable sums (AbsoluteError) every split is built from scratch.
void scanThresholdSplits(const AssignmentInputs& inputs, ResultRecorder& recorder, uword bins,
                         const BinSumFacts* sumFacts) {
  const uword last = bins - 1;
  std::vector<uword> map(bins);
  const auto splitMap = [&](uword N, uword j) -> std::vector<uword>& {
    std::fill(map.begin(), map.begin() + N, 0);
    std::fill(map.begin() + N, map.end(), 1);
    map[last] = j;
    return map;
  };
  if (sumFacts == nullptr || !sumFacts->boundable) {
    for (uword N = 1; N + 1 < bins; ++N) {
      for (const uword j : {uword{0}, uword{1}}) recorder.record(*inputs.make(splitMap(N, j), 2));
    }
    return;
  }
  const uword outputs = sumFacts->exactComponent.size();
  const auto exactComponent = [&](uword o, std::size_t k) {
    return k < sumFacts->exactComponent[o].size() && sumFacts->exactComponent[o][k];
  };
  const double B = static_cast<double>(bins);
  const double perMagnitude =
      roundedUp(2.0 * roundedUp(B * kUnitRoundoff / (1.0 - B * kUnitRoundoff)));
  constexpr double kPerResult = kUnitRoundoff * (1.0 + 0x1p-40);

  // sums[0]: bins 0 .. N-1; sums[1]: bins N .. B-2, with the radius of each entry.
  NestedBinStatistics sums(2, std::vector<std::vector<double>>(outputs));
  NestedBinStatistics radius(2, std::vector<std::vector<double>>(outputs));
  double weights[2] = {0.0, 0.0};
  double weightRadius[2] = {0.0, 0.0};
  uword counts[2] = {0, 0};
  uword binsIn[2] = {0, 0};
  const auto add = [&](uword side, uword b) {
    weights[side] += inputs.weights[b];
    counts[side] += inputs.counts[b];
    ++binsIn[side];
    for (uword o = 0; o < outputs; ++o) {
      const std::vector<double>& entry = inputs.stats[b][o];
      if (sums[side][o].size() < entry.size()) {
        sums[side][o].resize(entry.size(), 0.0);
        radius[side][o].resize(entry.size(), 0.0);
      }
      for (std::size_t k = 0; k < entry.size(); ++k) sums[side][o][k] += entry[k];
    }
  };
  add(0, 0);
  for (uword b = 1; b < last; ++b) add(1, b);
  for (uword o = 0; o < outputs; ++o) {  // what may leave the right side
    for (uword b = 1; b < last; ++b) {
      const std::vector<double>& entry = inputs.stats[b][o];
      for (std::size_t k = 0; k < entry.size(); ++k) {
        if (!exactComponent(o, k)) {
          radius[1][o][k] = roundedUp(radius[1][o][k] + perMagnitude * std::abs(entry[k]));
        }
      }
    }
  }
  if (!sumFacts->exactWeights) {
    for (uword b = 1; b < last; ++b) {
      weightRadius[1] = roundedUp(weightRadius[1] + perMagnitude * inputs.weights[b]);
    }
  }

  std::vector<PartitionTerms> terms(2);
  EnclosureScratch scratch;
  const bool lastEmpty = binIsEmpty(inputs.stats[last], inputs.weights[last]);
  const uword lastCount = inputs.counts[last];
  for (uword N = 1; N + 1 < bins; ++N) {
    if (N > 1) {
      const uword b = N - 1;
      add(0, b);
      weights[1] -= inputs.weights[b];
      counts[1] -= inputs.counts[b];
      --binsIn[1];
      for (uword o = 0; o < outputs; ++o) {
        const std::vector<double>& entry = inputs.stats[b][o];
        for (std::size_t k = 0; k < entry.size(); ++k) {
          sums[1][o][k] -= entry[k];
          if (!exactComponent(o, k)) {
            radius[1][o][k] = roundedUp(radius[1][o][k] +
                                        (kPerResult * std::abs(sums[1][o][k]) + 0x1p-1070));
          }
        }
      }
      if (!sumFacts->exactWeights) {
        weightRadius[1] =
            roundedUp(weightRadius[1] + (kPerResult * std::abs(weights[1]) + 0x1p-1070));
      }
    }
    for (const uword side : {uword{0}, uword{1}}) {
      terms[side] = enclosePartition(inputs.criterion, sums[side], radius[side], weights[side],
                                     weightRadius[side], binsIn[side] == 0, inputs.stats[last],
                                     inputs.weights[last], lastEmpty, scratch);
    }
    for (const uword j : {uword{0}, uword{1}}) {
      CountFacts facts;
      recorder.addCount(facts, counts[0] + (j == 0 ? lastCount : 0));
      recorder.addCount(facts, counts[1] + (j == 1 ? lastCount : 0));
      if (!facts.admissible()) continue;
      const ValueBounds bounds = placementObjectiveBounds(terms, j, 0);
      const ResultRecorder::Verdict verdict = recorder.offerBounds(
          facts.nonEmpty, bounds.lo, bounds.hi, {}, ExactRule::WholeMap,
          [&](ShapeBranchAssignmentSearchResult& r) {
            r.binToPartition = splitMap(N, j);
            r.partitionSampleCounts = {counts[0], counts[1]};
            r.partitionSampleCounts[j] += lastCount;
          });
      if (verdict == ResultRecorder::Verdict::NeedsExact) {
        recorder.record(*inputs.make(splitMap(N, j), 2));
      } else if constexpr (kCheckEnclosures) {
        checkEnclosure(inputs.make(splitMap(N, j), 2)->objective(), bounds.lo, bounds.hi);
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

// True when the absolute-error backends may order a partition's samples otherwise than a
// from-scratch build: equal targets keep the order of the moves that brought them, a build
// from scratch orders them by bin. That changes nothing when every sample of that target
// value carries the same weight, so only a target shared by two bins with differing weights
// (or a NaN target) counts.
bool targetsTieAcrossBins(const BinTargetLists& targets, const BinWeightLists& weights) {
  if (targets.empty()) return false;
  struct Sample {
    float y;
    float w;
    uword bin;
  };
  std::vector<Sample> samples;
  for (uword o = 0; o < targets.front().size(); ++o) {
    samples.clear();
    for (uword b = 0; b < targets.size(); ++b) {
      if (o >= targets[b].size()) continue;
      for (uword i = 0; i < targets[b][o].size(); ++i) {
        const float y = targets[b][o][i];
        if (std::isnan(y)) return true;
        samples.push_back({y, weights[b][i], b});
      }
    }
    std::sort(samples.begin(), samples.end(),
              [](const Sample& a, const Sample& c) { return a.y < c.y; });
    for (std::size_t start = 0; start < samples.size();) {
      std::size_t end = start + 1;
      bool severalBins = false;
      bool severalWeights = false;
      while (end < samples.size() && samples[end].y == samples[start].y) {
        severalBins = severalBins || samples[end].bin != samples[start].bin;
        severalWeights = severalWeights || samples[end].w != samples[start].w ||
                         std::signbit(samples[end].y) != std::signbit(samples[start].y);
        ++end;
      }
      if (severalBins && severalWeights) return true;
      start = end;
    }
  }
  return false;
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
                             ResultRecorder& recorder, uword minLeaf, uword bins,
                             const BinSumFacts* facts) {
  DefaultMaps defaults = tryDefaultMaps(router, inputs, recorder, minLeaf);
  if (defaults.feasible || bins < 3) return defaults;
  const auto* thresholds =
      dynamic_cast<const UnivariateThresholds*>(static_cast<const InnerDiscretizerBase*>(&router));
  if (thresholds != nullptr && !thresholds->thresholds().empty()) {
    scanThresholdSplits(inputs, recorder, bins, facts);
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
  ResultRecorder recorder(out.results, parentImpurity, nodeWeight, outerParams, numOutputs);
  // What the running sums of the assignments may be trusted with (AbsoluteError: the weights).
  BinSumFacts sumFacts;
  const BinSumFacts* facts = nullptr;
  if (!absolute) {
    sumFacts = analyseBinSums(criterion, stats, binWeights,
                              criterion == SquaredError ? numOutputs : classesPerOutput.size());
    facts = &sumFacts;
  } else if (!targetsTieAcrossBins(binTargets->targets, binTargets->weights)) {
    sumFacts = analyseBinSums(criterion, placeholder, binWeights, 0);
    facts = &sumFacts;
  }
  PlacementEvaluator evaluator(inputs, recorder, separateLastBin, bins, facts);

  const DefaultMaps defaults =
      recordTwoWayMaps(router, inputs, recorder, outerParams.min_leaf_size, bins,
                       absolute ? nullptr : facts);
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
