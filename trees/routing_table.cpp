#include "trees/routing_table.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <typeinfo>

#include "discretizers/univariate_discretizer.hpp"
#include "trees/numeric_fallback_discretizer.hpp"
#include "trees/varnel_tree.hpp"

float floatAtOrBelow(double t) {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Out of float range the conversion is undefined; the answer is plain there.
  if (t >= kMax) {
    return t == std::numeric_limits<double>::infinity() ? kInf : static_cast<float>(kMax);
  }
  if (t < -kMax) return -kInf;
  // Rounding gives one of the two floats around t; step down when it gave the upper one.
  // The result f is then at most t and the next float above it exceeds t: a float x is at
  // most f exactly when it is at most t.
  float f = static_cast<float>(t);
  if (static_cast<double>(f) > t) f = std::nextafter(f, -kInf);
  return f;
}

namespace {

// The routers whose bin of a value is the first threshold at or above it (NaN and +-inf to
// the last bin). Exact classes only: a subclass could bin differently.
const UnivariateThresholds* thresholdRouter(const InnerDiscretizerD& router) {
  const std::type_info& type = typeid(router);
  if (type == typeid(UnivariateClassificationDiscretizer<GiniSplitter>) ||
      type == typeid(UnivariateClassificationDiscretizer<EntropySplitter>) ||
      type == typeid(UnivariateRegressionDiscretizer<SquaredErrorSplitter>) ||
      type == typeid(UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>) ||
      type == typeid(NumericFallbackDiscretizer)) {
    return dynamic_cast<const UnivariateThresholds*>(&router);
  }
  return nullptr;
}

// Thresholds a lower bound can search: ascending (no NaN), the last +inf so that every finite
// value finds a bin.
bool searchable(const std::vector<double>& thresholds) {
  if (thresholds.empty() || thresholds.back() != std::numeric_limits<double>::infinity()) {
    return false;
  }
  for (std::size_t i = 1; i < thresholds.size(); ++i) {
    if (!(thresholds[i - 1] <= thresholds[i])) return false;
  }
  return true;
}

// The number of the n ascending cuts below value (n >= 1): a binary search whose steps depend
// on n only, so interleaved walks do not mispredict on the data.
arma::uword cutsBelow(const float* cuts, arma::uword n, float value) {
  const float* base = cuts;
  // The answer lies in [base, base + n].
  while (n > 1) {
    const arma::uword half = n / 2;
    base = base[half] < value ? base + half : base;
    n -= half;
  }
  return static_cast<arma::uword>(base - cuts) + (*base < value ? 1 : 0);
}

// Walks interleaved per group: enough independent chains of loads to hide their latency.
constexpr arma::uword kLanes = 8;

}  // namespace

RoutingTable::RoutingTable(const VarnelTree& model, arma::uword numRows)
    : numRows(numRows), root(model.rootIndex), nodes(model.nodes.size()) {
  // Child lookups need one child list per node.
  if (model.childIndices.size() == model.nodes.size()) {
    for (arma::uword position = 0; position < nodes.size(); ++position) {
      nodes[position].routes = appendRoutedNode(model, position, nodes[position]);
    }
  }
  padCutLists();
}

bool RoutingTable::appendRoutedNode(const VarnelTree& model, arma::uword position, Node& entry) {
  const ShapeFunctionNode& node = model.nodes[position];
  // Each check mirrors a failure of node routing, which is left to report it.
  if (node.isLeaf || node.routingFeatures.empty()) return false;
  for (const arma::uword row : node.routingFeatures) {
    if (row >= numRows) return false;
  }
  if (!node.innerDiscretizer || node.binToPartition.empty()) return false;
  const UnivariateThresholds* router = thresholdRouter(*node.innerDiscretizer);
  if (router == nullptr || !node.innerDiscretizer->isTrained()) return false;
  const std::vector<double>& thresholds = router->thresholds();
  if (!searchable(thresholds)) return false;

  const std::vector<arma::uword>& children = model.childIndices[position];
  constexpr arma::uword kNone = std::numeric_limits<arma::uword>::max();
  // The child of a bin, or kNone when node routing would fail on it or the walk could loop.
  const auto childOfBin = [&](arma::uword bin) {
    if (bin >= node.binToPartition.size()) return kNone;
    const arma::uword partition = node.binToPartition[bin];
    if (partition >= children.size()) return kNone;
    const arma::uword child = children[partition];
    return child > position && child < nodes.size() ? child : kNone;
  };
  const arma::uword nonFiniteChild =
      childOfBin(node.innerDiscretizer->binStatistics().size() - 1);
  if (nonFiniteChild == kNone) return false;

  const arma::uword firstCut = cuts.size();
  // One cut between neighbouring bins that lead to different children, at the upper
  // threshold of the lower bin.
  arma::uword child = childOfBin(0);
  for (arma::uword bin = 1; bin < thresholds.size() && child != kNone; ++bin) {
    const arma::uword binChild = childOfBin(bin);
    if (binChild != child && binChild != kNone) {
      cuts.push_back(floatAtOrBelow(thresholds[bin - 1]));
      next.push_back(child);
    }
    child = binChild;
  }
  if (child == kNone) {
    cuts.resize(firstCut);
    next.resize(firstCut);
    return false;
  }
  cuts.push_back(std::numeric_limits<float>::infinity());  // the last bin's threshold
  next.push_back(child);

  entry.row = node.routingFeatures[0];  // the router reads the first value only
  entry.firstCut = firstCut;
  entry.numCuts = cuts.size() - firstCut - 1;
  entry.nonFiniteNext = nonFiniteChild;
  return true;
}

void RoutingTable::padCutLists() {
  width = 0;
  for (const Node& node : nodes) {
    if (node.routes) width = std::max(width, std::min(node.numCuts, kMaxWidth));
  }
  std::vector<float> paddedCuts;
  std::vector<arma::uword> paddedNext;
  paddedCuts.reserve(cuts.size() + nodes.size() * (width + 1));
  paddedNext.reserve(paddedCuts.capacity());
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (arma::uword position = 0; position < nodes.size(); ++position) {
    Node& node = nodes[position];
    const arma::uword firstCut = paddedCuts.size();
    if (node.routes) {
      const arma::uword length = node.numCuts + 1;
      paddedCuts.insert(paddedCuts.end(), cuts.begin() + node.firstCut,
                        cuts.begin() + node.firstCut + length);
      paddedNext.insert(paddedNext.end(), next.begin() + node.firstCut,
                        next.begin() + node.firstCut + length);
      // +inf cuts count no finite value: their children are never taken.
      for (arma::uword k = length; k <= width; ++k) {
        paddedCuts.push_back(kInf);
        paddedNext.push_back(paddedNext.back());
      }
    } else {
      // Every step from a stop leads back to it, so a group of walks can step on together
      // until its last walk stops.
      node = Node{};
      paddedCuts.insert(paddedCuts.end(), width + 1, kInf);
      paddedNext.insert(paddedNext.end(), width + 1, position);
      node.nonFiniteNext = position;
    }
    node.firstCut = firstCut;
  }
  cuts = std::move(paddedCuts);
  next = std::move(paddedNext);
}

bool RoutingTable::covers(arma::uword position) const {
  return position < nodes.size() && nodes[position].routes;
}

void RoutingTable::walk(const arma::Mat<float>& X, arma::uword first, arma::uword count,
                        Stop* stops) const {
  if (X.n_rows != numRows) {
    throw std::invalid_argument("RoutingTable::walk: X has another row count than the table");
  }
  if (first > X.n_cols || count > X.n_cols - first) {
    throw std::invalid_argument("RoutingTable::walk: samples out of range for X");
  }
  if (!covers(root)) {
    std::fill(stops, stops + count, Stop{root, 0});
    return;
  }
  // The last node has no greater child, so it never routes: lanes without a sample wait
  // there. A routed root means X has rows, so a stop's read of row 0 is in bounds.
  const arma::uword parked = nodes.size() - 1;
  const float* const samples = X.memptr() + first * numRows;
  const Node* const table = nodes.data();
  const float* const allCuts = cuts.data();
  const arma::uword* const children = next.data();
  const arma::uword compared = width;
  for (arma::uword group = 0; group < count; group += kLanes) {
    const arma::uword lanes = std::min(kLanes, count - group);
    std::array<arma::uword, kLanes> position;
    std::array<arma::uword, kLanes> steps{};
    std::array<const float*, kLanes> column;
    for (arma::uword l = 0; l < kLanes; ++l) {
      position[l] = l < lanes ? root : parked;
      column[l] = samples + (group + (l < lanes ? l : 0)) * numRows;
    }
    // Every lane steps each round; a lane at a stop stays there. Positions only grow along a
    // walk, so the rounds end within the node count.
    for (bool moving = true; moving;) {
      moving = false;
      for (arma::uword l = 0; l < kLanes; ++l) {
        const Node& node = table[position[l]];
        steps[l] += node.routes ? 1 : 0;
        moving |= node.routes;
        const float value = column[l][node.row];
        // The run of a value is the first whose cut is at least the value: the number of
        // cuts below it.
        const float* nodeCuts = allCuts + node.firstCut;
        arma::uword run = 0;
        for (arma::uword k = 0; k < compared; ++k) run += nodeCuts[k] < value ? 1 : 0;
        if (node.numCuts > compared) run = cutsBelow(nodeCuts, node.numCuts, value);
        position[l] = std::isfinite(value) ? children[node.firstCut + run] : node.nonFiniteNext;
      }
    }
    for (arma::uword l = 0; l < lanes; ++l) stops[group + l] = Stop{position[l], steps[l]};
  }
}
