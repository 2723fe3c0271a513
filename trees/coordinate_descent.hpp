#pragma once

#include <armadillo>
#include <functional>
#include <random>

#include "trees/branch_assignment.hpp"

// Every state the descent visits, complete or with the separate last bin out.
using BranchAssignmentCallback = std::function<void(BranchAssignment&)>;

// Improves A (K partitions, every bin assigned) by moving one bin at a time to the partition
// that lowers the objective most; a move is taken only when strictly better. Each sweep visits
// the bins in an order shuffled with shuffleFromFront. With separateLastBin the last bin is
// kept out during the sweeps and placed at the end. A sweep without improvement ends the
// sweeps when the budget left (iterations and patience) exceeds 2^16 further sweeps, all of
// which would be idle. Returns the final objective; A is complete again on return.
double coordinateDescentBranchAssignment(arma::uword K, BranchAssignment& A,
                                         std::mt19937_64& rng, arma::uword maxIters,
                                         arma::uword patience, bool separateLastBin,
                                         const BranchAssignmentCallback& callback);
