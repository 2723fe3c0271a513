#pragma once

#include <armadillo>
#include <random>
#include <vector>

#include "discretizers/feature_info.hpp"
#include "discretizers/learning_criterion.hpp"
#include "trees/best_branching_state.hpp"
#include "trees/feature_bagging.hpp"
#include "trees/shape_function_node.hpp"
#include "trees/tree_building_params.hpp"

// The three model classes below are a binary contract with the refinement module, which
// rewrites fitted models in place from another extension module compiled from this header:
// keep the field order and the virtual slots as they are, and give every class crossing
// the modules external linkage.
//
// Invariants after a completed fit: nodes, childIndices and every per-node vector have one
// entry per node id; node i has id i; ids run in creation order (root first, then the
// children of each committed split in partition order); an internal node's childIndices
// entry has numPartitions ids, each greater than its own id.

class VarnelTree {
 public:
  VarnelTree(LearningCriterion criterion, arma::uword numPartitions,
             TreeBuildingParams outerParams, TreeBuildingParams innerParams);
  VarnelTree(const VarnelTree&) = default;
  VarnelTree& operator=(const VarnelTree&) = default;
  virtual ~VarnelTree();
  virtual LearningCriterion criterion() const;

  arma::uword numNodes() const { return nodes.size(); }
  // The normalised importances of the last completed fit; std::logic_error before one.
  const arma::Col<double>& featureImportance() const;
  arma::uword numLeaves() const;
  // True when some internal node routes on a pair of logical features.
  bool hasPairNodes() const;

  bool fitted = false;  // false from the moment a fit starts to change the model
  LearningCriterion learningCriterion;
  arma::uword numPartitions;  // most child partitions of a node, >= 2
  TreeBuildingParams outerParams;
  TreeBuildingParams innerParams;
  std::vector<ShapeFunctionNode> nodes;              // indexed by node id
  std::vector<std::vector<arma::uword>> childIndices;  // child id per partition; empty on leaves
  arma::uword rootIndex = 0;
  arma::Col<double> featureImportances;  // per FeatureInfo; empty before a fit and during one
  arma::Col<double> importanceSums;      // raw per FeatureInfo, accumulated during fit
  double importanceTotal = 0.0;

 protected:
  // Stores a chosen candidate in place of its leaf, appends its children (giving them their
  // ids) and credits its decrease to its feature, half to each feature of a pair.
  void commitSplit(ShapeFunctionNode& candidate, std::vector<ShapeFunctionNode>& children);
  // Fit steps shared by both models once the inputs are checked.
  void resetForFit(arma::uword numFeatures);
  void finishFit();
};

class ClassificationVarnelTree : public VarnelTree {
 public:
  using ClassCounts = std::vector<std::vector<double>>;  // [output][class]

  ClassificationVarnelTree(LearningCriterion criterion, std::vector<arma::uword> numClasses,
                           arma::uword numPartitions, TreeBuildingParams outerParams,
                           TreeBuildingParams innerParams, CoordinateDescentParams cdParams,
                           arma::uword randomState, FeatureBaggingFn featureBagging,
                           arma::uword pairwiseCandidates, double pairwisePenalty);
  ~ClassificationVarnelTree() override;

  void fit(const arma::Mat<float>& X, const arma::Mat<arma::uword>& y,
           const arma::Row<float>& sampleWeights, const std::vector<FeatureInfo>& features);
  arma::Mat<arma::uword> predict(const arma::Mat<float>& X) const;
  std::vector<arma::Mat<float>> predictProba(const arma::Mat<float>& X) const;

  ClassCounts zeroClassCounts() const;
  ClassCounts classCountsForSamples(const ShapeFunctionNode& node,
                                    const arma::Mat<arma::uword>& y) const;
  double impurityForClassCounts(const ClassCounts& counts) const;

  std::vector<ClassCounts> classCounts;  // per node id
  std::vector<arma::uword> numClasses;   // as constructed: one entry, or one per output
  std::vector<arma::uword> classesPerOutput;  // per output, set by fit
  arma::uword numOutputs = 1;
  CoordinateDescentParams cdParams;
  arma::uword randomState;
  std::mt19937_64 rng;  // reseeded from randomState at every fit; prediction never draws
  FeatureBaggingFn featureBagging;  // never empty
  arma::uword pairwiseCandidates;
  double pairwisePenalty;
  std::vector<FeatureInfo> featureInfos;  // of the last fit
  TreeBuildingParams growthParams;        // copy of outerParams
  arma::Row<float> sampleWeights;         // of the last fit

  // Growth callbacks; X and y are the running fit's.
  std::vector<ShapeFunctionNode> findSplitCandidates(ShapeFunctionNode& node,
                                                     const arma::Mat<float>& X,
                                                     const arma::Mat<arma::uword>& y,
                                                     arma::uword minLeafSize,
                                                     arma::uword maxChildren);
  std::vector<ShapeFunctionNode> makeChildren(ShapeFunctionNode& candidate);
  // Statistics callback of the split search: the state keeps the router's class weights.
  static void keepSplitClassCounts(ShapeBestBranchingState& state,
                                   const ShapeBranchAssignmentSearchResult& result,
                                   const std::vector<std::vector<std::vector<double>>>& binStats);
};

class RegressionVarnelTree : public VarnelTree {
 public:
  RegressionVarnelTree(LearningCriterion criterion, arma::uword numPartitions,
                       TreeBuildingParams outerParams, TreeBuildingParams innerParams,
                       CoordinateDescentParams cdParams, arma::uword randomState,
                       FeatureBaggingFn featureBagging, arma::uword pairwiseCandidates,
                       double pairwisePenalty);
  ~RegressionVarnelTree() override;

  void fit(const arma::Mat<float>& X, const arma::Mat<float>& y,
           const arma::Row<float>& sampleWeights, const std::vector<FeatureInfo>& features);
  arma::Mat<double> predict(const arma::Mat<float>& X) const;

  // Per output {sum w*y, sum (w*y)*y} over the node's samples, in double.
  std::vector<std::vector<double>> nodeOutputStats(const ShapeFunctionNode& node,
                                                   const arma::Mat<float>& y) const;
  double impurityAtNode(const arma::Mat<float>& y, const ShapeFunctionNode& node) const;

  // SquaredError: per output {sum w*y, sum w*y*y} as floats; empty for AbsoluteError.
  std::vector<std::vector<float>> leafRegressionStats;  // per node id
  std::vector<arma::uword> leafNumSamples;              // per node id
  CoordinateDescentParams cdParams;
  arma::uword randomState;
  std::mt19937_64 rng;
  FeatureBaggingFn featureBagging;
  arma::uword pairwiseCandidates;
  double pairwisePenalty;
  std::vector<FeatureInfo> featureInfos;
  TreeBuildingParams growthParams;
  arma::uword numOutputs = 1;
  // Weighted mean (SquaredError; 0 without positive weight) or weighted median per output.
  std::vector<std::vector<double>> leafPredictions;  // per node id
  arma::Row<float> sampleWeights;

  std::vector<ShapeFunctionNode> findSplitCandidates(ShapeFunctionNode& node,
                                                     const arma::Mat<float>& X,
                                                     const arma::Mat<float>& y,
                                                     arma::uword minLeafSize,
                                                     arma::uword maxChildren);
  std::vector<ShapeFunctionNode> makeChildren(ShapeFunctionNode& candidate,
                                              const arma::Mat<float>& y);
  // Per output the sums and squares of partition i's bins, and their total weight.
  struct PartitionStats {
    std::vector<double> sums, squares;
    double weight = 0.0;
  };
  PartitionStats partitionOutputStats(const ShapeFunctionNode& candidate,
                                      arma::uword partition) const;
  // Statistics callback of the split search: SquaredError keeps the router's per-bin sums,
  // any other criterion keeps nothing.
  void keepSplitLeafStats(ShapeBestBranchingState& state,
                          const ShapeBranchAssignmentSearchResult& result,
                          const std::vector<std::vector<std::vector<double>>>& binStats) const;
  // Impurity of the joint cells of two features' sample partitions (pair ranking).
  static double pairJointImpurity(const std::vector<arma::uword>& partitionsA, arma::uword kA,
                                  const std::vector<arma::uword>& partitionsB, arma::uword kB,
                                  const arma::Mat<float>& ysub, const arma::Row<float>& wsub,
                                  LearningCriterion criterion, arma::uword numOutputs);
};
