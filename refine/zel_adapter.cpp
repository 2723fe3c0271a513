#include "refine/zel_adapter.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "trees/fit_input_checks.hpp"

namespace zel {

namespace {

// Two rewards closer than this (relative to the larger, plus an absolute floor) count as equal:
// rewards are sums of rounded leaf statistics, and a sample that no child serves better than
// another must not train the router at all.
constexpr double kRewardTieTolerance = 1e-9;

}  // namespace

VarnelZelAdapter::VarnelZelAdapter(VarnelTree& tree, const arma::Mat<float>& X,
                                   const arma::Row<float>& sampleWeights)
    : tree(&tree), X(&X), weights(&sampleWeights) {}

std::vector<ShapeFunctionNode>& VarnelZelAdapter::nodes() { return tree->nodes; }

const std::vector<std::vector<arma::uword>>& VarnelZelAdapter::childIndices() const {
  return tree->childIndices;
}

arma::uword VarnelZelAdapter::rootIndex() const { return tree->rootIndex; }

const arma::Mat<float>& VarnelZelAdapter::featureMatrix() const { return *X; }

arma::uword VarnelZelAdapter::numFeatures() const { return X->n_rows; }

const arma::Row<float>& VarnelZelAdapter::sampleWeights() const { return *weights; }

LearningCriterion VarnelZelAdapter::treeCriterion() const { return tree->criterion(); }

const TreeBuildingParams& VarnelZelAdapter::routerParams() const { return tree->innerParams; }

void VarnelZelAdapter::fillRoutingProblem(RoutingProblem& problem,
                                          const std::vector<arma::uword>& samples,
                                          const std::vector<arma::uword>& children,
                                          const RewardFunction& rewardsOf,
                                          bool onlyBestChildren) {
  problem = RoutingProblem{};
  const arma::uword K = children.size();
  if (K == 0) return;
  const arma::Row<float>& w = *weights;

  SampleRouter router(*X);
  std::vector<arma::uword> leaves(K);
  std::vector<double> rewards(K);
  // Good child positions of all kept samples, back to back; goodEnd[i] closes sample i's run.
  std::vector<arma::uword> good;
  std::vector<arma::uword> goodEnd;
  for (const arma::uword s : samples) {
    for (arma::uword k = 0; k < K; ++k) leaves[k] = walkToLeaf(*this, children[k], s, router);
    rewardsOf(leaves, s, rewards);

    double best = rewards[0];
    double worst = rewards[0];
    for (arma::uword k = 1; k < K; ++k) {
      if (rewards[k] > best) best = rewards[k];
      if (rewards[k] < worst) worst = rewards[k];
    }
    const double tol = (std::abs(best) + 1.0) * kRewardTieTolerance;
    if (best - worst <= tol) continue;  // no child serves this sample better than another

    for (arma::uword k = 0; k < K; ++k) {
      const bool isGood = onlyBestChildren ? best - rewards[k] <= tol : rewards[k] - worst > tol;
      if (isGood) good.push_back(k);
    }
    goodEnd.push_back(good.size());
    problem.samples.push_back(s);
    problem.rewards.push_back(rewards);
    problem.weights.push_back(static_cast<double>(w(s)));
  }

  const arma::uword m = good.size();
  problem.trainingX.set_size(X->n_rows, m);
  problem.labels.set_size(m);
  problem.trainingWeights.set_size(m);
  std::vector<double> perChild(K, 0.0);
  arma::uword j = 0;
  for (arma::uword i = 0; i < problem.samples.size(); ++i) {
    const arma::uword s = problem.samples[i];
    const float ws = w(s);
    for (; j < goodEnd[i]; ++j) {
      const arma::uword k = good[j];
      problem.trainingX.col(j) = X->col(s);
      problem.labels[j] = k;
      problem.trainingWeights[j] = ws;
      perChild[k] += static_cast<double>(ws);
    }
  }
  // First child with the most weight; ties keep the lower position.
  arma::uword defaultChild = 0;
  for (arma::uword k = 1; k < K; ++k) {
    if (perChild[k] > perChild[defaultChild]) defaultChild = k;
  }
  problem.defaultChild = defaultChild;
}

void VarnelZelAdapter::checkCommonData() const {
  if (weights->n_elem != X->n_cols) {
    throw std::invalid_argument("Zelmorin: sample_weight length must equal the number of samples (" +
                                std::to_string(weights->n_elem) + " weights for " +
                                std::to_string(X->n_cols) + " samples)");
  }
  checkSampleWeightsFinite(*weights, "Zelmorin");
  // A router is installed only when it scores strictly better; with negative weights that
  // need not mean a better tree, and the sweeps can cycle until the run limit.
  checkSampleWeightsNonNegative(*weights, "Zelmorin");
  // Routers and stored pairs are read as the sweeps reach them, possibly after other nodes
  // have changed: check their columns now, so that a narrow X fails before anything is
  // rewritten.
  for (const ShapeFunctionNode& node : tree->nodes) {
    if (node.isLeaf) continue;
    for (const arma::uword column : node.routingFeatures) {
      if (column >= X->n_rows) {
        throw std::invalid_argument("Zelmorin: X has " + std::to_string(X->n_rows) +
                                    " features, but the router at node " +
                                    std::to_string(node.id) + " reads column " +
                                    std::to_string(column));
      }
    }
    for (const PairRouterCandidate& pair : node.pairCandidates) {
      for (const FeatureInfo* info : {&pair.featureInfoA, &pair.featureInfoB}) {
        for (const arma::uword column : info->columns) {
          if (column >= X->n_rows) {
            throw std::invalid_argument(
                "Zelmorin: X has " + std::to_string(X->n_rows) + " features, but a feature pair " +
                "stored at node " + std::to_string(node.id) + " reads column " +
                std::to_string(column));
          }
        }
      }
    }
  }
}

std::vector<arma::uword> VarnelZelAdapter::binsOfNodeSamples(
    const ShapeFunctionNode& node, const std::vector<arma::uword>& samples,
    const char* owner) const {
  if (!node.innerDiscretizer) {
    throw std::runtime_error(std::string(owner) + ": accepted router has no discretizer");
  }
  const InnerDiscretizerD& router = *node.innerDiscretizer;
  if (!router.isTrained()) {
    throw std::runtime_error("Cannot use discretizer outputs without first training it");
  }
  // Only the node's samples are counted, so only they are routed.
  std::vector<arma::uword> bins(samples.size());
  std::vector<float> values(node.routingFeatures.size());
  for (arma::uword i = 0; i < samples.size(); ++i) {
    for (arma::uword r = 0; r < values.size(); ++r) {
      values[r] = (*X)(node.routingFeatures[r], samples[i]);
    }
    bins[i] = router.binForFeatureValues(values);
    if (bins[i] >= node.binToPartition.size()) {
      throw std::runtime_error(std::string(owner) + ": accepted router bin out of range");
    }
  }
  return bins;
}

arma::uword walkToLeaf(ZelAdapter& adapter, arma::uword start, arma::uword sample) {
  SampleRouter router(adapter.featureMatrix());
  return walkToLeaf(adapter, start, sample, router);
}

arma::uword walkToLeaf(ZelAdapter& adapter, arma::uword start, arma::uword sample,
                       SampleRouter& router) {
  const std::vector<ShapeFunctionNode>& nodes = adapter.nodes();
  const std::vector<std::vector<arma::uword>>& children = adapter.childIndices();
  arma::uword a = start;
  while (!nodes.at(a).isLeaf) {
    const arma::uword p = router.partition(nodes[a], sample);
    const std::vector<arma::uword>& next = children.at(a);
    if (p >= next.size()) throw std::runtime_error("zel::walkToLeaf: routed partition out of range");
    a = next[p];
  }
  return a;
}

}  // namespace zel
