/*
 * Builds the dict snapshot returned by tree_export: tree-level keys first, then one dict per node
 * in node-vector order. Each node dict starts from a common header. Leaves get empty router keys,
 * while internal nodes get router keys whose shape depends on the router's dynamic type: pair,
 * categorical or threshold. Classification and regression differ in what fills bin_counts and
 * n_samples, and in which pair router types they recognise. Per-node statistics that are absent
 * become empty lists or zero instead of raising.
 */
#include "bindings/trees/tree_export.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "bindings/trees/varnel_tree_py.hpp"
#include "discretizers/categorical_discretizer.hpp"
#include "discretizers/pair_discretizer.hpp"
#include "discretizers/univariate_thresholds.hpp"

namespace vrn::bindings {

namespace {

const char* kindName(bool categorical) { return categorical ? "categorical" : "continuous"; }

// Yields null both when the router has another type and when innerDiscretizer is empty.
template <typename Router>
const Router* routerAs(const ShapeFunctionNode& node) {
  return dynamic_cast<const Router*>(node.innerDiscretizer.get());
}

bool isCategoricalRouter(const ShapeFunctionNode& node) {
  return routerAs<CategoricalClassificationDiscretizer>(node) != nullptr ||
         routerAs<CategoricalRegressionDiscretizer>(node) != nullptr;
}

// Indicator columns of a categorical router, whichever task it was trained for.
const std::vector<arma::uword>* categoricalColumns(const ShapeFunctionNode& node) {
  // binCategoriesList dereferences this result, so it is called only for nodes that
  // isCategoricalRouter accepts.
  if (const auto* router = routerAs<CategoricalClassificationDiscretizer>(node)) {
    return &router->featureIndices();
  }
  if (const auto* router = routerAs<CategoricalRegressionDiscretizer>(node)) {
    return &router->featureIndices();
  }
  return nullptr;
}

// A weight sum reported as a count: llround is undefined for values without a long long
// counterpart, so those report 0.
long long roundedCount(double weight) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The accepted range is [-2^63, 2^63). 2^63 itself has no long long counterpart, while -2^63 is
  // the type's minimum. Examples: 12.5 rounds away from zero to 13, while NaN or 1e19 report 0.
  if (!std::isfinite(weight) || weight >= kLimit || weight < -kLimit) return 0;
  return std::llround(weight);
}

// Flattens one record of the pair router's inner tree, and the record's position becomes its id.
// Leaf records carry only id, is_leaf and bin. A splitKind of 1 marks an indicator split:
// threshold is None and category repeats splitRow. Any other kind exports a float threshold and a
// None category.
py::dict pairInnerNodeDict(const PairCartNode& record, arma::uword position) {
  py::dict out;
  out["id"] = py::int_(position);
  out["is_leaf"] = py::bool_(record.isLeaf != 0);
  if (record.isLeaf != 0) {
    out["bin"] = py::int_(record.bin);
    return out;
  }
  const bool indicator = record.splitKind == 1;
  out["feature"] = py::int_(record.splitRow);
  out["axis"] = py::int_(record.featureSlot);
  out["kind"] = py::str(kindName(indicator));
  out["threshold"] = indicator ? py::object(py::none()) : py::object(py::float_(record.threshold));
  out["category"] = indicator ? py::object(py::int_(record.splitRow)) : py::object(py::none());
  out["left"] = py::int_(record.left);
  out["right"] = py::int_(record.right);
  out["missing"] = py::int_(record.missing);
  return out;
}

// leafBins gathers the bins of leaf records in record order, so pair_leaf_bins follows the order
// of pair_inner_tree and keeps duplicates.
void addPairKeys(py::dict& out, const ShapeFunctionNode& node,
                 const PairDiscretizerLayout& router) {
  out["routing_kind"] = py::str("pair");
  out["pair_features"] = toPyList(node.logicalFeatures);
  out["pair_axes"] = pairAxesList(node, router.axes().data());
  py::list innerTree;
  std::vector<arma::uword> leafBins;
  const std::vector<PairCartNode>& records = router.nodes();
  for (arma::uword j = 0; j < records.size(); ++j) {
    innerTree.append(pairInnerNodeDict(records[j], j));
    if (records[j].isLeaf != 0) leafBins.push_back(records[j].bin);
  }
  out["pair_inner_tree"] = innerTree;
  out["pair_leaf_bins"] = toPyList(leafBins);
}

// These keys exist on every node, empty on leaves. Leaves do not get is_categorical, bin_weights,
// nan_prediction_partition, bin_categories or the pair keys.
void addLeafKeys(py::dict& out) {
  out["feature"] = py::none();
  for (const char* key : {"features", "thresholds", "bin_to_partition", "bin_counts",
                          "bin_sample_counts", "children"}) {
    out[key] = py::list();
  }
}

// The router keys of an internal node; binCounts is the model kind's per-bin statistics.
void addInternalKeys(py::dict& out, const ShapeFunctionNode& node,
                     const PairDiscretizerLayout* pair, py::object binCounts,
                     const std::vector<arma::uword>* children) {
  // feature is an int only when there is exactly one routing feature, otherwise None, while
  // features always lists them all. Pair keys are added only when a pair layout is given.
  // thresholds is filled only for a UnivariateThresholds router, and bin_categories appears only
  // for categorical routers. A node past the end of childIndices exports an empty children list.
  const auto& routing = node.routingFeatures;
  out["feature"] = routing.size() == 1 ? py::object(py::int_(routing.front()))
                                       : py::object(py::none());
  out["features"] = toPyList(routing);
  if (pair != nullptr) addPairKeys(out, node, *pair);
  const bool categorical = isCategoricalRouter(node);
  out["is_categorical"] = py::bool_(categorical);
  const auto* thresholds = dynamic_cast<const UnivariateThresholds*>(node.innerDiscretizer.get());
  out["thresholds"] = thresholds != nullptr ? py::cast(thresholds->thresholds()) : py::list();
  if (categorical) out["bin_categories"] = binCategoriesList(node);
  out["bin_to_partition"] = toPyList(node.binToPartition);
  out["bin_counts"] = std::move(binCounts);
  out["bin_weights"] = py::cast(node.binWeights);
  out["bin_sample_counts"] = toPyList(node.binSampleCounts);
  if (pair == nullptr) {
    // This is the partition of the last bin, or 0 when binToPartition is empty; pair routers do
    // not get this key.
    out["nan_prediction_partition"] =
        py::int_(node.binToPartition.empty() ? arma::uword{0} : node.binToPartition.back());
  }
  out["children"] = children != nullptr ? toPyList(*children) : py::list();
}

void requireRouter(const ShapeFunctionNode& node) {
  if (!node.innerDiscretizer) {
    throw std::runtime_error("tree export: internal node missing innerDiscretizer");
  }
}

template <typename Model>
const std::vector<arma::uword>* childrenOf(const Model& model, arma::uword i) {
  return i < model.childIndices.size() ? &model.childIndices[i] : nullptr;
}

// Each export checks this first, so an unfitted model raises before any dict is built.
void requireFitted(const VarnelTree& model) {
  if (!model.fitted) throw std::logic_error("tree_export: model is not fitted");
}

void addLeadingTreeKeys(py::dict& out, const VarnelTree& model) {
  out["num_partitions"] = py::int_(model.numPartitions);
  out["num_nodes"] = py::int_(model.numNodes());
  out["root_index"] = py::int_(model.rootIndex);
}

py::dict nodeHeader(const ShapeFunctionNode& node) {
  py::dict out;
  out["id"] = py::int_(node.id);
  out["depth"] = py::int_(node.depth);
  out["is_leaf"] = py::bool_(node.isLeaf);
  out["impurity"] = py::float_(node.impurity);
  return out;
}

// n_samples is the rounded total weight of the first output's class counts, so with sample weights
// it is a weighted figure, not a row count. For example, weights summing to 7.6 report 8. A node
// without counts reports an empty class_counts and 0. Only the classification pair router is
// looked up for internal nodes.
py::dict classificationNodeDict(const ClassificationVarnelTree& model, arma::uword i) {
  const ShapeFunctionNode& node = model.nodes[i];
  py::dict out = nodeHeader(node);
  const bool hasCounts = i < model.classCounts.size();
  out["class_counts"] = hasCounts ? py::cast(model.classCounts[i]) : py::list();
  double firstOutputWeight = 0.0;
  if (hasCounts && !model.classCounts[i].empty()) {
    for (const double weight : model.classCounts[i].front()) firstOutputWeight += weight;
  }
  out["n_samples"] = py::int_(roundedCount(firstOutputWeight));
  if (node.isLeaf) {
    addLeafKeys(out);
    return out;
  }
  requireRouter(node);
  const auto* pair = routerAs<PairClassificationDiscretizer>(node);
  addInternalKeys(out, node, pair, py::cast(node.binClassCounts), childrenOf(model, i));
  return out;
}

// A single-output leaf gives a float and a multi-output leaf gives a list. An index past
// leafPredictions, or an empty prediction vector, gives an empty list.
py::object leafValue(const RegressionVarnelTree& model, arma::uword i) {
  if (i >= model.leafPredictions.size()) return py::list();
  const std::vector<double>& values = model.leafPredictions[i];
  if (values.size() == 1) return py::float_(values.front());
  return py::cast(values);
}

// n_samples of a leaf comes from leafNumSamples, or 0 past its end. n_samples of an internal node
// is the sum of binSampleCounts. value is None on internal nodes. Both pair router types are
// accepted, each converted to the PairDiscretizerLayout pointer that addInternalKeys expects.
py::dict regressionNodeDict(const RegressionVarnelTree& model, arma::uword i) {
  const ShapeFunctionNode& node = model.nodes[i];
  py::dict out = nodeHeader(node);
  if (node.isLeaf) {
    out["value"] = leafValue(model, i);
    out["n_samples"] = py::int_(i < model.leafNumSamples.size() ? model.leafNumSamples[i] : 0);
    addLeafKeys(out);
    return out;
  }
  out["value"] = py::none();
  arma::uword samples = 0;
  for (const arma::uword count : node.binSampleCounts) samples += count;
  out["n_samples"] = py::int_(samples);
  requireRouter(node);
  const PairDiscretizerLayout* pair = routerAs<PairClassificationDiscretizer>(node);
  if (pair == nullptr) pair = routerAs<PairRegressionDiscretizer>(node);
  addInternalKeys(out, node, pair, py::cast(node.binStatistics), childrenOf(model, i));
  return out;
}

}  // namespace

py::list toPyList(const std::vector<arma::uword>& values) {
  py::list list;
  for (const arma::uword value : values) list.append(py::int_(value));
  return list;
}

// For a categorical axis the indicator columns appear twice, as columns and as categories, and
// catchall is 'missing'. A continuous axis gets empty categories and a catchall of None. axes is
// read at 0 and 1 without a size check of its own.
py::list pairAxesList(const ShapeFunctionNode& node, const FeatureInfo* axes) {
  if (node.logicalFeatures.size() < 2) throw std::out_of_range("invalid vector subscript");
  py::list list;
  for (arma::uword a = 0; a < 2; ++a) {
    const FeatureInfo& axis = axes[a];
    const bool categorical = axis.kind == Categorical;
    const std::vector<arma::uword> columns(axis.columns.begin(), axis.columns.end());
    py::dict out;
    out["logical_feature"] = py::int_(node.logicalFeatures[a]);
    out["kind"] = py::str(kindName(categorical));
    out["columns"] = toPyList(columns);
    out["categories"] = categorical ? toPyList(columns) : py::list();
    out["catchall"] = categorical ? py::object(py::str("missing")) : py::object(py::none());
    list.append(out);
  }
  return list;
}

// Probes the trained router once per indicator column with a one-hot vector as wide as the column
// list, and records the bin it lands in. Example: columns {4, 7, 9} are probed with [1,0,0],
// [0,1,0] and [0,0,1]; if 7 and 9 land in bin 2, entry 2 is [7, 9]. perBin has one list per bin,
// so bins that no column reaches stay as empty lists.
py::list binCategoriesList(const ShapeFunctionNode& node) {
  const InnerDiscretizerD& router = *node.innerDiscretizer;
  const std::vector<arma::uword>* columns = categoricalColumns(node);
  if (!router.isTrained()) {
    throw std::runtime_error("Cannot use discretizer outputs without first training it");
  }
  const arma::uword binCount = router.binStatistics().size();
  std::vector<py::list> perBin(binCount);
  std::vector<float> values(columns->size());
  for (const arma::uword column : *columns) {
    // Only the first position holding the column is set, as a sample with that one
    // indicator would have it.
    std::fill(values.begin(), values.end(), 0.0f);
    values[std::find(columns->begin(), columns->end(), column) - columns->begin()] = 1.0f;
    const arma::uword bin = router.binForFeatureValues(values);
    // A result at or beyond binCount is dropped; this is how a column ends up in no bin.
    if (bin < binCount) perBin[bin].append(py::int_(column));
  }
  py::list list;
  for (py::list& entry : perBin) list.append(std::move(entry));
  return list;
}

// Runs entirely under the in-use guard. num_classes and classes_per_output carry the same list.
// criterion is the string as given at construction, not its normalised form.
py::dict ClassificationVarnelTreePy::treeExport() const {
  const ModelUseGuard guard(inUse, kPythonName);
  const ClassificationVarnelTree& tree = *model;
  requireFitted(tree);
  py::dict out;
  addLeadingTreeKeys(out, tree);
  out["num_classes"] = toPyList(tree.classesPerOutput);
  out["num_outputs"] = py::int_(tree.numOutputs);
  out["classes_per_output"] = toPyList(tree.classesPerOutput);
  out["criterion"] = py::str(criterion);
  py::list nodes;
  for (arma::uword i = 0; i < tree.nodes.size(); ++i) nodes.append(classificationNodeDict(tree, i));
  out["nodes"] = nodes;
  return out;
}

// Same layout as the classification export without the class keys. Node dicts carry value instead
// of class_counts.
py::dict RegressionVarnelTreePy::treeExport() const {
  const ModelUseGuard guard(inUse, kPythonName);
  const RegressionVarnelTree& tree = *model;
  requireFitted(tree);
  py::dict out;
  addLeadingTreeKeys(out, tree);
  out["num_outputs"] = py::int_(tree.numOutputs);
  out["criterion"] = py::str(criterion);
  py::list nodes;
  for (arma::uword i = 0; i < tree.nodes.size(); ++i) nodes.append(regressionNodeDict(tree, i));
  out["nodes"] = nodes;
  return out;
}

}  // namespace vrn::bindings
