#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "discretizers/class_count_storage.hpp"
#include "trees/argmax_per_output.hpp"
#include "trees/routing_table.hpp"
#include "trees/shape_function_node.hpp"
#include "trees/varnel_tree.hpp"

std::vector<arma::uword> argmaxPerOutput(const std::vector<std::vector<double>>& counts) {
  std::vector<arma::uword> classes(counts.size(), 0);
  for (std::size_t o = 0; o < counts.size(); ++o) {
    const std::vector<double>& c = counts[o];
    if (c.empty()) throw std::runtime_error("classification counts cannot be empty");
    double best = c[0];
    for (std::size_t k = 1; k < c.size(); ++k) {
      if (c[k] > best) {  // strictly: the first maximum stays
        best = c[k];
        classes[o] = k;
      }
    }
  }
  return classes;
}

namespace {

// The checks every prediction makes before reading X, in this order.
void requirePredictable(const VarnelTree& model, const std::string& op) {
  if (!model.fitted) throw std::logic_error(op + ": model is not fitted");
  if (model.nodes.empty()) throw std::logic_error(op + ": empty tree");
  if (model.rootIndex >= model.nodes.size()) throw std::logic_error(op + ": invalid root index");
  if (model.childIndices.size() != model.nodes.size()) {
    throw std::logic_error(op + ": childIndices/nodes size mismatch");
  }
}

// The leaf that sample column s of X reaches by node routing, from the node at `position`,
// reached after `visited` nodes counting itself; values is scratch space reused across
// samples.
const ShapeFunctionNode& finishWalk(const VarnelTree& model, const arma::Mat<float>& X,
                                    arma::uword s, const std::string& op,
                                    std::vector<float>& values, arma::uword position,
                                    arma::uword visited) {
  const arma::uword numNodes = model.nodes.size();
  // An acyclic path visits each node at most once; more visits mean the child lists loop,
  // which would otherwise hang the walk.
  while (!model.nodes[position].isLeaf) {
    const ShapeFunctionNode& node = model.nodes[position];
    gatherRoutingFeatureValues(node, X, s, values);
    const arma::uword partition = routeValuesToPartition(node, values);
    const std::vector<arma::uword>& children = model.childIndices[position];
    if (partition >= children.size()) {
      throw std::runtime_error(op + ": child partition out of range");
    }
    position = children[partition];
    if (position >= numNodes) throw std::runtime_error(op + ": child node index out of range");
    if (++visited > numNodes) throw std::runtime_error(op + ": child indices form a cycle");
  }
  return model.nodes[position];
}

// Samples per routing block: a block's stops stay in the first-level cache.
constexpr arma::uword kBlockSamples = 256;

// Calls atLeaf(s, leaf) for every sample column s of X in order, with the leaf it reaches.
// A routing table takes each walk as far as it can; node routing finishes it from there and
// raises every error at the same sample as a walk by node routing alone, since the table
// never fails. The table costs a pass over the nodes, about what node routing spends on a
// sample or two, so a call with fewer samples than half the nodes walks by node routing alone.
template <typename AtLeaf>
void forEachLeaf(const VarnelTree& model, const arma::Mat<float>& X, const std::string& op,
                 AtLeaf&& atLeaf) {
  std::vector<float> values;
  if (2 * X.n_cols < model.nodes.size()) {
    for (arma::uword s = 0; s < X.n_cols; ++s) {
      atLeaf(s, finishWalk(model, X, s, op, values, model.rootIndex, 1));
    }
    return;
  }
  const RoutingTable table(model, X.n_rows);
  std::array<RoutingTable::Stop, kBlockSamples> stops;
  for (arma::uword first = 0; first < X.n_cols; first += kBlockSamples) {
    const arma::uword count = std::min(kBlockSamples, X.n_cols - first);
    table.walk(X, first, count, stops.data());
    for (arma::uword i = 0; i < count; ++i) {
      const arma::uword s = first + i;
      atLeaf(s, finishWalk(model, X, s, op, values, stops[i].position, stops[i].steps + 1));
    }
  }
}

// Class counts of a leaf, found by the leaf's id.
const ClassificationVarnelTree::ClassCounts& leafClassCounts(const ClassificationVarnelTree& model,
                                                             const ShapeFunctionNode& leaf,
                                                             const std::string& op) {
  if (leaf.id >= model.classCounts.size()) {
    throw std::runtime_error(op + ": leaf class counts index out of range");
  }
  return model.classCounts[leaf.id];
}

}  // namespace

arma::Mat<arma::uword> ClassificationVarnelTree::predict(const arma::Mat<float>& X) const {
  const std::string op = "ClassificationVarnelTree::predict";
  requirePredictable(*this, op);
  arma::Mat<arma::uword> classes(numOutputs, X.n_cols, arma::fill::zeros);
  // Each leaf's classes are worked out once, at its first sample.
  std::vector<arma::Col<arma::uword>> leafClasses(nodes.size());
  std::vector<char> known(nodes.size(), 0);
  forEachLeaf(*this, X, op, [&](arma::uword s, const ShapeFunctionNode& leaf) {
    const arma::uword position = &leaf - nodes.data();
    if (!known[position]) {
      leafClasses[position] =
          arma::Col<arma::uword>(argmaxPerOutput(leafClassCounts(*this, leaf, op)));
      known[position] = 1;
    }
    const arma::Col<arma::uword>& leafColumn = leafClasses[position];
    if (leafColumn.n_elem == numOutputs) {
      std::copy(leafColumn.begin(), leafColumn.end(), classes.colptr(s));
    } else {
      classes.col(s) = leafColumn;  // fails with the matrix size error
    }
  });
  return classes;
}

std::vector<arma::Mat<float>> ClassificationVarnelTree::predictProba(
    const arma::Mat<float>& X) const {
  const std::string op = "ClassificationVarnelTree::predictProba";
  requirePredictable(*this, op);
  if (classesPerOutput.size() < numOutputs) {
    throw std::logic_error(op + ": classesPerOutput/numOutputs size mismatch");
  }
  // One float per class and sample: a fit may accept class counts whose probabilities for
  // many samples the machine cannot hold.
  checkClassStorage({classesPerOutput.begin(), classesPerOutput.begin() + numOutputs},
                    {X.n_cols, sizeof(float), "class probabilities for",
                     X.n_cols == 1 ? "sample" : "samples"},
                    op);
  std::vector<arma::Mat<float>> proba;
  proba.reserve(numOutputs);
  for (arma::uword o = 0; o < numOutputs; ++o) {
    proba.emplace_back(classesPerOutput[o], X.n_cols, arma::fill::zeros);
  }
  static const std::vector<double> kNoCounts;
  forEachLeaf(*this, X, op, [&](arma::uword s, const ShapeFunctionNode& leaf) {
    const ClassCounts& counts = leafClassCounts(*this, leaf, op);
    for (arma::uword o = 0; o < numOutputs; ++o) {
      const arma::uword K = classesPerOutput[o];
      // Missing counts (a short vector, or no vector for this output) count as 0.
      const std::vector<double>& c = o < counts.size() ? counts[o] : kNoCounts;
      const arma::uword present = std::min<arma::uword>(K, c.size());
      double sum = 0.0;
      for (arma::uword k = 0; k < present; ++k) sum += c[k];
      float* column = proba[o].colptr(s);
      if (sum <= 0.0) {
        const float uniform = 1.0f / static_cast<float>(K);
        for (arma::uword k = 0; k < K; ++k) column[k] = uniform;
      } else {  // a NaN sum lands here too
        for (arma::uword k = 0; k < present; ++k) column[k] = static_cast<float>(c[k] / sum);
      }
    }
  });
  return proba;
}

arma::Mat<double> RegressionVarnelTree::predict(const arma::Mat<float>& X) const {
  const std::string op = "RegressionVarnelTree::predict";
  requirePredictable(*this, op);
  if (leafPredictions.size() != nodes.size()) {
    throw std::logic_error(op + ": leafPredictions/nodes size mismatch");
  }
  arma::Mat<double> values(numOutputs, X.n_cols, arma::fill::zeros);
  forEachLeaf(*this, X, op, [&](arma::uword s, const ShapeFunctionNode& leaf) {
    if (leaf.id >= leafPredictions.size()) {
      throw std::runtime_error(op + ": leaf prediction index out of range");
    }
    const std::vector<double>& leafValues = leafPredictions[leaf.id];
    const arma::uword present = std::min<arma::uword>(numOutputs, leafValues.size());
    std::copy_n(leafValues.begin(), present, values.colptr(s));  // the rest stays 0
  });
  return values;
}
