#pragma once

#include <memory>

#include "discretizers/feature_info.hpp"
#include "discretizers/inner_discretizer.hpp"
#include "discretizers/learning_criterion.hpp"

// An untrained router for one logical feature: categorical for kind Categorical, univariate
// for every other kind. Only the kind is read. std::invalid_argument for a criterion the
// selected class does not accept.
std::unique_ptr<ClassificationDiscretizer> makeClassificationDiscretizer(
    LearningCriterion criterion, const FeatureInfo& feature);
std::unique_ptr<RegressionDiscretizer> makeRegressionDiscretizer(LearningCriterion criterion,
                                                                 const FeatureInfo& feature);
