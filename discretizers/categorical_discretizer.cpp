/*
 * Builds a one-sided tree over indicator rows of X, where each split sends the samples with the
 * chosen row set to a terminal leaf and the rest to an else child that may split again. The public
 * train methods check their inputs, build a splitter, and call trainChecked, which runs buildTree
 * and then processLeaves. processLeaves turns the leaves into bins and moves samples with no
 * indicator row set into one extra last bin. transform and binForFeatureValues walk the same chain
 * of nodes from node 0, and trainOneSplit makes a tree with at most one split. A memo (memoValid,
 * memoNodeId, memoFound) links commitSplit to the growth loop's split test.
 */
#include "discretizers/numeric_tolerances.hpp"
#include "discretizers/categorical_discretizer.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "discretizers/feature_info.hpp"
#include "discretizers/frontier_growth.hpp"

namespace {

constexpr double kEpsilon = kGainSlack;
// Marks a node in splitPositions whose split row has no position in featureIndexList; leaf nodes
// keep it too.
constexpr arma::uword kNoPosition = std::numeric_limits<arma::uword>::max();

// Armadillo's own bounds message, raised once up front instead of at every element access.
void requireRowsBelow(const std::vector<arma::uword>& rows, const arma::Mat<float>& X) {
  // With no columns no element is read, so rows beyond X.n_rows are not an error then.
  if (X.n_cols == 0) return;
  for (const arma::uword r : rows) {
    if (r >= X.n_rows) throw std::out_of_range("Mat::operator(): index out of bounds");
  }
}

bool anyRowSet(const float* column, const std::vector<arma::uword>& rows) {
  // Returns on the first set row; for an empty row list it returns false, which routes the sample
  // to the no-indicator bin.
  for (const arma::uword r : rows) {
    if (indicatorIsSet(column[r])) return true;
  }
  return false;
}

// For every row, the samples that have it set, in sample order. Scanned column by column:
// a sample's indicator values are contiguous in X, a row's values are not.
std::vector<std::vector<arma::uword>> collectSetSides(const arma::Mat<float>& X,
                                                      const std::vector<arma::uword>& samples,
                                                      const std::vector<arma::uword>& rows) {
  // Each list comes out in the order of samples, so for the ascending root samples it is
  // ascending; withUnsetOf and complementInOrder rely on that order.
  std::vector<std::vector<arma::uword>> setSides(rows.size());
  for (const arma::uword s : samples) {
    const float* column = X.colptr(s);
    for (std::size_t j = 0; j < rows.size(); ++j) {
      if (indicatorIsSet(column[rows[j]])) setSides[j].push_back(s);
    }
  }
  return setSides;
}

// samples without subset, where subset is a subsequence of samples (same order, no repeats).
void complementInOrder(const std::vector<arma::uword>& samples,
                       const std::vector<arma::uword>& subset, std::vector<arma::uword>& out) {
  // One pass with a single cursor into subset, so it only works if subset keeps samples' order.
  // Example: samples [0,2,3,5] and subset [2,5] give [0,3].
  out.clear();
  std::size_t k = 0;
  for (const arma::uword s : samples) {
    if (k < subset.size() && subset[k] == s) {
      ++k;
    } else {
      out.push_back(s);
    }
  }
}

// The open candidate only has to keep what makeLeaf needs, not the sides of its split.
CategoricalSplitCandidate openRecord(const CategoricalSplitCandidate& c) {
  // setSamples, elseSamples and bestMeasure are not copied, so a record cannot be passed to
  // makeChildren.
  CategoricalSplitCandidate record;
  record.depth = c.depth;
  record.nodeId = c.nodeId;
  record.samples = c.samples;
  record.remainingRows = c.remainingRows;
  record.count = c.count;
  record.weight = c.weight;
  record.impurity = c.impurity;
  record.gain = c.gain;
  record.bestRow = c.bestRow;
  record.terminal = c.terminal;
  return record;
}

}  // namespace

template <typename S, typename P>
void CategoricalDiscretizer<S, P>::requireRowsInX(const arma::Mat<float>& X,
                                                  const arma::Col<arma::uword>& features) {
  for (const arma::uword r : features) {
    // Throws invalid_argument here, whereas transform's check throws out_of_range.
    if (r >= X.n_rows) throw std::invalid_argument("feature index out of range for X");
  }
}

template <typename S, typename P>
const arma::Row<float>& CategoricalDiscretizer<S, P>::resolveWeights(
    const arma::Mat<float>& X, const arma::Row<float>& sampleWeights,
    arma::Row<float>& onesStorage) {
  // Empty weights mean weight 1 for every column; the ones live in the caller's onesStorage, so
  // the returned reference is valid only while that object lives.
  if (sampleWeights.is_empty()) {
    onesStorage.ones(X.n_cols);
    return onesStorage;
  }
  if (sampleWeights.n_elem != X.n_cols) {
    throw std::invalid_argument("sample_weights length must match X.n_cols");
  }
  return sampleWeights;
}

template <typename S, typename P>
void CategoricalDiscretizer<S, P>::resetForTraining() {
  this->resetBins();
  perBinPredictions.clear();
  // Node 0 is the root that every later split and every routing walk starts from.
  nodes.assign(1, CategoricalInnerNode{});
  leaves.clear();
  openCandidates.clear();
  splitPositions.clear();
  // fitState 0 means no tree; buildTree and trainOneSplit set 1, processLeaves requires 1 and then
  // sets 2.
  fitState = 0;
  memoValid = false;
}

template <typename S, typename P>
void CategoricalDiscretizer<S, P>::trainChecked(const arma::Mat<float>& X,
                                                const std::vector<arma::uword>& rows,
                                                Splitter& splitter, arma::uword minLeafSize,
                                                double minGain, arma::uword maxDepth,
                                                arma::uword maxLeafNodes) {
  // Must be set before buildTree, because makeRootCandidate copies it into the root's
  // remainingRows.
  featureIndexList = rows;
  buildTree(X, splitter, minLeafSize, minGain, maxDepth, maxLeafNodes);
  processLeaves(X, splitter);
}

template <typename S, typename P>
CategoricalSplitCandidate CategoricalDiscretizer<S, P>::makeRootCandidate(
    const arma::Mat<float>& X, const Splitter& splitter) const {
  CategoricalSplitCandidate root;
  root.samples.resize(X.n_cols);
  std::iota(root.samples.begin(), root.samples.end(), arma::uword{0});
  root.remainingRows = featureIndexList;
  root.count = X.n_cols;
  root.weight = splitter.weightSum(root.samples);
  root.impurity = splitter.impurity(root.samples);
  return root;
}

template <typename S, typename P>
bool CategoricalDiscretizer<S, P>::findBestSplit(const arma::Mat<float>& X,
                                                 const Splitter& splitter,
                                                 CategoricalSplitCandidate& candidate,
                                                 arma::uword minLeafSize) const {
  // Set children are terminal and never split.
  if (candidate.terminal) return false;
  // The candidate's impurity and weight were computed from its samples when it was made.
  const double parentImpurity = candidate.impurity;
  const double parentWeight = candidate.weight;
  // The test is false for a NaN weight, so a NaN weight does not stop the search here.
  if (parentWeight <= 0.0 || candidate.remainingRows.empty()) {  // NaN goes on
    candidate.gain = 0.0;
    return false;
  }

  const std::vector<arma::uword>& samples = candidate.samples;
  const std::vector<arma::uword>& rows = candidate.remainingRows;
  std::vector<std::vector<arma::uword>> setSides = collectSetSides(X, samples, rows);

  double best = -std::numeric_limits<double>::infinity();
  // rows.size() marks that no row passed the minimum leaf size test.
  std::size_t bestIndex = rows.size();
  bool splitsBegun = false;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const std::vector<arma::uword>& setSide = setSides[j];
    // Both sides must hold at least minLeafSize samples. Example: 10 samples, 3 set, minLeafSize 4
    // skips this row.
    if (setSide.size() < minLeafSize || samples.size() - setSide.size() < minLeafSize) continue;
    if (!splitsBegun) {  // prepared only when some row can split
      // Called at most once per search, and only when some row passes the leaf size test.
      splitter.beginSplits(samples);
      splitsBegun = true;
    }
    const CategoricalSplitMeasure split = splitter.measureSplit(setSide);
    const CategoricalSideMeasure& set = split.set;
    const CategoricalSideMeasure& other = split.rest;
    // The drop in weighted impurity. Example: parent impurity 0.5 and weight 4, set side impurity
    // 0 weight 2, other side impurity 0.5 weight 2 give 0.5 - (0 + 1) / 4 = 0.25.
    const double gain =
        parentImpurity - (set.impurity * set.weight + other.impurity * other.weight) / parentWeight;
    if (gain > best) {  // first row wins ties; NaN never wins
      best = gain;
      bestIndex = j;
      candidate.bestMeasure = split;
    }
  }
  if (bestIndex == rows.size()) {
    candidate.gain = 0.0;
    return false;
  }
  // The else side is rebuilt from the set side so that both keep the order of samples.
  candidate.bestRow = rows[bestIndex];
  candidate.setSamples = std::move(setSides[bestIndex]);
  complementInOrder(samples, candidate.setSamples, candidate.elseSamples);
  candidate.gain = best;
  return true;
}

template <typename S, typename P>
std::vector<CategoricalSplitCandidate> CategoricalDiscretizer<S, P>::makeChildren(
    CategoricalSplitCandidate& candidate) const {
  std::vector<CategoricalSplitCandidate> children(2);

  CategoricalSplitCandidate& elseChild = children[0];
  elseChild.depth = candidate.depth + 1;
  // The else child takes the samples by move, so candidate.elseSamples is left moved-from after
  // this call.
  elseChild.samples = std::move(candidate.elseSamples);
  elseChild.remainingRows.reserve(candidate.remainingRows.size());
  // The chosen row is dropped: none of the else child's samples has it set, so it could not split
  // them.
  for (const arma::uword r : candidate.remainingRows) {
    if (r != candidate.bestRow) elseChild.remainingRows.push_back(r);
  }
  elseChild.count = elseChild.samples.size();
  // The split search measured both sides already, with the same sums in the same order.
  elseChild.weight = candidate.bestMeasure.rest.weight;
  elseChild.impurity = candidate.bestMeasure.rest.impurity;

  CategoricalSplitCandidate& setChild = children[1];
  setChild.depth = candidate.depth + 1;
  setChild.samples = std::move(candidate.setSamples);
  setChild.count = setChild.samples.size();
  setChild.weight = candidate.bestMeasure.set.weight;
  setChild.impurity = candidate.bestMeasure.set.impurity;
  // The set child gets no remainingRows, since it never splits.
  setChild.terminal = true;
  return children;
}

template <typename S, typename P>
void CategoricalDiscretizer<S, P>::makeLeaf(CategoricalSplitCandidate& candidate) {
  // Leaf bins are numbered by the order in which leaves are made.
  const arma::uword bin = leaves.size();
  leaves.push_back(CategoricalLeaf{std::move(candidate.samples)});
  nodes[candidate.nodeId] = CategoricalInnerNode{true, bin, 0, 0, 0};
}

template <typename S, typename P>
void CategoricalDiscretizer<S, P>::commitSplit(const arma::Mat<float>& X,
                                               const Splitter& splitter,
                                               CategoricalSplitCandidate& candidate,
                                               std::vector<CategoricalSplitCandidate>& children,
                                               arma::uword minLeafSize, arma::uword maxDepth) {
  // The split candidate is no longer open; only unsplit candidates stay in the map until they
  // become leaves.
  openCandidates.erase(candidate.nodeId);

  // The set child is terminal: the loop never reads its samples again.
  const arma::uword setBin = leaves.size();
  // The set leaf is made before the else node, so its bin number is lower than any bin made under
  // the else child.
  leaves.push_back(CategoricalLeaf{std::move(children[1].samples)});

  const arma::uword elseId = nodes.size();
  nodes.emplace_back();
  // Taken after emplace_back, because that call may reallocate nodes and a reference taken earlier
  // could dangle.
  CategoricalInnerNode& node = nodes[candidate.nodeId];
  node.isLeaf = false;
  node.splitRow = candidate.bestRow;
  node.setBin = setBin;
  node.elseChild = elseId;

  CategoricalSplitCandidate& elseChild = children[0];
  elseChild.nodeId = elseId;
  // Searched in place, so that the copy the loop takes already carries this split.
  const bool found = kEpsilon < elseChild.impurity &&
                     (maxDepth == 0 || elseChild.depth < maxDepth) &&
                     findBestSplit(X, splitter, elseChild, minLeafSize);
  // Records the result for the growth loop's next split test of this node, so the search is not
  // run again.
  memoValid = true;
  memoNodeId = elseId;
  memoFound = found;
  if (found) {
    // Set explicitly, because the node added by emplace_back is default-constructed.
    nodes[elseId].isLeaf = false;
    openCandidates.emplace(elseId, openRecord(elseChild));
  } else {
    makeLeaf(elseChild);
  }
}

template <typename S, typename P>
void CategoricalDiscretizer<S, P>::buildTree(const arma::Mat<float>& X, Splitter& splitter,
                                             arma::uword minLeafSize, double minGain,
                                             arma::uword maxDepth, arma::uword maxLeafNodes) {
  resetForTraining();
  CategoricalSplitCandidate root = makeRootCandidate(X, splitter);

  // A pure root, or a root with no valid split, gives a tree of one leaf.
  if (root.impurity <= kEpsilon || !findBestSplit(X, splitter, root, minLeafSize)) {
    makeLeaf(root);
  } else {
    openCandidates.emplace(root.nodeId, openRecord(root));
    // The root's split was already found just above, so the memo lets the first test in the loop
    // reuse it.
    memoValid = true;
    memoNodeId = root.nodeId;
    memoFound = true;

    FrontierGrowthParams params;
    params.minLeafSize = minLeafSize;
    params.minGain = minGain;
    params.maxDepth = maxDepth;
    params.maxLeafNodes = maxLeafNodes;
    params.epsilon = kEpsilon;

    growTreeWithFrontier<CategoricalSplitCandidate>(
        params, root,
        [&](CategoricalSplitCandidate& c, std::uint64_t minLeaf) {
          // The loop re-tests the candidate whose split was just found; the answer cannot differ.
          if (!c.terminal && memoValid && c.nodeId == memoNodeId) {
            // The memo is used once and then cleared, so any later test of the same node searches
            // again.
            memoValid = false;
            return memoFound;
          }
          return findBestSplit(X, splitter, c, minLeaf);
        },
        [&](CategoricalSplitCandidate& c) { return makeChildren(c); },
        [&](CategoricalSplitCandidate& c, std::vector<CategoricalSplitCandidate>& children) {
          commitSplit(X, splitter, c, children, minLeafSize, maxDepth);
        });

    // Candidates left open (leaf budget, depth, minimum gain) end as leaves.
    for (auto& entry : openCandidates) makeLeaf(entry.second);
    openCandidates.clear();
  }
  memoValid = false;
  fitState = 1;
  // Counts tree leaves only; the no-indicator bin is added by processLeaves.
  this->leafCount = leaves.size();
}

template <typename S, typename P>
void CategoricalDiscretizer<S, P>::appendBin(std::vector<arma::uword>&& samples,
                                             const Splitter& splitter) {
  // All five per-bin vectors grow together, so index b refers to the same bin in each; the sample
  // list is moved last because the calls above read it.
  this->perBinStatistics.push_back(splitter.leafStats(samples));
  this->perBinSampleCounts.push_back(samples.size());
  this->perBinWeights.push_back(splitter.weightSum(samples));
  perBinPredictions.push_back(splitter.leafPrediction(samples));
  this->perBinSampleIndices.push_back(std::move(samples));
}

template <typename S, typename P>
void CategoricalDiscretizer<S, P>::indexSplitPositions() {
  // Done once after training so that binForFeatureValues does not search featureIndexList for
  // every node.
  splitPositions.assign(nodes.size(), kNoPosition);
  for (arma::uword k = 0; k < nodes.size(); ++k) {
    if (nodes[k].isLeaf) continue;
    for (arma::uword p = 0; p < featureIndexList.size(); ++p) {
      // If a row appears more than once in featureIndexList, its first position is used.
      if (featureIndexList[p] == nodes[k].splitRow) {
        splitPositions[k] = p;
        break;
      }
    }
  }
}

template <typename S, typename P>
void CategoricalDiscretizer<S, P>::processLeaves(const arma::Mat<float>& X, Splitter& splitter) {
  // Needs the leaves of a finished tree; a second call after fitState has become 2 throws.
  if (fitState != 1) throw std::runtime_error("tree must be fit before leaves are processed");
  this->perBinSampleIndices.clear();
  this->perBinStatistics.clear();
  this->perBinSampleCounts.clear();
  this->perBinWeights.clear();
  perBinPredictions.clear();

  // One bin per leaf plus the last bin for samples with no indicator row set.
  const std::size_t binCount = leaves.size() + 1;
  this->perBinSampleIndices.reserve(binCount);
  this->perBinStatistics.reserve(binCount);
  this->perBinSampleCounts.reserve(binCount);
  this->perBinWeights.reserve(binCount);
  perBinPredictions.reserve(binCount);

  // Leaf samples move into their bins; the leaves keep only their order.
  std::vector<arma::uword> noIndicator;
  for (CategoricalLeaf& leaf : leaves) {
    std::vector<arma::uword>& samples = leaf.samples;
    std::size_t kept = 0;
    // Compacts the kept samples in place and keeps their order; the others move to noIndicator in
    // leaf order.
    for (const arma::uword s : samples) {
      if (anyRowSet(X.colptr(s), featureIndexList)) {
        samples[kept++] = s;
      } else {
        noIndicator.push_back(s);
      }
    }
    samples.resize(kept);
    appendBin(std::move(samples), splitter);
    // Leaves the moved-from vector empty in a defined state.
    samples.clear();
  }
  fitState = 2;
  // The no-indicator bin is always last, which is why transform and binForFeatureValues use size()
  // - 1 for it.
  appendBin(std::move(noIndicator), splitter);
  indexSplitPositions();
  this->trainedState = 1;
}

template <typename S, typename P>
void CategoricalDiscretizer<S, P>::transform(const arma::Mat<float>& X,
                                             arma::Col<arma::uword>& bins) const {
  this->requireTrained();
  requireRowsBelow(featureIndexList, X);
  bins.set_size(X.n_cols);
  // The no-indicator bin, added last by processLeaves.
  const arma::uword lastBin = this->perBinSampleIndices.size() - 1;
  for (arma::uword i = 0; i < X.n_cols; ++i) {
    const float* column = X.colptr(i);
    if (!anyRowSet(column, featureIndexList)) {
      bins[i] = lastBin;
      continue;
    }
    arma::uword k = 0;
    // Goes down the chain of else children; each inner node either ends the walk at its set bin or
    // moves on to its else child, and the chain ends at a leaf.
    while (true) {
      const CategoricalInnerNode& node = nodes[k];
      if (node.isLeaf) {
        bins[i] = node.leafBin;
        break;
      }
      if (indicatorIsSet(column[node.splitRow])) {
        bins[i] = node.setBin;
        break;
      }
      k = node.elseChild;
    }
  }
}

template <typename S, typename P>
arma::uword CategoricalDiscretizer<S, P>::binForFeatureValues(
    const std::vector<float>& values) const {
  // Values are matched by position to featureIndexList, not by row of X.
  if (values.size() != featureIndexList.size()) {
    throw std::invalid_argument("featureValues length must match trained featureIndices count");
  }
  this->requireTrained();
  bool anySet = false;
  for (const float v : values) {
    if (indicatorIsSet(v)) {
      anySet = true;
      break;
    }
  }
  // As in transform, a sample with no indicator set goes to the last bin without walking the tree.
  if (!anySet) return this->perBinSampleIndices.size() - 1;

  arma::uword k = 0;
  while (true) {
    const CategoricalInnerNode& node = nodes[k];
    if (node.isLeaf) return node.leafBin;
    // Reads values at the split row's position in featureIndexList, not at the split row itself.
    const arma::uword p = k < splitPositions.size() ? splitPositions[k] : kNoPosition;
    if (p == kNoPosition) throw std::runtime_error("routing split feature not in featureIndices");
    if (indicatorIsSet(values[p])) return node.setBin;
    k = node.elseChild;
  }
}

template <typename S, typename P>
std::vector<arma::uword> CategoricalDiscretizer<S, P>::initialBinToPartition(
    arma::uword lastBinPartition) const {
  // A tree of one leaf gives no map.
  if (nodes.empty() || nodes[0].isLeaf) return {};
  const std::size_t binCount = this->perBinSampleIndices.size();
  // Only an interrupted training leaves an inner root without its bins.
  if (binCount == 0 || nodes[0].setBin >= binCount) return {};
  // Maps bins to partitions: bin 0 stays partition 0 unless it is the root's set bin, the root's
  // set bin goes to 1, and the last bin goes to lastBinPartition, which overwrites the other two
  // if they share that index.
  std::vector<arma::uword> map(binCount, 0);
  map[nodes[0].setBin] = 1;
  map[binCount - 1] = lastBinPartition;
  return map;
}

template <typename S, typename P>
void CategoricalDiscretizer<S, P>::trainOneSplit(const arma::Mat<float>& X,
                                                 const std::vector<arma::uword>& rows,
                                                 Splitter& splitter, arma::uword minLeafSize) {
  // Everything that can fail on bad input runs before the previous result is dropped.
  requireRowsBelow(rows, X);
  const arma::uword n = X.n_cols;
  std::vector<arma::uword> rootSamples(n);
  std::iota(rootSamples.begin(), rootSamples.end(), arma::uword{0});
  // Computed before resetForTraining, so a throw here leaves the previous tree.
  const double rootWeight = splitter.weightSum(rootSamples);
  const double rootImpurity = splitter.impurity(rootSamples);

  resetForTraining();
  featureIndexList = rows;

  CategoricalSplitCandidate root;
  root.samples = std::move(rootSamples);
  root.remainingRows = featureIndexList;
  root.count = n;
  root.weight = rootWeight;
  root.impurity = rootImpurity;

  std::vector<std::vector<arma::uword>> setSides = collectSetSides(X, root.samples, rows);
  std::vector<arma::uword> unset;
  // A sample is unset when none of rows is set for it; it appears in no list of setSides.
  for (arma::uword s = 0; s < n; ++s) {
    if (!anyRowSet(X.colptr(s), rows)) unset.push_back(s);
  }

  // A set side with the unset samples added. Sample ids ascend, and no unset sample has any
  // row set, so the two lists are disjoint.
  auto withUnsetOf = [&](const std::vector<arma::uword>& setSide, std::vector<arma::uword>& out) {
    out.clear();
    std::merge(setSide.begin(), setSide.end(), unset.begin(), unset.end(),
               std::back_inserter(out));
  };

  std::vector<arma::uword> withUnset;
  // Minimized here, unlike the gain maximized by findBestSplit; strict less keeps the first row
  // and variant on ties, and non-finite values never win.
  double best = std::numeric_limits<double>::infinity();
  std::size_t bestIndex = rows.size();
  bool bestAddsUnset = false;
  bool splitsBegun = false;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    // Each row is tried twice: its set side alone, then the same side merged with all unset
    // samples.
    for (const bool addUnset : {false, true}) {
      // Without unset samples both variants are the same partition; the first one already won.
      if (addUnset && unset.empty()) continue;
      const std::vector<arma::uword>* setSide = &setSides[j];
      if (addUnset) {
        withUnsetOf(setSides[j], withUnset);
        setSide = &withUnset;
      }
      if (setSide->size() < minLeafSize || n - setSide->size() < minLeafSize) continue;
      if (!splitsBegun) {
        splitter.beginSplits(root.samples);
        splitsBegun = true;
      }
      const CategoricalSplitMeasure split = splitter.measureSplit(*setSide);
      const CategoricalSideMeasure& set = split.set;
      const CategoricalSideMeasure& other = split.rest;
      const double objective = other.impurity * other.weight + set.impurity * set.weight;
      if (std::isfinite(objective) && objective < best) {
        best = objective;
        bestIndex = j;
        bestAddsUnset = addUnset;
      }
    }
  }

  if (bestIndex < rows.size()) {
    // Bin 0 holds the chosen set side and bin 1, a leaf, holds the remaining samples.
    nodes = {CategoricalInnerNode{false, 0, rows[bestIndex], 1, 0},
             CategoricalInnerNode{true, 1, 0, 0, 0}};
    std::vector<arma::uword> bestSet = std::move(setSides[bestIndex]);
    // The unset samples added here are moved out again by processLeaves into the last bin, so the
    // variant changes which row is chosen but not where unset samples end up.
    if (bestAddsUnset) {
      withUnsetOf(bestSet, withUnset);
      bestSet.swap(withUnset);
    }
    std::vector<arma::uword> bestOther;
    complementInOrder(root.samples, bestSet, bestOther);
    leaves.push_back(CategoricalLeaf{std::move(bestSet)});
    leaves.push_back(CategoricalLeaf{std::move(bestOther)});
  } else {
    // No row passed the leaf size test, or no objective was finite, so the whole sample set is one
    // leaf.
    makeLeaf(root);
  }
  this->leafCount = leaves.size();
  fitState = 1;
  // fitState was set to 1 just above, as processLeaves requires.
  processLeaves(X, splitter);
}

template <typename S, typename P>
void CategoricalDiscretizer<S, P>::moveDiscretizerFrom(CategoricalDiscretizer& other) noexcept {
  if (this == &other) return;
  this->trainedState = other.trainedState;
  this->perBinSampleIndices = std::move(other.perBinSampleIndices);
  this->perBinSampleCounts = std::move(other.perBinSampleCounts);
  this->perBinWeights = std::move(other.perBinWeights);
  this->perBinStatistics = std::move(other.perBinStatistics);
  this->leafCount = other.leafCount;
  fitState = other.fitState;
  featureIndexList = std::move(other.featureIndexList);
  perBinPredictions = std::move(other.perBinPredictions);
  nodes = std::move(other.nodes);
  leaves = std::move(other.leaves);
  openCandidates = std::move(other.openCandidates);
  splitPositions = std::move(other.splitPositions);
  // The memo is tied to one training run and is never carried over.
  memoValid = false;

  // The source must not report bins it no longer has.
  other.resetBins();
  other.fitState = 0;
  other.featureIndexList.clear();
  other.perBinPredictions.clear();
  other.nodes.clear();
  other.leaves.clear();
  other.openCandidates.clear();
  other.splitPositions.clear();
  other.memoValid = false;
}

// Explicit instantiations, so the template members defined in this file exist for the two type
// pairs the concrete classes use.
template class CategoricalDiscretizer<std::vector<double>, std::vector<arma::uword>>;
template class CategoricalDiscretizer<std::vector<double>, std::vector<float>>;

// ---- concrete classes ----

CategoricalClassificationDiscretizer::CategoricalClassificationDiscretizer(
    LearningCriterion criterion)
    : learningCriterion(criterion) {
  // Any other criterion throws before the object exists.
  if (criterion != Entropy && criterion != Gini) {
    throw std::invalid_argument("CategoricalClassificationDiscretizer requires Gini or Entropy");
  }
}

CategoricalClassificationDiscretizer::CategoricalClassificationDiscretizer(
    CategoricalClassificationDiscretizer&& other) noexcept
    : learningCriterion(other.learningCriterion) {
  moveDiscretizerFrom(other);
}

CategoricalClassificationDiscretizer& CategoricalClassificationDiscretizer::operator=(
    CategoricalClassificationDiscretizer&& other) noexcept {
  // The criterion is copied after the move; a self-move returns from moveDiscretizerFrom early and
  // copies the same value back.
  moveDiscretizerFrom(other);
  learningCriterion = other.learningCriterion;
  return *this;
}

void CategoricalClassificationDiscretizer::train(const arma::Mat<float>& X,
                                                 const arma::Col<arma::uword>& features,
                                                 const arma::Mat<arma::uword>& y,
                                                 const std::vector<arma::uword>& numClasses,
                                                 arma::uword minLeafSize, double minGain,
                                                 arma::uword maxDepth, arma::uword maxLeafNodes,
                                                 const arma::Row<float>& sampleWeights) {
  // Every check runs before any state changes: a failed call leaves the previous result.
  if (X.n_cols != y.n_cols) throw std::invalid_argument("y columns must equal X.n_cols");
  if (numClasses.size() != y.n_rows) {
    throw std::invalid_argument("nClassesPerOutput length must equal y.n_rows");
  }
  for (const arma::uword c : numClasses) {
    // Each output needs at least two classes.
    if (c < 2) throw std::invalid_argument("numClasses must be >= 2");
  }
  requireRowsInX(X, features);
  arma::Row<float> ones;
  // ones must outlive weights, which may refer to it; both stay in scope until training ends.
  const arma::Row<float>& weights = resolveWeights(X, sampleWeights, ones);
  const std::vector<arma::uword> rows(features.begin(), features.end());
  CategoricalClassificationSplitter splitter(X, weights, rows, y, numClasses, learningCriterion);
  trainChecked(X, rows, splitter, minLeafSize, minGain, maxDepth, maxLeafNodes);
}

CategoricalRegressionDiscretizer::CategoricalRegressionDiscretizer(LearningCriterion criterion)
    : learningCriterion(criterion) {
  // Only these two criteria are accepted for regression.
  if (criterion != SquaredError && criterion != AbsoluteError) {
    throw std::invalid_argument(
        "CategoricalRegressionDiscretizer requires SquaredError or AbsoluteError");
  }
}

CategoricalRegressionDiscretizer::CategoricalRegressionDiscretizer(
    CategoricalRegressionDiscretizer&& other) noexcept
    : learningCriterion(other.learningCriterion) {
  moveDiscretizerFrom(other);
}

CategoricalRegressionDiscretizer& CategoricalRegressionDiscretizer::operator=(
    CategoricalRegressionDiscretizer&& other) noexcept {
  moveDiscretizerFrom(other);
  learningCriterion = other.learningCriterion;
  return *this;
}

void CategoricalRegressionDiscretizer::train(const arma::Mat<float>& X,
                                             const arma::Col<arma::uword>& features,
                                             const arma::Mat<float>& y, arma::uword minLeafSize,
                                             double minGain, arma::uword maxDepth,
                                             arma::uword maxLeafNodes,
                                             const arma::Row<float>& sampleWeights) {
  // Fewer checks than classification: only column counts, feature rows and weights are checked
  // before training.
  if (X.n_cols != y.n_cols) throw std::invalid_argument("y columns must equal X.n_cols");
  requireRowsInX(X, features);
  arma::Row<float> ones;
  const arma::Row<float>& weights = resolveWeights(X, sampleWeights, ones);
  const std::vector<arma::uword> rows(features.begin(), features.end());
  // The splitter keeps the criterion, so one class serves both squared and absolute error.
  CategoricalRegressionSplitter splitter(X, weights, rows, y, learningCriterion);
  trainChecked(X, rows, splitter, minLeafSize, minGain, maxDepth, maxLeafNodes);
}
