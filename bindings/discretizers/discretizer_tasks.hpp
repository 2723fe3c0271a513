#pragma once

#include <armadillo>
#include <string>

#include "bindings/discretizers/criterion_names.hpp"
#include "discretizers/inner_discretizer.hpp"
#include "discretizers/learning_criterion.hpp"

// What the classification and the regression wrappers differ in besides the discretizer:
// target element type, training interface, criterion names and the default criterion.
namespace vrn::discretizers_py {

struct ClassificationTask {
  using Targets = arma::uword;
  using Trainer = ClassificationDiscretizer;
  static constexpr const char* defaultCriterion = "gini";
  static constexpr LearningCriterion defaultLearningCriterion = Gini;
  static LearningCriterion criterionFromName(const std::string& name) {
    return classificationCriterionFromName(name);
  }
};

struct RegressionTask {
  using Targets = float;
  using Trainer = RegressionDiscretizer;
  static constexpr const char* defaultCriterion = "squared_error";
  static constexpr LearningCriterion defaultLearningCriterion = SquaredError;
  static LearningCriterion criterionFromName(const std::string& name) {
    return regressionCriterionFromName(name);
  }
};

}  // namespace vrn::discretizers_py
