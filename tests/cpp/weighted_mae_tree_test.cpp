/*
 * Tests a weighted median and mean-absolute-deviation structure that holds (key, weight) pairs as
 * an AVL tree of distinct keys, each node carrying an entry count, its own weight and subtree
 * aggregates. checkSubtree and checkTree rebuild the per-key state the tree should hold from the
 * list of pairs still held, dropping weights at or below kNegligibleWeight. They then walk the
 * tree checking ordering, balance, heights and aggregates. referenceOf feeds the same filtered
 * pairs to weightedMedianAndMae, so random insert/erase sequences can be compared step by step
 * with a sorted scan.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "discretizers/impurity.hpp"
#include "tests/cpp/thrown_message.hpp"
#include "trees/weighted_mae_tree.hpp"

namespace {

using Node = WeightedMAETree::Node;

// One pair as it was inserted, kept as float so the tree, checkTree and referenceOf all see the
// same rounded values.
struct Pair {
  float y;
  float w;
};

// Per key: pairs held and their summed weight, as the tree should see them.
struct KeyState {
  // Pairs currently held at this key; compared exactly with the node's entry count, which keeps a
  // key alive even when its weight has rounded to zero.
  arma::uword entries = 0;
  double weight = 0.0;
};

// Walks the subtree checking order, AVL balance, heights and aggregates; returns the height.
int checkSubtree(const Node* node, double lo, double hi, const std::map<double, KeyState>& expected,
                 std::size_t& nodes) {
  // An empty subtree has height 0, so a leaf must report height 1.
  if (node == nullptr) return 0;
  ++nodes;
  // Bounds are strict, so a key stored twice (in two nodes) fails here as well as in the node
  // count.
  EXPECT_GT(node->key, lo);
  EXPECT_LT(node->key, hi);
  const int hl = checkSubtree(node->left.get(), lo, node->key, expected, nodes);
  const int hr = checkSubtree(node->right.get(), node->key, hi, expected, nodes);
  EXPECT_LE(std::abs(hl - hr), 1) << "unbalanced at key " << node->key;
  EXPECT_EQ(node->height, std::max(hl, hr) + 1);
  const double lw = node->left ? node->left->subtreeWeight : 0.0;
  const double rw = node->right ? node->right->subtreeWeight : 0.0;
  const double ls = node->left ? node->left->subtreeWeightedSum : 0.0;
  const double rs = node->right ? node->right->subtreeWeightedSum : 0.0;
  // Compared exactly: each stored aggregate must equal the node's weight plus its children's
  // aggregates in this order, not a total drifted by rounding.
  EXPECT_EQ(node->subtreeWeight, node->weight + lw + rw);
  EXPECT_EQ(node->subtreeWeightedSum, node->weight * node->key + ls + rs);
  EXPECT_GE(node->weight, 0.0);
  const auto it = expected.find(node->key);
  if (it == expected.end()) {
    ADD_FAILURE() << "key " << node->key << " should not be in the tree";
  } else {
    EXPECT_EQ(node->entries, it->second.entries) << "key " << node->key;
    // Weight is matched with a relative 1e-9 tolerance because erasures subtract from sums that
    // were rounded on insertion.
    EXPECT_NEAR(node->weight, it->second.weight, 1e-9 * std::max(1.0, it->second.weight));
  }
  return std::max(hl, hr) + 1;
}

void checkTree(const WeightedMAETree& tree, const std::vector<Pair>& held) {
  std::map<double, KeyState> expected;
  for (const Pair& p : held) {
    // The comparison is <=, so a weight equal to the threshold is dropped too, as the tree must
    // drop it.
    if (static_cast<double>(p.w) <= WeightedMAETree::kNegligibleWeight) continue;
    KeyState& k = expected[static_cast<double>(p.y)];
    k.entries += 1;
    k.weight += static_cast<double>(p.w);
  }
  std::size_t nodes = 0;
  const double inf = std::numeric_limits<double>::infinity();
  checkSubtree(tree.rootNode(), -inf, inf, expected, nodes);
  // Every distinct kept key needs exactly one node; together with the find above this rules out
  // both missing and extra nodes.
  EXPECT_EQ(nodes, expected.size());
}

// The sorted scan over the pairs the tree keeps (it ignores negligible weights).
WeightedMedianResult referenceOf(const std::vector<Pair>& held) {
  std::vector<float> ys, ws;
  for (const Pair& p : held) {
    // Same filter as checkTree, so the reference sees exactly the pairs the tree keeps.
    if (static_cast<double>(p.w) <= WeightedMAETree::kNegligibleWeight) continue;
    ys.push_back(p.y);
    ws.push_back(p.w);
  }
  return weightedMedianAndMae(ys, ws);
}

// One step of a case: insert or erase (y, w).
struct Op {
  bool insert;
  double y;
  double w;
};

}  // namespace

TEST(WeightedMAETree, SmallCasesGiveCentreAndDeviation) {
  const double big = std::ldexp(1.0, 40);
  const double tiny = std::ldexp(1.0, -20);
  struct Case {
    std::string name;
    std::vector<Op> ops;
    double centre;
    double mae;
    bool empty;
  };
  // Worked cases: keys 1, 2 with weight 1 each give centre 1.5 and deviation 0.5; keys 1 (weight
  // 1) and 5 (weight 3) give centre 5 and deviation 4 * 1 / 4 = 1. Adding 2^-20 to 2^40 in double
  // is lost, so erasing big leaves weight 0 and the erasure of tiny must still succeed. In the
  // last case key 3 keeps one entry but no weight, leaving key 7 alone: centre 7, deviation 0.
  const std::vector<Case> cases = {
      {"empty", {}, 0.0, 0.0, true},
      {"two values split the weight", {{true, 1, 1}, {true, 2, 1}}, 1.5, 0.5, false},
      {"three values", {{true, 3, 1}, {true, 1, 1}, {true, 2, 1}}, 2.0, 2.0 / 3.0, false},
      {"equal keys add up", {{true, 1, 1}, {true, 5, 1}, {true, 5, 2}}, 5.0, 1.0, false},
      {"partial erase keeps the key",
       {{true, 1, 1}, {true, 5, 1}, {true, 5, 2}, {false, 5, 2}}, 3.0, 2.0, false},
      {"negligible weights ignored both ways",
       {{true, 4, 1e-16}, {false, 9, 1e-15}, {true, 4, 1}}, 4.0, 0.0, false},
      {"a weight of exactly 1e-15 is negligible", {{true, 4, 1e-15}}, 0.0, 0.0, true},
      {"everything erased", {{true, 1, 1}, {true, 2, 3}, {false, 2, 3}, {false, 1, 1}}, 0, 0, true},
      {"small after large at one key",
       {{true, 0, 1}, {true, 1, 1e4}, {true, 1, 1.1e-5}, {true, 2, 2}, {false, 1, 1e4},
        {false, 1, 1.1e-5}},
       2.0, 2.0 / 3.0, false},
      {"large after small at one key",
       {{true, 1, 1e4}, {true, 1, 1.1e-5}, {false, 1, 1.1e-5}, {false, 1, 1e4}}, 0, 0, true},
      {"weight absorbed by a large one",
       {{true, 3, big}, {true, 3, tiny}, {false, 3, big}, {false, 3, tiny}}, 0, 0, true},
      {"two absorbed weights leave a key of no weight",
       {{true, 7, 1}, {true, 3, big}, {true, 3, tiny}, {true, 3, tiny}, {false, 3, big},
        {false, 3, tiny}},
       7.0, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WeightedMAETree tree;
    for (const Op& op : c.ops) {
      if (op.insert) {
        // Erasing key 9 with 1e-15 must not throw although 9 was never inserted, since negligible
        // weights are ignored on erase as well.
        tree.insert(op.y, op.w);
      } else {
        tree.erase(op.y, op.w);
      }
    }
    const auto [centre, mae] = tree.medianAndMae();
    EXPECT_NEAR(centre, c.centre, 1e-9);
    EXPECT_NEAR(mae, c.mae, 1e-9);
    // The separate mae() accessor must give the same value bit for bit.
    EXPECT_EQ(tree.mae(), mae);
    EXPECT_EQ(tree.rootNode() == nullptr, c.empty);
    if (c.empty) {
      // An emptied tree must report exactly zero totals, not a rounding residue of the erasures.
      EXPECT_EQ(tree.weightTotal(), 0.0);
      EXPECT_EQ(tree.weightedSumTotal(), 0.0);
    }
  }
}

TEST(WeightedMAETree, CentreWithin1e12OfTheMedianKeyCountsAsThatKey) {
  // Keys 0 and m with equal weights: the centre is the midpoint m / 2, m / 2 away from the
  // median key m. Within 1e-12 the deviation is taken about m's own weight, which leaves m
  // out of it (m / 4); beyond, m counts above the centre (m / 2).
  struct Case {
    float m;
    bool asKey;
  };
  // Trace: m = 1.9e-12 puts the centre 0.95e-12 from m, within 1e-12, so the deviation is m / 4; m
  // = 2.1e-12 puts it 1.05e-12 away, beyond, so the deviation is m / 2.
  const std::vector<Case> cases = {{1e-12f, true}, {1.9e-12f, true}, {2.1e-12f, false},
                                   {1.0f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m);
    WeightedMAETree tree;
    tree.insert_batch({c.m, 0.0f}, {1.0f, 1.0f});
    const double m = c.m;
    const auto [centre, mae] = tree.medianAndMae();
    // The centre is checked exactly, so the midpoint must be formed without extra rounding.
    EXPECT_EQ(centre, m / 2);
    EXPECT_EQ(mae, c.asKey ? m / 4 : m / 2);
  }
}

// Three pairs at one key; after the large pair and one tiny pair are erased, one entry remains
// whose weight may have rounded to zero. The node lives until its entry count reaches zero.
TEST(WeightedMAETree, KeyHeldByTwoPairsLivesUntilBothAreErased) {
  const double big = std::ldexp(1.0, 40);
  const double tiny = std::ldexp(1.0, -20);
  WeightedMAETree tree;
  tree.insert(3, big);
  tree.insert(3, tiny);
  tree.insert(3, tiny);
  tree.erase(3, big);
  tree.erase(3, tiny);
  ASSERT_NE(tree.rootNode(), nullptr);
  EXPECT_EQ(tree.rootNode()->entries, 1u);
  EXPECT_GE(tree.rootNode()->weight, 0.0);
  // With no weight left the result is (0, 0) even though a node remains.
  EXPECT_EQ(tree.medianAndMae(), (std::pair<double, double>(0.0, 0.0)));  // no weight left
  tree.erase(3, tiny);
  EXPECT_EQ(tree.rootNode(), nullptr);
}

// Each bad call must throw its message and leave nodes, aggregates and the result unchanged. The
// tree holds total weight 8 with key 2 shared by two pairs.
TEST(WeightedMAETree, ErrorsGiveTheirMessagesAndLeaveTheTreeAsItWas) {
  struct Case {
    std::string name;
    std::function<void(WeightedMAETree&)> call;
    std::string message;
  };
  // A negative weight as small as -1e-20 is rejected, so the sign is checked before the
  // negligible-weight filter. Key 4 holds 2, key 2 holds 2 across two pairs and key 3 holds 1, so
  // each underflow case asks for more than its key holds.
  const std::vector<Case> cases = {
      {"insert negative", [](WeightedMAETree& t) { t.insert(1, -1e-20); },
       "WeightedMAETree::insert: negative weight"},
      {"erase negative", [](WeightedMAETree& t) { t.erase(1, -1); },
       "WeightedMAETree::erase: negative weight"},
      {"insert batch lengths", [](WeightedMAETree& t) { t.insert_batch({1, 2}, {1}); },
       "WeightedMAETree::insert_batch: ys/ws size mismatch"},
      {"remove batch lengths", [](WeightedMAETree& t) { t.remove_batch({1}, {1, 2}); },
       "WeightedMAETree::remove_batch: ys/ws size mismatch"},
      {"absent key", [](WeightedMAETree& t) { t.erase(2.5, 1); },
       "WeightedMAETree::erase: key not found"},
      {"more than the key holds", [](WeightedMAETree& t) { t.erase(4, 2.001); },
       "WeightedMAETree::erase: weight underflow"},
      {"more than a shared key holds", [](WeightedMAETree& t) { t.erase(2, 5); },
       "WeightedMAETree::erase: weight underflow"},
      {"more than the last pair holds", [](WeightedMAETree& t) { t.erase(3, 1.5); },
       "WeightedMAETree::erase: weight underflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WeightedMAETree tree;
    const std::vector<Pair> held = {{1, 1}, {2, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 1}, {6, 1}};
    for (const Pair& p : held) tree.insert(p.y, p.w);
    const auto before = tree.medianAndMae();
    EXPECT_EQ(thrownMessage([&] { c.call(tree); }), c.message);
    checkTree(tree, held);
    EXPECT_EQ(tree.medianAndMae(), before);
    EXPECT_EQ(tree.weightTotal(), 8.0);
  }
}

// Batches apply pair by pair: the insert message surfaces from insert_batch, and pairs before the
// failing one stay. remove_batch erases key 3 before failing on 9, so {1, 2} remain.
TEST(WeightedMAETree, FailingBatchKeepsTheEarlierPairs) {
  WeightedMAETree tree;
  EXPECT_EQ(thrownMessage([&] { tree.insert_batch({1, 2, 3}, {1, -1, 1}); }),
            "WeightedMAETree::insert: negative weight");
  checkTree(tree, {{1, 1}});
  tree.insert_batch({2, 3}, {1, 1});
  EXPECT_EQ(thrownMessage([&] { tree.remove_batch({3, 9, 2}, {1, 1, 1}); }),
            "WeightedMAETree::erase: key not found");
  checkTree(tree, {{1, 1}, {2, 1}});
}

// A moved-from tree, whether the source of a construction or an assignment, must be empty. Move
// assignment must drop c's own key 9.
TEST(WeightedMAETree, MovedFromTreeIsEmpty) {
  WeightedMAETree a;
  a.insert_batch({1, 2, 3}, {1, 1, 1});
  WeightedMAETree b(std::move(a));
  EXPECT_EQ(a.rootNode(), nullptr);
  EXPECT_EQ(a.weightTotal(), 0.0);
  EXPECT_EQ(a.medianAndMae(), (std::pair<double, double>(0.0, 0.0)));
  WeightedMAETree c;
  c.insert(9, 1);
  c = std::move(b);
  EXPECT_EQ(b.rootNode(), nullptr);
  EXPECT_EQ(b.weightedSumTotal(), 0.0);
  checkTree(c, {{1, 1}, {2, 1}, {3, 1}});
  EXPECT_EQ(c.medianAndMae().first, 2.0);
}

// Random insertions and erasures of held pairs, checked after every step against the sorted
// scan. Weights that are multiples of 1/4 keep every sum exact, so the centre must agree bit
// for bit; arbitrary float weights agree to rounding.
TEST(WeightedMAETree, MatchesSortedScanUnderRandomOperations) {
  // A fixed seed keeps every trial reproducible.
  std::mt19937_64 gen(11);
  for (int trial = 0; trial < 120; ++trial) {
    const bool exact = trial % 2 == 0;
    const int distinctKeys = 1 + static_cast<int>(gen() % 30);
    std::vector<Pair> held;
    WeightedMAETree tree;
    const int steps = 10 + static_cast<int>(gen() % 150);
    for (int step = 0; step < steps; ++step) {
      // Always insert into an empty list so an erase always has a pair to pick; otherwise insert
      // with chance 3/5.
      const bool doInsert = held.empty() || gen() % 5 < 3;
      if (doInsert) {
        // Keys step by 0.5 from -3.5, e.g. up to 11 with 30 distinct keys, so repeats at one key
        // are common.
        const float y = static_cast<float>(static_cast<int>(gen() % distinctKeys) - 7) * 0.5f;
        const int roll = static_cast<int>(gen() % 10);
        // One roll in ten gives weight 0, which the tree ignores; erasing that held pair later
        // must then also succeed.
        const float w = roll == 0 ? 0.0f
                        : exact   ? static_cast<float>(1 + gen() % 12) * 0.25f
                                  : static_cast<float>(gen() % 100000) / 9973.0f;
        tree.insert(y, w);
        held.push_back({y, w});
      } else {
        // Erasing a held pair with its own weight never asks a key for more than it holds.
        const std::size_t i = gen() % held.size();
        tree.erase(held[i].y, held[i].w);
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
      }
      checkTree(tree, held);
      const WeightedMedianResult expected = referenceOf(held);
      const auto [centre, mae] = tree.medianAndMae();
      if (exact) {
        ASSERT_EQ(centre, expected.median) << "trial " << trial << " step " << step;
        // Even with exact weights the deviation involves a division, so it gets a tolerance.
        ASSERT_NEAR(mae, expected.mae, 1e-12);
      } else {
        ASSERT_NEAR(mae, expected.mae, 1e-9 * std::max(1.0, expected.mae))
            << "trial " << trial << " step " << step;
      }
    }
  }
}

// Weights of very different magnitudes at the same keys: erasing every pair must never fail
// and must end with an empty tree.
TEST(WeightedMAETree, MixedMagnitudesEraseCleanly) {
  // Magnitudes far apart, such as 2^40 and 2^-20, make per-key sums absorb small weights.
  const std::vector<float> magnitudes = {1e4f, 1.1e-5f, std::ldexp(1.0f, 40), std::ldexp(1.0f, -20),
                                         1.0f, 3.3e-9f};
  std::mt19937_64 gen(5);
  for (int trial = 0; trial < 60; ++trial) {
    WeightedMAETree tree;
    std::vector<Pair> held;
    for (int i = 0; i < 40; ++i) {
      // Keys 0 to 3 only, so 40 pairs pile several magnitudes onto each key.
      const Pair p{static_cast<float>(gen() % 4), magnitudes[gen() % magnitudes.size()]};
      tree.insert(p.y, p.w);
      held.push_back(p);
    }
    // Fisher–Yates shuffle, so pairs are erased in a different order from insertion.
    for (std::size_t i = held.size(); i > 1; --i) std::swap(held[i - 1], held[gen() % i]);
    for (std::size_t i = 0; i < held.size(); ++i) {
      ASSERT_NO_THROW(tree.erase(held[i].y, held[i].w)) << "trial " << trial << " pair " << i;
      // Pairs not yet erased after step i.
      const std::vector<Pair> rest(held.begin() + static_cast<std::ptrdiff_t>(i) + 1, held.end());
      std::map<double, arma::uword> counts;
      for (const Pair& p : rest) counts[p.y] += 1;
      // Entry counts only: the weights carry the rounding of sums like 2^40 + 2^-20.
      std::size_t nodes = 0;
      std::vector<const Node*> pending;
      if (tree.rootNode()) pending.push_back(tree.rootNode());
      while (!pending.empty()) {
        const Node* n = pending.back();
        pending.pop_back();
        ++nodes;
        const auto it = counts.find(n->key);
        // A node whose key is not among the remaining pairs is expected to hold 0 entries; the
        // node count below then fails, since such a node should be gone.
        EXPECT_EQ(n->entries, it == counts.end() ? 0u : it->second);
        EXPECT_GE(n->weight, 0.0);
        if (n->left) pending.push_back(n->left.get());
        if (n->right) pending.push_back(n->right.get());
      }
      EXPECT_EQ(nodes, counts.size());
    }
    // Once every pair is erased, the tree must be empty whatever rounding the weights went
    // through.
    EXPECT_EQ(tree.rootNode(), nullptr);
    EXPECT_EQ(tree.medianAndMae(), (std::pair<double, double>(0.0, 0.0)));
  }
}
