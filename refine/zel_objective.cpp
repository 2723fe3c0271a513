/*
 * Scores candidate routers for one node on its routing problem. Each kept sample i adds its weight
 * times rewards[i] at the child it is sent to, and the sum is divided by totalWeight and then
 * penalised. The current router sends samples through SampleRouter. A trained discretizer first
 * gets a bin-to-child map from its per-bin child weights, and then the kept samples are routed by
 * their routingRows values. The objective holds pointers to problem and X, so both must outlive
 * it.
 */
#include "refine/zel_objective.hpp"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "refine/sample_routing.hpp"

namespace zel {

ZelObjective::ZelObjective(const RoutingProblem& problem, const arma::Mat<float>& X, double lambda,
                           double nodeSampleCount)
    : problem(&problem),
      X(&X),
      lambda(lambda),
      nodeSampleCount(nodeSampleCount),
      sampleCount(problem.samples.size()) {
  // With an empty weights list, weightOf gives each sample 1 and totalWeight is the sample count,
  // so the score is a plain mean reward.
  double sum = 0.0;
  for (const double w : problem.weights) sum += w;
  // Without positive weight every kept sample counts once, so scores stay comparable.
  totalWeight = problem.weights.empty() || sum <= 0.0 ? static_cast<double>(sampleCount) : sum;
}

double ZelObjective::weightOf(arma::uword i) const {
  return problem->weights.empty() ? 1.0 : problem->weights[i];
}

double ZelObjective::penalised(double rewardSum, double scale) const {
  const double W = totalWeight;
  // Example: rewardSum 6, W 3, lambda 0.1, scale 2 and nodeSampleCount 30 give 6/3 - 6/3 = 0.
  if (lambda != 0.0 && scale != 0.0 && W > 0.0) {
    return rewardSum / W - (lambda * scale * nodeSampleCount) / W;
  }
  return rewardSum / W;
}

double ZelObjective::scoreCurrentRouter(const ShapeFunctionNode& node, double scale) const {
  SampleRouter router(*X);
  double sum = 0.0;
  for (arma::uword i = 0; i < sampleCount; ++i) {
    // partition throws on routing rows or samples outside X, and .at(p) throws when a partition
    // has no reward.
    const arma::uword p = router.partition(node, problem->samples[i]);
    sum += weightOf(i) * problem->rewards[i].at(p);
  }
  return penalised(sum, scale);
}

double ZelObjective::scoreDummyRouter() const {
  double sum = 0.0;
  for (arma::uword i = 0; i < sampleCount; ++i) {
    sum += weightOf(i) * problem->rewards[i].at(problem->defaultChild);
  }
  return sum / totalWeight;
}

double ZelObjective::scoreDiscretizer(const InnerDiscretizerD& router,
                                      const std::vector<arma::uword>& routingRows,
                                      std::vector<arma::uword>& binToChild, double scale) const {
  if (router.numLeaves() == 0) return -std::numeric_limits<double>::infinity();
  if (!router.isTrained()) {
    throw std::runtime_error("Cannot use discretizer outputs without first training it");
  }
  const InnerDiscretizerD::BinStatistics& stats = router.binStatistics();
  if (stats.empty()) {
    throw std::runtime_error("ZelObjective::scoreDiscretizer: discretizer has no leaf stats");
  }
  // Each bin must hold one row of per-child weights; map[b] starts at child 0 and moves only to a
  // strictly heavier child, so {2, 5, 5} maps to child 1.
  std::vector<arma::uword> map(stats.size(), 0);
  for (arma::uword b = 0; b < stats.size(); ++b) {
    if (stats[b].size() != 1) {
      throw std::runtime_error("ZelObjective::scoreDiscretizer: bin " + std::to_string(b) +
                               " expected 1 output row of class counts, got " +
                               std::to_string(stats[b].size()));
    }
    const std::vector<double>& childWeights = stats[b][0];
    if (childWeights.empty()) {
      throw std::runtime_error("ZelObjective::scoreDiscretizer: bin " + std::to_string(b) +
                               " class histogram is empty");
    }
    // Ties, an empty bin included, keep the lowest child position.
    for (arma::uword k = 1; k < childWeights.size(); ++k) {
      if (childWeights[k] > childWeights[map[b]]) map[b] = k;
    }
  }
  // binToChild is written only after every bin has passed its checks, so a throw leaves the
  // caller's map as it was.
  binToChild = std::move(map);
  return penalised(rewardSumForDiscretizer(router, routingRows, binToChild), scale);
}

double ZelObjective::rewardSumForDiscretizer(const InnerDiscretizerD& router,
                                             const std::vector<arma::uword>& routingRows,
                                             const std::vector<arma::uword>& binToChild) const {
  // Only the kept samples are scored, so only they are routed.
  std::vector<float> values(routingRows.size());
  double sum = 0.0;
  for (arma::uword i = 0; i < sampleCount; ++i) {
    const arma::uword s = problem->samples[i];
    for (arma::uword r = 0; r < values.size(); ++r) values[r] = (*X)(routingRows[r], s);
    const arma::uword b = router.binForFeatureValues(values);
    // A bin past the map throws rather than reading out of range.
    if (b >= binToChild.size()) {
      throw std::runtime_error("ZelObjective::rewardSumForDiscretizer: bin out of range");
    }
    sum += weightOf(i) * problem->rewards[i].at(binToChild[b]);
  }
  return sum;
}

}  // namespace zel
