// Time of one branch-assignment search per criterion over a univariate router of about 1,000
// bins (k = 2..4 by default, coordinate descent with 10 sweeps at most and patience 5). Run
// through bench/bench_branch_assignment_search.sh, or directly:
//
//     branch_assignment_search_bench [samples] [repeats] [criteria, e.g. egsa]
//         [largest k, default 4] [share of missing values, default 0.01]
//
// The model's defaults search k = 2 only, mostly on features without missing values:
// `branch_assignment_search_bench 10000 10 s 2 0` is closest to a default fit's searches.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/single_feature_data.hpp"
#include "discretizers/discretizer_factories.hpp"
#include "discretizers/impurity.hpp"
#include "trees/branch_assignment_search.hpp"

namespace {

// Passed as the leaf limit to each router's trainOnFeature, so a router holds at most this many
// bins.
constexpr arma::uword kMaxLeaves = 1000;

double summed(const std::vector<double>& v) {
  double s = 0.0;
  for (const double x : v) s += x;
  return s;
}

// The node's own impurity, from the router's per-bin sums (or from all samples for MAE).
double parentImpurity(LearningCriterion criterion, const InnerDiscretizerD& router,
                      const SingleFeatureData& d) {
  // For absolute error the node's impurity is the MAE around the weighted median of all samples,
  // not a sum over bins, so targets and weights are copied to float vectors first.
  if (criterion == AbsoluteError) {
    const std::vector<float> y(d.targets.begin(), d.targets.end());
    const std::vector<float> w(d.weights.begin(), d.weights.end());
    return weightedMedianAndMae(y, w).mae;
  }
  // Sums the per-bin statistics entry by entry, per output: the first bin fixes the number of
  // outputs and each output grows to its longest vector, so bins {[2,1]} and {[0,1,3]} give
  // [2,2,3].
  std::vector<std::vector<double>> total;
  for (const auto& bin : router.binStatistics()) {
    if (total.empty()) total.assign(bin.size(), {});
    for (std::size_t o = 0; o < bin.size(); ++o) {
      if (total[o].size() < bin[o].size()) total[o].resize(bin[o].size(), 0.0);
      for (std::size_t i = 0; i < bin[o].size(); ++i) total[o][i] += bin[o][i];
    }
  }
  if (criterion == Entropy) return entropyImpurity(total);
  if (criterion == Gini) return giniImpurity(total);
  // Squared error takes the summed statistics together with the total weight over all bins.
  return squaredErrorImpurity(total, summed(router.binWeights()));
}

const char* nameOf(LearningCriterion c) {
  switch (c) {
    case Entropy: return "Entropy";
    case Gini: return "Gini";
    case SquaredError: return "SquaredError";
    default: return "AbsoluteError (VARNELKIT_MAE_CD=1)";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const arma::uword n = argc > 1 ? std::stoull(argv[1]) : 20000;
  const int repeats = argc > 2 ? std::stoi(argv[2]) : 3;
  const std::string criteria = argc > 3 ? argv[3] : "egsa";  // initials of those to run
  const arma::uword maxK = argc > 4 ? std::stoull(argv[4]) : 4;
  const double missing = argc > 5 ? std::stod(argv[5]) : 0.01;
  // Set for the whole run, before any router is trained; the AbsoluteError label printed by nameOf
  // names it.
  setenv("VARNELKIT_MAE_CD", "1", 1);
  const SingleFeatureData d = makeSingleFeatureData(n, false, missing);
  const FeatureInfo feature{Continuous, arma::Col<arma::uword>{0}};
  const std::vector<arma::uword> classes = {4};

  TreeBuildingParams outer;
  outer.min_leaf_size = 1;
  const CoordinateDescentParams cd{10, 5};

  std::printf("%llu samples, %g missing, k = 2..%llu, max_iters 10, patience 5, best of %d\n",
              static_cast<unsigned long long>(n), missing, static_cast<unsigned long long>(maxK),
              repeats);
  for (const LearningCriterion criterion : {Entropy, Gini, SquaredError, AbsoluteError}) {
    // The criterion's initial is taken from "egsa", with AbsoluteError mapped to 'a'; a criterion
    // whose initial is absent from the argument is skipped, so "a" keeps only AbsoluteError.
    if (criteria.find("egsa"[criterion == AbsoluteError ? 3 : criterion]) == std::string::npos) {
      continue;
    }
    std::unique_ptr<InnerDiscretizerD> router;
    // Classification routers train on labels with one output of 4 classes; regression routers
    // train on the continuous targets.
    if (criterion == Entropy || criterion == Gini) {
      auto r = makeClassificationDiscretizer(criterion, feature);
      r->trainOnFeature(d.X, feature, d.labels, classes, 1, 0.0, 0, kMaxLeaves, d.weights);
      router = std::move(r);
    } else {
      auto r = makeRegressionDiscretizer(criterion, feature);
      r->trainOnFeature(d.X, feature, d.targets, 1, 0.0, 0, kMaxLeaves, d.weights);
      router = std::move(r);
    }
    // Computed once per criterion, outside the timed loop, so only the search itself is timed.
    const double parent = parentImpurity(criterion, *router, d);
    const bool absolute = criterion == AbsoluteError;

    // Wall and CPU minima are taken separately, so they may come from different repeats.
    double best = std::numeric_limits<double>::infinity();
    double bestCpu = std::numeric_limits<double>::infinity();
    ShapeBranchAssignmentSearch result;
    for (int rep = 0; rep < repeats; ++rep) {
      // Reseeded with 7 on every repeat so each repeat runs the same search; the printed result is
      // the last repeat's.
      std::mt19937_64 rng(7);
      const std::clock_t cpuStart = std::clock();
      const auto start = std::chrono::steady_clock::now();
      // The absolute-error search gets an empty class list plus the raw targets and weights; the
      // others get the class list and null pointers.
      result = searchShapeBranchAssignmentFromDiscretizer(
          *router, criterion, parent, maxK, outer, cd, rng,
          absolute ? std::vector<arma::uword>{} : classes, 1, absolute ? &d.targets : nullptr,
          absolute ? &d.weights : nullptr, n, true);
      const std::chrono::duration<double, std::milli> elapsed =
          std::chrono::steady_clock::now() - start;
      best = std::min(best, elapsed.count());
      // Clock ticks to milliseconds: 250000 ticks at 1000000 CLOCKS_PER_SEC give 250 ms.
      bestCpu = std::min(bestCpu, 1000.0 * static_cast<double>(std::clock() - cpuStart) /
                                      CLOCKS_PER_SEC);
    }
    std::printf("%-36s %5zu bins  %9.2f ms (cpu %9.2f ms)   best k = %llu, objective %.6g\n",
                nameOf(criterion), router->binStatistics().size(), best, bestCpu,
                static_cast<unsigned long long>(result.best.numPartitions), result.best.objective);
  }
  return 0;
}
