// Time of one numeric fallback router training (construction, threshold choice, collapse) per
// criterion, at several sample counts. Run through bench/bench_fallback_router.sh, or
// directly:
//
//     fallback_router_bench [samples,...] [repeats] [min leaf size]
//
// Absolute error runs on every backend, and once more on zero-inflated targets, where whole
// runs of thresholds tie up to rounding.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench/single_feature_data.hpp"
#include "discretizers/discretizer_factories.hpp"
#include "trees/numeric_fallback_discretizer.hpp"

namespace {

// Returns times[size / 2] after sorting, which for an even count is the upper middle value: runs
// of 1, 2, 3 and 9 ms give 3.
template <typename Search>
double medianMilliseconds(int repeats, Search&& search) {
  std::vector<double> times;
  for (int rep = 0; rep < repeats; ++rep) {
    const auto start = std::chrono::steady_clock::now();
    search();
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - start;
    times.push_back(elapsed.count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<arma::uword> sizes;
  // Sample counts come as one comma-separated argument, each item parsed with stoull.
  std::stringstream list(argc > 1 ? argv[1] : "20000,50000,100000");
  for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoull(item));
  const int repeats = argc > 2 ? std::stoi(argv[2]) : 5;
  const arma::uword minLeaf = argc > 3 ? std::stoull(argv[3]) : 1;
  const std::vector<arma::uword> classes{4};

  // Header row: a 28-wide label column, then one 12-wide column per sample count, matching the
  // cells printed below.
  std::printf("%-28s", "ms per router (median)");
  for (const arma::uword n : sizes) std::printf("%12llu", static_cast<unsigned long long>(n));
  std::printf("\n");
  // One printed row: label, criterion, value for VARNELKIT_MAE_BACKEND, whether zero-inflated
  // targets are used, and whether a trained router is handed over.
  struct Row {
    const char* name;
    LearningCriterion criterion;
    const char* backend;  // VARNELKIT_MAE_BACKEND, or nullptr
    bool zeroInflated;
    bool reuseOrder = false;  // hand over a router of the row, as the split search does
  };
  const std::vector<Row> rows = {
      {"Entropy", Entropy, nullptr, false},
      {"Gini", Gini, nullptr, false},
      {"SquaredError", SquaredError, nullptr, false},
      {"SquaredError, order reused", SquaredError, nullptr, false, true},
      {"AbsoluteError", AbsoluteError, nullptr, false},
      {"AbsoluteError sort", AbsoluteError, "sort", false},
      {"AbsoluteError bst", AbsoluteError, "bst", false},
      {"AbsoluteError 0-inflated", AbsoluteError, nullptr, true},
      {"AbsoluteError 0-infl. bst", AbsoluteError, "bst", true},
  };
  std::vector<SingleFeatureData> data;
  // Every size's data is generated once, with zero-inflated targets, before any timing, so all
  // rows see the same samples.
  for (const arma::uword n : sizes) data.push_back(makeSingleFeatureData(n, true));
  for (const Row& row : rows) {
    // The variable is set or cleared for every row so a backend chosen by an earlier row does not
    // carry over.
    if (row.backend != nullptr) {
      setenv("VARNELKIT_MAE_BACKEND", row.backend, 1);
    } else {
      unsetenv("VARNELKIT_MAE_BACKEND");
    }
    std::printf("%-28s", row.name);
    for (const SingleFeatureData& d : data) {
      const FeatureInfo feature{Continuous, arma::Col<arma::uword>{0}};
      auto sorter = makeRegressionDiscretizer(SquaredError, feature);
      // The 8-bin squared-error router is trained only for reuseOrder rows and outside the timed
      // lambda; other rows pass nullptr.
      if (row.reuseOrder) sorter->trainOnFeature(d.X, feature, d.targets, 1, 0.0, 0, 8, d.weights);
      const InnerDiscretizerD* sortedBy = row.reuseOrder ? sorter.get() : nullptr;
      const double ms = medianMilliseconds(repeats, [&] {
        // Classification criteria get labels and the class counts; regression criteria get plain
        // or zero-inflated targets and the optional router.
        if (row.criterion == Entropy || row.criterion == Gini) {
          searchNumericFallbackBranching(row.criterion, d.X, 0, d.labels, d.weights, minLeaf,
                                         classes);
        } else {
          searchNumericFallbackBranching(row.criterion, d.X, 0,
                                         row.zeroInflated ? d.zeroInflated : d.targets,
                                         d.weights, minLeaf, sortedBy);
        }
      });
      std::printf("%12.2f", ms);
      // Flushed so each cell shows as soon as it is measured.
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  return 0;
}
