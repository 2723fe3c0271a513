#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "discretizers/categorical_splitters.hpp"
#include "discretizers/impurity.hpp"
#include "discretizers/incremental_weighted_median.hpp"
#include "discretizers/wavelet_tree.hpp"
#include "trees/weighted_mae_tree.hpp"

// Every weighted median in the library takes the midpoint of the two neighbouring values
// when the weight below the median lies within 1e-12 of half the total, absolutely. Each
// structure computes that on its own data, so each is checked on the same weights.

namespace {

using arma::uword;

// Values {1, 3} with weights {a, b}, a <= b: the weight below 3 falls short of half the
// total by exactly (b - a) / 2, and every sum involved is exact in double.
struct Gap {
  std::string name;
  float a;
  float b;
  bool midpoint;
};

std::vector<Gap> gaps() {
  const float a = std::ldexp(1.0f, -17);  // its float ulp is 2^-40
  const float big = std::ldexp(1.0f, 20);  // its float ulp is 2^-3
  return {
      {"exactly half", a, a, true},
      {"2^-41 short of half", a, a + std::ldexp(1.0f, -40), true},
      {"2^-40 short of half", a, a + 2 * std::ldexp(1.0f, -40), true},
      {"1.5 * 2^-40 short of half", a, a + 3 * std::ldexp(1.0f, -40), false},
      // 2^-4 short of half: a tiny share of the total, but far outside the absolute window.
      {"large weights", big, big + std::ldexp(1.0f, -3), false},
  };
}

struct Result {
  double median;
  double mae;
};

// Deviation about 2 is 1; about 3 it is 2a / (a + b).
double expectedMae(const Gap& g) {
  const double a = g.a;
  const double b = g.b;
  return g.midpoint ? 1.0 : 2.0 * a / (a + b);
}

struct Implementation {
  std::string name;
  std::function<Result(float a, float b)> run;
  bool reportsMedian = true;
};

std::vector<Implementation> implementations() {
  return {
      {"weightedMedianAndMaeSorted",
       [](float a, float b) {
         const WeightedMedianResult r = weightedMedianAndMaeSorted({1, 3}, {a, b});
         return Result{r.median, r.mae};
       }},
      {"weightedMedianAndMae",
       [](float a, float b) {
         const WeightedMedianResult r = weightedMedianAndMae({3, 1}, {b, a});
         return Result{r.median, r.mae};
       }},
      {"WaveletTreeMAE",
       [](float a, float b) {
         const WaveletTreeMAE tree(arma::Row<float>{3, 1}, arma::Row<float>{b, a});
         const MedianQueryResult r = tree.medianQuery(0, 1);
         return Result{r.median, r.meanAbsoluteDeviation};
       }},
      {"IncrementalWeightedMedian",
       [](float a, float b) {
         static const float values[] = {1, 3};
         IncrementalWeightedMedian m;
         m.reset(values, 2);
         m.insert(1, b);
         m.insert(0, a);
         const WeightedMedianResult r = m.result();
         return Result{r.median, r.mae};
       }},
      {"WeightedMAETree",
       [](float a, float b) {
         WeightedMAETree tree;
         tree.insert_batch({3, 1}, {b, a});
         const auto [centre, mae] = tree.medianAndMae();
         return Result{centre, mae};
       }},
      {"CategoricalRegressionSplitter prediction and impurity",
       [](float a, float b) {
         const arma::Mat<float> X(1, 2, arma::fill::ones);
         const arma::Row<float> w{b, a};
         const arma::Mat<float> y{{3, 1}};
         const CategoricalRegressionSplitter splitter(X, w, {0}, y, AbsoluteError);
         const std::vector<uword> both{0, 1};
         return Result{splitter.leafPrediction(both)[0], splitter.impurity(both)};
       }},
      {"CategoricalRegressionSplitter measured split",
       [](float a, float b) {
         const arma::Mat<float> X(1, 2, arma::fill::ones);
         const arma::Row<float> w{b, a};
         const arma::Mat<float> y{{3, 1}};
         const CategoricalRegressionSplitter splitter(X, w, {0}, y, AbsoluteError);
         const std::vector<uword> both{0, 1};
         splitter.beginSplits(both);
         const CategoricalSplitMeasure m = splitter.measureSplit({});
         return Result{0.0, m.rest.impurity};
       },
       false},  // deviations only
  };
}

}  // namespace

TEST(MedianMidpointRule, EveryWeightedMedianUsesTheSameAbsoluteWindow) {
  for (const Implementation& impl : implementations()) {
    for (const Gap& g : gaps()) {
      SCOPED_TRACE(impl.name + ": " + g.name);
      const Result r = impl.run(g.a, g.b);
      if (impl.reportsMedian) {
        EXPECT_EQ(r.median, g.midpoint ? 2.0 : 3.0);
      }
      EXPECT_DOUBLE_EQ(r.mae, expectedMae(g));
    }
  }
}
