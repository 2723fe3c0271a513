#include "refine/sweep_state.hpp"

#include <exception>

#include "refine/zel_adapter.hpp"

namespace zel {

namespace {

// The bins router puts every sample of X in, reading the given rows; false when it refuses one.
bool routeEverySample(const InnerDiscretizerD& router, const std::vector<arma::uword>& rows,
                      const arma::Mat<float>& X, std::vector<arma::uword>& bins) {
  bins.resize(X.n_cols);
  std::vector<float> values(rows.size());
  try {
    for (arma::uword s = 0; s < X.n_cols; ++s) {
      for (arma::uword r = 0; r < rows.size(); ++r) values[r] = X(rows[r], s);
      bins[s] = router.binForFeatureValues(values);
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

SweepState SweepState::of(ZelAdapter& adapter) {
  SweepState state;
  const std::vector<ShapeFunctionNode>& nodes = adapter.nodes();
  StateWords& w = state.words;
  w.add(nodes.size());
  state.routers.reserve(nodes.size());
  state.routingFeatures.reserve(nodes.size());
  // Every field a node step reads or writes; pairCandidates are only ever copied along.
  for (const ShapeFunctionNode& node : nodes) {
    w.add(node.depth);
    w.add(node.impurity);
    w.add(node.impurityDecrease);
    w.add(node.gain);
    w.add(node.id);
    w.add(node.isLeaf);
    w.add(node.numPartitions);
    w.add(node.feature);
    w.add(node.logicalFeatures);
    w.add(node.routingFeatures);
    w.add(node.binToPartition);
    w.add(node.sampleIndices);
    w.add(node.sampleBins);
    w.add(node.binStatistics);
    w.add(node.binClassCounts);
    w.add(node.binWeights);
    w.add(node.binSampleCounts);
    w.add(node.innerDiscretizer != nullptr);
    if (node.innerDiscretizer) w.add(node.innerDiscretizer->isTrained());
    state.routers.push_back(node.innerDiscretizer);
    state.routingFeatures.push_back(node.routingFeatures);
  }
  adapter.addLeafState(w);
  return state;
}

bool SweepState::sameAs(const SweepState& other, const arma::Mat<float>& X) const {
  if (!(words == other.words)) return false;
  std::vector<arma::uword> bins;
  std::vector<arma::uword> otherBins;
  for (arma::uword i = 0; i < routers.size(); ++i) {
    if (routers[i] == other.routers[i]) continue;
    // Trained or not is in the words; an untrained router routes nothing, so it must be the same.
    if (!routers[i]->isTrained()) return false;
    if (!routeEverySample(*routers[i], routingFeatures[i], X, bins) ||
        !routeEverySample(*other.routers[i], routingFeatures[i], X, otherBins) || bins != otherBins) {
      return false;
    }
  }
  return true;
}

}  // namespace zel
