#pragma once

#include <armadillo>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// Weighted median of a multiset of (target, weight) pairs and the weighted mean absolute
// deviation about it, kept under batch insertion and erasure: an AVL tree keyed by target, each
// node carrying the weight and weight * key of its subtree, so every query is one or two
// root-to-leaf descents. The median rule is that of weightedMedianAndMaeSorted.
//
// Weights at or below kNegligibleWeight are ignored on insertion and erasure. A key is freed
// when the last pair inserted at it is erased, whatever rounding residue its weight holds:
// adding 1e4 and 1e-5 at one key and taking them away again need not give exactly 0.
class WeightedMAETree {
 public:
  static constexpr double kNegligibleWeight = 1e-15;
  // Erasing more weight than a key holds is an error only beyond this fraction of the largest
  // weight the key has held (plus kNegligibleWeight): below it the excess is rounding residue.
  static constexpr double kResidueRelative = 1e-12;

  struct Node {
    double key = 0.0;                 // unique in the tree
    double weight = 0.0;              // >= 0 while the node lives
    double subtreeWeight = 0.0;       // weight + the children's subtreeWeight
    double subtreeWeightedSum = 0.0;  // weight * key + the children's subtreeWeightedSum
    std::int32_t height = 1;          // a node without children has height 1
    std::unique_ptr<Node> left;       // smaller keys
    std::unique_ptr<Node> right;      // larger keys
    arma::uword entries = 0;          // pairs inserted at this key and not yet erased, >= 1
    double largestWeight = 0.0;       // largest weight held so far: the scale of its residue
  };

  WeightedMAETree() = default;
  WeightedMAETree(WeightedMAETree&& other) noexcept;
  WeightedMAETree& operator=(WeightedMAETree&& other) noexcept;
  WeightedMAETree(const WeightedMAETree&) = delete;
  WeightedMAETree& operator=(const WeightedMAETree&) = delete;
  ~WeightedMAETree() = default;

  // std::invalid_argument on a negative weight.
  void insert(double y, double w);
  // std::invalid_argument on a negative weight; std::runtime_error when the key is absent or
  // holds less than w (beyond the residue tolerance). The tree is unchanged after an error.
  void erase(double y, double w);
  // Pair by pair in order; a failing pair stops the batch, the earlier ones stay applied.
  void insert_batch(const std::vector<float>& ys, const std::vector<float>& ws);
  void remove_batch(const std::vector<float>& ys, const std::vector<float>& ws);

  // (centre, weighted mean absolute deviation about it); (0, 0) when empty or of no weight.
  std::pair<double, double> medianAndMae() const;
  double mae() const { return medianAndMae().second; }

  const Node* rootNode() const { return root.get(); }
  double weightTotal() const { return totalWeight; }
  double weightedSumTotal() const { return totalWeightedSum; }

 private:
  static void updateNode(Node& node);
  static void rotateLeft(std::unique_ptr<Node>& slot);
  static void rotateRight(std::unique_ptr<Node>& slot);
  static void rebalance(std::unique_ptr<Node>& slot);
  static void insertNode(std::unique_ptr<Node>& slot, double y, double w);
  // Works in place through the slot so that an error thrown below leaves every node where it
  // was. dropped receives the weight the tree let go of beyond w (a freed key's residue, or the
  // negative residue lifted to 0 of a key that still holds pairs).
  static void eraseNode(std::unique_ptr<Node>& slot, double y, double w, double& dropped);
  static std::unique_ptr<Node> detachMin(std::unique_ptr<Node>& slot);

  std::unique_ptr<Node> root;
  double totalWeight = 0.0;       // weight of all pairs held
  double totalWeightedSum = 0.0;  // weight * key of all pairs held
};
