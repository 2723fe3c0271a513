/*
 * Computes per-node target statistics and impurities for the classification and regression trees.
 * On the classification side, zeroClassCounts gives an empty table shaped by classesPerOutput,
 * classCountsForSamples fills it with the weights of the node's samples by label, and
 * impurityForClassCounts applies Gini or Entropy and divides by numOutputs. On the regression
 * side, nodeOutputStats gives per-output weighted sums for squared error. impurityAtNode uses
 * those sums, or for absolute error sorts each output's targets and takes the weighted MAE, then
 * divides by numOutputs.
 */
#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "discretizers/impurity.hpp"
#include "trees/varnel_tree.hpp"

// One zero-filled list per output, classesPerOutput[o] entries long; for example {3, 2} gives
// {{0,0,0},{0,0}}.
ClassificationVarnelTree::ClassCounts ClassificationVarnelTree::zeroClassCounts() const {
  ClassCounts counts;
  counts.reserve(classesPerOutput.size());
  for (const arma::uword classes : classesPerOutput) counts.emplace_back(classes, 0.0);
  return counts;
}

ClassificationVarnelTree::ClassCounts ClassificationVarnelTree::classCountsForSamples(
    const ShapeFunctionNode& node, const arma::Mat<arma::uword>& y) const {
  ClassCounts counts = zeroClassCounts();
  for (const arma::uword s : node.sampleIndices) {
    // The sample's weight is read once and added to the class of that sample in every output.
    const double w = static_cast<double>(sampleWeights(s));
    for (arma::uword o = 0; o < numOutputs; ++o) {
      const arma::uword label = y(o, s);
      // Checked here too: a label past its output would land in another output's counts.
      if (o >= counts.size() || label >= counts[o].size()) {
        throw std::invalid_argument("ClassificationVarnelTree::fit: class label out of range");
      }
      // For example, a sample of weight 0.5 with label 2 in output 0 adds 0.5 to counts[0][2].
      counts[o][label] += w;
    }
  }
  return counts;
}

double ClassificationVarnelTree::impurityForClassCounts(const ClassCounts& counts) const {
  double impurity = 0.0;
  if (learningCriterion == Gini) {
    impurity = giniImpurity(counts);
  } else if (learningCriterion == Entropy) {
    impurity = entropyImpurity(counts);
  } else {
    throw std::runtime_error("ClassificationVarnelTree::impurityForClassCounts: invalid criterion");
  }
  // The criterion's value over all outputs' lists, divided by numOutputs; any other criterion
  // throws before this point.
  return impurity / static_cast<double>(numOutputs);
}

std::vector<std::vector<double>> RegressionVarnelTree::nodeOutputStats(
    const ShapeFunctionNode& node, const arma::Mat<float>& y) const {
  // stats[o] is {sum w*y, sum (w*y)*y}; for example, targets 1 and 3 with weights 1 and 2 give
  // {1+6, 1+18} = {7, 19}.
  std::vector<std::vector<double>> stats(numOutputs, std::vector<double>(2, 0.0));
  // Sample order outside, outputs inside: each output's sums still run in sample order.
  for (const arma::uword s : node.sampleIndices) {
    const double w = static_cast<double>(sampleWeights(s));
    for (arma::uword o = 0; o < numOutputs; ++o) {
      const double target = static_cast<double>(y(o, s));
      const double weighted = target * w;
      stats[o][0] += weighted;
      stats[o][1] += weighted * target;
    }
  }
  return stats;
}

double RegressionVarnelTree::impurityAtNode(const arma::Mat<float>& y,
                                            const ShapeFunctionNode& node) const {
  const arma::uword n = node.sampleIndices.n_elem;
  if (learningCriterion == SquaredError) {
    // The sums first: their bounds-checked reads report a bad sample before the weights do.
    const std::vector<std::vector<double>> stats = nodeOutputStats(node, y);
    double totalWeight = 0.0;
    for (const arma::uword s : node.sampleIndices) {
      totalWeight += static_cast<double>(sampleWeights(s));
    }
    // The weight total is summed separately in sample order and passed alongside the sums; an
    // empty node passes zeros.
    return squaredErrorImpurity(stats, totalWeight) / static_cast<double>(numOutputs);
  }
  if (learningCriterion != AbsoluteError) {
    throw std::invalid_argument("RegressionVarnelTree::impurityAtNode: invalid criterion");
  }

  // The weights are gathered once in node order and reused for every output; only the targets
  // change per output.
  std::vector<float> weights(n);
  for (arma::uword i = 0; i < n; ++i) weights[i] = sampleWeights(node.sampleIndices[i]);
  std::vector<arma::uword> order(n);
  std::vector<float> targets(n);
  std::vector<float> sortedTargets(n);
  std::vector<float> sortedWeights(n);
  double mae = 0.0;
  for (arma::uword o = 0; o < numOutputs; ++o) {
    // targets[i] belongs to node sample i, so order[] indexes both targets and weights.
    for (arma::uword i = 0; i < n; ++i) targets[i] = y(o, node.sampleIndices[i]);
    // Ascending targets, sample order among equal ones; stable, so a NaN cannot derail it.
    std::iota(order.begin(), order.end(), arma::uword{0});
    std::stable_sort(order.begin(), order.end(),
                     [&targets](arma::uword a, arma::uword b) { return targets[a] < targets[b]; });
    for (arma::uword i = 0; i < n; ++i) {
      sortedTargets[i] = targets[order[i]];
      sortedWeights[i] = weights[order[i]];
    }
    // Targets go in ascending with their weights aligned position by position; the MAE of each
    // output is summed over outputs.
    mae += weightedMedianAndMae(sortedTargets, sortedWeights).mae;
  }
  // Divided by numOutputs, as the squared-error branch is.
  return mae / static_cast<double>(numOutputs);
}
