/*
 * Picks the untrained router for one feature. A categorical feature gets the categorical
 * discretizer with the criterion passed on as given. Any other kind gets the univariate
 * discretizer instantiated with the splitter type that matches the criterion.
 */
#include "discretizers/discretizer_factories.hpp"

#include <stdexcept>

#include "discretizers/categorical_discretizer.hpp"
#include "discretizers/univariate_discretizer.hpp"

std::unique_ptr<ClassificationDiscretizer> makeClassificationDiscretizer(
    LearningCriterion criterion, const FeatureInfo& feature) {
  if (feature.kind == Categorical) {
    return std::make_unique<CategoricalClassificationDiscretizer>(criterion);
  }
  switch (criterion) {
    case Gini:
      return std::make_unique<UnivariateClassificationDiscretizer<GiniSplitter>>();
    case Entropy:
      return std::make_unique<UnivariateClassificationDiscretizer<EntropySplitter>>();
    // For numeric input, any criterion other than Gini or Entropy, such as SquaredError, is
    // refused here; the categorical branch above does no such check in this function.
    default:
      throw std::invalid_argument(
          "makeClassificationDiscretizer: numeric input requires Entropy or Gini");
  }
}

std::unique_ptr<RegressionDiscretizer> makeRegressionDiscretizer(LearningCriterion criterion,
                                                                 const FeatureInfo& feature) {
  if (feature.kind == Categorical) {
    return std::make_unique<CategoricalRegressionDiscretizer>(criterion);
  }
  switch (criterion) {
    case SquaredError:
      return std::make_unique<UnivariateRegressionDiscretizer<SquaredErrorSplitter>>();
    case AbsoluteError:
      return std::make_unique<UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>>();
    // This mirrors the classification case: only SquaredError and AbsoluteError have a numeric
    // splitter.
    default:
      throw std::invalid_argument(
          "makeRegressionDiscretizer: numeric input requires SquaredError or AbsoluteError");
  }
}
