#pragma once

#include <string>

#include "discretizers/learning_criterion.hpp"

namespace vrn::discretizers_py {

// Criterion of a classification discretizer from its name: "gini" gives Gini, "entropy" or
// "log_loss" Entropy, after trimming and lower-casing. Throws std::invalid_argument quoting
// the normalised name otherwise.
LearningCriterion classificationCriterionFromName(const std::string& name);

// Criterion of a regression discretizer: "squared_error" or "mse" gives SquaredError,
// "absolute_error" or "mae" AbsoluteError. Throws std::invalid_argument otherwise.
LearningCriterion regressionCriterionFromName(const std::string& name);

}  // namespace vrn::discretizers_py
