/*
 * Keeps a multiset of weighted targets in a height-balanced search tree with one node per distinct
 * target; each node stores its own weight and the weight and weight * key sums of its subtree.
 * Insertion and erasure recurse through owning child slots and call rebalance on every node on the
 * way back up, so the subtree sums stay current. The public methods also keep running totals,
 * which medianAndMae reads. medianAndMae locates the weighted median by one descent and gets the
 * deviation from prefix sums found by further descents.
 */
#include "trees/weighted_mae_tree.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "discretizers/numeric_tolerances.hpp"

namespace {

using Node = WeightedMAETree::Node;

// The centre counts as the candidate key when they differ by no more than this.
constexpr double kCentreMatchTolerance = 1e-12;

// An empty child counts as height 0 and contributes nothing, so leaves need no special case.
std::int32_t heightOf(const std::unique_ptr<Node>& node) { return node ? node->height : 0; }
double weightOf(const std::unique_ptr<Node>& node) { return node ? node->subtreeWeight : 0.0; }
double weightedSumOf(const std::unique_ptr<Node>& node) {
  return node ? node->subtreeWeightedSum : 0.0;
}

}  // namespace

// std::exchange leaves the moved-from tree empty with zero totals, matching its null root.
WeightedMAETree::WeightedMAETree(WeightedMAETree&& other) noexcept
    : root(std::move(other.root)),
      totalWeight(std::exchange(other.totalWeight, 0.0)),
      totalWeightedSum(std::exchange(other.totalWeightedSum, 0.0)) {}

WeightedMAETree& WeightedMAETree::operator=(WeightedMAETree&& other) noexcept {
  if (this != &other) {
    root = std::move(other.root);
    totalWeight = std::exchange(other.totalWeight, 0.0);
    totalWeightedSum = std::exchange(other.totalWeightedSum, 0.0);
  }
  return *this;
}

// Reads the children's cached sums, so it must run on a node only after its children are up to
// date.
void WeightedMAETree::updateNode(Node& node) {
  node.height = std::max(heightOf(node.left), heightOf(node.right)) + 1;
  node.subtreeWeight = node.weight + weightOf(node.left) + weightOf(node.right);
  node.subtreeWeightedSum =
      node.weight * node.key + weightedSumOf(node.left) + weightedSumOf(node.right);
}

// Precondition: slot->right exists. The old root is updated first because it becomes a child of
// the new root, whose sums include it.
void WeightedMAETree::rotateLeft(std::unique_ptr<Node>& slot) {
  std::unique_ptr<Node> newRoot = std::move(slot->right);
  slot->right = std::move(newRoot->left);
  updateNode(*slot);
  newRoot->left = std::move(slot);
  updateNode(*newRoot);
  slot = std::move(newRoot);
}

void WeightedMAETree::rotateRight(std::unique_ptr<Node>& slot) {
  std::unique_ptr<Node> newRoot = std::move(slot->left);
  slot->left = std::move(newRoot->right);
  updateNode(*slot);
  newRoot->right = std::move(slot);
  updateNode(*newRoot);
  slot = std::move(newRoot);
}

// Runs after one child's height changed by at most one. Example: left height 3 and right height 1
// gives balance 2. If the left child's right side is taller, that child is rotated left first,
// which makes a double rotation.
void WeightedMAETree::rebalance(std::unique_ptr<Node>& slot) {
  Node& node = *slot;
  updateNode(node);
  const std::int32_t balance = heightOf(node.left) - heightOf(node.right);
  if (balance >= 2) {
    // Equal heights inside the heavy child take a single rotation.
    if (heightOf(node.left->left) < heightOf(node.left->right)) rotateLeft(node.left);
    rotateRight(slot);
  } else if (balance <= -2) {
    if (heightOf(node.right->right) < heightOf(node.right->left)) rotateRight(node.right);
    rotateLeft(slot);
  }
}

// An equal key merges into the existing node and increments entries. largestWeight records the
// peak weight, which later sets the residue tolerance.
void WeightedMAETree::insertNode(std::unique_ptr<Node>& slot, double y, double w) {
  if (!slot) {
    slot = std::make_unique<Node>();
    slot->key = y;
    slot->weight = w;
    slot->entries = 1;
    slot->largestWeight = w;
    updateNode(*slot);
    return;
  }
  Node& node = *slot;
  if (y < node.key) {
    insertNode(node.left, y, w);
  } else if (y > node.key) {
    insertNode(node.right, y, w);
  } else {
    node.weight += w;
    node.entries += 1;
    node.largestWeight = std::max(node.largestWeight, node.weight);
  }
  rebalance(slot);
}

// Returns the leftmost node with its right subtree spliced into its place. Each ancestor on the
// path is rebalanced. The returned node's sums are stale until the caller rebalances it.
std::unique_ptr<Node> WeightedMAETree::detachMin(std::unique_ptr<Node>& slot) {
  if (!slot->left) {
    std::unique_ptr<Node> min = std::move(slot);
    slot = std::move(min->right);
    return min;
  }
  std::unique_ptr<Node> min = detachMin(slot->left);
  rebalance(slot);
  return min;
}

// Every return path rebalances, even when only a weight changed, because that call refreshes the
// ancestors' subtree sums.
void WeightedMAETree::eraseNode(std::unique_ptr<Node>& slot, double y, double w, double& dropped) {
  if (!slot) throw std::runtime_error("WeightedMAETree::erase: key not found");
  Node& node = *slot;
  if (y < node.key) {
    eraseNode(node.left, y, w, dropped);
    rebalance(slot);
    return;
  }
  if (y > node.key) {
    eraseNode(node.right, y, w, dropped);
    rebalance(slot);
    return;
  }

  // Checked before anything changes, so a refused erasure leaves the tree as it was.
  const double remaining = node.weight - w;
  // Example: a key holding 1e4 tolerates about 1e-8 of excess. Erasing 1e4 + 5e-9 leaves -5e-9,
  // which is accepted as rounding residue.
  const double tolerance = kNegligibleWeight + kResidueRelative * std::max(node.largestWeight, w);
  if (remaining < -tolerance) throw std::runtime_error("WeightedMAETree::erase: weight underflow");

  node.entries -= 1;
  if (node.entries > 0) {
    // Pairs remain: a negative residue is rounding and must not make the key's weight negative.
    node.weight = remaining;
    if (remaining < 0.0) {
      dropped = remaining;
      node.weight = 0.0;
    }
    rebalance(slot);
    return;
  }

  // When the last pair goes, the whole leftover weight, positive or negative, is reported so that
  // erase can subtract it from the totals.
  dropped = remaining;
  if (!node.right) {
    slot = std::move(node.left);
  } else if (!node.left) {
    slot = std::move(node.right);
  } else {
    // With two children, the in-order successor takes the node's place. The final rebalance
    // recomputes the successor's sums.
    std::unique_ptr<Node> successor = detachMin(node.right);
    successor->left = std::move(node.left);
    successor->right = std::move(node.right);
    slot = std::move(successor);  // frees the erased node
    rebalance(slot);
  }
}

// Negligible weights are skipped here and in erase alike, so the entries counts stay paired.
void WeightedMAETree::insert(double y, double w) {
  if (w < 0.0) throw std::invalid_argument("WeightedMAETree::insert: negative weight");
  if (w <= kNegligibleWeight) return;
  insertNode(root, y, w);
  totalWeight += w;
  totalWeightedSum += w * y;
}

void WeightedMAETree::erase(double y, double w) {
  if (w < 0.0) throw std::invalid_argument("WeightedMAETree::erase: negative weight");
  if (w <= kNegligibleWeight) return;
  double dropped = 0.0;
  eraseNode(root, y, w, dropped);
  if (!root) {
    // Nothing held: no residue of the running totals may outlive the pairs.
    totalWeight = 0.0;
    totalWeightedSum = 0.0;
    return;
  }
  // The totals follow what the nodes hold, including a residue a key let go of.
  totalWeight -= w;
  totalWeightedSum -= w * y;
  // Example: a key holding 0.3 erased with w = 0.3 + 1e-13 drops -1e-13. Subtracting that adds it
  // back, so the totals fall by exactly the 0.3 the node held.
  if (dropped != 0.0) {
    totalWeight -= dropped;
    totalWeightedSum -= dropped * y;
  }
  if (totalWeight < 0.0 && totalWeight > -kNegligibleWeight) totalWeight = 0.0;
  if (std::fabs(totalWeightedSum) < kNegligibleWeight) totalWeightedSum = 0.0;
}

void WeightedMAETree::insert_batch(const std::vector<float>& ys, const std::vector<float>& ws) {
  if (ys.size() != ws.size()) {
    throw std::invalid_argument("WeightedMAETree::insert_batch: ys/ws size mismatch");
  }
  for (std::size_t i = 0; i < ys.size(); ++i) {
    insert(static_cast<double>(ys[i]), static_cast<double>(ws[i]));
  }
}

void WeightedMAETree::remove_batch(const std::vector<float>& ys, const std::vector<float>& ws) {
  if (ys.size() != ws.size()) {
    throw std::invalid_argument("WeightedMAETree::remove_batch: ys/ws size mismatch");
  }
  for (std::size_t i = 0; i < ys.size(); ++i) {
    erase(static_cast<double>(ys[i]), static_cast<double>(ws[i]));
  }
}

// Example: keys 1, 2 and 3 with weights 1, 1 and 2 give a total of 4 and a half of 2. The
// cumulative weight first exceeds 2 at key 3, with exactly 2 below it. The centre therefore
// becomes the midpoint 2.5 between key 3 and its predecessor, key 2.
std::pair<double, double> WeightedMAETree::medianAndMae() const {
  const double total = totalWeight;
  if (!root || total <= 0.0) return {0.0, 0.0};
  const double half = total / 2.0;

  // Median: the first key at which the cumulative weight in key order exceeds half the total.
  // below = weight of every key left of the current subtree.
  const Node* candidate = nullptr;
  double weightBelowCandidate = 0.0;
  double below = 0.0;
  for (const Node* node = root.get(); node != nullptr;) {
    const double c = below + weightOf(node->left);
    if (c > half) {
      node = node->left.get();
    } else if (c + node->weight > half) {
      candidate = node;
      weightBelowCandidate = c;
      break;
    } else {
      below = c + node->weight;
      node = node->right.get();
    }
  }
  // Reached only when rounding keeps the cumulative weight at or below half all the way through;
  // the largest key is then used.
  if (candidate == nullptr) {  // only through rounding
    candidate = root.get();
    while (candidate->right) candidate = candidate->right.get();
    weightBelowCandidate = total - candidate->weight;
  }
  const double m = candidate->key;

  double centre = m;
  if (std::fabs(weightBelowCandidate - half) <= kMedianHalfTolerance) {
    const Node* predecessor = nullptr;
    // Finds the largest key below m.
    for (const Node* node = root.get(); node != nullptr;) {
      if (node->key < m) {
        predecessor = node;
        node = node->right.get();
      } else {
        node = node->left.get();
      }
    }
    if (predecessor != nullptr) centre = (m + predecessor->key) * 0.5;
  }

  // Weight and weighted sum of the keys strictly below the centre.
  double weightBelow = 0.0;
  double sumBelow = 0.0;
  // A step to the right means this node and its whole left subtree lie below the centre.
  for (const Node* node = root.get(); node != nullptr;) {
    if (node->key < centre) {
      weightBelow += node->weight + weightOf(node->left);
      sumBelow += node->weight * node->key + weightedSumOf(node->left);
      node = node->right.get();
    } else {
      node = node->left.get();
    }
  }

  double weightAt = 0.0;
  double sumAt = 0.0;
  // When the centre is the candidate, its weight sits at the centre. Otherwise the search finds a
  // node only if the centre equals a key exactly.
  if (std::fabs(centre - m) <= kCentreMatchTolerance) {
    weightAt = candidate->weight;
    sumAt = candidate->weight * m;
  } else {
    for (const Node* node = root.get(); node != nullptr;) {
      if (centre < node->key) {
        node = node->left.get();
      } else if (centre > node->key) {
        node = node->right.get();
      } else {
        weightAt = node->weight;
        sumAt = node->weight * node->key;
        break;
      }
    }
  }

  // Keys at the centre contribute zero deviation. In the example, the keys below sum to 3 with
  // weight 2 and the keys above sum to 6 with weight 2. This gives ((6 - 5) + (5 - 3)) / 4 = 0.75.
  const double weightAbove = total - weightBelow - weightAt;
  const double sumAbove = totalWeightedSum - sumBelow - sumAt;
  const double mae =
      ((sumAbove - weightAbove * centre) + (weightBelow * centre - sumBelow)) / total;
  return {centre, mae};
}
