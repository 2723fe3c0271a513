/*
 * Drives growTreeWithFrontier with a recorder whose every node splits into two children, counting
 * the search callbacks and logging the ids of committed splits, to pin the stopping rules and the
 * order of expansion. The tests cover the impurity cut-off for roots and children, the leaf
 * budget, the slack on the minimum gain, the depth bound, last-in-first-out order on the stack and
 * how frontiers::Heap orders infinite, NaN and signed-zero gains. The calls pass the minimum gain
 * second, the depth bound third and the leaf budget fourth.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "discretizers/frontier_growth.hpp"

namespace {

// Aggregate order is depth, impurity, gain, id; the default impurity of 1 keeps a root above the
// cut-off.
struct Node {
  std::uint64_t depth = 0;
  double impurity = 1.0;
  double gain = 0.0;
  int id = 0;
};

// A binary tree in which every node splits with a fixed gain; records the callbacks made.
struct Recorder {
  double gain = 1.0;
  double childImpurity = 1.0;
  int finds = 0;
  std::vector<int> committed;
  int nextId = 1;

  void run(const FrontierGrowthParams& p, Node& root) {
    growTreeWithFrontier<Node>(
        p, root,
        [this](Node& n, std::uint64_t) {
          ++finds;
          // Gain falls with depth: with gain 1 the root scores 1 and its children 0.5; the search
          // always reports a split.
          n.gain = gain / (1 + n.depth);
          return true;
        },
        [this](Node& n) {
          // Both children take fresh ids from nextId, so the root's pair are 1 and 2.
          return std::vector<Node>{{n.depth + 1, childImpurity, 0.0, nextId++},
                                   {n.depth + 1, childImpurity, 0.0, nextId++}};
        },
        [this](Node& n, std::vector<Node>&) { committed.push_back(n.id); });
  }
};

}  // namespace

TEST(FrontierGrowth, RootAtOrBelowEpsilonOrNanIsNeverSearched) {
  // 0x1p-52 is the largest value tested that is skipped; zero and NaN are skipped too.
  for (double impurity : {0x1p-52, 0.0, std::numeric_limits<double>::quiet_NaN()}) {
    Recorder r;
    Node root{0, impurity};
    r.run({1, 0.0, 0, 0}, root);
    EXPECT_EQ(r.finds, 0);
    EXPECT_TRUE(r.committed.empty());
  }
}

TEST(FrontierGrowth, ChildrenAtOrBelowEpsilonAreNeverSearched) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Children at 0x1p-52, zero or NaN cost no searches (1, the root's), while at 0x1p-51 both are
  // searched (3 in all).
  for (auto [impurity, finds] : {std::pair{0x1p-52, 1}, std::pair{0.0, 1}, std::pair{nan, 1},
                                 std::pair{0x1p-51, 3}}) {
    Recorder r;
    r.childImpurity = impurity;
    Node root;
    r.run({1, 0.0, 2, 0}, root);
    EXPECT_EQ(r.finds, finds) << impurity;
  }
}

TEST(FrontierGrowth, LeafBudgetBoundsCommittedSplits) {
  {
    Recorder r;
    Node root;
    // Budget 1: the root is searched, but its single leaf already fills the budget, so nothing
    // commits.
    r.run({1, 0.0, 0, 1}, root);
    EXPECT_EQ(r.finds, 1);
    EXPECT_TRUE(r.committed.empty());
  }
  {
    Recorder r;
    Node root;
    r.run({1, 0.0, 0, 3}, root);
    EXPECT_EQ(r.committed.size(), 2u);
  }
}

TEST(FrontierGrowth, ChildrenAreNotSearchedOnceTheBudgetIsSpent) {
  // Budget 2: the root only. Budget 3: the root, its two children, none of the grandchildren.
  for (auto [budget, finds] : {std::pair{2, 1}, std::pair{3, 3}, std::pair{4, 5}}) {
    Recorder r;
    Node root;
    r.run({1, 0.0, 0, static_cast<std::uint64_t>(budget)}, root);
    EXPECT_EQ(r.finds, finds) << budget;
    EXPECT_EQ(r.committed.size(), static_cast<std::size_t>(budget - 1)) << budget;
  }
}

TEST(FrontierGrowth, MinGainUsesEpsilonSlack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();  // never below minGain
  for (auto [gain, splits] :
       {std::pair{1e-7 - 1e-15, 0u}, std::pair{1e-7 - 1e-16, 1u}, std::pair{nan, 1u}}) {
    Recorder r;
    r.gain = gain;
    Node root;
    // Depth bound 1 allows only the root's split, so the count is 0 or 1.
    r.run({1, 1e-7, 1, 0}, root);
    EXPECT_EQ(r.committed.size(), splits) << gain;
  }
}

TEST(FrontierGrowth, MaxDepthOneSplitsOnlyTheRoot) {
  Recorder r;
  Node root;
  r.run({1, 0.0, 1, 0}, root);
  EXPECT_EQ(r.committed, std::vector<int>{0});
  EXPECT_EQ(r.finds, 1);  // children at the depth bound are not searched
}

TEST(FrontierGrowth, StackExpandsLastChildFirst) {
  Recorder r;
  Node root;
  r.run({1, 0.0, 2, 0}, root);
  // Root 0 makes 1 and 2; 2 was pushed last, so it is split before 1.
  EXPECT_EQ(r.committed, (std::vector<int>{0, 2, 1}));
}

TEST(FrontierGrowth, HeapOrdersGainsByWeakOrder) {
  frontiers::Heap<Node> heap;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  heap.push({0, 1, 1e300, 1});
  heap.push({0, 1, inf, 2});
  heap.push({0, 1, std::copysign(nan, 1.0), 3});
  heap.push({0, 1, std::copysign(nan, -1.0), 4});
  heap.push({0, 1, -inf, 5});
  std::vector<int> order;
  while (!heap.empty()) {
    order.push_back(heap.top().id);
    heap.pop();
  }
  // Top first: +NaN above +inf above 1e300 above -inf above -NaN, so each NaN ranks by its sign
  // bit beyond the infinity of that sign.
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 5, 4}));

  frontiers::Heap<Node> zeros;
  zeros.push({0, 1, 0.0, 1});
  zeros.push({0, 1, -0.0, 2});
  EXPECT_EQ(zeros.top().id, 1);  // equivalent: the new element does not rise above
}
