#pragma once

#include <memory>

#include "discretizers/feature_info.hpp"
#include "discretizers/inner_discretizer.hpp"
#include "discretizers/learning_criterion.hpp"

namespace zel {

// An untrained classification router for candidate routers of the refinement, chosen by the
// input kind alone: categorical for Categorical, univariate (Gini or Entropy) for Continuous.
// std::invalid_argument for any other kind or a criterion the class does not take.
std::unique_ptr<ClassificationDiscretizer> makeClassificationDiscretizer(
    LearningCriterion criterion, DiscretizerInputKind kind);

}  // namespace zel
