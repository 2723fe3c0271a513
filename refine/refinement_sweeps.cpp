#include "refine/refinement_sweeps.hpp"

#include <limits>
#include <memory>
#include <utility>

#include "discretizers/pair_discretizer.hpp"
#include "refine/classification_router_factory.hpp"
#include "refine/node_samples.hpp"
#include "refine/routing_problem.hpp"
#include "refine/sweep_state.hpp"
#include "refine/zel_objective.hpp"

namespace zel {

namespace {

constexpr double kNoScore = -std::numeric_limits<double>::infinity();

// A trained candidate router with the rows of X it reads and its bins' children.
struct RouterCandidate {
  std::unique_ptr<ClassificationDiscretizer> router;
  std::vector<arma::uword> routingRows;
  std::vector<arma::uword> binToChild;
  double score = kNoScore;
};

// Everything the candidate routers of one node are trained with.
struct TrainingSetup {
  const RoutingProblem& problem;
  std::vector<arma::uword> numClasses;  // {K}: the child positions are the classes
  TreeBuildingParams params;
  LearningCriterion criterion;

  void train(ClassificationDiscretizer& router, const std::vector<arma::uword>& rows,
             arma::uword maxLeafNodes) const {
    const arma::Col<arma::uword> features(rows);
    router.train(problem.trainingX, features, problem.labels, numClasses, params.min_leaf_size,
                 params.min_impurity_decrease, params.max_depth, maxLeafNodes,
                 problem.trainingWeights);
  }
};

// Best univariate router over the rows of X; ties keep the lower row, and a router scoring
// NaN or -infinity never wins, so none may be found.
RouterCandidate bestUnivariateRouter(const TrainingSetup& setup, const ZelObjective& objective,
                                     arma::uword numFeatures) {
  RouterCandidate best;
  for (arma::uword f = 0; f < numFeatures; ++f) {
    RouterCandidate candidate;
    candidate.router = makeClassificationDiscretizer(setup.criterion, Continuous);
    candidate.routingRows = {f};
    setup.train(*candidate.router, candidate.routingRows, setup.params.max_leaf_nodes);
    candidate.score =
        objective.scoreDiscretizer(*candidate.router, candidate.routingRows, candidate.binToChild, 1.0);
    if (candidate.score > best.score) best = std::move(candidate);
  }
  return best;
}

// Best router over the feature pairs stored at the node. The first pair is the best until a
// later one scores strictly higher, or equal with a lexicographically smaller pair.
RouterCandidate bestPairRouter(const TrainingSetup& setup, const ZelObjective& objective,
                               const std::vector<PairRouterCandidate>& pairs, double pairScale,
                               const PairRouterCandidate** bestPair) {
  RouterCandidate best;
  *bestPair = nullptr;
  for (const PairRouterCandidate& pair : pairs) {
    RouterCandidate candidate;
    candidate.router = std::make_unique<PairClassificationDiscretizer>(
        setup.criterion, pair.featureInfoA, pair.featureInfoB);
    candidate.routingRows.assign(pair.featureInfoA.columns.begin(), pair.featureInfoA.columns.end());
    candidate.routingRows.insert(candidate.routingRows.end(), pair.featureInfoB.columns.begin(),
                                 pair.featureInfoB.columns.end());
    setup.train(*candidate.router, candidate.routingRows, setup.params.max_leaf_nodes);
    candidate.score = objective.scoreDiscretizer(*candidate.router, candidate.routingRows,
                                                 candidate.binToChild, pairScale);
    const bool better =
        *bestPair == nullptr || candidate.score > best.score ||
        (candidate.score == best.score &&
         std::pair(pair.featureA, pair.featureB) <
             std::pair((*bestPair)->featureA, (*bestPair)->featureB));
    if (better) {
      best = std::move(candidate);
      *bestPair = &pair;
    }
  }
  return best;
}

// A router that sends every sample to child d whatever X holds: a single leaf over row 0,
// so two bins (the leaf, then the non-finite bin), both mapped to d.
std::shared_ptr<InnerDiscretizerD> makeDummyRouter(const TrainingSetup& setup, arma::uword d,
                                                   std::vector<arma::uword>& binToChild) {
  std::unique_ptr<ClassificationDiscretizer> router =
      makeClassificationDiscretizer(setup.criterion, Continuous);
  setup.train(*router, {0}, 1);
  if (!router->isTrained()) {
    // Row 0 has no finite value among the training columns, so nothing was built. One finite
    // placeholder sample gives the same single leaf; the router stays on row 0.
    const arma::Mat<float> placeholder(1, 1, arma::fill::zeros);
    arma::Mat<arma::uword> label(1, 1);
    label(0, 0) = d;
    const arma::Row<float> weight(1, arma::fill::ones);
    router->train(placeholder, arma::Col<arma::uword>{0}, label, setup.numClasses,
                  setup.params.min_leaf_size, setup.params.min_impurity_decrease,
                  setup.params.max_depth, 1, weight);
  }
  binToChild.assign(router->binStatistics().size(), d);
  return std::shared_ptr<InnerDiscretizerD>(std::move(router));
}

// True when node's router is a dummy installed by an earlier sweep that sends everything to
// child d: fit never leaves a router without logical features.
bool isDummyRouterTo(const ShapeFunctionNode& node, arma::uword d) {
  if (!node.logicalFeatures.empty() || node.routingFeatures != std::vector<arma::uword>{0} ||
      node.binToPartition.empty()) {
    return false;
  }
  for (const arma::uword child : node.binToPartition) {
    if (child != d) return false;
  }
  return true;
}

}  // namespace

bool optimizeNode(ZelAdapter& adapter, const std::vector<std::vector<arma::uword>>& nodeSamples,
                  arma::uword t, double lambda, double pairScale) {
  std::vector<ShapeFunctionNode>& nodes = adapter.nodes();
  const ShapeFunctionNode& node = nodes.at(t);
  const std::vector<arma::uword>& samples = nodeSamples.at(t);
  const std::vector<arma::uword>& children = adapter.childIndices().at(t);
  if (node.isLeaf || samples.empty() || children.size() < 2) return false;

  RoutingProblem problem;
  adapter.buildRoutingProblem(problem, samples, children);
  if (problem.samples.empty()) return false;
  const arma::uword K = children.size();
  const TrainingSetup setup{problem, {K}, adapter.routerParams(), adapter.routerCriterion()};
  const ZelObjective objective(problem, adapter.featureMatrix(), lambda,
                               static_cast<double>(samples.size()));

  const double currentScale = node.logicalFeatures.empty()       ? 0.0
                              : node.logicalFeatures.size() == 2 ? pairScale
                                                                 : 1.0;
  const double U = objective.scoreCurrentRouter(node, currentScale);
  const double V = objective.scoreDummyRouter();
  RouterCandidate univariate = bestUnivariateRouter(setup, objective, adapter.numFeatures());
  const PairRouterCandidate* pair = nullptr;
  RouterCandidate paired = bestPairRouter(setup, objective, node.pairCandidates, pairScale, &pair);
  const double e = univariate.score;
  const double f = paired.score;

  // Every comparison with NaN is false. Ties with the dummy go to the dummy, ties between
  // the univariate and the pair router to the univariate; nothing wins a tie with U.
  enum class Choice { Keep, Dummy, Univariate, Pair } choice = Choice::Keep;
  if (V >= U && V >= e && V >= f) {
    choice = Choice::Dummy;
  } else if (univariate.router && e > U && e > V && e >= f) {
    choice = Choice::Univariate;
  } else if (pair != nullptr && f > U && f > V && f > e) {
    choice = Choice::Pair;
  }
  if (choice == Choice::Keep) return false;
  // The dummy wins its tie with itself; installing it again would change nothing, yet count
  // as a change and so make every later sweep run, up to any number of runs.
  if (choice == Choice::Dummy && isDummyRouterTo(node, problem.defaultChild)) return false;

  // Built aside on a copy and moved in last, so a failure leaves the node as it was.
  ShapeFunctionNode staged = node;
  staged.isLeaf = false;
  staged.numPartitions = K;
  if (choice == Choice::Dummy) {
    staged.logicalFeatures.clear();
    staged.routingFeatures = {0};
    staged.innerDiscretizer = makeDummyRouter(setup, problem.defaultChild, staged.binToPartition);
    staged.impurityDecrease = 0.0;
  } else {
    RouterCandidate& chosen = choice == Choice::Univariate ? univariate : paired;
    if (choice == Choice::Univariate) {
      staged.feature = chosen.routingRows[0];
      staged.logicalFeatures = {chosen.routingRows[0]};
    } else {
      staged.feature = pair->featureA;
      staged.logicalFeatures = {pair->featureA, pair->featureB};
    }
    staged.routingFeatures = std::move(chosen.routingRows);
    staged.binToPartition = std::move(chosen.binToChild);
    staged.innerDiscretizer = std::shared_ptr<InnerDiscretizerD>(std::move(chosen.router));
  }
  adapter.installRouter(staged, samples);
  nodes[t] = std::move(staged);
  return true;
}

namespace {

// One bottom-up sweep over the tree as it stands; true when it installed any router.
bool sweep(ZelAdapter& adapter, double lambda, double pairScale) {
  std::vector<ShapeFunctionNode>& nodes = adapter.nodes();
  const std::vector<std::vector<arma::uword>>& childIndices = adapter.childIndices();
  const arma::uword root = adapter.rootIndex();
  const arma::Mat<float>& X = adapter.featureMatrix();
  std::vector<std::vector<arma::uword>> lists = computeNodeSamples(nodes, childIndices, root, X);
  bool changed = false;
  // Entries (node, children already pushed); a node is optimised when met the second time,
  // after all of its descendants; the last child is on top, so it goes first.
  std::vector<std::pair<arma::uword, bool>> stack{{root, false}};
  while (!stack.empty()) {
    const auto [t, expanded] = stack.back();
    if (nodes.at(t).isLeaf) {
      stack.pop_back();
      continue;
    }
    if (!expanded) {
      stack.back().second = true;
      for (const arma::uword c : childIndices.at(t)) stack.emplace_back(c, false);
      continue;
    }
    stack.pop_back();
    if (optimizeNode(adapter, lists, t, lambda, pairScale)) {
      changed = true;
      recomputeSubtreeSamples(lists, nodes, childIndices, t, X);
      adapter.refreshLeaves(lists);
    }
  }
  return changed;
}

}  // namespace

void refine(ZelAdapter& adapter, arma::uword nRuns, double lambda, double pairScale) {
  adapter.checkRefinementData();
  if (adapter.nodes().empty() || nRuns == 0) return;
  if (!sweep(adapter, lambda, pairScale) || nRuns == 1) return;

  // A sweep's result depends only on the state it starts from, so the states either settle
  // (a sweep changes nothing) or repeat with some period, and a repeat can go on for ever:
  // a node's best router depends on leaves that its own choice refreshes. Brent's search
  // compares each state with the one saved at the last power of two, so it meets a repeat
  // within twice the period and start of the cycle; the runs still left are then cut to their
  // remainder modulo the period, which ends in exactly the tree that running them all gives.
  SweepState saved = SweepState::of(adapter);
  arma::uword power = 1;
  arma::uword sinceSaved = 0;
  for (arma::uword run = 1; run < nRuns; ++run) {
    if (!sweep(adapter, lambda, pairScale)) return;
    if (run + 1 == nRuns) return;
    ++sinceSaved;
    SweepState now = SweepState::of(adapter);
    if (now.sameAs(saved, adapter.featureMatrix())) {
      // Every sweep of a cycle changes something, or the runs would have ended in it already.
      for (arma::uword left = (nRuns - run - 1) % sinceSaved; left > 0; --left) {
        sweep(adapter, lambda, pairScale);
      }
      return;
    }
    if (sinceSaved == power) {
      saved = std::move(now);
      sinceSaved = 0;
      if (power <= std::numeric_limits<arma::uword>::max() / 2) power *= 2;
    }
  }
}

}  // namespace zel
