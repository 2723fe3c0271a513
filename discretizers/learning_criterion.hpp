#pragma once

#include <cstdint>

// Impurity criterion shared by every subsystem. Value 3 is deliberately unused and is
// rejected wherever a criterion is checked.
enum LearningCriterion : std::int32_t {
  Entropy = 0,
  Gini = 1,
  SquaredError = 2,
  AbsoluteError = 4,
};
