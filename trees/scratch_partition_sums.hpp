#pragma once

#include <armadillo>
#include <memory>
#include <vector>

#include "trees/branch_assignment.hpp"

// What a leaf-aggregation branch assignment built from scratch for a map would hold, without
// building one over all bins: one pass sums every partition's bins in bin order (as the
// construction does), leaving one bin out; the objectives then come from an assignment over
// K + 1 pseudo-bins (the K partition sums and the left-out bin), whose construction and moves
// repeat the from-scratch arithmetic exactly: the left-out bin is the last bin, the one the
// construction adds last.
class ScratchPartitionSums {
 public:
  ScratchPartitionSums(LearningCriterion criterion, const NestedBinStatistics& stats,
                       const std::vector<double>& weights,
                       const std::vector<arma::uword>& classesPerOutput,
                       arma::uword numOutputs);

  // Sums of the K partitions of map over every bin but the last, which the map may leave out.
  void gather(const std::vector<arma::uword>& map, arma::uword K);
  // The objective of the gathered map with the last bin in partition `placed`, as built from
  // scratch.
  double wholeMapObjective(arma::uword placed);
  // objectives[p]: the gathered map built from scratch with the last bin in partition 0, then
  // the last bin moved out and into 0, 1, ..., p.
  void placementObjectives(std::vector<double>& objectives);

 private:
  std::unique_ptr<BranchAssignment> condensed(arma::uword placed);

  LearningCriterion criterion;
  const NestedBinStatistics& stats;
  const std::vector<double>& weights;
  const std::vector<arma::uword>& classesPerOutput;
  arma::uword numOutputs;
  arma::uword outputs;  // statistics lists summed per bin
  arma::uword K = 0;
  NestedBinStatistics sums;
  std::vector<double> sumWeights;
  // The pseudo-bins: partitions 0 .. K-1, then the last bin.
  NestedBinStatistics pseudoStats;
  std::vector<double> pseudoWeights;
  std::vector<arma::uword> pseudoCounts;
  std::vector<arma::uword> pseudoMap;
};
