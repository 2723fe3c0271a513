#pragma once

#include <armadillo>
#include <functional>
#include <vector>

#include "discretizers/inner_discretizer.hpp"
#include "discretizers/learning_criterion.hpp"
#include "trees/branch_assignment_search.hpp"

// How one feature's chosen split partitions a node's samples; pairs of these are ranked to
// choose the feature pairs worth a pair router.
struct FeatureSplitRecord {
  arma::uword feature = 0;        // logical feature (position in the model's featureInfos)
  arma::uword numPartitions = 0;  // k of the feature's chosen result
  double objective = 0.0;         // that result's weighted child impurity, mean over outputs
  // Partition (< numPartitions) of every node sample, indexed by node sample position.
  std::vector<arma::uword> samplePartitions;
};

// One scored pair of features, featureA < featureB. A negative score means the pair's joint
// partition is purer than either feature's own best split.
struct PairRankEntry {
  double score = 0.0;
  arma::uword featureA = 0;
  arma::uword featureB = 0;
};

// Ascending by score, then featureA, then featureB. NaN scores come after every number (and
// among themselves by features), so the order stays strict weak and sorting stays defined.
bool operator<(const PairRankEntry& a, const PairRankEntry& b);

using PairJointImpurityFn =
    std::function<double(const FeatureSplitRecord&, const FeatureSplitRecord&)>;

// Appends feature's record when result is valid: every node sample position gets the
// partition result assigns to its bin in router (n = node sample count). Nothing otherwise.
void recordFeatureSplit(std::vector<FeatureSplitRecord>& records, arma::uword feature,
                        const ShapeBranchAssignmentSearchResult& result,
                        const InnerDiscretizerD& router, arma::uword n);

// Sorts records by feature and scores every pair i < j as
// jointImpurity(i, j) - min(objective_i, objective_j). Returns the pairwiseCandidates smallest
// entries in ascending order: the list that inserting each pair in turn, sorting and cutting
// to pairwiseCandidates would leave. Fewer than two records or no candidates: empty.
std::vector<PairRankEntry> rankFeaturePairs(std::vector<FeatureSplitRecord>& records,
                                            arma::uword pairwiseCandidates,
                                            const PairJointImpurityFn& jointImpurity);

// Weighted impurity of the joint cells of two records' partitions under Gini or Entropy,
// averaged over outputs; 0 when the node weight is not positive. The node weight is summed
// in single precision (even and odd positions apart), the cell weights in double.
double classificationPairJointImpurity(const FeatureSplitRecord& a, const FeatureSplitRecord& b,
                                       const arma::Mat<arma::uword>& ysub,
                                       const arma::Row<float>& wsub,
                                       const std::vector<arma::uword>& classesPerOutput,
                                       arma::uword numOutputs, LearningCriterion criterion);
