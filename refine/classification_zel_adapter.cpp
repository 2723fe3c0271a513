/*
 * Adapts a classification tree to the refinement. A child's reward for a sample comes from how
 * well its leaf's predicted classes match the sample's labels, and both leaf and router statistics
 * are weighted class counts per output. The constructor keeps pointers to the model and the
 * labels, so both must outlive the adapter. buildRoutingProblem reads model->classCounts,
 * refreshLeaves rewrites those counts from per-node sample lists, and installRouter fills one
 * node's per-bin counts.
 */
#include "refine/classification_zel_adapter.hpp"

#include <stdexcept>
#include <utility>

#include "discretizers/training_checks.hpp"

namespace zel {

ClassificationZelAdapter::ClassificationZelAdapter(ClassificationVarnelTree& model,
                                                   const arma::Mat<float>& X,
                                                   const arma::Mat<arma::uword>& labels,
                                                   const arma::Row<float>& sampleWeights)
    : VarnelZelAdapter(model, X, sampleWeights),
      model(&model),
      y(&labels),
      classesPerOutput(model.classesPerOutput),
      numOutputs(labels.n_rows) {
  // Every label row needs a class count from the model, because the count loops size each output o
  // < numOutputs by classesPerOutput[o].
  if (numOutputs != classesPerOutput.size()) {
    throw std::invalid_argument("ClassificationZelAdapter: y.n_rows must match tree nOutputs");
  }
}

// Candidate routers are trained with whatever criterion treeCriterion() reports.
LearningCriterion ClassificationZelAdapter::routerCriterion() const { return treeCriterion(); }

std::vector<arma::uword> predictedClasses(const ClassificationVarnelTree::ClassCounts& counts,
                                          arma::uword numOutputs) {
  std::vector<arma::uword> predicted(numOutputs, 0);
  // Outputs beyond counts.size() keep class 0.
  for (arma::uword o = 0; o < numOutputs && o < counts.size(); ++o) {
    // Starting below every non-negative count: ties keep the lowest class.
    double best = -1.0;
    // Example: counts {2, 5, 5} moves best from -1 to 2 (class 0) and then to 5 (class 1). Class 2
    // is not strictly greater, so the result is 1.
    for (arma::uword c = 0; c < counts[o].size(); ++c) {
      if (counts[o][c] > best) {
        best = counts[o][c];
        predicted[o] = c;
      }
    }
  }
  return predicted;
}

void ClassificationZelAdapter::buildRoutingProblem(RoutingProblem& problem,
                                                   const std::vector<arma::uword>& samples,
                                                   const std::vector<arma::uword>& children) {
  // Leaf predictions do not change while the problem is built: compute each leaf's once.
  const std::vector<ClassificationVarnelTree::ClassCounts>& counts = model->classCounts;
  // Memo filled on first use, so only leaves that actually appear are scored.
  std::vector<std::vector<arma::uword>> predictionOfLeaf(counts.size());
  std::vector<bool> predicted(counts.size(), false);
  const auto predictionAt = [&](arma::uword leaf) -> const std::vector<arma::uword>& {
    // An unknown leaf yields no prediction, and both reward branches then guess class 0 for every
    // output.
    if (leaf >= counts.size()) {
      // Static, so the returned reference stays valid after the lambda returns.
      static const std::vector<arma::uword> none;
      return none;
    }
    if (!predicted[leaf]) {
      predictionOfLeaf[leaf] = predictedClasses(counts[leaf], numOutputs);
      predicted[leaf] = true;
    }
    return predictionOfLeaf[leaf];
  };
  const arma::Mat<arma::uword>& labels = *y;
  const arma::uword outputs = numOutputs;

  const RewardFunction rewardsOf = [&](const std::vector<arma::uword>& leaves, arma::uword s,
                                       std::vector<double>& rewards) {
    const arma::uword K = leaves.size();
    // Several outputs: each child is scored on its own as the fraction of outputs it gets right.
    // For example, 2 of 3 correct gives 2/3.
    if (outputs > 1) {
      for (arma::uword k = 0; k < K; ++k) {
        const std::vector<arma::uword>& prediction = predictionAt(leaves[k]);
        arma::uword correct = 0;
        for (arma::uword o = 0; o < outputs; ++o) {
          const arma::uword guess = o < prediction.size() ? prediction[o] : 0;
          if (labels(o, s) == guess) ++correct;
        }
        rewards[k] = (1.0 / static_cast<double>(outputs)) * static_cast<double>(correct);
      }
      return;
    }
    // One output: the correct children share one unit of reward.
    arma::uword correct = 0;
    for (arma::uword k = 0; k < K; ++k) {
      const std::vector<arma::uword>& prediction = predictionAt(leaves[k]);
      const arma::uword guess = prediction.empty() ? 0 : prediction[0];
      rewards[k] = labels(0, s) == guess ? 1.0 : 0.0;
      if (rewards[k] == 1.0) ++correct;
    }
    // Example: of 4 children, 2 predict the label, so each of those gets 0.5 and the others keep
    // 0. With none correct, all stay 0.
    if (correct > 0) {
      const double share = 1.0 / static_cast<double>(correct);
      for (double& r : rewards) {
        if (r == 1.0) r = share;
      }
    }
  };
  // The last flag is true exactly in the single-output case, where a sample's rewards sum to 1 or
  // to 0.
  fillRoutingProblem(problem, samples, children, rewardsOf, numOutputs <= 1);
}

void ClassificationZelAdapter::refreshLeaves(
    const std::vector<std::vector<arma::uword>>& nodeSamples) {
  const arma::Mat<arma::uword>& labels = *y;
  const arma::Row<float>& w = *weights;
  // Built aside and moved in at the end, so a failure leaves the counts as they were.
  std::vector<ClassificationVarnelTree::ClassCounts> fresh(model->classCounts.size());
  // Index i is a node index. fresh.at(i) throws before the model is touched if nodeSamples has
  // more nodes than classCounts.
  for (arma::uword i = 0; i < nodeSamples.size(); ++i) {
    ClassificationVarnelTree::ClassCounts counts(numOutputs);
    for (arma::uword o = 0; o < numOutputs; ++o) counts[o].assign(classesPerOutput[o], 0.0);
    for (const arma::uword s : nodeSamples[i]) {
      const double ws = static_cast<double>(w(s));
      // at() throws on a label outside the output's class count. That happens before any count is
      // replaced.
      for (arma::uword o = 0; o < numOutputs; ++o) counts[o].at(labels(o, s)) += ws;
    }
    fresh.at(i) = std::move(counts);
  }
  // Only the first nodeSamples.size() entries are replaced; any later nodes keep their previous
  // counts.
  for (arma::uword i = 0; i < nodeSamples.size(); ++i) {
    model->classCounts[i] = std::move(fresh[i]);
  }
}

// False positive of GCC 12 at -O3: the destructor of the moved-from binWeights frees nothing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
void ClassificationZelAdapter::installRouter(ShapeFunctionNode& node,
                                             const std::vector<arma::uword>& samples) {
  // bins[i] is the bin of samples[i], so both sequences are walked with the same index.
  const std::vector<arma::uword> bins = binsOfNodeSamples(node, samples, "ClassificationZelAdapter");
  const arma::Mat<arma::uword>& labels = *y;
  const arma::Row<float>& w = *weights;
  const arma::uword K = node.binToPartition.size();
  std::vector<arma::uword> sampleCounts(K, 0);
  std::vector<double> binWeights(K, 0.0);
  std::vector<std::vector<std::vector<double>>> classCounts(K);
  // Each bin starts with a zeroed class-weight vector per output, sized by that output's class
  // count.
  for (auto& bin : classCounts) {
    bin.resize(numOutputs);
    for (arma::uword o = 0; o < numOutputs; ++o) bin[o].assign(classesPerOutput[o], 0.0);
  }
  for (arma::uword i = 0; i < samples.size(); ++i) {
    const arma::uword s = samples[i];
    const arma::uword b = bins[i];
    const double ws = static_cast<double>(w(s));
    sampleCounts[b] += 1;
    binWeights[b] += ws;
    for (arma::uword o = 0; o < numOutputs; ++o) classCounts[b][o].at(labels(o, s)) += ws;
  }

  node.binSampleCounts = std::move(sampleCounts);
  node.binWeights = std::move(binWeights);
  node.binClassCounts = std::move(classCounts);
  // Earlier binStatistics are dropped; this adapter describes bins by class counts alone.
  node.binStatistics.clear();
}
#pragma GCC diagnostic pop

void ClassificationZelAdapter::checkRefinementData() const {
  // Labels hold one column per sample, so their column count must equal that of X.
  if (y->n_cols != X->n_cols) {
    throw std::invalid_argument("y.shape[0] must equal X.shape[0] (number of samples)");
  }
  requireLabelsBelowClassCounts(*y, classesPerOutput);
  checkCommonData();
}

void ClassificationZelAdapter::addLeafState(StateWords& words) const {
  // Leaf state consists of the model's class counts only.
  words.add(model->classCounts);
}

}  // namespace zel
