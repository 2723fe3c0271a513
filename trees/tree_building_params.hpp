#pragma once

#include <armadillo>

// Growth limits of one tree. A model keeps one block for the Varnel tree itself
// (outerParams) and one of the same layout for its inner discretizers (innerParams).
// Plain record: part of the binary layout shared with the refinement module.
struct TreeBuildingParams {
  // Outer: a node is searched only with >= 2x this many samples; every non-empty child
  // partition needs this many. Inner: minimum leaf size of a router's tree.
  arma::uword min_leaf_size = 1;
  // Outer: subtracted from every candidate's weighted impurity decrease. Inner: minimum gain.
  double min_impurity_decrease = 0.0;
  arma::uword max_depth = 0;       // 0 = unlimited; the root has depth 0
  arma::uword max_leaf_nodes = 0;  // 0 = unlimited
  // Outer: subtracted (k - 2) times from a k-way candidate's score. Inner: never read.
  double branching_penalty = 0.0;
};

// Coordinate descent over a bin-to-partition assignment.
struct CoordinateDescentParams {
  arma::uword max_iters = 0;  // most sweeps; 0 = none
  arma::uword patience = 0;   // sweeps without improvement tolerated before stopping
};
