#pragma once

#include <armadillo>
#include <vector>

#include "discretizers/learning_criterion.hpp"
#include "trees/weighted_impurity_bounds.hpp"

// Enclosures of the objectives a from-scratch leaf-aggregation branch assignment gives when the
// last bin is placed in one partition, from partition sums known up to a radius.

// One partition: its term W * I and weight W without the last bin (out) and with it (in). Each
// covers every value within a few roundings of the from-scratch sums, as the moves of the last
// bin in and out of the partition leave them.
struct PartitionTerms {
  ValueBounds termOut, termIn, weightOut, weightIn;
  double termMagnitude = 0.0;    // the largest |term| of either
  double weightMagnitude = 0.0;  // the largest |weight| of either
};

// Reusable lists for enclosePartition.
struct EnclosureScratch {
  std::vector<std::vector<double>> radius;
};

// A bin of zero weight and zero statistics: moving it changes no sum.
bool binIsEmpty(const std::vector<std::vector<double>>& stats, double weight);

// sums/radius: the partition's running sums without the last bin and their radii; empty: the
// partition holds no bin (its sums are then exactly zero); lastEmpty: binIsEmpty of the last bin.
PartitionTerms enclosePartition(LearningCriterion criterion,
                                const std::vector<std::vector<double>>& sums,
                                const std::vector<std::vector<double>>& radius, double weight,
                                double weightRadius, bool empty,
                                const std::vector<std::vector<double>>& lastStats,
                                double lastWeight, bool lastEmpty, EnclosureScratch& scratch);

// The objective S / T (0 when T is not > 0) with the last bin in partition p and every other
// partition without it, after a construction and `moves` single-bin moves, each of which
// subtracts one term from S and adds another (and one weight from T, or adds one).
ValueBounds placementObjectiveBounds(const std::vector<PartitionTerms>& parts, arma::uword p,
                                     arma::uword moves);

// placementObjectiveBounds for every placement p of the last bin as a from-scratch build
// moves it (in at 0, then out and into 0, 1, ..., p: 2 (p + 1) moves). With an empty last bin
// every placement holds the same sums, and one enclosure for the most moves serves all.
void placementBounds(const std::vector<PartitionTerms>& parts, bool lastBinEmpty,
                     std::vector<ValueBounds>& bounds);
