#pragma once

#include <armadillo>
#include <limits>
#include <random>
#include <vector>

#include "discretizers/inner_discretizer.hpp"
#include "discretizers/learning_criterion.hpp"
#include "trees/tree_building_params.hpp"

// The best bin-to-partition map found for one number k of non-empty partitions.
struct ShapeBranchAssignmentSearchResult {
  // impurityDecrease - min_impurity_decrease - (k - 2) * branching_penalty
  double score = -std::numeric_limits<double>::infinity();
  arma::uword numPartitions = 0;
  std::vector<arma::uword> binToPartition;       // labels 0 .. k-1 after post-processing
  std::vector<arma::uword> partitionSampleCounts;
  std::vector<std::vector<std::vector<double>>> partitionClassWeights;  // Entropy, Gini
  std::vector<std::vector<std::vector<double>>> partitionStatistics;    // SquaredError
  std::vector<double> partitionWeights;  // empty for AbsoluteError
  double impurityDecrease = 0.0;         // (parentImpurity - objective) * W
  double objective = 0.0;                // branch-assignment objective / numOutputs
  bool valid = false;
  bool defaultSplitFeasible = false;     // one of the router's own two-way maps was feasible
};

struct ShapeBranchAssignmentSearch {
  ShapeBranchAssignmentSearchResult best;  // lowest objective; smaller k on ties
  // min(maxPartitions, bins) + 1 entries; entry k holds the best map with k non-empty
  // partitions (entries 0 and 1 never valid).
  std::vector<ShapeBranchAssignmentSearchResult> results;
};

// Assigns a trained router's bins to partitions for every k = 2 .. maxPartitions. ysub and
// wsub (node targets and weights) are read for AbsoluteError only; nSamples is their column
// count. Advances rng through k-means reseeding and coordinate descent only.
ShapeBranchAssignmentSearch searchShapeBranchAssignmentFromDiscretizer(
    const InnerDiscretizerD& router, LearningCriterion criterion, double parentImpurity,
    arma::uword maxPartitions, const TreeBuildingParams& outerParams,
    const CoordinateDescentParams& cdParams, std::mt19937_64& rng,
    const std::vector<arma::uword>& classesPerOutput, arma::uword numOutputs,
    const arma::Mat<float>* ysub, const arma::Row<float>* wsub, arma::uword nSamples,
    bool separateLastBin);
