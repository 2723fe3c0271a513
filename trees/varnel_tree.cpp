/*
 * Validates the hyperparameters of the two tree models and does the bookkeeping both share across
 * a fit. A fit calls resetForFit first, which empties the node arrays and zeroes the importance
 * sums at one slot per feature. It then calls commitSplit once per chosen split, writing the split
 * over its leaf and appending the children. It ends with finishFit, which drops per-sample data
 * and normalises the importances. The constructors reject bad criteria, partition counts and
 * penalties with std::invalid_argument before any fit can run.
 */
#include "trees/varnel_tree.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// -0.0 passes: only strictly negative, infinite or NaN values are refused.
bool finiteNonNegative(double value) { return std::isfinite(value) && !(value < 0.0); }

// An empty bagging function means every feature, so the member is never empty.
FeatureBaggingFn orKeepAll(FeatureBaggingFn bagging) {
  return bagging ? std::move(bagging) : FeatureBaggingFn(noFeatureBagging);
}

// The checks both models end with; model names the class in the message.
void checkPartitionsAndPairPenalty(const char* model, arma::uword numPartitions,
                                   double pairwisePenalty) {
  if (numPartitions < 2) {
    throw std::invalid_argument(std::string(model) + ": numPartitions must be >= 2");
  }
  if (!finiteNonNegative(pairwisePenalty)) {
    throw std::invalid_argument("pairwise_penalty must be finite and non-negative");
  }
}

}  // namespace

VarnelTree::VarnelTree(LearningCriterion criterion, arma::uword numPartitions,
                       TreeBuildingParams outerParams, TreeBuildingParams innerParams)
    : learningCriterion(criterion),
      numPartitions(numPartitions),
      outerParams(outerParams),
      innerParams(innerParams) {
  // Only the outer block's two doubles are checked here; numPartitions is checked by each derived
  // constructor.
  if (!finiteNonNegative(outerParams.min_impurity_decrease)) {
    throw std::invalid_argument("min_impurity_decrease must be finite and non-negative");
  }
  if (!finiteNonNegative(outerParams.branching_penalty)) {
    throw std::invalid_argument("branching_penalty must be finite and non-negative");
  }
}

VarnelTree::~VarnelTree() = default;

LearningCriterion VarnelTree::criterion() const { return learningCriterion; }

const arma::Col<double>& VarnelTree::featureImportance() const {
  if (!fitted) throw std::logic_error("VarnelTree::featureImportance: model is not fitted");
  return featureImportances;
}

arma::uword VarnelTree::numLeaves() const {
  arma::uword leaves = 0;
  for (const ShapeFunctionNode& node : nodes) leaves += node.isLeaf ? 1 : 0;
  return leaves;
}

bool VarnelTree::hasPairNodes() const {
  for (const ShapeFunctionNode& node : nodes) {
    if (!node.isLeaf && node.logicalFeatures.size() == 2) return true;
  }
  return false;
}

void VarnelTree::resetForFit(arma::uword numFeatures) {
  nodes.clear();
  childIndices.clear();
  fitted = false;
  // One zeroed slot per feature: commitSplit indexes importanceSums by logical feature, so this
  // must run before any split.
  importanceSums.zeros(numFeatures);
  importanceTotal = 0.0;
  // Emptying featureImportances keeps a half-finished fit's values from being read;
  // featureImportance also throws while fitted is false.
  featureImportances.reset();
}

void VarnelTree::finishFit() {
  for (ShapeFunctionNode& node : nodes) {
    node.sampleIndices.reset();
    node.sampleBins.clear();
    // shrink_to_fit releases the sample bins' memory, not just their length, once the fit no
    // longer needs them.
    node.sampleBins.shrink_to_fit();
  }
  featureImportances.zeros(importanceSums.n_elem);
  // With no committed decrease every importance stays 0; otherwise, for example, sums {3, 1} with
  // total 4 give {0.75, 0.25}, so the importances add up to 1.
  if (importanceTotal > 0.0) featureImportances = importanceSums / importanceTotal;
  fitted = true;
}

void VarnelTree::commitSplit(ShapeFunctionNode& candidate,
                             std::vector<ShapeFunctionNode>& children) {
  const double decrease = candidate.impurityDecrease;
  if (candidate.logicalFeatures.size() == 2) {
    // A pair split credits half its decrease to each feature: a decrease of 0.4 on features 2 and
    // 5 gives each 0.2, while the total still grows by 0.4.
    importanceSums(candidate.logicalFeatures[0]) += decrease * 0.5;
    importanceSums(candidate.logicalFeatures[1]) += decrease * 0.5;
  } else {
    importanceSums(candidate.feature) += decrease;
  }
  importanceTotal += decrease;

  const arma::uword parentId = candidate.id;
  candidate.isLeaf = false;
  // The candidate overwrites the leaf stored at its own id, and is marked internal first so that
  // the stored copy is internal too.
  nodes[parentId] = candidate;
  childIndices[parentId].assign(candidate.numPartitions, 0);
  // Appends below may reallocate nodes and childIndices: index afresh, hold no references.
  for (arma::uword i = 0; i < candidate.numPartitions; ++i) {
    // Children take consecutive ids from the current node count: with 3 nodes and a 2-way split of
    // node 1 they become 3 and 4, both above the parent's id. children must hold at least
    // numPartitions entries.
    children[i].id = nodes.size();
    nodes.push_back(children[i]);
    // Each child gets an empty childIndices entry, keeping the two arrays the same length.
    childIndices.emplace_back();
    childIndices[parentId][i] = children[i].id;
  }
}

ClassificationVarnelTree::ClassificationVarnelTree(
    LearningCriterion criterion, std::vector<arma::uword> numClasses, arma::uword numPartitions,
    TreeBuildingParams outerParams, TreeBuildingParams innerParams,
    CoordinateDescentParams cdParams, arma::uword randomState, FeatureBaggingFn featureBagging,
    arma::uword pairwiseCandidates, double pairwisePenalty)
    : VarnelTree(criterion, numPartitions, outerParams, innerParams),
      numClasses(std::move(numClasses)),
      cdParams(cdParams),
      randomState(randomState),
      featureBagging(orKeepAll(std::move(featureBagging))),
      pairwiseCandidates(pairwiseCandidates),
      pairwisePenalty(pairwisePenalty),
      growthParams(outerParams) {
  if (criterion != Entropy && criterion != Gini) {
    throw std::invalid_argument("ClassificationVarnelTree: criterion must be Entropy or Gini");
  }
  if (this->numClasses.empty()) {
    throw std::invalid_argument("ClassificationVarnelTree: numClasses must be non-empty");
  }
  // A single-class output is refused, and so is one with zero classes.
  for (const arma::uword count : this->numClasses) {
    if (count < 2) {
      throw std::invalid_argument("ClassificationVarnelTree: each output must have >= 2 classes");
    }
  }
  checkPartitionsAndPairPenalty("ClassificationVarnelTree", numPartitions, pairwisePenalty);
}

ClassificationVarnelTree::~ClassificationVarnelTree() = default;

RegressionVarnelTree::RegressionVarnelTree(LearningCriterion criterion, arma::uword numPartitions,
                                           TreeBuildingParams outerParams,
                                           TreeBuildingParams innerParams,
                                           CoordinateDescentParams cdParams,
                                           arma::uword randomState,
                                           FeatureBaggingFn featureBagging,
                                           arma::uword pairwiseCandidates,
                                           double pairwisePenalty)
    : VarnelTree(criterion, numPartitions, outerParams, innerParams),
      cdParams(cdParams),
      randomState(randomState),
      featureBagging(orKeepAll(std::move(featureBagging))),
      pairwiseCandidates(pairwiseCandidates),
      pairwisePenalty(pairwisePenalty),
      growthParams(outerParams) {
  // The regression model accepts only the two regression criteria and has no class counts to
  // check.
  if (criterion != SquaredError && criterion != AbsoluteError) {
    throw std::invalid_argument(
        "RegressionVarnelTree: criterion must be SquaredError or AbsoluteError");
  }
  checkPartitionsAndPairPenalty("RegressionVarnelTree", numPartitions, pairwisePenalty);
}

RegressionVarnelTree::~RegressionVarnelTree() = default;
