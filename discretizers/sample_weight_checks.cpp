/*
 * Validates a training run's sample weights and throws std::invalid_argument naming the caller
 * and, where one exists, the first offending sample. checkTrainingSampleWeights runs the finite,
 * non-negative and positive-total checks in that order, and each later check relies on the earlier
 * ones having passed.
 */
#include "discretizers/sample_weight_checks.hpp"

#include <cmath>
#include <stdexcept>

void checkSampleWeightsFinite(const arma::Row<float>& sampleWeights, const std::string& caller) {
  for (arma::uword s = 0; s < sampleWeights.n_elem; ++s) {
    if (!std::isfinite(sampleWeights(s))) {
      throw std::invalid_argument(caller + ": sample_weights must be finite (sample " +
                                  std::to_string(s) + " is not)");
    }
  }
}

void checkSampleWeightsNonNegative(const arma::Row<float>& sampleWeights,
                                   const std::string& caller) {
  for (arma::uword s = 0; s < sampleWeights.n_elem; ++s) {
    // NaN compares false here and slips through, so this check relies on the finite check running
    // first.
    if (sampleWeights(s) < 0.0f) {
      throw std::invalid_argument(caller + ": sample_weights must be non-negative (sample " +
                                  std::to_string(s) + " is not)");
    }
  }
}

namespace {

// Run after the other two, so a total that is not positive means every weight is 0.
void checkSampleWeightsTotalPositive(const arma::Row<float>& sampleWeights,
                                     const std::string& caller) {
  // An empty weight row means X has no samples.
  if (sampleWeights.is_empty()) {
    throw std::invalid_argument(caller + ": X must have at least one sample");
  }
  // Finding one positive weight is enough: with no negatives, the total is then positive without
  // summing.
  for (const float weight : sampleWeights) {
    if (weight > 0.0f) return;
  }
  throw std::invalid_argument(caller + ": sample_weights must have a positive total (all " +
                              std::to_string(sampleWeights.n_elem) + " are 0)");
}

}  // namespace

void checkTrainingSampleWeights(const arma::Row<float>& sampleWeights,
                                const std::string& caller) {
  checkSampleWeightsFinite(sampleWeights, caller);
  checkSampleWeightsNonNegative(sampleWeights, caller);
  checkSampleWeightsTotalPositive(sampleWeights, caller);
}
