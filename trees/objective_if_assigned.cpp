#include "trees/objective_if_assigned.hpp"

#include <stdexcept>

void requireUnassignedBin(const BranchAssignment& assignment, arma::uword bin,
                          arma::uword partition) {
  if (bin >= assignment.assignments.size() ||
      assignment.assignments[bin] < assignment.numPartitions ||
      partition >= assignment.numPartitions) {
    throw std::runtime_error(
        "objectiveIfAssigned: leaf must be unassigned and the partition valid");
  }
}

double BranchAssignment::objectiveIfAssigned(arma::uword bin, arma::uword partition) const {
  requireUnassignedBin(*this, bin, partition);
  // Objects are never created const (they are handed out through unique_ptr to non-const),
  // so the round trip through the mutating operations is well defined.
  auto& self = const_cast<BranchAssignment&>(*this);
  const arma::uword outMarker = assignments[bin];
  self.assignLeaf(bin, partition);
  const double value = self.objective();
  self.removeLeaf(bin);
  self.assignments[bin] = outMarker;
  return value;
}
