#pragma once

#include <armadillo>
#include <string>
#include <vector>

#include "discretizers/feature_info.hpp"
#include "discretizers/sample_weight_checks.hpp"

// Checks fit runs after its own shape checks and before it changes the model, so a refit on
// bad input keeps the previous tree. Each throws std::invalid_argument whose message starts
// with caller (for example "RegressionVarnelTree::fit"). The weight checks, shared with the
// Discretizers module, are in sample_weight_checks.hpp.

// Every feature needs a known kind and at least one column, continuous ones exactly one, and
// every column must be a row of X (a column of the caller's X).
void checkFeatureDescriptions(const std::vector<FeatureInfo>& features, arma::uword numRows,
                              const std::string& caller);
