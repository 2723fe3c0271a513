/*
 * Checks that the branch-assignment search, which groups a trained router's bins into two or more
 * partitions, matches to the last bit a reference that rebuilds every state it visits from
 * scratch. The match covers every per-count result, the best result and the final state of the
 * random generator. A hand-built router supplies per-bin statistics, weights, counts, an optional
 * root split and thresholds, and routers trained through the factories supply realistic bins. The
 * reference follows the search's order of steps: default two-way maps, then a threshold scan when
 * no default is feasible, then a seed per partition count refined by coordinate descent, then
 * relabelling and rescoring. Scoped environment variables decide whether absolute-error searches
 * descend and which absolute-error backend runs. Targeted tests pin down the gain slack, ties,
 * empty bins, huge partition limits and refused input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "discretizers/discretizer_factories.hpp"
#include "discretizers/numeric_tolerances.hpp"
#include "discretizers/univariate_thresholds.hpp"
#include "tests/cpp/thrown_message.hpp"
#include "trees/branch_assignment.hpp"
#include "trees/branch_assignment_search.hpp"
#include "trees/coordinate_descent.hpp"
#include "trees/kmeans_bin_assignment.hpp"

namespace {

using arma::uword;
// Every bit set. As a partition limit it lies far above any bin count, so the search must clip it
// rather than size anything by it.
constexpr uword kAllBits = std::numeric_limits<uword>::max();

// Sets (or unsets, for nullptr) an environment variable for one scope.
class ScopedEnv {
 public:
  // Only the name pointer is kept, so the name must outlive the object; the string literals used
  // here do.
  ScopedEnv(const char* name, const char* value) : name(name) {
    // The old value is copied into a string at once, because the pointer getenv returns may not
    // survive a later setenv.
    if (const char* old = std::getenv(name)) previous = old;
    set(value);
  }
  // Restores the value seen at construction, or unsets the variable if it had none. Nested scopes
  // on one name therefore unwind in reverse order of creation.
  ~ScopedEnv() { set(previous ? previous->c_str() : nullptr); }
  // Copies are deleted because two copies would each restore the variable on destruction.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // A null value unsets the variable; any other value overwrites it, the third setenv argument
  // forcing the overwrite.
  void set(const char* value) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  const char* name;
  // Left empty when the variable was unset at construction, which makes the destructor unset it
  // again.
  std::optional<std::string> previous;
};

// A trained router whose per-bin vectors are set by hand. Its root split is rootSides, where
// the value 2 stands for the bins the root split does not decide; empty for an unsplit root.
class FakeRouter : public InnerDiscretizerD, public UnivariateThresholds {
 public:
  // Fills the inherited per-bin vectors directly instead of training. The search expects them to
  // share one length, and one refusal test breaks that on purpose.
  FakeRouter(NestedBinStatistics stats, std::vector<double> weights, std::vector<uword> counts,
             std::vector<uword> rootSides = {}, std::vector<double> cuts = {},
             BinIndexLists indices = {}) {
    perBinStatistics = std::move(stats);
    perBinWeights = std::move(weights);
    perBinSampleCounts = std::move(counts);
    // Without explicit lists every bin gets an empty index list. That suffices for criteria that
    // read only statistics, but absolute error reads targets through these indices.
    perBinSampleIndices = indices.empty() ? BinIndexLists(perBinStatistics.size())
                                          : std::move(indices);
    sides = std::move(rootSides);
    upper = std::move(cuts);
    // A nonzero state counts as trained; untrain() clears it so that the search refuses the
    // router.
    trainedState = 1;
  }
  // The search never routes samples, so these overrides throw to show they are not reached.
  void transform(const arma::Mat<float>&, arma::Col<uword>&) const override {
    throw std::logic_error("not used");
  }
  uword binForFeatureValues(const std::vector<float>&) const override {
    throw std::logic_error("not used");
  }
  // Bins marked 2 go to lastBinPartition: sides {0, 1, 2} with argument 1 give {0, 1, 1}. Empty
  // sides give an empty map, which the reference treats as no default map at all.
  std::vector<uword> initialBinToPartition(uword lastBinPartition) const override {
    std::vector<uword> map = sides;
    for (uword& side : map) {
      if (side == 2) side = lastBinPartition;
    }
    return map;
  }
  // A non-empty list is what lets the threshold scan run; the reference never reads the values
  // themselves.
  const std::vector<double>& thresholds() const override { return upper; }
  void untrain() { trainedState = 0; }

 private:
  // Root side of each bin, with 2 marking bins the root split leaves undecided.
  std::vector<uword> sides;
  std::vector<double> upper;
};

// Squared-error statistics of bins that each hold `count` samples of one value, weight 1.
FakeRouter constantBinsRouter(const std::vector<double>& values, const std::vector<uword>& counts,
                              std::vector<uword> rootSides = {}) {
  // Each bin has one output holding the weighted sum and the weighted sum of squares: value 10
  // with count 3 gives {30, 300} and weight 3.
  NestedBinStatistics stats;
  std::vector<double> weights;
  for (uword b = 0; b < values.size(); ++b) {
    const double w = static_cast<double>(counts[b]);
    stats.push_back({{w * values[b], w * values[b] * values[b]}});
    weights.push_back(w);
  }
  // Weights equal counts here, so every sample weighs 1.
  return FakeRouter(std::move(stats), std::move(weights), counts, std::move(rootSides));
}

// An absolute-error router over samples 0..n-1: bins[b] lists the samples of bin b.
FakeRouter absoluteErrorRouter(const InnerDiscretizerD::BinIndexLists& bins,
                               const arma::Row<float>& w, std::vector<uword> rootSides = {}) {
  // Bin weights are the sums of their samples' weights and counts are the list lengths. Statistics
  // are one empty list per bin, since absolute error reads targets through the sample indices.
  std::vector<double> weights;
  std::vector<uword> counts;
  for (const auto& samples : bins) {
    double sum = 0.0;
    for (const uword s : samples) sum += w(s);
    weights.push_back(sum);
    counts.push_back(samples.size());
  }
  return FakeRouter(NestedBinStatistics(bins.size(), std::vector<std::vector<double>>(1)),
                    std::move(weights), std::move(counts), std::move(rootSides), {}, bins);
}

// Defaults describe a squared-error search of up to three partitions over one output.
struct SearchArgs {
  LearningCriterion criterion = SquaredError;
  double parentImpurity = 100.0;
  uword maxPartitions = 3;
  TreeBuildingParams outer;
  // Holds the descent's iteration limit and then its patience, in the order the reference passes
  // them on.
  CoordinateDescentParams cd{3, 2};
  std::vector<uword> classes;
  uword numOutputs = 1;
  // Used by absolute error only: targets (outputs by samples) and sample weights, both indexed by
  // the router's sample indices.
  const arma::Mat<float>* ysub = nullptr;
  const arma::Row<float>* wsub = nullptr;
  uword nSamples = 0;
  // When set, the last bin is placed on its own, trying every partition for it, once the other
  // bins are assigned.
  bool separateLastBin = false;
};

// Forwards every field in the library function's order, so each test changes only the arguments it
// cares about.
ShapeBranchAssignmentSearch search(const InnerDiscretizerD& router, const SearchArgs& a,
                                   std::mt19937_64& rng) {
  return searchShapeBranchAssignmentFromDiscretizer(
      router, a.criterion, a.parentImpurity, a.maxPartitions, a.outer, a.cd, rng, a.classes,
      a.numOutputs, a.ysub, a.wsub, a.nSamples, a.separateLastBin);
}

// ---------------------------------------------------------------------------------------
// The search written out step by step, every visited state rebuilt from scratch: the
// reference the search must match to the last bit.
class ReferenceSearch {
 public:
  // Keeps references to the router, the arguments and the generator, so all three must outlive
  // run().
  ReferenceSearch(const InnerDiscretizerD& router, const SearchArgs& a, std::mt19937_64& rng)
      : router(router), a(a), rng(rng) {}

  // Every draw from rng happens in the same order as in the search. Equal generator states after
  // both runs therefore show that the same draws were made.
  ShapeBranchAssignmentSearch run() {
    stats = &router.binStatistics();
    B = stats->size();
    W = 0.0;
    for (const double w : router.binWeights()) W += w;
    absolute = a.criterion == AbsoluteError;
    if (absolute) gatherTargets();
    // Results are indexed by partition count, so entries 0 and 1 stay unused. Four bins give five
    // entries whatever larger maxPartitions is passed.
    const uword kmax = std::min(a.maxPartitions, B);
    out.results.assign(kmax + 1, {});

    // Default two-way maps.
    double G = std::numeric_limits<double>::infinity();
    std::vector<uword> bestDefault;
    bool feasible = false;
    // Default map i sends the bins the root split leaves undecided to partition i. Both maps are
    // recorded, and the lower objective is kept as bestDefault, the first one on a tie.
    for (const uword i : {uword{0}, uword{1}}) {
      std::vector<uword> map = router.initialBinToPartition(i);
      // A router without a root split yields no default maps, so feasible stays false and
      // bestDefault stays empty.
      if (map.empty()) continue;
      auto A = make(map, 2);
      const double q = A->objective();
      if (q < G) {
        bestDefault = map;
        G = q;
      }
      // A default map is feasible when at least two partitions are non-empty and each of them
      // holds at least the minimum leaf size.
      uword nonEmpty = 0;
      bool ok = true;
      for (const uword c : A->partitionSampleCounts) {
        if (c == 0) continue;
        ++nonEmpty;
        ok = ok && c >= a.outer.min_leaf_size;
      }
      if (nonEmpty >= 2 && ok) feasible = true;
      record(*A);
    }

    // Threshold splits.
    const auto* th = dynamic_cast<const UnivariateThresholds*>(
        static_cast<const InnerDiscretizerBase*>(&router));
    // The scan runs only when neither default map is feasible and the router exposes thresholds.
    // It needs three bins so that each side keeps at least one bin besides the last.
    if (!feasible && th != nullptr && !th->thresholds().empty() && B >= 3) {
      // For B = 5, N runs from 1 to 3: bins 0..N-1 go to partition 0, bins N..3 to partition 1,
      // and bin 4 is tried on each side, six maps in all.
      for (uword N = 1; N <= B - 2; ++N) {
        for (const uword j : {uword{0}, uword{1}}) {
          std::vector<uword> map(B, 1);
          std::fill(map.begin(), map.begin() + N, 0);
          map[B - 1] = j;
          record(*make(map, 2));
        }
      }
    }

    // Seeding data and the per-k loop.
    arma::Mat<double> X;
    arma::Col<double> seedWeights;
    // Absolute error seeds cyclically and draws nothing here, so it builds no seeding data.
    if (kmax >= 2 && !absolute) buildSeedingData(X, seedWeights);
    for (uword k = 2; k <= kmax; ++k) {
      std::vector<uword> map;
      if (absolute) {
        map.resize(B);
        // Cyclic seed: with k = 3 over five bins the map is {0, 1, 2, 0, 1}.
        for (uword b = 0; b < B; ++b) map[b] = b % k;
      } else {
        // k-means draws from rng, so its calls must come in the same order as in the search.
        kMeansBinAssignment(X, seedWeights, k, rng, map);
      }
      auto A = make(map, k);
      // The seed is recorded before any replacement, so a good seed can still win its count.
      evaluate(*A);
      // A seed is replaced by the best default unless it is strictly better. Absolute-error seeds
      // are always replaced once a default exists, feasible or not, and the default keeps k
      // partitions so that descent can fill the empty ones.
      if (!bestDefault.empty() && (absolute || !(A->objective() < G))) {
        A.reset();
        map = bestDefault;
        A = make(map, k);
      }
      // Non-absolute criteria always descend. Absolute error descends only when the variable is
      // one of four exact spellings.
      const char* env = std::getenv("VARNELKIT_MAE_CD");
      const bool cd = !absolute || (env != nullptr && (!std::strcmp(env, "1") ||
                                                       !std::strcmp(env, "true") ||
                                                       !std::strcmp(env, "TRUE") ||
                                                       !std::strcmp(env, "yes")));
      if (cd) {
        // Every state the descent visits goes through evaluate, so each one can be recorded.
        coordinateDescentBranchAssignment(k, *A, rng, a.cd.max_iters, a.cd.patience,
                                          a.separateLastBin,
                                          [this](BranchAssignment& s) { evaluate(s); });
      }
    }

    // Post-processing.
    for (ShapeBranchAssignmentSearchResult& r : out.results) {
      // Only recorded results are finished; the others keep their default fields.
      if (!r.valid) continue;
      r.defaultSplitFeasible = feasible;
      // An empty separate last bin joins the partition holding the most samples, the lowest index
      // on a tie; counts {3, 5} send it to partition 1.
      if (a.separateLastBin && router.binSampleCounts()[B - 1] == 0) {
        uword c = 0;
        for (uword p = 1; p < r.partitionSampleCounts.size(); ++p) {
          if (r.partitionSampleCounts[p] > r.partitionSampleCounts[c]) c = p;
        }
        r.binToPartition[B - 1] = c;
      }
      // Partitions are relabelled in order, skipping empty ones. Counts {2, 0, 2} give labels {0,
      // 0, 1}, so the map {0, 1, 2} becomes {0, 0, 1}.
      std::vector<uword> label(r.partitionSampleCounts.size(), 0);
      uword next = 0;
      for (uword p = 0; p < label.size(); ++p) {
        if (r.partitionSampleCounts[p] != 0) label[p] = next++;
      }
      for (uword& p : r.binToPartition) p = label[p];
      // The finished map is rebuilt because moving a weighted but empty bin can change the
      // objective. Score, decrease and validity are then all recomputed from the rebuild.
      auto A = make(r.binToPartition, r.numPartitions);
      r.partitionSampleCounts = A->partitionSampleCounts;
      // Partition sums are filled for squared error and classification only; absolute-error
      // results leave them empty.
      if (!absolute) partitionSums(r);
      r.objective = A->objective() / static_cast<double>(a.numOutputs);
      r.impurityDecrease = (a.parentImpurity - r.objective) * W;
      // Each partition beyond two costs one branching_penalty. With decrease 132,
      // min_impurity_decrease 1.5 and penalty 7, three partitions score 123.5.
      r.score = r.impurityDecrease - a.outer.min_impurity_decrease -
                static_cast<double>(r.numPartitions - 2) * a.outer.branching_penalty;
      // A recorded result can turn invalid here when its rebuilt decrease no longer clears the
      // slack.
      r.valid = std::isfinite(r.impurityDecrease) && r.impurityDecrease > kGainSlack;
    }

    out.best.defaultSplitFeasible = feasible;
    // The best result has the lowest objective over all counts. Strict < keeps the smaller count
    // on a tie, whatever the scores say.
    for (const auto& r : out.results) {
      if (r.valid && (!out.best.valid || r.objective < out.best.objective)) out.best = r;
    }
    return out;
  }

 private:
  // Absolute error builds from per-bin targets and weights, with empty placeholder statistics.
  // Other criteria build from the router's nested statistics.
  std::unique_ptr<BranchAssignment> make(std::vector<uword>& map, uword K) {
    if (absolute) {
      return makeBranchAssignment(a.criterion, map, K, placeholder, router.binWeights(),
                                  router.binSampleCounts(), &ys, &ws);
    }
    return makeBranchAssignment(a.criterion, map, K, *stats, router.binWeights(),
                                router.binSampleCounts(), a.classes, a.numOutputs);
  }

  // Collects, for each bin and output, the targets and weights of the bin's samples in index
  // order. R is at least 1.
  void gatherTargets() {
    const uword R = std::max<uword>(1, a.ysub->n_rows);
    ys.assign(B, std::vector<std::vector<float>>(R));
    ws.assign(B, {});
    placeholder.assign(B, {});
    for (uword b = 0; b < B; ++b) {
      for (const uword s : router.binSampleIndices()[b]) {
        for (uword o = 0; o < R; ++o) ys[b][o].push_back((*a.ysub)(o, s));
        ws[b].push_back((*a.wsub)(s));
      }
    }
  }

  // Produces one seeding row per bin, and w gives each row its bin weight.
  void buildSeedingData(arma::Mat<double>& X, arma::Col<double>& w) {
    const auto& weights = router.binWeights();
    w = arma::Col<double>(weights);
    if (a.criterion == SquaredError) {
      X.zeros(B, a.numOutputs);
      for (uword b = 0; b < B; ++b) {
        // A weightless bin keeps a zero row, avoiding 0/0. Otherwise each entry is a per-output
        // mean, weighted sum over weight: 30 over 3 gives 10.
        if (weights[b] > 0) {
          for (uword o = 0; o < a.numOutputs; ++o) X(b, o) = (*stats)[b][o][0] / weights[b];
        }
      }
      return;
    }
    // Classification rows chain the class weights of all outputs and normalise them to
    // proportions, so {1, 3} becomes {0.25, 0.75}. D is the longest row; shorter rows are padded
    // with zeros, and a row without a positive sum stays zero.
    std::vector<std::vector<double>> flat(B);
    uword D = 0;
    for (uword b = 0; b < B; ++b) {
      for (const auto& list : (*stats)[b]) flat[b].insert(flat[b].end(), list.begin(), list.end());
      D = std::max<uword>(D, flat[b].size());
    }
    X.zeros(B, D);
    for (uword b = 0; b < B; ++b) {
      double sum = 0.0;
      for (const double v : flat[b]) sum += v;
      if (sum > 0) {
        for (uword d = 0; d < flat[b].size(); ++d) X(b, d) = flat[b][d] / sum;
      }
    }
  }

  // Files A under its count of non-empty partitions, not under its K. A map is dropped when any
  // non-empty partition is below the minimum leaf size or fewer than two are non-empty.
  void record(const BranchAssignment& A) {
    uword k = 0;
    for (const uword c : A.partitionSampleCounts) {
      if (c == 0) continue;
      if (c < a.outer.min_leaf_size) return;
      ++k;
    }
    if (k < 2) return;
    const double obj = A.objective() / static_cast<double>(a.numOutputs);
    // The decrease is parent impurity minus objective, times the total bin weight W: parent 25,
    // objective 0 and W 10 give 250.
    const double dec = (a.parentImpurity - obj) * W;
    const double score = dec - a.outer.min_impurity_decrease -
                         static_cast<double>(k - 2) * a.outer.branching_penalty;
    // Decreases that are infinite, NaN or not above kGainSlack are dropped. The slack tests place
    // kGainSlack at 2^-52 or above and below 2^-51.
    if (!std::isfinite(dec) || dec <= kGainSlack) return;
    ShapeBranchAssignmentSearchResult& r = out.results[k];
    // Only a strictly lower objective displaces a recorded one, so the first map to reach an
    // objective keeps its slot.
    if (r.valid && obj >= r.objective) return;
    r.score = score;
    r.numPartitions = k;
    // The map is stored before relabelling, which waits for post-processing.
    r.binToPartition = A.assignments;
    r.partitionSampleCounts = A.partitionSampleCounts;
    r.impurityDecrease = dec;
    r.objective = obj;
    r.valid = true;
  }

  // A separate last bin assigned partition K, one past the last valid label, is unplaced, and
  // every placement in 0..K-1 is then tried.
  void evaluate(BranchAssignment& A) {
    const uword K = A.numPartitions;
    if (a.separateLastBin && A.assignments[B - 1] == K) {
      std::vector<uword> copy = A.assignments;
      // The bin is built into partition 0, then each round takes it out and puts it into partition
      // p. Partition 0's weight therefore goes up and back down, a round trip the enclosure test
      // exercises.
      copy[B - 1] = 0;
      auto rebuilt = make(copy, K);
      for (uword p = 0; p < K; ++p) {
        rebuilt->removeLeaf(B - 1);
        rebuilt->assignLeaf(B - 1, p);
        record(*rebuilt);
      }
    } else {
      record(A);
    }
  }

  // Adds each output's statistics elementwise into its partition, growing a list to the longest
  // bin's length. Squared error has numOutputs outputs; classification has one per entry of
  // classes.
  void partitionSums(ShapeBranchAssignmentSearchResult& r) {
    const uword outputs = a.criterion == SquaredError ? a.numOutputs : a.classes.size();
    NestedBinStatistics sums(r.numPartitions, std::vector<std::vector<double>>(outputs));
    std::vector<double> weights(r.numPartitions, 0.0);
    for (uword b = 0; b < B; ++b) {
      const uword p = r.binToPartition[b];
      weights[p] += router.binWeights()[b];
      for (uword o = 0; o < outputs; ++o) {
        const auto& add = (*stats)[b][o];
        if (sums[p][o].size() < add.size()) sums[p][o].resize(add.size(), 0.0);
        for (uword i = 0; i < add.size(); ++i) sums[p][o][i] += add[i];
      }
    }
    (a.criterion == SquaredError ? r.partitionStatistics : r.partitionClassWeights) = sums;
    r.partitionWeights = weights;
  }

  const InnerDiscretizerD& router;
  const SearchArgs& a;
  std::mt19937_64& rng;
  // Points into the router's statistics once run() starts; null before that.
  const NestedBinStatistics* stats = nullptr;
  uword B = 0;
  double W = 0.0;
  bool absolute = false;
  // Absolute error only: for each bin and output, the targets of its samples.
  BinTargetLists ys;
  BinWeightLists ws;
  // One empty entry per bin, passed in place of statistics to absolute-error builds.
  NestedBinStatistics placeholder;
  ShapeBranchAssignmentSearch out;
};

// Every field, doubles included, is compared with exact equality, since the search must match to
// the last bit.
void expectSameResult(const ShapeBranchAssignmentSearchResult& x,
                      const ShapeBranchAssignmentSearchResult& y) {
  EXPECT_EQ(x.valid, y.valid);
  EXPECT_EQ(x.score, y.score);
  EXPECT_EQ(x.numPartitions, y.numPartitions);
  EXPECT_EQ(x.binToPartition, y.binToPartition);
  EXPECT_EQ(x.partitionSampleCounts, y.partitionSampleCounts);
  EXPECT_EQ(x.partitionClassWeights, y.partitionClassWeights);
  EXPECT_EQ(x.partitionStatistics, y.partitionStatistics);
  EXPECT_EQ(x.partitionWeights, y.partitionWeights);
  EXPECT_EQ(x.impurityDecrease, y.impurityDecrease);
  EXPECT_EQ(x.objective, y.objective);
  EXPECT_EQ(x.defaultSplitFeasible, y.defaultSplitFeasible);
}

// Compares the per-count results first, then the best result.
void expectSameSearch(const ShapeBranchAssignmentSearch& x, const ShapeBranchAssignmentSearch& y) {
  ASSERT_EQ(x.results.size(), y.results.size());
  for (uword k = 0; k < x.results.size(); ++k) {
    SCOPED_TRACE("k = " + std::to_string(k));
    expectSameResult(x.results[k], y.results[k]);
  }
  SCOPED_TRACE("best");
  expectSameResult(x.best, y.best);
}

// A univariate router trained through the factories on random data: a few NaN values fill
// the non-finite bin. Dyadic weights with integer targets keep every sum exact and give exact
// ties; other weights and targets leave rounding residue in every incremental sum.
struct TrainedRouter {
  std::unique_ptr<InnerDiscretizerD> router;
  arma::Mat<float> y;
  arma::Row<float> w;
  // Classes per output, filled only when the criterion is a classification one.
  std::vector<uword> classes;
  uword outputs = 1;
};

// Uniform in [0, 1) from the top 24 bits of one draw.
float unitDraw(std::mt19937_64& gen) { return static_cast<float>(gen() >> 40) * 0x1p-24f; }

// Builds one numeric feature of integers 0..39, with NaN for roughly 8% of samples when withNaN is
// set. It then trains with minimum leaf 1 under the given leaf budget.
TrainedRouter trainRouter(LearningCriterion criterion, std::mt19937_64& gen, uword n,
                          uword maxLeaves, bool withNaN, uword outputs, bool exactValues) {
  arma::Mat<float> X(1, n);
  for (uword i = 0; i < n; ++i) {
    // Without NaN each sample takes one draw; with NaN it takes one or two. That shifts every
    // later draw, so the two settings produce different data.
    X(0, i) = withNaN && unitDraw(gen) < 0.08f ? std::nanf("") : std::floor(unitDraw(gen) * 40.0f);
  }
  TrainedRouter t;
  t.outputs = outputs;
  t.w.set_size(n);
  for (uword i = 0; i < n; ++i) {
    // Exact weights are 0.25 about one time in ten and 1, 2 or 3 otherwise, all dyadic. Other
    // weights lie in [0.1, 2.1) and round in every sum.
    t.w(i) = exactValues ? (unitDraw(gen) < 0.1f ? 0.25f : 1.0f + std::floor(unitDraw(gen) * 3))
                         : 0.1f + 2.0f * unitDraw(gen);
  }
  const FeatureInfo feature{Continuous, arma::Col<uword>{0}};
  if (criterion == Entropy || criterion == Gini) {
    arma::Mat<uword> labels(outputs, n);
    for (uword o = 0; o < outputs; ++o) {
      // Output o has 3 + o classes.
      t.classes.push_back(3 + o);
      for (uword i = 0; i < n; ++i) {
        // NaN samples are labelled as if their value were 20.
        const float x = std::isfinite(X(0, i)) ? X(0, i) : 20.0f;
        // About 70% of labels follow the value band x / 14 and the rest are uniform, so splits pay
        // without being perfect.
        labels(o, i) = unitDraw(gen) < 0.7f ? static_cast<uword>(x / 14.0f) % (3 + o)
                                        : static_cast<uword>(unitDraw(gen) * (3 + o)) % (3 + o);
      }
    }
    auto r = makeClassificationDiscretizer(criterion, feature);
    // Depth 0 and minimum decrease 0 leave the leaf budget as the only limit on growth.
    r->trainOnFeature(X, feature, labels, t.classes, 1, 0.0, 0, maxLeaves, t.w);
    t.router = std::move(r);
  } else {
    t.y.set_size(outputs, n);
    for (uword o = 0; o < outputs; ++o) {
      for (uword i = 0; i < n; ++i) {
        const float x = std::isfinite(X(0, i)) ? X(0, i) : 15.0f;
        const float noise = exactValues ? std::floor(unitDraw(gen) * 4.0f) : 3.7f * unitDraw(gen);
        // Targets step every 8 values. Integer noise with a factor of 2 keeps sums exact only
        // together with the dyadic weights.
        t.y(o, i) = std::floor(x / 8.0f) * ((exactValues ? 2.0f : 2.1f) + o) + noise;
      }
    }
    auto r = makeRegressionDiscretizer(criterion, feature);
    r->trainOnFeature(X, feature, t.y, 1, 0.0, 0, maxLeaves, t.w);
    t.router = std::move(r);
  }
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------------------

TEST(BranchAssignmentSearch, MatchesTheFromScratchSearchOnRandomRouters) {
  // Turns descent on for absolute error, so all four criteria go through coordinate descent.
  ScopedEnv cd("VARNELKIT_MAE_CD", "1");
  std::mt19937_64 gen(2024);
  uword searched = 0;
  uword withoutFeasibleDefault = 0;
  for (const LearningCriterion criterion : {Entropy, Gini, SquaredError, AbsoluteError}) {
    for (uword trial = 0; trial < 12; ++trial) {
      // Every fourth trial has two outputs.
      const uword outputs = trial % 4 == 3 ? 2 : 1;
      // The last two trials grow routers of about 40 bins: long descents with many moves.
      const bool large = trial >= 10;
      const uword n = large ? 400 : 40 + 15 * trial;
      // Leaf budgets run from 3 to 8 (40 for large trials); even trials get NaN, and trials with
      // trial % 3 == 1 get exact weights and targets.
      TrainedRouter t = trainRouter(criterion, gen, n, large ? 40 : 3 + trial % 6,
                                    trial % 2 == 0, outputs, trial % 3 == 1);
      // A router that found no split stays untrained and is skipped.
      if (!t.router->isTrained()) continue;
      for (const bool separate : {false, true}) {
        // The larger sizes often make both root sides too small: the threshold scan runs.
        for (const uword minLeaf : {uword{1}, uword{4}, n / 3, 2 * n / 5}) {
          SearchArgs a;
          a.criterion = criterion;
          // maxPartitions cycles through 2..5 as the trial and minimum leaf size vary.
          a.maxPartitions = 2 + (trial + minLeaf) % 4;
          a.outer.min_leaf_size = minLeaf;
          // Minimum decrease and branching penalty vary so that scores differ from decreases; they
          // never change which map is best.
          a.outer.min_impurity_decrease = 0.01 * trial;
          a.outer.branching_penalty = 0.05 * (minLeaf % 3);
          a.cd = CoordinateDescentParams{trial % 5, trial % 3};
          a.classes = t.classes;
          a.numOutputs = outputs;
          a.parentImpurity = criterion == SquaredError    ? 60.0
                             : criterion == AbsoluteError ? 8.0
                                                          : 2.5;
          a.separateLastBin = separate;
          if (criterion == AbsoluteError) {
            a.ysub = &t.y;
            a.wsub = &t.w;
            a.nSamples = t.y.n_cols;
          }
          SCOPED_TRACE(std::to_string(criterion) + " trial " + std::to_string(trial) +
                       " separate " + std::to_string(separate) + " minLeaf " +
                       std::to_string(minLeaf));
          // Both searches start from copies of one seed drawn from gen, so gen advances the same
          // way whatever the searches draw.
          const std::uint64_t seed = gen();
          std::mt19937_64 fastRng(seed);
          std::mt19937_64 referenceRng(seed);
          const ShapeBranchAssignmentSearch fast = search(*t.router, a, fastRng);
          const ShapeBranchAssignmentSearch reference =
              ReferenceSearch(*t.router, a, referenceRng).run();
          expectSameSearch(fast, reference);
          // Equal generator states show both searches made the same number of draws.
          EXPECT_EQ(fastRng, referenceRng);
          ++searched;
          if (!fast.best.defaultSplitFeasible && fast.best.valid) ++withoutFeasibleDefault;
        }
      }
    }
  }
  // Guards that the loops really searched; at most 4 × 12 × 2 × 4 = 384 runs, fewer for skipped
  // routers.
  EXPECT_GT(searched, 200u);
  EXPECT_GT(withoutFeasibleDefault, 10u);  // the threshold scan was exercised
}

TEST(BranchAssignmentSearch, MatchesTheFromScratchSearchWhenMapsTieUpToRounding) {
  // Bins repeat a few prototypes with weights that no binary fraction holds: many maps tie
  // in exact arithmetic, and their objectives differ only by the rounding of the order in
  // which each was summed. Every such near tie must be settled as the search written out
  // from scratch settles it.
  std::mt19937_64 gen(99);
  // None of 0.1, 0.3 or 0.7 has an exact binary form, so every sum of them rounds.
  const std::vector<double> weightsPalette{0.1, 0.3, 0.7};
  const std::vector<double> valuesPalette{0.2, 1.1, 3.3};
  uword searched = 0;
  for (const LearningCriterion criterion : {Gini, Entropy, SquaredError}) {
    for (uword trial = 0; trial < 40; ++trial) {
      const uword bins = 4 + trial % 5;
      NestedBinStatistics stats;
      std::vector<double> weights;
      std::vector<uword> counts;
      std::vector<uword> sides;
      for (uword b = 0; b < bins; ++b) {
        // gen draws weight, value and count for each bin, plus a label for classification.
        const double w = weightsPalette[gen() % 3];
        const double v = valuesPalette[gen() % 3];
        const uword c = 1 + gen() % 2;
        if (criterion == SquaredError) {
          stats.push_back({{w * v, w * v * v}});
        } else {
          const uword label = gen() % 3;
          std::vector<double> classes(3, 0.0);
          // The drawn label gets w and the next label w·v, so a bin's weight, which is their sum,
          // differs from w.
          classes[label] = w;
          classes[(label + 1) % 3] = w * v;
          stats.push_back({classes});
        }
        weights.push_back(criterion == SquaredError ? w : stats.back()[0][0] + stats.back()[0][1] +
                                                              stats.back()[0][2]);
        counts.push_back(c);
        // The first half of the bins goes to side 0, the rest to side 1, and the last is
        // undecided: six bins give {0, 0, 0, 1, 1, 2}.
        sides.push_back(b == bins - 1 ? 2 : b < bins / 2 ? 0 : 1);
      }
      // Thresholds are present, so the scan runs whenever neither default map is feasible, for
      // instance under minimum leaf 3.
      std::vector<double> cuts(bins - 1);
      for (uword b = 0; b + 1 < bins; ++b) cuts[b] = static_cast<double>(b);
      const FakeRouter router(stats, weights, counts, sides, cuts);
      for (const bool separate : {false, true}) {
        for (const uword minLeaf : {uword{1}, uword{3}}) {
          SearchArgs a;
          a.criterion = criterion;
          a.maxPartitions = 2 + trial % 3;
          a.outer.min_leaf_size = minLeaf;
          a.cd = CoordinateDescentParams{2 + trial % 3, 1};
          a.classes = {3};
          a.parentImpurity = criterion == SquaredError ? 20.0 : 2.0;
          a.separateLastBin = separate;
          SCOPED_TRACE(std::to_string(criterion) + " trial " + std::to_string(trial) +
                       " separate " + std::to_string(separate) + " minLeaf " +
                       std::to_string(minLeaf));
          const std::uint64_t seed = gen();
          std::mt19937_64 fastRng(seed);
          std::mt19937_64 referenceRng(seed);
          const ShapeBranchAssignmentSearch fast = search(router, a, fastRng);
          const ShapeBranchAssignmentSearch reference =
              ReferenceSearch(router, a, referenceRng).run();
          expectSameSearch(fast, reference);
          EXPECT_EQ(fastRng, referenceRng);
          ++searched;
        }
      }
    }
  }
  // 3 criteria × 40 trials × 2 last-bin settings × 2 minimum leaf sizes.
  EXPECT_EQ(searched, 480u);
}

TEST(BranchAssignmentSearch, MatchesTheFromScratchSearchWithEveryAbsoluteErrorBackend) {
  // Descent on for absolute error.
  ScopedEnv cd("VARNELKIT_MAE_CD", "yes");
  std::mt19937_64 gen(77);
  for (const char* backend : {"sort", "bst"}) {
    // Each backend setting holds for its whole loop; the scoped object restores the variable
    // afterwards.
    ScopedEnv choice("VARNELKIT_MAE_BACKEND", backend);
    for (uword trial = 0; trial < 4; ++trial) {
      TrainedRouter t =
          trainRouter(AbsoluteError, gen, 60, 4 + trial, true, 1 + trial % 2, trial % 2 == 0);
      SearchArgs a;
      a.criterion = AbsoluteError;
      a.maxPartitions = 4;
      // Minimum leaf sizes 1, 4, 7 and 10 make the larger trials reject some maps.
      a.outer.min_leaf_size = 1 + 3 * trial;
      a.cd = CoordinateDescentParams{3, 1};
      a.numOutputs = t.outputs;
      a.parentImpurity = 8.0;
      a.separateLastBin = trial % 2 == 0;
      a.ysub = &t.y;
      a.wsub = &t.w;
      a.nSamples = t.y.n_cols;
      SCOPED_TRACE(std::string(backend) + " trial " + std::to_string(trial));
      std::mt19937_64 fastRng(trial);
      std::mt19937_64 referenceRng(trial);
      expectSameSearch(search(*t.router, a, fastRng),
                       ReferenceSearch(*t.router, a, referenceRng).run());
      EXPECT_EQ(fastRng, referenceRng);
    }
  }
}

TEST(BranchAssignmentSearch, ThresholdScanMatchesTheFromScratchScan) {
  // Routers without a root split always scan. An empty last bin makes both of its places
  // tie exactly when built from scratch, so the scan must record the first, not whichever an
  // estimate rounds lower.
  std::mt19937_64 gen(31);
  for (uword trial = 0; trial < 40; ++trial) {
    // Alternates between squared error and two-class entropy.
    const LearningCriterion criterion = trial % 2 == 0 ? SquaredError : Entropy;
    const uword bins = 6 + trial % 17;
    NestedBinStatistics stats;
    std::vector<double> weights;
    std::vector<uword> counts;
    for (uword b = 0; b < bins; ++b) {
      // Half the trials leave the last bin empty and weightless, which makes both of its scan
      // placements tie.
      const bool empty = b + 1 == bins && trial % 4 < 2;
      const uword count = empty ? 0 : 1 + gen() % 5;
      const double w = empty ? 0.0 : 0.3 + 1.7 * unitDraw(gen) * static_cast<double>(count);
      if (criterion == SquaredError) {
        const double y = std::floor(static_cast<double>(b) / 3.0) + 0.9 * unitDraw(gen);
        // The factor 1.01 lifts the sum of squares above the squared mean, so every bin carries
        // variance.
        stats.push_back({{w * y, w * y * y * 1.01}});
      } else {
        const double share = unitDraw(gen);
        stats.push_back({{w * share, w * (1.0 - share)}});
      }
      weights.push_back(w);
      counts.push_back(count);
    }
    // No root sides and one threshold: no default map exists, so a two-partition scan always runs.
    FakeRouter router(stats, weights, counts, {}, {1.0});
    SearchArgs a;
    a.criterion = criterion;
    a.classes = {2};
    a.parentImpurity = criterion == SquaredError ? 10.0 : 1.0;
    a.maxPartitions = 2;
    a.outer.min_leaf_size = 1 + trial % 3;
    // A third of the trials allow no descent iterations.
    a.cd = CoordinateDescentParams{trial % 3 == 0 ? 0u : 2u, 1};
    // separateLastBin is set when trial % 8 is 4 to 7.
    a.separateLastBin = trial % 8 >= 4;
    SCOPED_TRACE(trial);
    std::mt19937_64 fastRng(trial);
    std::mt19937_64 referenceRng(trial);
    expectSameSearch(search(router, a, fastRng), ReferenceSearch(router, a, referenceRng).run());
  }
}

TEST(BranchAssignmentSearch, MatchesTheFromScratchSearchWhenBinWeightsDisagreeWithTheirStatistics) {
  // Bin weights that are not the sums of their class weights (or a weightless bin with
  // statistics) break the rule that mixing bins never lowers the weighted impurity; the
  // search must not lean on it then. The last bin is heavy and pure, the others mixed.
  std::mt19937_64 gen(57);
  for (uword trial = 0; trial < 24; ++trial) {
    // Cycles Gini, Entropy, squared error.
    const LearningCriterion criterion = trial % 3 == 0   ? Gini
                                        : trial % 3 == 1 ? Entropy
                                                         : SquaredError;
    const uword bins = 5 + trial % 6;
    NestedBinStatistics stats;
    std::vector<double> weights;
    std::vector<uword> counts;
    for (uword b = 0; b < bins; ++b) {
      const bool last = b + 1 == bins;
      const double mass = 1.0 + 3.0 * unitDraw(gen);
      const double share = last ? 1.0 : unitDraw(gen);
      if (criterion == SquaredError) {
        const double y = last ? 5.0 : 4.0 * unitDraw(gen);
        stats.push_back({{mass * y, mass * y * y}});
        // On even trials the pure last bin has weight 0 but keeps its statistics.
        weights.push_back(last && trial % 2 == 0 ? 0.0 : mass);
      } else {
        // Three class entries whose sum is mass × (1 + half a draw), while the bin weight is
        // scaled on its own. Bin weights therefore never equal their class-weight sums.
        stats.push_back({{mass * share, mass * (1.0 - share), 0.5 * mass * unitDraw(gen)}});
        // The last bin weighs six times its mass, far above its class weights.
        weights.push_back(mass * (last ? 6.0 : 0.2 + unitDraw(gen)));
      }
      counts.push_back(1 + gen() % 4);
    }
    // Bin 0 goes to side 1, the middle bins to side 0, and the last is undecided.
    std::vector<uword> sides(bins, 0);
    sides[0] = 1;
    sides[bins - 1] = 2;
    FakeRouter router(stats, weights, counts, sides);
    SearchArgs a;
    a.criterion = criterion;
    a.classes = {3};
    a.parentImpurity = criterion == SquaredError ? 20.0 : 3.0;
    a.maxPartitions = 3;
    a.cd = CoordinateDescentParams{3, 2};
    a.separateLastBin = true;
    SCOPED_TRACE(trial);
    std::mt19937_64 fastRng(trial);
    std::mt19937_64 referenceRng(trial);
    expectSameSearch(search(router, a, fastRng), ReferenceSearch(router, a, referenceRng).run());
    EXPECT_EQ(fastRng, referenceRng);
  }
  // Descent on for the absolute-error half.
  ScopedEnv cd("VARNELKIT_MAE_CD", "TRUE");
  for (uword trial = 0; trial < 8; ++trial) {
    // Absolute error: the last bin's weight far above its samples' weights.
    const uword bins = 4 + trial % 4;
    InnerDiscretizerD::BinIndexLists samples(bins);
    arma::Mat<float> y(1, 3 * bins);
    arma::Row<float> w(3 * bins);
    std::vector<double> weights;
    for (uword b = 0; b < bins; ++b) {
      double sum = 0.0;
      for (uword i = 3 * b; i < 3 * b + 3; ++i) {
        samples[b].push_back(i);
        // The last bin's targets are 0, 2 and 4; other bins draw theirs.
        y(0, i) = b + 1 == bins ? 2.0f * (i % 3) : 4.0f * unitDraw(gen);
        w(i) = 0.5f + unitDraw(gen);
        sum += w(i);
      }
      // The last bin's weight is eight times the sum of its samples' weights.
      weights.push_back(b + 1 == bins ? 8.0 * sum : sum);
    }
    std::vector<uword> sides(bins, 0);
    // Bin 1 goes to side 1, the other bins but the last to side 0.
    sides[1] = 1;
    sides[bins - 1] = 2;
    // Each bin holds three consecutive sample indices.
    FakeRouter router(NestedBinStatistics(bins, std::vector<std::vector<double>>(1)), weights,
                      std::vector<uword>(bins, 3), sides, {}, samples);
    SearchArgs a;
    a.criterion = AbsoluteError;
    a.parentImpurity = 3.0;
    a.maxPartitions = 3;
    a.cd = CoordinateDescentParams{3, 2};
    a.separateLastBin = true;
    a.ysub = &y;
    a.wsub = &w;
    a.nSamples = y.n_cols;
    SCOPED_TRACE("absolute error " + std::to_string(trial));
    std::mt19937_64 fastRng(trial);
    std::mt19937_64 referenceRng(trial);
    expectSameSearch(search(router, a, fastRng), ReferenceSearch(router, a, referenceRng).run());
  }
}

TEST(BranchAssignmentSearch, ResultsAreSizedByTheBinsNotByMaxPartitions) {
  // Sizes that no container may follow: the search must stay as small as the router.
  FakeRouter router = constantBinsRouter({0, 1, 5, 9}, {2, 2, 2, 2}, {0, 0, 1, 1});
  // Squared error with the default parent impurity; four bins with root sides {0, 0, 1, 1}.
  SearchArgs a;
  a.maxPartitions = 4;
  std::mt19937_64 rngSmall(5);
  // Four bins and maxPartitions 4 give results for counts 0..4.
  const ShapeBranchAssignmentSearch expected = search(router, a, rngSmall);
  ASSERT_EQ(expected.results.size(), 5u);
  // Each huge limit must be clipped to the bin count before anything is sized or looped by it,
  // giving the same results and the same draws.
  for (const uword huge : {kAllBits, uword{100000000}, kAllBits - 1}) {
    SCOPED_TRACE(huge);
    a.maxPartitions = huge;
    std::mt19937_64 rng(5);
    expectSameSearch(search(router, a, rng), expected);
    EXPECT_EQ(rng, rngSmall);
  }
}

TEST(BranchAssignmentSearch, OneBinGivesNoResult) {
  // A single bin of five samples: kmax is 1, so no default map, scan or seed runs and rng is never
  // drawn.
  FakeRouter router = constantBinsRouter({3.0}, {5});
  for (const bool separate : {false, true}) {
    SearchArgs a;
    a.separateLastBin = separate;
    a.maxPartitions = kAllBits;
    std::mt19937_64 rng(1);
    const ShapeBranchAssignmentSearch s = search(router, a, rng);
    ASSERT_EQ(s.results.size(), 2u);
    EXPECT_FALSE(s.results[0].valid);
    EXPECT_FALSE(s.results[1].valid);
    EXPECT_FALSE(s.best.valid);
    EXPECT_FALSE(s.best.defaultSplitFeasible);
    // An unrecorded result keeps the default score of negative infinity.
    EXPECT_EQ(s.best.score, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(rng, std::mt19937_64(1));
  }
}

TEST(BranchAssignmentSearch, TwoPartitionsAtMost) {
  // Values 0, 0, 10, 10: the root split is already perfect (objective 0).
  FakeRouter router = constantBinsRouter({0, 0, 10, 10}, {1, 2, 3, 4}, {0, 0, 1, 1});
  // One default map decides every bin, so both defaults coincide.
  SearchArgs a;
  a.maxPartitions = 2;
  a.parentImpurity = 25.0;
  std::mt19937_64 rng(3);
  const ShapeBranchAssignmentSearch s = search(router, a, rng);
  ASSERT_EQ(s.results.size(), 3u);
  const ShapeBranchAssignmentSearchResult& r = s.results[2];
  ASSERT_TRUE(r.valid);
  EXPECT_EQ(r.binToPartition, (std::vector<uword>{0, 0, 1, 1}));
  // Partition 0 holds bins of counts 1 and 2; partition 1 holds bins of counts 3 and 4.
  EXPECT_EQ(r.partitionSampleCounts, (std::vector<uword>{3, 7}));
  EXPECT_EQ(r.objective, 0.0);
  // W = 1 + 2 + 3 + 4 = 10, and the objective is 0.
  EXPECT_EQ(r.impurityDecrease, 25.0 * 10.0);
  EXPECT_EQ(r.score, 250.0);
  EXPECT_EQ(r.partitionWeights, (std::vector<double>{3.0, 7.0}));
  // Partition 1 holds seven samples of value 10: sum 70 and sum of squares 700.
  EXPECT_EQ(r.partitionStatistics,
            (NestedBinStatistics{{{0.0, 0.0}}, {{70.0, 700.0}}}));
  // Squared error leaves the class weights empty.
  EXPECT_TRUE(r.partitionClassWeights.empty());
  EXPECT_TRUE(r.defaultSplitFeasible);
  expectSameResult(s.best, r);
}

TEST(BranchAssignmentSearch, DecreasesUpToTheGainSlackAreNotRecorded) {
  // The root split scores 0 exactly and the node weight is 4: the decrease is 4 * parent.
  FakeRouter router = constantBinsRouter({0, 0, 10, 10}, {1, 1, 1, 1}, {0, 0, 1, 1});
  struct Case {
    double parentImpurity;
    bool recorded;
  };
  // Decrease is 4 × parent. 2^-54 gives 2^-52, not recorded, and 2^-53 gives 2^-51, recorded.
  // Zero, negative, infinite and NaN parents give decreases that record nothing.
  const std::vector<Case> cases = {
      {0x1p-54, false},  // decrease exactly 2^-52
      {0x1p-53, true},
      {0.0, false},
      {-1.0, false},
      {std::numeric_limits<double>::infinity(), false},
      {std::nan(""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parentImpurity);
    SearchArgs a;
    a.maxPartitions = 2;
    a.parentImpurity = c.parentImpurity;
    std::mt19937_64 rng(1);
    const ShapeBranchAssignmentSearch s = search(router, a, rng);
    EXPECT_EQ(s.results[2].valid, c.recorded);
    EXPECT_EQ(s.best.valid, c.recorded);
    if (c.recorded) {
      // 4 × 2^-53.
      EXPECT_EQ(s.best.impurityDecrease, 0x1p-51);
    } else {
      EXPECT_EQ(s.results[2].score, -std::numeric_limits<double>::infinity());  // untouched
      EXPECT_TRUE(s.results[2].binToPartition.empty());
    }
  }
}

TEST(BranchAssignmentSearch, EqualObjectivesKeepTheSmallerPartitionCount) {
  // Bins 0 and 1 hold the same value: {0,1}|{2} and {0}|{1}|{2} both score 0.
  FakeRouter router = constantBinsRouter({0, 0, 10}, {2, 2, 2}, {0, 0, 1});
  // Two bins of value 0 and one of value 10, each of two samples, so W = 6.
  SearchArgs a;
  a.maxPartitions = 3;
  a.parentImpurity = 22.0;
  std::mt19937_64 rng(11);
  const ShapeBranchAssignmentSearch s = search(router, a, rng);
  ASSERT_TRUE(s.results[2].valid);
  ASSERT_TRUE(s.results[3].valid);
  EXPECT_EQ(s.results[2].objective, 0.0);
  EXPECT_EQ(s.results[3].objective, 0.0);
  // No penalties, so the three-way score equals the whole decrease, 22 × 6 = 132.
  EXPECT_EQ(s.results[3].score, 22.0 * 6.0 - 0.0);
  // The two-way map wins because counts are scanned in increasing order and a tie keeps the first.
  EXPECT_EQ(s.best.numPartitions, 2u);
  EXPECT_EQ(s.best.binToPartition, (std::vector<uword>{0, 0, 1}));
}

TEST(BranchAssignmentSearch, PenaltiesChangeScoresNotTheChoiceOfBest) {
  // With values 0, 4 and 10, every two-way grouping leaves error, so only all bins apart reach
  // objective 0.
  FakeRouter router = constantBinsRouter({0, 4, 10}, {2, 2, 2}, {0, 0, 1});
  SearchArgs a;
  a.maxPartitions = 3;
  a.parentImpurity = 22.0;
  a.outer.min_impurity_decrease = 1.5;
  a.outer.branching_penalty = 7.0;
  std::mt19937_64 rng(11);
  const ShapeBranchAssignmentSearch s = search(router, a, rng);
  ASSERT_TRUE(s.results[3].valid);
  const ShapeBranchAssignmentSearchResult& r = s.results[3];
  EXPECT_EQ(r.objective, 0.0);  // every bin alone
  // One partition beyond two costs one penalty of 7, on top of min_impurity_decrease 1.5.
  EXPECT_EQ(r.score, 22.0 * 6.0 - 1.5 - 7.0);
  EXPECT_EQ(s.best.numPartitions, 3u);  // lowest objective wins, whatever its score
}

TEST(BranchAssignmentSearch, EmptySeparateLastBinJoinsTheFullestPartition) {
  struct Case {
    const char* name;
    std::vector<uword> counts;  // of bins 0..2; the last bin is empty
  };
  // Bins 0 and 2 share value 0 and bin 1 holds 10, so the split keeps bin 1 apart. With counts {2,
  // 5, 1} bin 1's side holds 5 against 3; with {2, 3, 1} both hold 3 and the lower index wins.
  const std::vector<Case> cases = {{"larger side", {2, 5, 1}}, {"tie", {2, 3, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uword> counts = c.counts;
    counts.push_back(0);
    // The last bin is empty and left undecided by the root split.
    FakeRouter router = constantBinsRouter({0, 10, 0, 0}, counts, {0, 1, 0, 2});
    SearchArgs a;
    a.maxPartitions = 2;
    a.separateLastBin = true;
    std::mt19937_64 rng(4);
    const ShapeBranchAssignmentSearch s = search(router, a, rng);
    const ShapeBranchAssignmentSearchResult& r = s.results[2];
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.binToPartition[0], r.binToPartition[2]);
    EXPECT_NE(r.binToPartition[0], r.binToPartition[1]);
    const uword fullest = r.partitionSampleCounts[0] >= r.partitionSampleCounts[1] ? 0 : 1;
    EXPECT_EQ(r.binToPartition[3], fullest);
    // Only the first case makes bin 1's side strictly fuller.
    if (c.counts[1] > 3) {
      EXPECT_EQ(r.binToPartition[3], r.binToPartition[1]);
    }
  }
}

TEST(BranchAssignmentSearch, FinishedResultsNeedADecreaseAboveTheSlack) {
  // The last bin holds no sample but carries weight (a router can hand over anything), so
  // moving it into the fullest partition after the search changes the objective: the best
  // map recorded, (0, 1, 0), scores 0; the finished map (0, 1, 1) scores a^2 / 8 = 2^-41,
  // and the parent impurity sets the decrease left over.
  const double a = std::ldexp(1.0, -19);
  // The arguments are statistics, weights {2, 1, 1}, sample counts {1, 2, 0} and root sides {0, 1,
  // 2}. Bin 2 is weighted but empty and undecided, and W = 4.
  FakeRouter router({{{0, 0}}, {{a, a * a}}, {{0, 0}}}, {2, 1, 1}, {1, 2, 0}, {0, 1, 2});
  struct Case {
    double parentImpurity;
    bool valid;
  };
  const std::vector<Case> cases = {
      {0x1p-41 + 0x1p-55, false},  // decrease 2^-53
      {0x1p-41 + 0x1p-54, false},  // decrease exactly 2^-52
      {0x1p-41 + 0x1p-53, true},   // decrease 2^-51
      {0x1p-41, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parentImpurity);
    SearchArgs args;
    args.maxPartitions = 2;
    args.separateLastBin = true;
    args.parentImpurity = c.parentImpurity;
    std::mt19937_64 rng(3);
    const ShapeBranchAssignmentSearch s = search(router, args, rng);
    const ShapeBranchAssignmentSearchResult& r = s.results[2];
    EXPECT_EQ(r.binToPartition, (std::vector<uword>{0, 1, 1}));
    EXPECT_EQ(r.objective, 0x1p-41);
    // W = 4 multiplies the excess of the parent impurity over 2^-41.
    EXPECT_EQ(r.impurityDecrease, (c.parentImpurity - 0x1p-41) * 4.0);
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(s.best.valid, c.valid);
  }
}

TEST(BranchAssignmentSearch, PartitionWithoutSamplesDisappearsInTheRelabelling) {
  // Cyclic seed for k = 3 over three bins is (0, 1, 2); bin 1 holds no sample, so only two
  // partitions are non-empty and the map is recorded for k = 2, then relabelled (0, 0, 1).
  arma::Mat<float> y = {{1.0f, 2.0f, 10.0f, 12.0f}};
  arma::Row<float> w = {1.0f, 1.0f, 1.0f, 1.0f};
  // Bin 1 is empty. With no root sides and no thresholds, neither the defaults nor the scan run.
  FakeRouter router = absoluteErrorRouter({{0, 1}, {}, {2, 3}}, w);
  // Unset: absolute error does not descend, so only the cyclic seeds are tried. The k = 2 seed {0,
  // 1, 0} leaves a single non-empty partition and is dropped.
  ScopedEnv cd("VARNELKIT_MAE_CD", nullptr);
  SearchArgs a;
  a.criterion = AbsoluteError;
  a.maxPartitions = 3;
  a.parentImpurity = 5.0;
  a.ysub = &y;
  a.wsub = &w;
  a.nSamples = 4;
  std::mt19937_64 rng(2);
  const ShapeBranchAssignmentSearch s = search(router, a, rng);
  const ShapeBranchAssignmentSearchResult& r = s.results[2];
  ASSERT_TRUE(r.valid);
  EXPECT_FALSE(s.results[3].valid);
  EXPECT_EQ(r.numPartitions, 2u);
  EXPECT_EQ(r.binToPartition, (std::vector<uword>{0, 0, 1}));
  EXPECT_EQ(r.partitionSampleCounts, (std::vector<uword>{2, 2}));
  // Absolute-error results carry no partition weights or statistics.
  EXPECT_TRUE(r.partitionWeights.empty());
  EXPECT_TRUE(r.partitionStatistics.empty());
  // No default map exists, so none is feasible.
  EXPECT_FALSE(r.defaultSplitFeasible);
}

TEST(BranchAssignmentSearch, InfeasibleDefaultMapStillReplacesTheSeed) {
  // Samples per bin 3, 1, 2, 2 (last); minLeaf 2. The root split (0, 1, 0, 0) leaves one
  // sample alone, so it is infeasible, but it is the only default map and replaces every
  // absolute-error seed. From it, k = 3 can only place the last bin: (0,1,0,1) holds two
  // partitions, the others hold a lone sample. The cyclic seed (0,1,2,·) would have given a
  // three-way map (0,1,2,1).
  arma::Mat<float> y = {{1, 2, 3, 4, 5, 6, 7, 8}};
  arma::Row<float> w(8, arma::fill::ones);
  // Root sides {0, 1, 0, 0} put bin 1's lone sample alone on side 1.
  FakeRouter router = absoluteErrorRouter({{0, 1, 2}, {3}, {4, 5}, {6, 7}}, w, {0, 1, 0, 0});
  ScopedEnv cd("VARNELKIT_MAE_CD", "1");
  SearchArgs a;
  a.criterion = AbsoluteError;
  a.maxPartitions = 3;
  a.outer.min_leaf_size = 2;
  // Zero iterations: the descent runs but changes nothing.
  a.cd = CoordinateDescentParams{0, 0};
  a.separateLastBin = true;
  a.ysub = &y;
  a.wsub = &w;
  a.nSamples = 8;
  std::mt19937_64 rng(6);
  const ShapeBranchAssignmentSearch s = search(router, a, rng);
  EXPECT_FALSE(s.best.defaultSplitFeasible);
  ASSERT_TRUE(s.results[2].valid);
  EXPECT_FALSE(s.results[3].valid);
  EXPECT_EQ(s.results[2].binToPartition, (std::vector<uword>{0, 1, 0, 1}));
}

TEST(BranchAssignmentSearch, SeedNoBetterThanTheBestDefaultMapIsReplacedByIt) {
  // Bins of values 0 (two samples), 1, 1, 1 and 3. The k-means seed for two partitions is
  // {0 0} | {1 1 1 3}, objective 0.5, and coordinate descent cannot improve it; from
  // {0 0 1 1} | {1 3}, also 0.5, one move reaches {0 0 1 1 1} | {3}, objective 0.2.
  struct Case {
    std::string name;
    std::vector<uword> rootSides;
    std::vector<uword> best;
    double objective;
  };
  const std::vector<Case> cases = {
      {"a tie replaces the seed", {0, 0, 0, 1, 1}, {0, 0, 0, 0, 1}, 0.2},
      {"a better seed stays", {0, 1, 0, 1, 0}, {0, 1, 1, 1, 1}, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bins of values 0, 1, 1, 1 and 3 with counts 2, 1, 1, 1 and 1; root sides vary by case.
    FakeRouter router = constantBinsRouter({0, 1, 1, 1, 3}, {2, 1, 1, 1, 1}, c.rootSides);
    SearchArgs args;
    args.maxPartitions = 2;
    args.parentImpurity = 1.0;
    // Three iterations with patience 1.
    args.cd = CoordinateDescentParams{3, 1};
    std::mt19937_64 rng(8);
    const ShapeBranchAssignmentSearch s = search(router, args, rng);
    ASSERT_TRUE(s.results[2].valid);
    EXPECT_EQ(s.results[2].binToPartition, c.best);
    EXPECT_DOUBLE_EQ(s.results[2].objective, c.objective);
  }
}

TEST(BranchAssignmentSearch, AbsoluteErrorDescendsOnlyForTheAcceptedSpellings) {
  arma::Mat<float> y = {{1, 9, 2, 8, 3, 7, 4, 6, 5, 5}};
  arma::Row<float> w(10, arma::fill::ones);
  // Root sides {0, 0, 1, 1, 1} give a default map, so every seed is replaced by it.
  FakeRouter router =
      absoluteErrorRouter({{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}}, w, {0, 0, 1, 1, 1});
  struct Case {
    const char* value;
    bool descends;
  };
  // Only the four exact spellings count. Other cases, surrounding spaces and other words leave
  // descent off.
  const std::vector<Case> cases = {
      {nullptr, false}, {"", false},    {"0", false},    {"True", false}, {"YES", false},
      {"Yes", false},   {" 1", false},  {"1 ", false},   {"on", false},   {"1", true},
      {"true", true},   {"TRUE", true}, {"yes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    ScopedEnv cd("VARNELKIT_MAE_CD", c.value);
    SearchArgs a;
    a.criterion = AbsoluteError;
    a.maxPartitions = 3;
    a.cd = CoordinateDescentParams{2, 2};
    a.ysub = &y;
    a.wsub = &w;
    a.nSamples = 10;
    std::mt19937_64 rng(8);
    search(router, a, rng);
    // Coordinate descent is the only draw of an absolute-error search.
    EXPECT_EQ(rng != std::mt19937_64(8), c.descends);
  }
}

TEST(BranchAssignmentSearch, RefusesBadInputWithClearMessages) {
  arma::Mat<float> y = {{1, 2, 3, 4}};
  arma::Row<float> w(4, arma::fill::ones);
  FakeRouter aeRouter = absoluteErrorRouter({{0}, {1, 2}, {3}}, w, {0, 1, 1});
  FakeRouter seRouter = constantBinsRouter({0, 1, 2}, {1, 1, 1}, {0, 1, 1});
  // Two bins with no root split, marked untrained below.
  FakeRouter untrained = constantBinsRouter({0, 1}, {1, 1});
  untrained.untrain();
  // Two statistics entries, one weight and two counts: per-bin vectors of unequal length.
  FakeRouter uneven({{{1.0, 1.0}}, {{2.0, 4.0}}}, {1.0}, {1, 1});
  // Two columns, while the router refers to sample 3.
  arma::Mat<float> narrowY = {{1, 2}};

  struct Case {
    const char* name;
    const InnerDiscretizerD* router;
    LearningCriterion criterion;
    std::vector<uword> classes;
    const arma::Mat<float>* ysub;
    const arma::Row<float>* wsub;
    uword nSamples;
    uword maxPartitions;
    std::string message;
  };
  // The "index beyond nSamples" case names sample 3 with nSamples 3. The "index beyond ysub" case
  // passes nSamples 4, so that check passes and the out-of-range read reaches the matrix bounds
  // check.
  const std::vector<Case> cases = {
      {"untrained", &untrained, SquaredError, {}, nullptr, nullptr, 0, 3,
       "Cannot use discretizer outputs without first training it"},
      {"no ysub", &aeRouter, AbsoluteError, {}, nullptr, &w, 4, 3,
       "searchShapeBranchAssignmentFromDiscretizer(AbsoluteError): ysub and wsub required"},
      {"no wsub", &aeRouter, AbsoluteError, {}, &y, nullptr, 4, 3,
       "searchShapeBranchAssignmentFromDiscretizer(AbsoluteError): ysub and wsub required"},
      {"index beyond nSamples", &aeRouter, AbsoluteError, {}, &y, &w, 3, 3,
       "searchShapeBranchAssignmentFromDiscretizer: discretizer sample index >= Xsub columns"},
      {"index beyond ysub", &aeRouter, AbsoluteError, {}, &narrowY, &w, 4, 3,
       "Mat::operator(): index out of bounds"},
      {"entropy without classes", &seRouter, Entropy, {}, nullptr, nullptr, 0, 3,
       "makeBranchAssignment(Entropy): classesPerOutput must be non-empty"},
      {"gini without classes", &seRouter, Gini, {}, nullptr, nullptr, 0, 3,
       "makeBranchAssignment(Gini): classesPerOutput must be non-empty"},
      {"criterion 3", &seRouter, static_cast<LearningCriterion>(3), {}, nullptr, nullptr, 0, 3,
       "makeBranchAssignment: nested leaf stats overload supports SquaredError/Entropy/Gini "
       "only"},
      {"one partition", &seRouter, SquaredError, {}, nullptr, nullptr, 0, 1,
       "searchShapeBranchAssignmentFromDiscretizer: maxPartitions must be at least 2"},
      {"uneven per-bin vectors", &uneven, SquaredError, {}, nullptr, nullptr, 0, 3,
       "searchShapeBranchAssignmentFromDiscretizer: the router's per-bin vectors differ in "
       "length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchArgs a;
    a.criterion = c.criterion;
    a.classes = c.classes;
    a.ysub = c.ysub;
    a.wsub = c.wsub;
    a.nSamples = c.nSamples;
    a.maxPartitions = c.maxPartitions;
    std::mt19937_64 rng(1);
    // Each case must fail with exactly its message.
    EXPECT_EQ(thrownMessage([&] { search(*c.router, a, rng); }), c.message);
  }
}

// ---------------------------------------------------------------------------------------
// Weights and targets spanning many orders of magnitude: running sums keep residue of the
// largest values that passed through them, far above any fixed fraction of the objective.

namespace {

// A router of `bins` bins, each holding up to three samples whose weights and targets come
// from the palettes; bin statistics are the samples' sums, as a trained router holds them.
FakeRouter wideMagnitudeRouter(LearningCriterion criterion, std::mt19937_64& gen, uword bins,
                               const std::vector<double>& weightPalette,
                               const std::vector<double>& targetPalette, bool rootSplit) {
  NestedBinStatistics stats;
  std::vector<double> weights;
  std::vector<uword> counts;
  std::vector<uword> sides;
  for (uword b = 0; b < bins; ++b) {
    // Zero to three samples per bin, so some bins are empty and weightless.
    const uword samples = gen() % 4;
    double w = 0.0;
    std::vector<double> sums(criterion == SquaredError ? 2 : 3, 0.0);
    for (uword s = 0; s < samples; ++s) {
      const double sw = weightPalette[gen() % weightPalette.size()];
      const double y = targetPalette[gen() % targetPalette.size()];
      w += sw;
      if (criterion == SquaredError) {
        sums[0] += sw * y;
        sums[1] += sw * y * y;
      } else {
        // Classification puts each sample's weight on one of three classes at random.
        sums[gen() % 3] += sw;
      }
    }
    stats.push_back({sums});
    weights.push_back(w);
    counts.push_back(samples);
    // Same side pattern as the near-tie test: halves on sides 0 and 1, the last bin undecided.
    sides.push_back(b == bins - 1 ? 2 : b < bins / 2 ? 0 : 1);
  }
  std::vector<double> cuts(bins - 1);
  for (uword b = 0; b + 1 < bins; ++b) cuts[b] = static_cast<double>(b);
  // Without a root split the thresholds remain, so the scan runs instead.
  if (!rootSplit) sides.clear();
  return FakeRouter(std::move(stats), std::move(weights), std::move(counts), std::move(sides),
                    std::move(cuts));
}

struct Palettes {
  const char* name;
  std::vector<double> weights;
  std::vector<double> targets;
};

const std::vector<Palettes>& widePalettes() {
  // The first two palettes include zero weights and span 60 and 80 binary orders of magnitude; the
  // integer palette keeps sums exact.
  static const std::vector<Palettes> palettes{
      {"1e-30 .. 1e30", {0.0, 1e-30, 1.0, 3.0, 1e30}, {-1e30, -3.0, 1e-30, 0.5, 7.0, 1e30}},
      {"2^-40 .. 2^40", {0.0, 0x1p-40, 1.0, 3.0, 0x1p40}, {-0x1p40, -1.0, 0x1p-40, 2.5, 0x1p40}},
      {"integers", {0.0, 1.0, 2.0, 3.0}, {-2.0, 0.0, 1.0, 5.0}},
  };
  return palettes;
}

}  // namespace

TEST(BranchAssignmentSearch, MatchesTheFromScratchSearchWithWeightsOfEveryMagnitude) {
  std::mt19937_64 gen(4242);
  uword searched = 0;
  uword valid = 0;
  for (const Palettes& palette : widePalettes()) {
    for (const LearningCriterion criterion : {SquaredError, Entropy, Gini}) {
      for (uword trial = 0; trial < 120; ++trial) {
        const uword bins = 3 + gen() % 14;
        const FakeRouter router = wideMagnitudeRouter(criterion, gen, bins, palette.weights,
                                                      palette.targets, trial % 3 != 0);
        SearchArgs a;
        a.criterion = criterion;
        a.maxPartitions = 2 + trial % 3;
        a.outer.min_leaf_size = 1 + trial % 4;
        a.cd = CoordinateDescentParams{1 + trial % 6, trial % 3};
        a.classes = {3};
        // Squared-error parents of 1e30 or 1e60 match targets whose squares reach 1e60.
        a.parentImpurity = criterion == SquaredError ? (trial % 2 ? 1e30 : 1e60) : 1.6;
        a.separateLastBin = trial % 2 == 0;
        SCOPED_TRACE(std::string(palette.name) + " criterion " + std::to_string(criterion) +
                     " trial " + std::to_string(trial));
        const std::uint64_t seed = gen();
        std::mt19937_64 fastRng(seed);
        std::mt19937_64 referenceRng(seed);
        const ShapeBranchAssignmentSearch fast = search(router, a, fastRng);
        const ShapeBranchAssignmentSearch reference = ReferenceSearch(router, a, referenceRng).run();
        expectSameSearch(fast, reference);
        EXPECT_EQ(fastRng, referenceRng);
        ++searched;
        if (reference.best.valid) ++valid;
      }
    }
  }
  // 3 palettes × 3 criteria × 120 trials.
  EXPECT_EQ(searched, 3u * 3u * 120u);
  // More than a third of the searches must yield a valid result, so the comparisons cover recorded
  // maps.
  EXPECT_GT(valid, searched / 3);
}

TEST(BranchAssignmentSearch, MatchesTheFromScratchSearchOnLargeRoutersAndLongDescents) {
  // A thousand bins and up to six sweeps: the running sums see every bin many times over.
  std::mt19937_64 gen(777);
  for (const Palettes& palette : widePalettes()) {
    for (const LearningCriterion criterion : {SquaredError, Gini, Entropy}) {
      const FakeRouter router =
          wideMagnitudeRouter(criterion, gen, 1000, palette.weights, palette.targets, true);
      SearchArgs a;
      a.criterion = criterion;
      a.maxPartitions = 3;
      // Six descent iterations with patience 1.
      a.cd = CoordinateDescentParams{6, 1};
      a.classes = {3};
      a.parentImpurity = criterion == SquaredError ? 1e60 : 1.6;
      a.separateLastBin = true;
      SCOPED_TRACE(std::string(palette.name) + " criterion " + std::to_string(criterion));
      const std::uint64_t seed = gen();
      std::mt19937_64 fastRng(seed);
      std::mt19937_64 referenceRng(seed);
      const ShapeBranchAssignmentSearch fast = search(router, a, fastRng);
      const ShapeBranchAssignmentSearch reference = ReferenceSearch(router, a, referenceRng).run();
      expectSameSearch(fast, reference);
      EXPECT_EQ(fastRng, referenceRng);
    }
  }
}

TEST(BranchAssignmentSearch, ThresholdScanFindsTheSplitBetweenWeightsOfEveryMagnitude) {
  // Seven bins without a root split: the scan alone runs (two partitions, no descent). Bin 6
  // (weight 1e30, mean 1) and bin 5 (3e30, mean 0) each carry variance 7/12; bin 0 shares bin
  // 6's mean, bins 1 .. 4 bin 5's. Keeping 5 and 6 apart with bin 0 beside 6 is best:
  // 0111110 at about 7/12. A running sum that held 1e30 has lost bin 0's weight of 3.
  const std::vector<double> weights{3.0, 1e-30, 0.0, 2.0, 1e-30, 3e30, 1e30};
  const std::vector<double> means{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0};
  const std::vector<double> variances{0.0, 0.0, 0.0, 0.0, 0.0, 7.0 / 12.0, 7.0 / 12.0};
  NestedBinStatistics stats;
  for (uword b = 0; b < weights.size(); ++b) {
    const double w = weights[b];
    // The second statistic is w(variance + mean²), so sum of squares over w minus mean² gives back
    // the variance.
    stats.push_back({{w * means[b], w * (variances[b] + means[b] * means[b])}});
  }
  // Counts {3, 1, 1, 1, 1, 3, 3} under minimum leaf 3. No root sides and six thresholds: the scan
  // alone runs.
  const FakeRouter router(stats, weights, {3, 1, 1, 1, 1, 3, 3}, {}, {0, 1, 2, 3, 4, 5});
  SearchArgs a;
  a.criterion = SquaredError;
  a.parentImpurity = 0.6875;
  a.maxPartitions = 2;
  a.outer.min_leaf_size = 3;
  a.cd = CoordinateDescentParams{0, 0};
  a.separateLastBin = false;
  std::mt19937_64 fastRng(5);
  std::mt19937_64 referenceRng(5);
  const ShapeBranchAssignmentSearch fast = search(router, a, fastRng);
  const ShapeBranchAssignmentSearch reference = ReferenceSearch(router, a, referenceRng).run();
  expectSameSearch(fast, reference);
  ASSERT_TRUE(fast.best.valid);
  // Bins 0 and 6 together against bins 1 to 5.
  EXPECT_EQ(fast.best.binToPartition, (std::vector<uword>{0, 1, 1, 1, 1, 1, 0}));
  EXPECT_NEAR(fast.best.objective, 7.0 / 12.0, 1e-12);
}

TEST(BranchAssignmentSearch, AbsoluteErrorDescentsMatchWithTiedTargetsAndWeightsOfEveryMagnitude) {
  // Targets from a small palette tie across bins: with equal weights the running losses are
  // the from-scratch losses; with differing weights the search falls back to from-scratch
  // objectives. Weights of every magnitude leave residue in the running partition weights.
  ScopedEnv cd("VARNELKIT_MAE_CD", "1");
  std::mt19937_64 gen(515);
  // Targets repeat across bins. On even trials an offset of 0.001·b keeps bins apart.
  const std::vector<float> targets{-1e30f, -2.0f, 0.0f, 1e-30f, 0.5f, 3.0f, 1e30f};
  const std::vector<std::vector<float>> weightPalettes{
      {1.0f}, {1.0f, 2.0f}, {0.0f, 1e-30f, 1.0f, 3.0f, 1e30f}, {0x1p-40f, 0.3f, 0x1p40f}};
  for (const char* backend : {"", "sort", "bst"}) {
    ScopedEnv choice("VARNELKIT_MAE_BACKEND", backend);
    for (uword trial = 0; trial < 24; ++trial) {
      const std::vector<float>& palette = weightPalettes[trial % weightPalettes.size()];
      const uword bins = 3 + gen() % 12;
      InnerDiscretizerD::BinIndexLists lists(bins);
      std::vector<float> ys;
      std::vector<float> ws;
      for (uword b = 0; b < bins; ++b) {
        // On every third trial the last bin is empty.
        const uword samples = b + 1 == bins && trial % 3 == 0 ? 0 : 1 + gen() % 3;
        for (uword s = 0; s < samples; ++s) {
          lists[b].push_back(ys.size());
          ys.push_back(targets[gen() % targets.size()] + (trial % 2 ? 0.0f : 0.001f * b));
          ws.push_back(palette[gen() % palette.size()]);
        }
      }
      const arma::Mat<float> y(ys.data(), 1, ys.size());
      const arma::Row<float> w(ws.data(), ws.size());
      const FakeRouter router =
          absoluteErrorRouter(lists, w, trial % 4 == 0 ? std::vector<uword>{}
                                                        : std::vector<uword>(bins, 0));
      SearchArgs a;
      a.criterion = AbsoluteError;
      a.maxPartitions = 2 + trial % 3;
      a.outer.min_leaf_size = 1 + trial % 2;
      a.cd = CoordinateDescentParams{4, 2};
      a.parentImpurity = 1e31;
      a.separateLastBin = trial % 2 == 0;
      a.ysub = &y;
      a.wsub = &w;
      a.nSamples = y.n_cols;
      SCOPED_TRACE(std::string(backend) + " trial " + std::to_string(trial));
      std::mt19937_64 fastRng(trial);
      std::mt19937_64 referenceRng(trial);
      expectSameSearch(search(router, a, fastRng), ReferenceSearch(router, a, referenceRng).run());
      EXPECT_EQ(fastRng, referenceRng);
    }
  }
}

TEST(BranchAssignmentSearch, AbsoluteErrorEnclosuresAllowForTheLastBinsRoundTrip) {
  // The separate last bin outweighs the others by 2^53 and more. The from-scratch build of a
  // placement puts it into partition 0, takes it out and moves it on: partition 0's weight
  // comes back off by up to u times the last bin's weight (it vanishes when below that), while
  // the placement enclosures start from the running weights. The last bin's targets are equal,
  // so its own loss is 0 and the light bins make the objective: a lost term shows. Sums of the
  // first palette hit half an ulp of 2^60 (32 + 32 + 64 = 128), a tie that rounds by the full
  // u of the last bin's weight, an eighth of the room the enclosures keep for these moves.
  struct Case {
    const char* name;
    float lastSampleWeight;  // of each of the last bin's two samples
    std::vector<float> weights;
  };
  const std::vector<Case> cases = {
      {"sums near half an ulp of 2^60", 0x1p59f, {32.0f, 31.75f, 63.5f, 64.0f, 0.25f}},
      {"1e30 over mostly zero weights", 5e29f, {0.0f, 0.0f, 0.0f, 1e-30f, 1.0f, 3.0f}},
      {"just past 2^53", 0x1p53f, {1.0f, 2.0f, 0.5f}},
  };
  ScopedEnv cd("VARNELKIT_MAE_CD", "1");
  std::mt19937_64 gen(61);
  for (const Case& c : cases) {
    for (const char* backend : {"", "sort", "bst"}) {
      ScopedEnv choice("VARNELKIT_MAE_BACKEND", backend);
      for (uword bins = 4; bins <= 8; ++bins) {
        for (uword K = 2; K <= 4; ++K) {
          // Two samples per bin; distinct targets in every light bin, so no target is
          // shared by bins of differing weights.
          InnerDiscretizerD::BinIndexLists lists(bins);
          std::vector<float> ys;
          std::vector<float> ws;
          for (uword b = 0; b < bins; ++b) {
            const bool last = b + 1 == bins;
            for (uword s = 0; s < 2; ++s) {
              lists[b].push_back(ys.size());
              // The last bin's two targets are both 100; a light bin b gets b + 0.5 and b + 10.5.
              ys.push_back(last ? 100.0f : static_cast<float>(b) + 10.0f * s + 0.5f);
              ws.push_back(last ? c.lastSampleWeight : c.weights[gen() % c.weights.size()]);
            }
          }
          const arma::Mat<float> y(ys.data(), 1, ys.size());
          const arma::Row<float> w(ws.data(), ws.size());
          const FakeRouter router = absoluteErrorRouter(lists, w);
          SearchArgs a;
          a.criterion = AbsoluteError;
          a.maxPartitions = K;
          a.cd = CoordinateDescentParams{3, 1};
          a.parentImpurity = 1e3;
          a.separateLastBin = true;
          a.ysub = &y;
          a.wsub = &w;
          a.nSamples = y.n_cols;
          SCOPED_TRACE(std::string(c.name) + " backend '" + backend + "' bins " +
                       std::to_string(bins) + " K " + std::to_string(K));
          const std::uint64_t seed = gen();
          std::mt19937_64 fastRng(seed);
          std::mt19937_64 referenceRng(seed);
          ShapeBranchAssignmentSearch fast;
          // The search must not throw on these weights before its results are compared.
          ASSERT_NO_THROW(fast = search(router, a, fastRng));
          expectSameSearch(fast, ReferenceSearch(router, a, referenceRng).run());
          EXPECT_EQ(fastRng, referenceRng);
        }
      }
    }
  }
}
