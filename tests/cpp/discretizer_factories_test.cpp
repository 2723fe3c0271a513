/*
 * Checks that the classification and regression factories choose the discretizer class from the
 * feature's input kind and the learning criterion, return it untrained with no leaves, and reject
 * every other criterion with a fixed message. Kinds 0 and 2 take the univariate classes and kind 1
 * the categorical ones. The last test trains a categorical feature both through trainOnFeature and
 * through the concrete class's train on the same columns, and requires identical bins, so the
 * factory path adds no reordering or filtering of its own.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cpp/thrown_message.hpp"
#include "discretizers/categorical_discretizer.hpp"
#include "discretizers/discretizer_factories.hpp"
#include "discretizers/univariate_discretizer.hpp"

namespace {

using uword = arma::uword;
// Cast from 3, a criterion that neither factory accepts for any input kind in these tests, so it
// checks rejection of values outside the named criteria.
const auto kUnused = static_cast<LearningCriterion>(3);

// Builds a FeatureInfo from a bare kind number; the columns default to the single index 0, which
// the factory tests never train on.
FeatureInfo feature(int kind, arma::Col<uword> columns = {0}) {
  return FeatureInfo{static_cast<DiscretizerInputKind>(kind), std::move(columns)};
}

template <typename Expected, typename Base>
void expectUntrained(const std::unique_ptr<Base>& d) {
  ASSERT_NE(d, nullptr);
  // On failure, prints the name of the dynamic type actually built, found through typeid of the
  // pointee.
  EXPECT_NE(dynamic_cast<const Expected*>(d.get()), nullptr) << typeid(*d).name();
  EXPECT_FALSE(d->isTrained());
  EXPECT_EQ(d->numLeaves(), 0u);
}

}  // namespace

TEST(DiscretizerFactories, ClassificationByKindAndCriterion) {
  for (int continuousKind : {0, 2}) {
    SCOPED_TRACE(continuousKind);
    expectUntrained<UnivariateClassificationDiscretizer<GiniSplitter>>(
        makeClassificationDiscretizer(Gini, feature(continuousKind)));
    expectUntrained<UnivariateClassificationDiscretizer<EntropySplitter>>(
        makeClassificationDiscretizer(Entropy, feature(continuousKind)));
    for (LearningCriterion c : {SquaredError, kUnused, AbsoluteError}) {
      EXPECT_EQ(thrownMessage<std::invalid_argument>(
                    [&] { makeClassificationDiscretizer(c, feature(continuousKind)); }),
                "makeClassificationDiscretizer: numeric input requires Entropy or Gini");
    }
  }
  for (LearningCriterion c : {Gini, Entropy}) {
    auto d = makeClassificationDiscretizer(c, feature(1, {0, 1}));
    expectUntrained<CategoricalClassificationDiscretizer>(d);
    // The categorical class keeps the criterion it was built with, so Gini and Entropy give
    // differently configured objects of one type.
    EXPECT_EQ(dynamic_cast<CategoricalClassificationDiscretizer&>(*d).criterion(), c);
  }
  for (LearningCriterion c : {SquaredError, kUnused, AbsoluteError}) {
    // For kind 1 the message comes from the categorical class itself, without the factory prefix
    // that the numeric kinds get.
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { makeClassificationDiscretizer(c, feature(1)); }),
              "CategoricalClassificationDiscretizer requires Gini or Entropy");
  }
}

TEST(DiscretizerFactories, RegressionByKindAndCriterion) {
  for (int continuousKind : {0, 2}) {
    SCOPED_TRACE(continuousKind);
    expectUntrained<UnivariateRegressionDiscretizer<SquaredErrorSplitter>>(
        makeRegressionDiscretizer(SquaredError, feature(continuousKind)));
    expectUntrained<UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>>(
        makeRegressionDiscretizer(AbsoluteError, feature(continuousKind)));
    for (LearningCriterion c : {Gini, kUnused, Entropy}) {
      EXPECT_EQ(thrownMessage<std::invalid_argument>(
                    [&] { makeRegressionDiscretizer(c, feature(continuousKind)); }),
                "makeRegressionDiscretizer: numeric input requires SquaredError or AbsoluteError");
    }
  }
  // Mirrors the classification checks, with SquaredError and AbsoluteError as the accepted pair.
  for (LearningCriterion c : {SquaredError, AbsoluteError}) {
    auto d = makeRegressionDiscretizer(c, feature(1, {0, 1}));
    expectUntrained<CategoricalRegressionDiscretizer>(d);
    EXPECT_EQ(dynamic_cast<CategoricalRegressionDiscretizer&>(*d).criterion(), c);
  }
  for (LearningCriterion c : {Gini, kUnused, Entropy}) {
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { makeRegressionDiscretizer(c, feature(1)); }),
              "CategoricalRegressionDiscretizer requires SquaredError or AbsoluteError");
  }
}

TEST(DiscretizerFactories, TrainOnCategoricalFeatureUsesItsColumnsInOrder) {
  // Five rows; the feature is rows 4, 1, 3. Rows 0 and 2 carry marks that must be ignored.
  arma::Mat<float> X(5, 7, arma::fill::zeros);
  // Sample s, a column of X, sets row rowOfSample[s] to 1: samples 0 and 1 mark row 4, 2 and 3 row
  // 1, 4 row 3; sample 5 (-1) marks nothing here, and sample 6 marks row 0, which lies outside the
  // feature.
  const std::vector<int> rowOfSample{4, 4, 1, 1, 3, -1, 0};
  for (uword s = 0; s < rowOfSample.size(); ++s) {
    if (rowOfSample[s] >= 0) X(rowOfSample[s], s) = 1.0f;
  }
  // Row 2 is outside the feature too: sample 2 keeps its row 1 mark as well, and sample 5 gets
  // only this stray mark.
  X(2, 2) = 1.0f;
  X(2, 5) = 1.0f;
  const arma::Mat<uword> y{{0, 0, 1, 1, 0, 1, 1}};
  const FeatureInfo fi = feature(1, {4, 1, 3});

  auto viaFeature = makeClassificationDiscretizer(Gini, fi);
  // Same trailing arguments as the direct call below; the only difference is passing the whole
  // FeatureInfo instead of fi.columns.
  viaFeature->trainOnFeature(X, fi, y, {2}, 1, 0.0, 0, 0, arma::Row<float>());
  CategoricalClassificationDiscretizer direct(Gini);
  direct.train(X, fi.columns, y, {2}, 1, 0.0, 0, 0, arma::Row<float>());

  const auto& trained = dynamic_cast<CategoricalClassificationDiscretizer&>(*viaFeature);
  // Indices stay in the given order 4, 1, 3 rather than being sorted.
  EXPECT_EQ(trained.featureIndices(), (std::vector<uword>{4, 1, 3}));
  EXPECT_EQ(viaFeature->binSampleIndices(), direct.binSampleIndices());
  // Samples 5 and 6 set only rows outside the feature: they land in the no-indicator bin.
  EXPECT_EQ(viaFeature->binSampleIndices().back(), (std::vector<uword>{5, 6}));
  // The bin order is the trained class's own and must match the directly trained class above, bin
  // for bin.
  EXPECT_EQ(viaFeature->binSampleIndices(),
            (std::vector<std::vector<uword>>{{0, 1}, {4}, {2, 3}, {5, 6}}));
  // Values follow the feature's order: rows 4, 1, 3.
  EXPECT_EQ(viaFeature->binForFeatureValues({1, 0, 0}), 0u);
  EXPECT_EQ(viaFeature->binForFeatureValues({0, 0, 1}), 1u);
  EXPECT_EQ(viaFeature->binForFeatureValues({0, 1, 0}), 2u);

  // Regression goes through the same path; errors are the concrete class's.
  auto regression = makeRegressionDiscretizer(SquaredError, fi);
  const arma::Mat<float> targets{{0, 0, 5, 5, 0, 1, 1}};
  // Targets set samples 2 and 3 (value 5) apart from the rest; the result must match the directly
  // trained regression class.
  regression->trainOnFeature(X, fi, targets, 1, 0.0, 0, 0, arma::Row<float>());
  CategoricalRegressionDiscretizer directRegression(SquaredError);
  directRegression.train(X, fi.columns, targets, 1, 0.0, 0, 0, arma::Row<float>());
  EXPECT_EQ(regression->binSampleIndices(), directRegression.binSampleIndices());
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] {
              // X has rows 0 to 4, so index 5 fails the range check.
              regression->trainOnFeature(X, feature(1, {4, 5}), targets, 1, 0.0, 0, 0,
                                         arma::Row<float>());
            }),
            "feature index out of range for X");
}
