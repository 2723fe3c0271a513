/*
 * Maps a user's criterion name to a LearningCriterion after normalizeOption, accepting
 * sklearn-style aliases such as "log_loss" and "mse"; unknown names throw std::invalid_argument
 * quoting the normalised name.
 */
#include "bindings/discretizers/criterion_names.hpp"

#include <stdexcept>

#include "bindings/trees/normalize_option.hpp"

namespace vrn::discretizers_py {

LearningCriterion classificationCriterionFromName(const std::string& name) {
  const std::string normalized = normalizeOption(name);
  if (normalized == "gini") return Gini;
  if (normalized == "entropy" || normalized == "log_loss") return Entropy;
  throw std::invalid_argument("criterion must be 'gini', 'entropy', or 'log_loss' (got '" +
                              normalized + "')");
}

LearningCriterion regressionCriterionFromName(const std::string& name) {
  const std::string normalized = normalizeOption(name);
  if (normalized == "squared_error" || normalized == "mse") return SquaredError;
  if (normalized == "absolute_error" || normalized == "mae") return AbsoluteError;
  throw std::invalid_argument("criterion must be 'squared_error' or 'absolute_error' (got '" +
                              normalized + "')");
}

}  // namespace vrn::discretizers_py
