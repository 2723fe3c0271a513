#pragma once

#include <armadillo>

#include "trees/branch_assignment.hpp"

// Refuses a what-if query about a bin that is already in a partition (its statistics would
// count twice) or about indices outside the assignment: std::runtime_error.
void requireUnassignedBin(const BranchAssignment& assignment, arma::uword bin,
                          arma::uword partition);
