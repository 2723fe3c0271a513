#include <gtest/gtest.h>

#include <cmath>

#include "discretizers/impurity.hpp"

TEST(Impurity, EntropySumsOverOutputsAndSkipsEmptyOrWeightless) {
  EXPECT_DOUBLE_EQ(entropyImpurity({{2, 2}}), 1.0);
  EXPECT_DOUBLE_EQ(entropyImpurity({{2, 2}, {4, 0}}), 1.0);
  EXPECT_DOUBLE_EQ(entropyImpurity({{0, 0}}), 0.0);
  EXPECT_DOUBLE_EQ(entropyImpurity({{}}), 0.0);
  EXPECT_DOUBLE_EQ(entropyImpurity({{1, 1, 1, 1}}), 2.0);
  EXPECT_TRUE(std::isnan(entropyImpurity({{NAN, 1}})));
  // A negative class weight is skipped by entropy but still counted by Gini.
  EXPECT_DOUBLE_EQ(entropyImpurity({{3, -1}}), -std::log2(1.5) * 1.5);
  EXPECT_DOUBLE_EQ(giniImpurity({{3, -1}}), 1.0 - (2.25 + 0.25));
}

TEST(Impurity, GiniSumsOverOutputs) {
  EXPECT_DOUBLE_EQ(giniImpurity({{1, 1}}), 0.5);
  EXPECT_DOUBLE_EQ(giniImpurity({{3, 0}}), 0.0);
  EXPECT_DOUBLE_EQ(giniImpurity({{1, 1}, {1, 1}}), 1.0);
  EXPECT_DOUBLE_EQ(giniImpurity({{0, 0}, {}}), 0.0);
}

TEST(Impurity, SquaredError) {
  EXPECT_DOUBLE_EQ(squaredErrorImpurity({{4, 10}}, 2.0), 1.0);
  EXPECT_DOUBLE_EQ(squaredErrorImpurity({{4, 10}}, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(squaredErrorImpurity({{4}, {4, 10}}, 2.0), 1.0);
  EXPECT_DOUBLE_EQ(squaredErrorImpurity({{4, 10}}, -1.0), 0.0);
  EXPECT_TRUE(std::isnan(squaredErrorImpurity({{4, 10}}, NAN)));  // only W <= 0 stops
}

TEST(Impurity, WeightedMedianCases) {
  struct Case {
    std::vector<float> values, weights;
    double median, mae, total;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3}, {1, 1, 1}, 2.0, 2.0 / 3.0, 3.0},
      {{1, 2}, {1, 1}, 1.5, 0.5, 2.0},
      {{1, 2, 4}, {1, 0, 1}, 3.0, 1.5, 2.0},  // zero-weight value is the lower neighbour
      {{1, 2}, {1, -1}, 0.0, 0.0, 0.0},       // a negative weight reports nothing
      {{1, 2}, {0, 0}, 0.0, 0.0, 0.0},
      {{1, 2, 3}, {1, 1}, 0.0, 0.0, 0.0},
      {{}, {}, 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    const auto r = weightedMedianAndMaeSorted(c.values, c.weights);
    EXPECT_DOUBLE_EQ(r.median, c.median);
    EXPECT_DOUBLE_EQ(r.mae, c.mae);
    EXPECT_DOUBLE_EQ(r.totalWeight, c.total);
  }
  // No position passes half of an infinite total: the last value is the median.
  const auto infinite = weightedMedianAndMaeSorted({1, 2, 3}, {1, INFINITY, 1});
  EXPECT_DOUBLE_EQ(infinite.median, 3.0);
  EXPECT_EQ(infinite.totalWeight, INFINITY);
  const auto unsorted = weightedMedianAndMae({3, 1, 2}, {1, 1, 1});
  EXPECT_DOUBLE_EQ(unsorted.median, 2.0);
  EXPECT_DOUBLE_EQ(unsorted.mae, 2.0 / 3.0);
}

TEST(Impurity, MedianMidpointRuleIsAbsoluteWithin1e12) {
  // Weight before the upper value falls short of half the total by (w2 - w1) / 2.
  const float tiny = 1e-6f;
  const float tinyNext = std::nextafter(tiny, 1.0f);  // half-difference ~5e-14: midpoint
  auto r = weightedMedianAndMaeSorted({1, 3}, {tiny, tinyNext});
  EXPECT_DOUBLE_EQ(r.median, 2.0);
  const float oneNext = std::nextafter(1.0f, 2.0f);  // half-difference ~6e-8: no midpoint
  r = weightedMedianAndMaeSorted({1, 3}, {1.0f, oneNext});
  EXPECT_DOUBLE_EQ(r.median, 3.0);
}

TEST(Impurity, ClassWeightTotalsAreSummedInDouble) {
  // Two classes of very different weight: in single precision the small weight vanishes from
  // the total, which moves both impurities by 1e-9 or more. The formulas themselves lose
  // about 1e-16 to cancellation near a pure node, hence the absolute tolerance.
  const double tolerance = 1e-14;
  struct Case {
    double large;
    double small;
  };
  const std::vector<Case> cases = {{1.0, 1e-9}, {std::ldexp(1.0, 25), 1.0}, {3.0, 1e-8}};
  double entropyTotal = 0.0;
  double giniTotal = 0.0;
  std::vector<std::vector<double>> allOutputs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.large);
    const double p = c.small / (c.large + c.small);
    const double entropy = -p * std::log2(p) - (1.0 - p) * std::log1p(-p) / std::log(2.0);
    const double gini = 2.0 * p * (1.0 - p);
    EXPECT_NEAR(entropyImpurity({{c.large, c.small}}), entropy, tolerance);
    EXPECT_NEAR(entropyImpurity({{c.small, c.large}}), entropy, tolerance);
    EXPECT_NEAR(giniImpurity({{c.large, c.small}}), gini, tolerance);
    entropyTotal += entropy;
    giniTotal += gini;
    allOutputs.push_back({c.large, c.small});
  }
  EXPECT_NEAR(entropyImpurity(allOutputs), entropyTotal, tolerance);
  EXPECT_NEAR(giniImpurity(allOutputs), giniTotal, tolerance);
}
