#pragma once

#include <armadillo>
#include <cstdint>

// How a logical feature is stored in X: one numeric row, or a group of indicator rows.
enum DiscretizerInputKind : std::int32_t {
  Continuous = 0,
  Categorical = 1,
};

// One logical feature: its kind and the rows of the internal X (columns of the caller's X)
// that make it up, in the caller's order.
struct FeatureInfo {
  DiscretizerInputKind kind = Continuous;
  arma::Col<arma::uword> columns;
};

// An indicator counts as set from 0.5 up; NaN compares false and so counts as unset.
inline bool indicatorIsSet(float value) { return value >= 0.5f; }
