#pragma once

#include <vector>

// Read access to the upper thresholds of a threshold router's leaves, reached by a dynamic
// cast from InnerDiscretizerBase. Answers on an untrained router too (empty list).
class UnivariateThresholds {
 public:
  virtual ~UnivariateThresholds() = default;
  virtual const std::vector<double>& thresholds() const = 0;
};
