#pragma once

#include <armadillo>
#include <string>
#include <vector>

#include "discretizers/feature_info.hpp"

// Checks fit runs after its own shape checks and before it changes the model, so a refit on
// bad input keeps the previous tree. Each throws std::invalid_argument whose message starts
// with caller (for example "RegressionVarnelTree::fit").

// NaN or infinite weights would silently turn the whole tree into one NaN leaf.
void checkSampleWeightsFinite(const arma::Row<float>& sampleWeights, const std::string& caller);

// Negative weights make the weighted medians report nothing, leave split sides with no
// weight to predict from, and let a better score mean a worse tree.
void checkSampleWeightsNonNegative(const arma::Row<float>& sampleWeights,
                                   const std::string& caller);

// Every feature needs a known kind and at least one column, continuous ones exactly one, and
// every column must be a row of X (a column of the caller's X).
void checkFeatureDescriptions(const std::vector<FeatureInfo>& features, arma::uword numRows,
                              const std::string& caller);
