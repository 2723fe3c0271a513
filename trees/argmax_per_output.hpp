#pragma once

#include <armadillo>
#include <vector>

// Per output the index of its largest count. A later count replaces the running maximum
// only when strictly greater, so ties go to the lowest index. std::runtime_error on an
// output without counts.
std::vector<arma::uword> argmaxPerOutput(const std::vector<std::vector<double>>& counts);
