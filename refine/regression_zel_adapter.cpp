/*
 * Adapts a RegressionVarnelTree to refinement. buildRoutingProblem scores every child of a node by
 * minus the loss that the leaf reached through it would give each sample. After a router wins,
 * installRouter fills the node's per-bin counts, weights and statistics. The sweep then rebuilds
 * the sample lists and calls refreshLeaves, which recomputes every leaf's value from its samples.
 * addLeafState exposes exactly the leaf fields refreshLeaves writes, so the cycle search sees
 * every change a sweep makes.
 */
#include "refine/regression_zel_adapter.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "discretizers/impurity.hpp"
#include "discretizers/training_checks.hpp"

namespace zel {

// Holds pointers to the model, targets and weights rather than copies, so the adapter must not
// outlive them. Any criterion other than SquaredError is treated as absolute error.
RegressionZelAdapter::RegressionZelAdapter(RegressionVarnelTree& model, const arma::Mat<float>& X,
                                           const arma::Mat<float>& targets,
                                           const arma::Row<float>& sampleWeights)
    : VarnelZelAdapter(model, X, sampleWeights),
      model(&model),
      y(&targets),
      squaredLoss(model.criterion() == SquaredError) {}

LearningCriterion RegressionZelAdapter::routerCriterion() const { return Gini; }

void RegressionZelAdapter::buildRoutingProblem(RoutingProblem& problem,
                                               const std::vector<arma::uword>& samples,
                                               const std::vector<arma::uword>& children) {
  const std::vector<std::vector<double>>& leafValues = model->leafPredictions;
  const arma::uword outputs = model->numOutputs;
  const arma::Mat<float>& targets = *y;
  const bool squared = squaredLoss;
  // A leaf index past leafPredictions, or an output past a leaf's vector, counts as a value of 0.
  // For example, with target 3 and leaf value 1 the reward is -4 under squared loss and -2 under
  // absolute loss.
  const RewardFunction rewardsOf = [&](const std::vector<arma::uword>& leaves, arma::uword s,
                                       std::vector<double>& rewards) {
    for (arma::uword k = 0; k < leaves.size(); ++k) {
      const std::vector<double>* values =
          leaves[k] < leafValues.size() ? &leafValues[leaves[k]] : nullptr;
      double loss = 0.0;
      for (arma::uword j = 0; j < outputs; ++j) {
        const double v = values != nullptr && j < values->size() ? (*values)[j] : 0.0;
        const double d = v - static_cast<double>(targets(j, s));
        loss += squared ? d * d : std::abs(d);
      }
      rewards[k] = -loss;
    }
  };
  fillRoutingProblem(problem, samples, children, rewardsOf, false);
}

void RegressionZelAdapter::refreshLeaves(const std::vector<std::vector<arma::uword>>& nodeSamples) {
  const std::vector<ShapeFunctionNode>& nodes = model->nodes;
  const arma::Mat<float>& targets = *y;
  const arma::Row<float>& w = *weights;
  const arma::uword outputs = model->numOutputs;

  // Built aside and moved in at the end, so a failure leaves the leaves as they were.
  struct LeafUpdate {
    arma::uword node;
    std::vector<double> values;
    std::vector<float> stats;  // SquaredError: per output {sum y*w, sum y*w*y}
  };
  std::vector<LeafUpdate> updates;
  for (arma::uword i = 0; i < nodeSamples.size(); ++i) {
    if (!nodes.at(i).isLeaf) continue;
    const std::vector<arma::uword>& samples = nodeSamples[i];
    LeafUpdate update{i, std::vector<double>(outputs, 0.0), {}};
    // Squared loss gives each output the weighted mean. For targets 2 and 4 with weights 1 and 3,
    // sum = 2 + 12 = 14, squares = 4 + 48 = 52, total = 4, and the value is 3.5. A leaf whose
    // total weight is not positive gets 0.
    if (squaredLoss) {
      double total = 0.0;
      for (const arma::uword s : samples) total += static_cast<double>(w(s));
      update.stats.reserve(2 * outputs);
      for (arma::uword j = 0; j < outputs; ++j) {
        double sum = 0.0;
        double squares = 0.0;
        for (const arma::uword s : samples) {
          const double target = static_cast<double>(targets(j, s));
          const double e = target * static_cast<double>(w(s));
          sum += e;
          squares += e * target;
        }
        update.values[j] = total > 0.0 ? sum / total : 0.0;
        update.stats.push_back(static_cast<float>(sum));
        update.stats.push_back(static_cast<float>(squares));
      }
    } else {
      std::vector<float> values(samples.size());
      std::vector<float> sampleWeights(samples.size());
      for (arma::uword k = 0; k < samples.size(); ++k) sampleWeights[k] = w(samples[k]);
      for (arma::uword j = 0; j < outputs; ++j) {
        for (arma::uword k = 0; k < samples.size(); ++k) values[k] = targets(j, samples[k]);
        update.values[j] = weightedMedianAndMae(values, sampleWeights).median;
      }
    }
    updates.push_back(std::move(update));
  }
  // Updates run in increasing node order: the last one needs the longest vector.
  if (!updates.empty() && updates.back().node >= model->leafPredictions.size()) {
    throw std::out_of_range("RegressionZelAdapter: the model has no leaf value for node " +
                            std::to_string(updates.back().node));
  }

  // Statistics and counts are written only where the model's vectors already reach the node; a
  // shorter vector is left as it is.
  for (LeafUpdate& update : updates) {
    const arma::uword i = update.node;
    model->leafPredictions[i] = std::move(update.values);
    if (i < model->leafRegressionStats.size()) model->leafRegressionStats[i] = std::move(update.stats);
    if (i < model->leafNumSamples.size()) model->leafNumSamples[i] = nodeSamples[i].size();
  }
}

void RegressionZelAdapter::installRouter(ShapeFunctionNode& node,
                                         const std::vector<arma::uword>& samples) {
  // K counts bins, not children, since binToPartition has one entry per bin. So counts, weights
  // and statistics are indexed by bin.
  const std::vector<arma::uword> bins = binsOfNodeSamples(node, samples, "RegressionZelAdapter");
  const arma::Mat<float>& targets = *y;
  const arma::Row<float>& w = *weights;
  const arma::uword K = node.binToPartition.size();
  std::vector<arma::uword> sampleCounts(K, 0);
  std::vector<double> binWeights(K, 0.0);
  std::vector<std::vector<std::vector<double>>> statistics;
  // Sums of y*w and y*w*y are kept per bin and output only for squared loss; binClassCounts is
  // cleared because a regression node keeps none.
  if (squaredLoss) {
    statistics.assign(K, std::vector<std::vector<double>>(targets.n_rows, {0.0, 0.0}));
  }
  for (arma::uword i = 0; i < samples.size(); ++i) {
    const arma::uword s = samples[i];
    const arma::uword b = bins[i];
    const double ws = static_cast<double>(w(s));
    sampleCounts[b] += 1;
    binWeights[b] += ws;
    if (!squaredLoss) continue;
    for (arma::uword j = 0; j < targets.n_rows; ++j) {
      const double target = static_cast<double>(targets(j, s));
      const double e = target * ws;
      statistics[b][j][0] += e;
      statistics[b][j][1] += e * target;
    }
  }

  node.binSampleCounts = std::move(sampleCounts);
  node.binWeights = std::move(binWeights);
  node.binClassCounts.clear();
  node.binStatistics = std::move(statistics);
}

// The checks run in this order: sample count, output rows, finite targets, then the checks shared
// by all adapters.
void RegressionZelAdapter::checkRefinementData() const {
  if (y->n_cols != X->n_cols) {
    throw std::invalid_argument("y.shape[0] must equal X.shape[0] (number of samples)");
  }
  if (y->n_rows != model->numOutputs) {
    throw std::invalid_argument("RegressionZelAdapter: y.n_rows must match tree nOutputs");
  }
  requireFiniteTargets(*y);
  checkCommonData();
}

// The order of the three fields has to stay fixed, so that states built from equal trees compare
// alike.
void RegressionZelAdapter::addLeafState(StateWords& words) const {
  words.add(model->leafPredictions);
  words.add(model->leafRegressionStats);
  words.add(model->leafNumSamples);
}

}  // namespace zel
