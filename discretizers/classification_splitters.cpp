/*
 * Implements classification splitting, where the statistics of a range are summed sample weights
 * per class, laid out flat with each output's classes starting at classOffsets[o]. The constructor
 * validates label shape and range and sets the statistics layout before deriving the offsets.
 * rootCandidate and settleLeaf fill partitionCache entries by summing weights in position order,
 * and leafPrediction reads a cached entry to pick the heaviest class per output. The entropy and
 * Gini splitters differ only in the impurity function they fold over those weights.
 */
#include "discretizers/classification_splitters.hpp"

#include <stdexcept>

#include "discretizers/impurity.hpp"
#include "discretizers/training_checks.hpp"

ClassificationSplitter::ClassificationSplitter(const arma::Row<float>& sortedValues,
                                               const arma::Row<float>& sortedWeights,
                                               arma::uword numOutputs,
                                               const arma::Mat<arma::uword>& labels,
                                               const std::vector<arma::uword>& nClassesPerOutput)
    : Splitter(sortedValues, sortedWeights, numOutputs),
      labels(labels),
      nClassesPerOutput(nClassesPerOutput),
      outputs(numOutputs),
      labelData(labels.memptr()) {
  // Both shape checks must precede the label-range check and the offset loop, which index labels
  // and nClassesPerOutput by output.
  if (labels.n_rows != numOutputs || labels.n_cols != sortedValues.n_elem) {
    throw std::invalid_argument(
        "ClassificationSplitter: labels must have numOutputs rows and one column per position");
  }
  if (nClassesPerOutput.size() != labels.n_rows) {
    throw std::invalid_argument("nClassesPerOutput length must equal y.n_rows");
  }
  // Labels index the class-weight vectors unchecked in the scan.
  requireLabelsBelowClassCounts(labels, nClassesPerOutput);
  // First: it refuses class counts whose total would wrap, so the offsets below cannot.
  setStatisticsLayout(nClassesPerOutput);
  // Offsets are running sums of the class counts: counts {3, 2, 4} give offsets {0, 3, 5} over 9
  // flat entries.
  classOffsets.resize(outputs);
  arma::uword offset = 0;
  for (arma::uword o = 0; o < outputs; ++o) {
    classOffsets[o] = offset;
    offset += nClassesPerOutput[o];
  }
  // This selects the unrolled two-class path in sumOverOutputs.
  oneOutputTwoClasses = outputs == 1 && nClassesPerOutput[0] == 2;
}

ClassificationSplitter::Statistics ClassificationSplitter::emptyStats() const {
  Statistics stats(outputs);
  // One zeroed vector per output, each sized to its own class count.
  for (arma::uword o = 0; o < outputs; ++o) stats[o].assign(nClassesPerOutput[o], 0.0);
  return stats;
}

UnivariateSplitCandidate ClassificationSplitter::rootCandidate() {
  const arma::uword n = sortedValues.n_elem;
  // The root covers positions 0 through n - 1, and every sample's weight is accumulated into this
  // new cache entry.
  double* stats = partitionCache.add(0, n - 1);
  const float* w = sortedWeights.memptr();
  for (arma::uword p = 0; p < n; ++p) {
    // labels has outputs rows and is stored column by column, so position p's labels start at p *
    // outputs.
    const arma::uword* column = labelData + p * outputs;
    const double weight = static_cast<double>(w[p]);
    for (arma::uword o = 0; o < outputs; ++o) stats[classOffsets[o] + column[o]] += weight;
  }
  UnivariateSplitCandidate root = rootOver(0.0);
  root.impurity = candidateImpurity(root);
  return root;
}

void ClassificationSplitter::settleLeaf(UnivariateSplitCandidate& leaf) {
  // The base class settles the leaf first, then the class weights are recomputed from scratch.
  Splitter::settleLeaf(leaf);
  // A new entry for the leaf's range, which shadows the scan's; zero-filled, then the left
  // side of a move from each position in order: a sum in position order.
  double* sum = partitionCache.add(leaf.start, leaf.end);
  for (arma::uword p = leaf.start; p <= leaf.end; ++p) {
    const double w = static_cast<double>(sortedWeights[p]);
    const arma::uword* column = labelData + p * outputs;
    for (arma::uword o = 0; o < outputs; ++o) sum[classOffsets[o] + column[o]] += w;
  }
}

std::vector<arma::uword> ClassificationSplitter::leafPrediction(
    const UnivariateSplitCandidate& candidate) {
  // This reads the flat class weights cached for the candidate's range, one block per output at
  // its offset.
  const double* stats = cachedPartition(candidate);
  std::vector<arma::uword> prediction(outputs, 0);
  for (arma::uword o = 0; o < outputs; ++o) {
    const double* classWeights = stats + classOffsets[o];
    arma::uword best = 0;
    for (arma::uword c = 1; c < nClassesPerOutput[o]; ++c) {
      // The strict comparison keeps the lowest class index on ties: weights {2, 5, 5} predict
      // class 1.
      if (classWeights[c] > classWeights[best]) best = c;
    }
    prediction[o] = best;
  }
  return prediction;
}

double EntropySplitter::impurity(const Statistics& stats, arma::uword, arma::uword) const {
  // The range bounds are unused, because class weights alone determine the impurity.
  return entropyImpurity(stats);
}

double GiniSplitter::impurity(const Statistics& stats, arma::uword, arma::uword) const {
  return giniImpurity(stats);
}
