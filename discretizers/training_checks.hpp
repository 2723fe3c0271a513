#pragma once

#include <armadillo>
#include <vector>

// Checks that the discretizers run on their training targets before anything uses them.

// Every label of output o must index into a class-weight vector of numClasses[o] entries.
// numClasses must already have one entry per row of y. Throws std::invalid_argument.
void requireLabelsBelowClassCounts(const arma::Mat<arma::uword>& y,
                                   const std::vector<arma::uword>& numClasses);

// NaN or infinite targets would make sorts and ordered sets undefined.
// Throws std::invalid_argument.
void requireFiniteTargets(const arma::Mat<float>& y);
