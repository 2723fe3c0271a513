/*
 * Orders split candidates, turns nodes into leaves and routes samples through a node's split. The
 * comparison ranks candidates in the growth search, and makeLeaf strips a node of its router and
 * per-bin data. The gather and route helpers take one sample from its X column through the
 * router's bin to a child partition, while routeSamplesToPartitions reuses the bins recorded at
 * search time instead. The routing helpers throw on a missing router, an empty map or an index out
 * of range rather than clamping.
 */
#include "trees/shape_function_node.hpp"

#include <stdexcept>

std::strong_ordering ShapeFunctionNode::operator<=>(const ShapeFunctionNode& other) const {
  // Candidates reaching a comparison have finite gains, so plain order is total here.
  if (gain > other.gain) return std::strong_ordering::greater;
  if (gain < other.gain) return std::strong_ordering::less;
  // Ties on gain go to the simpler split: with equal gains a 2-way candidate compares greater than
  // a 3-way one.
  if (numPartitions != other.numPartitions) {
    return numPartitions < other.numPartitions ? std::strong_ordering::greater
                                               : std::strong_ordering::less;
  }
  if (logicalFeatures.size() != other.logicalFeatures.size()) {
    return logicalFeatures.size() < other.logicalFeatures.size() ? std::strong_ordering::greater
                                                                 : std::strong_ordering::less;
  }
  // The lower id wins the last tie; equal holds only when the ids match as well.
  if (id != other.id) {
    return id < other.id ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return std::strong_ordering::equal;
}

void ShapeFunctionNode::makeLeaf() {
  impurityDecrease = 0.0;
  gain = 0.0;
  isLeaf = true;
  feature = 0;
  logicalFeatures.clear();
  pairCandidates.clear();
  sampleBins.clear();
  binStatistics.clear();
  binClassCounts.clear();
  binWeights.clear();
  binSampleCounts.clear();
  // Dropping the router makes routeValuesToPartition throw for this node, even though
  // binToPartition is kept.
  innerDiscretizer.reset();
}

std::vector<float> gatherRoutingFeatureValues(const ShapeFunctionNode& node,
                                              const arma::Mat<float>& X, arma::uword sample) {
  std::vector<float> values;
  gatherRoutingFeatureValues(node, X, sample, values);
  return values;
}

void gatherRoutingFeatureValues(const ShapeFunctionNode& node, const arma::Mat<float>& X,
                                arma::uword sample, std::vector<float>& values) {
  if (node.routingFeatures.empty()) throw std::runtime_error("routingFeatures is empty");
  // Checked before the buffer is cleared, so a bad sample column leaves values untouched.
  if (sample >= X.n_cols) {
    throw std::invalid_argument("gatherRoutingFeatureValues: sample column out of range for X");
  }
  values.clear();
  for (const arma::uword row : node.routingFeatures) {
    if (row >= X.n_rows) {
      throw std::invalid_argument(
          "gatherRoutingFeatureValues: routing feature index out of range for X");
    }
    values.push_back(X.at(row, sample));
  }
}

arma::uword routeValuesToPartition(const ShapeFunctionNode& node,
                                   const std::vector<float>& values) {
  if (!node.innerDiscretizer) throw std::runtime_error("innerDiscretizer is not set");
  if (node.binToPartition.empty()) throw std::runtime_error("binToPartition is empty");
  const arma::uword bin = node.innerDiscretizer->binForFeatureValues(values);
  // The map must cover every bin the router can return; a shorter map throws instead of being read
  // past its end.
  if (bin >= node.binToPartition.size()) throw std::runtime_error("bin out of range");
  return node.binToPartition[bin];
}

std::vector<std::vector<arma::uword>> routeSamplesToPartitions(const ShapeFunctionNode& node) {
  if (node.sampleIndices.n_elem != node.sampleBins.size()) {
    throw std::runtime_error("routeSamplesToPartitions: sampleBins length mismatch");
  }
  // Every partition gets a list, empty when no sample lands in it: sampleBins {2,0,2},
  // sampleIndices {7,4,9} and binToPartition {0,1,1} give {{4},{7,9}}.
  std::vector<std::vector<arma::uword>> lists(node.numPartitions);
  for (arma::uword i = 0; i < node.sampleBins.size(); ++i) {
    const arma::uword bin = node.sampleBins[i];
    if (bin >= node.binToPartition.size()) {
      throw std::runtime_error("routeSamplesToPartitions: bin id out of range");
    }
    const arma::uword p = node.binToPartition[bin];
    if (p >= node.numPartitions) {
      throw std::runtime_error("routeSamplesToPartitions: partition out of range");
    }
    lists[p].push_back(node.sampleIndices[i]);
  }
  return lists;
}
