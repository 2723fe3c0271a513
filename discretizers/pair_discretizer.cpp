/*
 * Builds and runs a router that is a small CART over two axes. The constructor fixes the axes and
 * the layout of the routing values. Each train call resets, checks shapes, weights and targets,
 * builds the matching split search, and hands it to growAndStore, which grows the tree and turns
 * its leaves into bins in node order. transform and binForFeatureValues walk the stored nodes from
 * the root using one sample's routing-row values, and initialBinToPartition maps each bin to the
 * root child it descends from.
 */
#include "discretizers/pair_discretizer.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "discretizers/pair_split_search.hpp"
#include "discretizers/pair_tree_growth.hpp"
#include "discretizers/training_checks.hpp"

PairDiscretizerLayout::PairDiscretizerLayout(LearningCriterion criterion, FeatureInfo a,
                                             FeatureInfo b)
    : trainingCriterion(criterion), axisFeatures{std::move(a), std::move(b)} {
  if (axisFeatures[0].columns.is_empty() || axisFeatures[1].columns.is_empty()) {
    throw std::invalid_argument("pair CART logical features cannot be empty");
  }
  for (const FeatureInfo& axis : axisFeatures) {
    // A categorical axis may span several indicator rows, but a continuous axis is one row, read
    // alone at its offset when routing.
    if (axis.kind == Continuous && axis.columns.n_elem != 1) {
      throw std::invalid_argument("pair CART continuous logical features require one column");
    }
  }
  // Example: axis 0 on row {5} and axis 1 on rows {2, 3, 4} give routing rows {5, 2, 3, 4} and
  // offsets {0, 1, 4}.
  routingRowList = arma::join_cols(axisFeatures[0].columns, axisFeatures[1].columns);
  const arma::uword first = axisFeatures[0].columns.n_elem;
  axisOffsetList = {0, first, first + axisFeatures[1].columns.n_elem};
}

void PairDiscretizerLayout::resetTraining() {
  resetBins();
  cartNodes.clear();
}

arma::Row<float> PairDiscretizerLayout::checkedWeights(const arma::Mat<float>& X,
                                                       const arma::Row<float>& sampleWeights) const {
  arma::Row<float> weights;
  // No weights means unit weight for every column. A non-empty vector must match the column count,
  // and this is checked before the row range.
  if (sampleWeights.is_empty()) {
    weights.ones(X.n_cols);
  } else if (sampleWeights.n_elem != X.n_cols) {
    throw std::invalid_argument("pair CART sample weight length mismatch");
  } else {
    weights = sampleWeights;
  }
  for (const arma::uword row : routingRowList) {
    if (row >= X.n_rows) throw std::invalid_argument("pair CART feature out of range");
  }
  return weights;
}

void PairDiscretizerLayout::growAndStore(PairSplitSearch& search, arma::uword sampleCount,
                                         double minGain, arma::uword maxDepth,
                                         arma::uword maxLeafNodes) {
  std::vector<PairCartTrainingNode> grown =
      growPairCart(search, sampleCount, PairGrowthLimits{minGain, maxDepth, maxLeafNodes});

  // Built aside and moved in at the end, so a failure leaves the discretizer reset.
  std::vector<PairCartNode> records;
  BinIndexLists indices;
  BinCounts counts;
  BinWeights weights;
  BinStatistics statistics;
  records.reserve(grown.size());
  for (PairCartTrainingNode& node : grown) {
    if (node.isLeaf) {
      // The k-th leaf met in node order becomes bin k, and its sample list and per-output
      // statistics move into the bin tables.
      node.bin = counts.size();
      counts.push_back(node.samples.size());
      weights.push_back(node.weight);
      indices.push_back(std::move(node.samples));
      statistics.push_back(std::move(node.stats));
    }
    // The slice copies only the record fields, including the bin just set, so routing reads no
    // training data.
    records.push_back(static_cast<const PairCartNode&>(node));
  }
  cartNodes = std::move(records);
  perBinSampleIndices = std::move(indices);
  perBinSampleCounts = std::move(counts);
  perBinWeights = std::move(weights);
  perBinStatistics = std::move(statistics);
  leafCount = perBinSampleCounts.size();
  // Set last, once every table holds the new tree, so requireTrained passes only when nodes and
  // bins agree.
  trainedState = 1;
}

arma::uword PairDiscretizerLayout::routeValues(const float* values) const {
  arma::uword index = 0;
  for (;;) {
    const PairCartNode& node = cartNodes[index];
    if (node.isLeaf) return node.bin;
    const arma::uword axis = node.featureSlot;
    const arma::uword begin = axisOffsetList[axis];
    const arma::uword end = axisOffsetList[axis + 1];
    // Missing is judged on the whole tested axis: a non-finite value for a continuous axis, or no
    // set indicator among all its rows for a categorical one. A missing sample takes the missing
    // child before the split row is looked up.
    bool missing = true;
    if (axisFeatures[axis].kind == Continuous) {
      missing = !std::isfinite(values[begin]);
    } else {
      for (arma::uword p = begin; p < end && missing; ++p) missing = !indicatorIsSet(values[p]);
    }
    if (missing) {
      index = node.missing;
      continue;
    }
    arma::uword position = 0;
    while (position < routingRowList.n_elem && routingRowList[position] != node.splitRow) ++position;
    if (position == routingRowList.n_elem) {
      throw std::runtime_error("pair CART routing feature not found");
    }
    const float x = values[position];
    if (node.splitKind == 1) {
      index = indicatorIsSet(x) ? node.right : node.left;
    } else {
      // Mirrors the split search: a set indicator goes right, and a continuous value goes left
      // when, widened to double, it is at most the threshold.
      index = static_cast<double>(x) <= node.threshold ? node.left : node.right;
    }
  }
}

arma::uword PairDiscretizerLayout::binForFeatureValues(const std::vector<float>& values) const {
  requireTrained();
  if (values.size() != routingRowList.n_elem) {
    throw std::invalid_argument("pair router values do not match routing features");
  }
  return routeValues(values.data());
}

void PairDiscretizerLayout::transform(const arma::Mat<float>& X,
                                      arma::Col<arma::uword>& bins) const {
  requireTrained();
  bins.set_size(X.n_cols);
  std::vector<float> values(routingRowList.n_elem);
  for (arma::uword i = 0; i < X.n_cols; ++i) {
    for (arma::uword k = 0; k < routingRowList.n_elem; ++k) values[k] = X(routingRowList[k], i);
    bins[i] = routeValues(values.data());
  }
}

std::vector<arma::uword> PairDiscretizerLayout::initialBinToPartition(
    arma::uword missingPartition) const {
  // With no tree, or a root that is a leaf, there is no root split to map, so the map is empty.
  if (cartNodes.empty() || cartNodes[0].isLeaf) return {};
  // Children come after their parents, so one forward pass hands each node its root side.
  std::vector<arma::uword> side(cartNodes.size(), 0);
  const PairCartNode& root = cartNodes[0];
  // The root's left side is 0 from the fill, its right side is 1, and a missing child of its own
  // gets missingPartition; a missing child shared with left or right keeps that side.
  side[root.right] = 1;
  if (root.missing != root.left && root.missing != root.right) side[root.missing] = missingPartition;
  arma::uword leaves = 0;
  for (const PairCartNode& node : cartNodes) leaves += node.isLeaf;
  std::vector<arma::uword> map(leaves, 0);
  // Each internal node passes its side to all three children, and each leaf writes it at its bin.
  // Example: a root whose left child is a leaf and whose right child splits into two leaves maps
  // the first leaf to 0 and both of the others to 1.
  for (arma::uword i = 1; i < cartNodes.size(); ++i) {
    const PairCartNode& node = cartNodes[i];
    if (node.isLeaf) {
      map[node.bin] = side[i];
      continue;
    }
    side[node.left] = side[i];
    side[node.right] = side[i];
    side[node.missing] = side[i];
  }
  return map;
}

// ---------------------------------------------------------------------------------------------

PairClassificationDiscretizer::PairClassificationDiscretizer(LearningCriterion criterion,
                                                             FeatureInfo a, FeatureInfo b)
    : PairDiscretizerLayout(criterion, std::move(a), std::move(b)) {}

void PairClassificationDiscretizer::train(const arma::Mat<float>& X,
                                          const arma::Col<arma::uword>& features,
                                          const arma::Mat<arma::uword>& y,
                                          const std::vector<arma::uword>& numClasses,
                                          arma::uword minLeafSize, double minGain,
                                          arma::uword maxDepth, arma::uword maxLeafNodes,
                                          const arma::Row<float>& sampleWeights) {
  // The reset comes first, so a failed check or search leaves the router untrained with no nodes.
  resetTraining();
  // Only the number of features is compared with the routing rows; the search and routing use the
  // axes fixed at construction.
  if (features.n_elem != routingRows().n_elem || X.n_cols != y.n_cols ||
      numClasses.size() != y.n_rows) {
    throw std::invalid_argument("invalid pair CART training shapes");
  }
  const arma::Row<float> weights = checkedWeights(X, sampleWeights);
  if (criterion() != Gini && criterion() != Entropy) {
    throw std::invalid_argument("pair CART requires a classification criterion");
  }
  // The search's accumulate indexes each output's class-weight vector by label, so labels are
  // checked before the search is built.
  requireLabelsBelowClassCounts(y, numClasses);
  PairClassificationSplitSearch search(X, axes(), weights, minLeafSize, y, numClasses,
                                       criterion());
  growAndStore(search, X.n_cols, minGain, maxDepth, maxLeafNodes);
}

PairRegressionDiscretizer::PairRegressionDiscretizer(LearningCriterion criterion, FeatureInfo a,
                                                     FeatureInfo b)
    : PairDiscretizerLayout(criterion, std::move(a), std::move(b)) {
  // Unlike the classification router, this one rejects a wrong criterion at construction.
  if (criterion != SquaredError && criterion != AbsoluteError) {
    throw std::invalid_argument("pair CART requires a regression criterion");
  }
}

void PairRegressionDiscretizer::train(const arma::Mat<float>& X,
                                      const arma::Col<arma::uword>& features,
                                      const arma::Mat<float>& y, arma::uword minLeafSize,
                                      double minGain, arma::uword maxDepth,
                                      arma::uword maxLeafNodes,
                                      const arma::Row<float>& sampleWeights) {
  resetTraining();
  if (features.n_elem != routingRows().n_elem || X.n_cols != y.n_cols) {
    throw std::invalid_argument("invalid pair CART training shapes");
  }
  const arma::Row<float> weights = checkedWeights(X, sampleWeights);
  requireFiniteTargets(y);
  PairRegressionSplitSearch search(X, axes(), weights, minLeafSize, y, criterion());
  growAndStore(search, X.n_cols, minGain, maxDepth, maxLeafNodes);
}
