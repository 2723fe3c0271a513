#pragma once

#include <armadillo>
#include <string>

// Checks of the sample weights that a training is given from outside: a tree model's fit and
// a Discretizers Train run them before they change anything, so a refused call keeps the
// previous training. Each throws std::invalid_argument whose message starts with caller (for
// example "RegressionVarnelTree::fit"). Not for the weights of a node's samples inside a
// tree: those may well add up to 0.

// NaN or infinite weights would silently turn the whole tree into one NaN leaf.
void checkSampleWeightsFinite(const arma::Row<float>& sampleWeights, const std::string& caller);

// Negative weights make the weighted medians report nothing, leave split sides with no
// weight to predict from, and let a better score mean a worse tree.
void checkSampleWeightsNonNegative(const arma::Row<float>& sampleWeights,
                                   const std::string& caller);

// Finite, then non-negative, then a positive total: with nothing to weigh (no samples, or
// every weight 0) there is nothing to learn, and a tree would be one leaf predicting 0 or
// uniform probabilities as if it had been trained.
void checkTrainingSampleWeights(const arma::Row<float>& sampleWeights, const std::string& caller);
