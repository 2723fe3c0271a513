#pragma once

// Fitted trees of every router kind and probe data for them: values at and next to every
// threshold a sample meets, NaN and +-inf, for tests that compare the routing table with
// node routing.

#include <armadillo>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "discretizers/univariate_thresholds.hpp"
#include "trees/routing_table.hpp"
#include "trees/varnel_tree.hpp"

namespace prediction_fixtures {

using arma::uword;
inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Four continuous rows (some NaN and +-inf) and a three-column categorical group.
struct Draw {
  arma::Mat<float> X;
  arma::Mat<uword> labels;  // classes below 3
  arma::Mat<float> targets;
  arma::Row<float> w;
};

inline Draw draw(uword n, uword outputs, std::mt19937_64& gen) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Draw d;
  d.X.zeros(7, n);
  d.labels.set_size(outputs, n);
  d.targets.set_size(outputs, n);
  d.w.set_size(n);
  for (uword s = 0; s < n; ++s) {
    for (uword r = 0; r < 4; ++r) {
      const uword u = gen() % 40;
      d.X(r, s) = u == 0 ? kNaN : u == 1 ? kInf : u == 2 ? -kInf : normal(gen);
    }
    const uword category = gen() % 4;  // 3: no indicator set
    if (category < 3) d.X(4 + category, s) = 1.0f;
    const float x0 = std::isfinite(d.X(0, s)) ? d.X(0, s) : 0.0f;
    const float x1 = std::isfinite(d.X(1, s)) ? d.X(1, s) : 0.0f;
    for (uword o = 0; o < outputs; ++o) {
      const float signal = std::sin(2.0f * x0) + x1 * (o == 0 ? 0.5f : -0.5f) +
                           (category == 1 ? 1.0f : 0.0f) + 0.3f * normal(gen);
      d.labels(o, s) = signal < -0.4f ? 0 : signal < 0.4f ? 1 : 2;
      d.targets(o, s) = signal;
    }
    d.w(s) = 0.5f + 0.5f * static_cast<float>(gen() % 3);
  }
  return d;
}

inline std::vector<FeatureInfo> features() {
  return {FeatureInfo{Continuous, {0}}, FeatureInfo{Continuous, {1}},
          FeatureInfo{Continuous, {2}}, FeatureInfo{Continuous, {3}},
          FeatureInfo{Categorical, {4, 5, 6}}};
}

struct TreeCase {
  std::string name;
  bool classification;
  LearningCriterion criterion;
  uword outputs;
  uword partitions;
  uword innerMaxLeaves;  // 0: unlimited, many bins per router
  uword pairs;           // pair candidates per node
};

inline std::vector<TreeCase> treeCases() {
  return {{"gini, small routers", true, Gini, 1, 2, 2, 0},
          {"entropy, two outputs, pairs", true, Entropy, 2, 3, 0, 1},
          {"gini, four partitions", true, Gini, 1, 4, 0, 0},
          {"squared error", false, SquaredError, 1, 2, 0, 0},
          {"squared error, two outputs, pairs", false, SquaredError, 2, 3, 5, 1},
          {"absolute error, two outputs", false, AbsoluteError, 2, 3, 4, 0}};
}

// A model of the case, fitted on d with at most 24 leaves.
inline std::unique_ptr<VarnelTree> fitCase(const TreeCase& c, const Draw& d) {
  TreeBuildingParams outer;
  outer.min_leaf_size = 2;
  outer.max_leaf_nodes = 24;
  TreeBuildingParams inner;
  inner.max_leaf_nodes = c.innerMaxLeaves;
  if (c.classification) {
    auto model = std::make_unique<ClassificationVarnelTree>(
        c.criterion, std::vector<uword>{3}, c.partitions, outer, inner,
        CoordinateDescentParams{10, 5}, 11, FeatureBaggingFn{}, c.pairs, 0.0);
    model->fit(d.X, d.labels.rows(0, c.outputs - 1), d.w, features());
    return model;
  }
  auto model = std::make_unique<RegressionVarnelTree>(c.criterion, c.partitions, outer, inner,
                                                      CoordinateDescentParams{10, 5}, 11,
                                                      FeatureBaggingFn{}, c.pairs, 0.0);
  model->fit(d.X, d.targets.rows(0, c.outputs - 1), d.w, features());
  return model;
}

// The positions sample s passes by node routing alone, root first, leaf last.
inline std::vector<uword> pathByNodeRouting(const VarnelTree& model, const arma::Mat<float>& X,
                                            uword s) {
  std::vector<uword> path{model.rootIndex};
  while (!model.nodes[path.back()].isLeaf) {
    const ShapeFunctionNode& node = model.nodes[path.back()];
    const uword partition = routeValuesToPartition(node, gatherRoutingFeatureValues(node, X, s));
    path.push_back(model.childIndices[path.back()].at(partition));
  }
  return path;
}

// The float nearest to t; the largest finite float of t's sign beyond the float range (where
// a plain conversion is undefined).
inline float nearestFloat(double t) {
  constexpr float kMax = std::numeric_limits<float>::max();
  if (std::isinf(t) || std::fabs(t) <= kMax) return static_cast<float>(t);
  return t > 0 ? kMax : -kMax;
}

// Floats a threshold router must tell apart around threshold t: the float nearest to t, the
// largest float at or below t and its two neighbours.
inline std::vector<float> floatsAround(double t) {
  const float below = floatAtOrBelow(t);
  return {nearestFloat(t), below, std::nextafter(below, kInf), std::nextafter(below, -kInf)};
}

// Data for the fitted model: fresh draws in which, at every threshold router a sample
// passes, the value it reads is replaced half of the time by a float around one of the
// router's thresholds or by a non-finite value (the walk then goes on with the new value).
inline arma::Mat<float> probeX(const VarnelTree& model, uword n, std::mt19937_64& gen) {
  arma::Mat<float> X = draw(n, 1, gen).X;
  for (uword s = 0; s < n; ++s) {
    uword position = model.rootIndex;
    while (!model.nodes[position].isLeaf) {
      const ShapeFunctionNode& node = model.nodes[position];
      const auto* router = dynamic_cast<const UnivariateThresholds*>(node.innerDiscretizer.get());
      if (router != nullptr && gen() % 2 == 0) {
        const std::vector<double>& thresholds = router->thresholds();
        const uword pick = gen() % (thresholds.size() + 1);
        float& value = X(node.routingFeatures[0], s);
        if (pick == thresholds.size() || !std::isfinite(thresholds[pick])) {
          const float nonFinite[] = {kNaN, kInf, -kInf};
          value = nonFinite[gen() % 3];
        } else {
          const std::vector<float> around = floatsAround(thresholds[pick]);
          value = around[gen() % around.size()];
        }
      }
      const uword partition =
          routeValuesToPartition(node, gatherRoutingFeatureValues(node, X, s));
      position = model.childIndices[position].at(partition);
    }
  }
  return X;
}

}  // namespace prediction_fixtures
