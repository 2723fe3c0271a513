#pragma once

#include <armadillo>
#include <compare>
#include <memory>
#include <vector>

#include "discretizers/feature_info.hpp"
#include "discretizers/inner_discretizer.hpp"

// A feature pair the split search kept at a node; the refinement module retrains pair
// routers from it. Plain record, part of the layout shared with the refinement module.
struct PairRouterCandidate {
  arma::uword featureA = 0;  // position in the model's featureInfos, featureA < featureB
  arma::uword featureB = 0;
  FeatureInfo featureInfoA;  // copies of the model's entries at featureA and featureB
  FeatureInfo featureInfoB;
};

// One node of a Varnel tree and, during fit, one candidate split of a node. Value semantics:
// copies share the router. The field order is a binary contract with the refinement module.
class ShapeFunctionNode {
 public:
  arma::uword depth = 0;         // root 0, child = parent + 1
  double impurity = 0.0;         // mean over outputs of the criterion's impurity
  double impurityDecrease = 0.0; // unpenalised weighted decrease of the split; 0 on leaves
  double gain = 0.0;             // penalised score of the split (growth priority); 0 on leaves
  arma::uword id = 0;            // index in the model's nodes; child ids exceed their parent's
  bool isLeaf = true;
  // Leaf: the most partitions its split may have. Candidate/internal: its k child partitions.
  arma::uword numPartitions = 0;
  arma::uword feature = 0;                 // first logical feature the router reads; 0 on leaves
  std::vector<arma::uword> logicalFeatures;  // one, or two for a pair router; empty on leaves
  std::vector<PairRouterCandidate> pairCandidates;
  std::vector<arma::uword> routingFeatures;  // X rows the router reads, in its order
  std::vector<arma::uword> binToPartition;   // one partition per router bin
  std::shared_ptr<InnerDiscretizerD> innerDiscretizer;  // null on leaves
  arma::Col<arma::uword> sampleIndices;  // training samples (X columns); only during fit
  std::vector<arma::uword> sampleBins;   // parallel to sampleIndices; only during fit
  std::vector<std::vector<std::vector<double>>> binStatistics;   // regression SquaredError
  std::vector<std::vector<std::vector<double>>> binClassCounts;  // classification
  std::vector<double> binWeights;
  std::vector<arma::uword> binSampleCounts;

  // The greater node is the better candidate: higher gain, then fewer partitions, then fewer
  // logical features (univariate before pair), then the lower id.
  std::strong_ordering operator<=>(const ShapeFunctionNode& other) const;
  bool operator==(const ShapeFunctionNode& other) const {
    return (*this <=> other) == std::strong_ordering::equal;
  }

  // Turns the node into a leaf: drops the router and every split field, keeps depth,
  // impurity, id, numPartitions, sampleIndices, routingFeatures and binToPartition.
  void makeLeaf();
};

// The sample's values of the node's routing columns, in routing order.
std::vector<float> gatherRoutingFeatureValues(const ShapeFunctionNode& node,
                                              const arma::Mat<float>& X, arma::uword sample);

// The same into a caller's buffer (cleared first), so a walk over many samples allocates once.
void gatherRoutingFeatureValues(const ShapeFunctionNode& node, const arma::Mat<float>& X,
                                arma::uword sample, std::vector<float>& values);

// The child partition the node's router and bin map give these routing values.
arma::uword routeValuesToPartition(const ShapeFunctionNode& node,
                                   const std::vector<float>& values);

// The node's training samples split by partition through the bins the split search
// recorded; each list keeps the node's sample order. Never runs the router.
std::vector<std::vector<arma::uword>> routeSamplesToPartitions(const ShapeFunctionNode& node);
