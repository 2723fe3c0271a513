#pragma once

#include <armadillo>
#include <vector>

#include "trees/shape_function_node.hpp"

namespace zel {

// Routes samples through single nodes with the tree's own routing helpers, gathering into one
// buffer kept across calls: the refinement routes every sample through every level many times.
class SampleRouter {
 public:
  explicit SampleRouter(const arma::Mat<float>& X) : X(&X) {}
  // The partition node sends sample (a column of X) to.
  arma::uword partition(const ShapeFunctionNode& node, arma::uword sample) {
    gatherRoutingFeatureValues(node, *X, sample, values);
    return routeValuesToPartition(node, values);
  }

 private:
  const arma::Mat<float>* X;
  std::vector<float> values;
};

}  // namespace zel
