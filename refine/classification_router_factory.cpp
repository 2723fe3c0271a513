/*
 * Picks an untrained classification discretizer. Categorical input takes the criterion as given,
 * and continuous input maps Gini or Entropy onto a univariate splitter type. Every other kind or
 * criterion throws std::invalid_argument.
 */
#include "refine/classification_router_factory.hpp"

#include <stdexcept>

#include "discretizers/categorical_discretizer.hpp"
#include "discretizers/univariate_discretizer.hpp"

namespace zel {

std::unique_ptr<ClassificationDiscretizer> makeClassificationDiscretizer(
    LearningCriterion criterion, DiscretizerInputKind kind) {
  if (kind == Categorical) return std::make_unique<CategoricalClassificationDiscretizer>(criterion);
  if (kind != Continuous) {
    throw std::invalid_argument("makeClassificationDiscretizer: unsupported DiscretizerInputKind");
  }
  if (criterion == Gini) return std::make_unique<UnivariateClassificationDiscretizer<GiniSplitter>>();
  if (criterion == Entropy) {
    return std::make_unique<UnivariateClassificationDiscretizer<EntropySplitter>>();
  }
  // Reached by any continuous criterion other than Gini or Entropy.
  throw std::invalid_argument("makeClassificationDiscretizer: numeric input requires Entropy or Gini");
}

}  // namespace zel
