/*
 * Routes one sample through one node: it checks the node's routing rows and the sample column
 * against X, copies those values into the reused buffer, and lets routeValuesToPartition pick the
 * partition.
 */
#include "refine/sample_routing.hpp"

#include <stdexcept>

namespace zel {

arma::uword SampleRouter::partition(const ShapeFunctionNode& node, arma::uword sample) {
  if (node.routingFeatures.empty()) throw std::runtime_error("routingFeatures is empty");
  if (sample >= X->n_cols) {
    throw std::invalid_argument("gatherRoutingFeatureValues: sample column out of range for X");
  }
  // Resizing instead of recreating keeps the buffer's storage across calls, for nodes with any
  // number of routing features.
  values.resize(node.routingFeatures.size());
  for (arma::uword r = 0; r < values.size(); ++r) {
    const arma::uword row = node.routingFeatures[r];
    if (row >= X->n_rows) {
      throw std::invalid_argument(
          "gatherRoutingFeatureValues: routing feature index out of range for X");
    }
    values[r] = X->at(row, sample);
  }
  return routeValuesToPartition(node, values);
}

}  // namespace zel
