/*
 * Trains a threshold tree on one row of X and turns its leaves into bins. train checks its inputs,
 * resets, orders the row finite-first, adds each non-finite sample straight into a separate bin's
 * statistics, gathers the finite samples' targets, values and weights in sorted order and builds a
 * splitter on them. buildTree grows the tree through growTreeWithFrontier, with commitSplit
 * recording each split, then orders the leaves by position; processLeaves turns each leaf into a
 * bin and appends the non-finite bin last. transform and binForFeatureValues map values to bins by
 * binary search over the leaf upper bounds.
 */
#include "discretizers/numeric_tolerances.hpp"
#include "discretizers/univariate_discretizer.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <type_traits>

#include "discretizers/frontier_growth.hpp"
#include "discretizers/training_checks.hpp"

namespace {

// The columns of y listed in order, in that order.
template <typename T>
arma::Mat<T> gatherColumns(const arma::Mat<T>& y, const arma::Col<arma::uword>& order) {
  const arma::uword rows = y.n_rows;
  arma::Mat<T> out(rows, order.n_elem);
  const T* source = y.memptr();
  T* target = out.memptr();
  for (arma::uword p = 0; p < order.n_elem; ++p) {
    // Column order[p] starts at order[p] * rows and is copied whole into column p of out.
    const T* column = source + order[p] * rows;
    std::copy(column, column + rows, target + p * rows);
  }
  return out;
}

// Values of one row of X at the columns listed in order.
arma::Row<float> gatherValues(const arma::Row<float>& row, const arma::Col<arma::uword>& order) {
  arma::Row<float> out(order.n_elem);
  const float* source = row.memptr();
  float* target = out.memptr();
  for (arma::uword p = 0; p < order.n_elem; ++p) target[p] = source[order[p]];
  return out;
}

// Checks shared by both training interfaces, made before anything changes.
arma::uword checkedTrainedRow(const arma::Mat<float>& X, const arma::Col<arma::uword>& features,
                              arma::uword yColumns) {
  // These checks run before resetTraining, so a refused call keeps the previous training.
  if (yColumns != X.n_cols) throw std::invalid_argument("y columns must equal X.n_cols");
  // Only the first listed feature is read; any further entries are ignored.
  const arma::uword row = features(0);  // bounds-checked: an empty list is refused here
  if (row >= X.n_rows) throw std::invalid_argument("features(0) must be < X.n_rows");
  return row;
}

}  // namespace

// ---- UnivariateDiscretizer ----------------------------------------------------------------

template <typename S, typename P>
FiniteFirstOrder UnivariateDiscretizer<S, P>::sortedOrderFiniteFirst(const arma::Row<float>& values) {
  const arma::uword n = values.n_elem;
  const float* v = values.memptr();

  // Sorting (value, index) pairs by value alone makes the same comparisons and moves as
  // sorting indices by their values, without an indirection per comparison.
  struct Entry {
    float value;
    arma::uword index;
  };
  std::vector<Entry> finite;
  finite.reserve(n);
  arma::uword nonFinite = 0;
  // Non-finite values cannot be ordered by <, so they are kept out of the sort and only counted.
  for (arma::uword i = 0; i < n; ++i) {
    if (std::isfinite(v[i])) {
      finite.push_back({v[i], i});
    } else {
      ++nonFinite;
    }
  }
  // std::sort is not stable, so samples with equal values may come in any index order.
  std::sort(finite.begin(), finite.end(),
            [](const Entry& a, const Entry& b) { return a.value < b.value; });

  FiniteFirstOrder result;
  result.finiteCount = finite.size();
  result.order.set_size(n);
  arma::uword* out = result.order.memptr();
  for (arma::uword p = 0; p < finite.size(); ++p) out[p] = finite[p].index;
  // Values [2, NaN, 1, inf] give order [2, 0, 1, 3] with finiteCount 2; this second pass puts the
  // non-finite indices in ascending order.
  if (nonFinite > 0) {
    arma::uword p = finite.size();
    for (arma::uword i = 0; i < n; ++i) {
      if (!std::isfinite(v[i])) out[p++] = i;
    }
  }
  return result;
}

template <typename S, typename P>
arma::Row<float> UnivariateDiscretizer<S, P>::weightsInTrainingOrder(
    const arma::Col<arma::uword>& order, const arma::Row<float>& sampleWeights) {
  const arma::uword m = order.n_elem;
  // With no weights given every sample weighs 1, so an empty vector means unweighted training.
  if (sampleWeights.is_empty()) return arma::Row<float>(m, arma::fill::ones);
  arma::Row<float> out(m);
  const float* source = sampleWeights.memptr();
  float* target = out.memptr();
  for (arma::uword p = 0; p < m; ++p) {
    const arma::uword u = order[p];
    // order indexes columns of X, so a weight vector shorter than X.n_cols is refused here instead
    // of read past its end.
    if (u >= sampleWeights.n_elem) {
      throw std::invalid_argument("sample_weights index out of range for training sample order");
    }
    target[p] = source[u];
  }
  return out;
}

template <typename S, typename P>
template <typename SplitterT>
void UnivariateDiscretizer<S, P>::buildTree(SplitterT& splitter, arma::uword minLeafSize,
                                            double minGain, arma::uword maxDepth,
                                            arma::uword maxLeafNodes) {
  // Rebuilding starts from no leaves and no root split, so nothing of an earlier tree survives.
  leaves.clear();
  rootSplitPosition = kNoRootSplit;

  FrontierGrowthParams params;
  params.minLeafSize = minLeafSize;
  params.minGain = minGain;
  params.maxDepth = maxDepth;
  params.maxLeafNodes = maxLeafNodes;
  params.epsilon = kGainSlack;

  UnivariateSplitCandidate root = splitter.rootCandidate();
  leaves.push_back(root);
  // One slot per position, all pointing at slot 0 where the root sits; only entries at a leaf's
  // start are read later.
  leafAtStart.assign(root.end + 1, 0);

  growTreeWithFrontier<UnivariateSplitCandidate>(
      params, root,
      [&splitter](UnivariateSplitCandidate& candidate, std::uint64_t leafSize) {
        return splitter.findBestSplit(candidate, leafSize);
      },
      [&splitter](UnivariateSplitCandidate& candidate) { return splitter.makeChildren(candidate); },
      [this](UnivariateSplitCandidate& parent, std::vector<UnivariateSplitCandidate>& children) {
        commitSplit(parent, children);
      });

  // The leaves tile the positions 0 .. root.end: one pass from leaf to next leaf puts them in
  // ascending order without a sort.
  std::vector<UnivariateSplitCandidate> ordered;
  ordered.reserve(leaves.size());
  // A root 0..9 split into 0..4 and 5..9, then 5..9 into 5..6 and 7..9, leaves slots [0..4, 5..6,
  // 7..9] with leafAtStart[5] = 1 and leafAtStart[7] = 2; the walk visits p = 0, 5, 7 and stops at
  // 10.
  for (arma::uword p = 0; p <= root.end; p = ordered.back().end + 1) {
    ordered.push_back(leaves[leafAtStart[p]]);
  }
  leaves = std::move(ordered);
  // Swapping with an empty vector releases its capacity, which clear alone would keep.
  std::vector<arma::uword>().swap(leafAtStart);  // no longer needed; the router is kept

  // processLeaves refuses to run until this is 1.
  buildState = 1;
  this->leafCount = leaves.size();
}

// The children tile the parent's range, so the one that begins where the parent began takes
// the parent's place and the others are appended.
template <typename S, typename P>
void UnivariateDiscretizer<S, P>::commitSplit(UnivariateSplitCandidate& parent,
                                              std::vector<UnivariateSplitCandidate>& children) {
  // Only the root's split is recorded; initialBinToPartition uses it to assign each leaf a side.
  if (parent.depth == 0) rootSplitPosition = parent.leftEnd;
  // The index is read before any child is appended; a push_back may reallocate leaves, but the
  // index stays valid.
  const arma::uword parentSlot = leafAtStart[parent.start];
  for (const UnivariateSplitCandidate& child : children) {
    // The child sharing the parent's start reuses the parent's slot, so leafAtStart[parent.start]
    // stays correct without an update.
    if (child.start == parent.start) {
      leaves[parentSlot] = child;
    } else {
      leafAtStart[child.start] = leaves.size();
      leaves.push_back(child);
    }
  }
}

template <typename S, typename P>
template <typename SplitterT>
void UnivariateDiscretizer<S, P>::processLeaves(const arma::Col<arma::uword>& finiteOrder,
                                                SplitterT& splitter) {
  // Bins come from the leaves in position order, which only a completed buildTree provides.
  if (buildState != 1) throw std::runtime_error("tree must be fit before leaves are processed");

  this->perBinSampleIndices.clear();
  perLeafPredictions.clear();
  perLeafThresholds.clear();
  this->perBinStatistics.clear();
  this->perBinSampleCounts.clear();
  this->perBinWeights.clear();

  // One bin per leaf plus the trailing non-finite bin.
  const arma::uword bins = leaves.size() + 1;
  this->perBinSampleIndices.reserve(bins);
  this->perBinStatistics.reserve(bins);
  this->perBinSampleCounts.reserve(bins);
  this->perBinWeights.reserve(bins);
  perLeafPredictions.reserve(leaves.size());
  perLeafThresholds.reserve(leaves.size());

  const arma::uword* order = finiteOrder.memptr();
  for (UnivariateSplitCandidate& leaf : leaves) {
    splitter.settleLeaf(leaf);
    // Positions leaf.start..leaf.end of the finite order map back to the samples' column indices
    // in X.
    this->perBinSampleIndices.emplace_back(order + leaf.start, order + leaf.end + 1);
    perLeafPredictions.push_back(splitter.leafPrediction(leaf));
    this->perBinStatistics.push_back(splitter.partitionStats(leaf));
    this->perBinSampleCounts.push_back(leaf.count);
    this->perBinWeights.push_back(leaf.weight);
    // Upper bounds in bin order, the array binOfValue searches.
    perLeafThresholds.push_back(leaf.upperBound);
  }
  // The non-finite bin is appended last, so nonFiniteBin finds it as the last index; trainedState
  // is set only once every bin is in place.
  buildState = 2;
  appendNonFiniteBin();
  this->trainedState = 1;
}

template <typename S, typename P>
void UnivariateDiscretizer<S, P>::appendNonFiniteBin() {
  this->perBinSampleIndices.push_back(nonFiniteIndices);
  this->perBinStatistics.push_back(nonFiniteStatistics);
  this->perBinSampleCounts.push_back(nonFiniteCount);
  this->perBinWeights.push_back(nonFiniteWeight);
}

template <typename S, typename P>
arma::uword UnivariateDiscretizer<S, P>::nonFiniteBin() const {
  this->requireTrained();
  return this->perBinStatistics.size() - 1;
}

template <typename S, typename P>
arma::uword UnivariateDiscretizer<S, P>::binOfValue(float value,
                                                    arma::uword nonFiniteBinIndex) const {
  // NaN compares false with everything, so non-finite values must be routed before the threshold
  // search.
  if (!std::isfinite(value)) return nonFiniteBinIndex;
  // lower_bound finds the first upper bound >= value, so a value equal to a threshold stays in
  // that leaf: thresholds [1.5, 4, +inf] send 1.5 to bin 0, 2 to bin 1 and 9 to bin 2.
  const auto it = std::lower_bound(perLeafThresholds.begin(), perLeafThresholds.end(),
                                   static_cast<double>(value));
  return static_cast<arma::uword>(it - perLeafThresholds.begin());
}

template <typename S, typename P>
void UnivariateDiscretizer<S, P>::transform(const arma::Mat<float>& X,
                                            arma::Col<arma::uword>& bins) const {
  this->requireTrained();
  // The X given here may have fewer rows than the one trained on, so the trained row is checked on
  // every call.
  if (trainedRow >= X.n_rows) {
    throw std::invalid_argument("Trained feature must be an index < X.n_rows");
  }
  const arma::uword last = nonFiniteBin();
  bins.zeros(X.n_cols);
  const arma::uword rows = X.n_rows;
  // Column-major storage: X(trainedRow, i) is values[i * rows].
  const float* values = X.memptr() + trainedRow;
  arma::uword* out = bins.memptr();
  for (arma::uword i = 0; i < X.n_cols; ++i) out[i] = binOfValue(values[i * rows], last);
}

template <typename S, typename P>
arma::uword UnivariateDiscretizer<S, P>::binForFeatureValues(const std::vector<float>& values) const {
  this->requireTrained();
  if (values.empty()) throw std::runtime_error("featureValues is empty");
  // Only the first value is routed, since this discretizer reads a single feature.
  return binOfValue(values[0], nonFiniteBin());
}

template <typename S, typename P>
std::vector<arma::uword> UnivariateDiscretizer<S, P>::initialBinToPartition(
    arma::uword lastBinPartition) const {
  // A tree with no split has no root partition, reported as an empty map.
  if (rootSplitPosition == kNoRootSplit) return {};
  std::vector<arma::uword> map;
  map.reserve(leaves.size() + 1);
  for (const UnivariateSplitCandidate& leaf : leaves) {
    // Leaves tile the positions, so each lies wholly on one side: ending after rootSplitPosition
    // means right (1), otherwise left (0).
    map.push_back(leaf.end > rootSplitPosition ? 1 : 0);
  }
  // The non-finite bin has no position, so its side comes from the caller.
  map.push_back(lastBinPartition);
  return map;
}

template <typename S, typename P>
void UnivariateDiscretizer<S, P>::resetTraining() {
  this->resetBins();
  buildState = 0;
  perLeafPredictions.clear();
  perLeafThresholds.clear();
  leaves.clear();
  leafAtStart.clear();
  rootSplitPosition = kNoRootSplit;
  nonFiniteStatistics.clear();
  nonFiniteCount = 0;
  nonFiniteWeight = 0.0;
  nonFiniteIndices.clear();
}

// ---- UnivariateClassificationDiscretizer ---------------------------------------------------

template <typename SplitterT>
void UnivariateClassificationDiscretizer<SplitterT>::train(
    const arma::Mat<float>& X, const arma::Col<arma::uword>& features,
    const arma::Mat<arma::uword>& y, const std::vector<arma::uword>& numClasses,
    arma::uword minLeafSize, double minGain, arma::uword maxDepth, arma::uword maxLeafNodes,
    const arma::Row<float>& sampleWeights) {
  const arma::uword row = checkedTrainedRow(X, features, y.n_cols);
  // The length is checked first because requireLabelsBelowClassCounts expects one entry per row of
  // y.
  if (numClasses.size() != y.n_rows) {
    throw std::invalid_argument("nClassesPerOutput length must equal y.n_rows");
  }
  requireLabelsBelowClassCounts(y, numClasses);

  // From here on, every failure is caught and resets again, so no half-built bins are reported.
  resetTraining();
  try {
    trainedRow = row;
    const arma::Row<float> values = featureRow(X, row);
    const FiniteFirstOrder sorted = sortedOrderFiniteFirst(values);
    const arma::uword nf = sorted.finiteCount;
    const arma::uword outputs = y.n_rows;

    // One zeroed class-weight vector per output; labels were checked against numClasses, so
    // y.at(o, u) stays within it.
    nonFiniteStatistics.assign(outputs, {});
    for (arma::uword o = 0; o < outputs; ++o) nonFiniteStatistics[o].assign(numClasses[o], 0.0);
    this->collectNonFinite(sorted, sampleWeights, [&](arma::uword u, float w) {
      for (arma::uword o = 0; o < outputs; ++o) {
        nonFiniteStatistics[o][y.at(o, u)] += static_cast<double>(w);
      }
    });
    if (nf == 0) return;  // nothing to build: the discretizer stays untrained

    // A view of the finite part of the order, without copying it.
    const arma::Col<arma::uword> finiteOrder(const_cast<arma::uword*>(sorted.order.memptr()), nf,
                                             false, true);
    // From here on, every array is indexed by sorted position, the layout the splitters read.
    const arma::Mat<arma::uword> labels = gatherColumns(y, finiteOrder);
    const arma::Row<float> sortedValues = gatherValues(values, finiteOrder);
    const arma::Row<float> sortedWeights = weightsInTrainingOrder(finiteOrder, sampleWeights);

    SplitterT splitter(sortedValues, sortedWeights, outputs, labels, numClasses);
    buildTree(splitter, minLeafSize, minGain, maxDepth, maxLeafNodes);
    processLeaves(finiteOrder, splitter);
  } catch (...) {
    resetTraining();
    throw;
  }
}

// ---- UnivariateRegressionDiscretizer -------------------------------------------------------

template <typename SplitterT>
void UnivariateRegressionDiscretizer<SplitterT>::train(
    const arma::Mat<float>& X, const arma::Col<arma::uword>& features, const arma::Mat<float>& y,
    arma::uword minLeafSize, double minGain, arma::uword maxDepth, arma::uword maxLeafNodes,
    const arma::Row<float>& sampleWeights) {
  const arma::uword row = checkedTrainedRow(X, features, y.n_cols);
  // Targets must be finite before the statistics below multiply and square them.
  requireFiniteTargets(y);

  resetTraining();
  try {
    trainedRow = row;
    const arma::Row<float> values = featureRow(X, row);
    const FiniteFirstOrder sorted = sortedOrderFiniteFirst(values);
    const arma::uword nf = sorted.finiteCount;
    const arma::uword outputs = y.n_rows;

    // Same [sum w*y, sum w*y*y] pair per output as SquaredErrorSplitter: targets 2 and 4 at weight
    // 1 give [6, 20].
    nonFiniteStatistics.assign(outputs, std::vector<double>(2, 0.0));
    this->collectNonFinite(sorted, sampleWeights, [&](arma::uword u, float w) {
      for (arma::uword o = 0; o < outputs; ++o) {
        const double target = static_cast<double>(y.at(o, u));
        const double e = target * static_cast<double>(w);
        nonFiniteStatistics[o][0] += e;
        nonFiniteStatistics[o][1] += e * target;
      }
    });
    if (nf == 0) return;  // nothing to build: the discretizer stays untrained

    const arma::Col<arma::uword> finiteOrder(const_cast<arma::uword*>(sorted.order.memptr()), nf,
                                             false, true);
    const arma::Mat<float> targets = gatherColumns(y, finiteOrder);
    const arma::Row<float> sortedValues = gatherValues(values, finiteOrder);
    const arma::Row<float> sortedWeights = weightsInTrainingOrder(finiteOrder, sampleWeights);

    // AbsoluteErrorSplitter is constructed without an output count, so the two splitters need
    // separate constructor calls.
    if constexpr (std::is_same_v<SplitterT, AbsoluteErrorSplitter>) {
      SplitterT splitter(sortedValues, sortedWeights, targets);
      buildTree(splitter, minLeafSize, minGain, maxDepth, maxLeafNodes);
      processLeaves(finiteOrder, splitter);
    } else {
      // SquaredErrorSplitter keeps a reference to targets, so it must not outlive this block.
      SplitterT splitter(sortedValues, sortedWeights, outputs, targets);
      buildTree(splitter, minLeafSize, minGain, maxDepth, maxLeafNodes);
      processLeaves(finiteOrder, splitter);
    }
  } catch (...) {
    resetTraining();
    throw;
  }
}

// Explicit instantiations matching the header's extern declarations, so other files link against
// these instead of instantiating the templates themselves.
template class UnivariateDiscretizer<std::vector<double>, std::vector<arma::uword>>;
template class UnivariateDiscretizer<std::vector<double>, std::vector<float>>;
template class UnivariateDiscretizer<std::vector<double>, std::vector<double>>;
template class UnivariateClassificationDiscretizer<EntropySplitter>;
template class UnivariateClassificationDiscretizer<GiniSplitter>;
template class UnivariateRegressionDiscretizer<SquaredErrorSplitter>;
template class UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>;
