#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "trees/best_first_growth.hpp"

namespace {

// A scripted tree: the search of node id offers the (partitions, gain) pairs listed for it;
// every child gets childSamples samples. Records what growth asked for.
struct ScriptedGrowth {
  std::map<arma::uword, std::vector<std::pair<arma::uword, double>>> offers;
  arma::uword childSamples = 10;
  std::vector<ShapeFunctionNode> nodes;
  std::vector<std::pair<arma::uword, arma::uword>> searched;  // (id, maxChildren)
  std::vector<arma::uword> splitOrder;

  void grow(const TreeBuildingParams& limits, arma::uword rootSamples, arma::uword partitions) {
    ShapeFunctionNode root;
    root.numPartitions = partitions;
    root.sampleIndices = allSamples(rootSamples);
    nodes.push_back(root);
    growTreeBestFirst(
        limits, nodes[0],
        [&](ShapeFunctionNode& node, arma::uword, arma::uword maxChildren) {
          searched.emplace_back(node.id, maxChildren);
          std::vector<ShapeFunctionNode> out;
          for (const auto& [k, gain] : offers[node.id]) {
            ShapeFunctionNode c = node;
            c.isLeaf = false;
            c.numPartitions = k;
            c.gain = gain;
            c.logicalFeatures = {0};
            out.push_back(c);
          }
          return out;
        },
        [&](ShapeFunctionNode& c) {
          std::vector<std::vector<arma::uword>> lists(c.numPartitions,
                                                      std::vector<arma::uword>(childSamples, 0));
          return makeChildNodes(c, lists, partitions);
        },
        [&](ShapeFunctionNode& c, std::vector<ShapeFunctionNode>& kids) {
          splitOrder.push_back(c.id);
          nodes[c.id] = c;
          for (ShapeFunctionNode& kid : kids) {
            kid.id = nodes.size();
            nodes.push_back(kid);
          }
        });
  }
};

TreeBuildingParams limits(arma::uword maxLeafNodes, arma::uword maxDepth = 0,
                          arma::uword minLeafSize = 1) {
  TreeBuildingParams p;
  p.max_leaf_nodes = maxLeafNodes;
  p.max_depth = maxDepth;
  p.min_leaf_size = minLeafSize;
  return p;
}

using Searches = std::vector<std::pair<arma::uword, arma::uword>>;

}  // namespace

TEST(BestFirstGrowth, SingleLeafBudgetNeverSearches) {
  ScriptedGrowth g;
  g.offers[0] = {{2, 1.0}};
  g.grow(limits(1), 20, 3);
  EXPECT_TRUE(g.searched.empty());
  EXPECT_EQ(g.nodes.size(), 1u);
}

TEST(BestFirstGrowth, BudgetLimitsTheRootAndStopsGrowth) {
  ScriptedGrowth g;
  g.offers[0] = {{2, 1.0}, {4, 9.0}};
  g.offers[1] = {{2, 5.0}};
  g.grow(limits(2), 20, 4);
  EXPECT_EQ(g.searched, (Searches{{0, 2}}));  // the 4-way offer is over budget and dropped
  EXPECT_EQ(g.nodes.size(), 3u);
  EXPECT_EQ(g.nodes[0].numPartitions, 2u);
}

TEST(BestFirstGrowth, ShrinkingBudgetDropsWiderCandidatesOfOtherNodes) {
  // Root splits 2-way (leaves 2, budget 3); node 1's two-way split wins next (leaves 3,
  // budget 2), so node 2 loses its three-way candidate and its group disappears; node 1's
  // children are searched with two children at most and one of them takes the last leaf.
  ScriptedGrowth g;
  g.offers[0] = {{2, 10.0}};
  g.offers[1] = {{2, 5.0}};
  g.offers[2] = {{3, 4.0}};
  g.offers[3] = {{2, 1.0}};
  g.offers[4] = {{2, 2.0}};
  g.grow(limits(4), 40, 3);
  EXPECT_EQ(g.searched, (Searches{{0, 3}, {1, 3}, {2, 3}, {3, 2}, {4, 2}}));
  EXPECT_EQ(g.splitOrder, (std::vector<arma::uword>{0, 1, 4}));
  EXPECT_TRUE(g.nodes[2].isLeaf);

  // When the three-way candidate is the better one it is taken and growth stops at 4 leaves.
  ScriptedGrowth h;
  h.offers[0] = {{2, 10.0}};
  h.offers[1] = {{2, 3.0}};
  h.offers[2] = {{3, 4.0}};
  h.grow(limits(4), 40, 3);
  EXPECT_EQ(h.splitOrder, (std::vector<arma::uword>{0, 2}));
  EXPECT_EQ(h.searched, (Searches{{0, 3}, {1, 3}, {2, 3}}));
}

TEST(BestFirstGrowth, DepthAndMinimumSizeStopSearches) {
  ScriptedGrowth depth;
  depth.offers[0] = {{2, 1.0}};
  depth.offers[1] = {{2, 1.0}};
  depth.grow(limits(0, 1), 20, 2);
  EXPECT_EQ(depth.searched, (Searches{{0, 2}}));

  ScriptedGrowth size;  // min leaf 5: children of 9 samples are not searched, the root of 10 is
  size.childSamples = 9;
  size.offers[0] = {{2, 1.0}};
  size.grow(limits(0, 0, 5), 10, 2);
  EXPECT_EQ(size.searched, (Searches{{0, 2}}));
  ScriptedGrowth tooSmall;
  tooSmall.grow(limits(0, 0, 5), 9, 2);
  EXPECT_TRUE(tooSmall.searched.empty());
  ScriptedGrowth huge;  // 2 x min leaf size must not overflow into "small enough"
  huge.grow(limits(0, 0, arma::uword(1) << 63), 9, 2);
  EXPECT_TRUE(huge.searched.empty());
}

TEST(BestFirstGrowth, TiesGoToTheLowerIdAndWeakCandidatesAreDropped) {
  ScriptedGrowth g;
  g.offers[0] = {{2, 10.0}};
  g.offers[1] = {{2, 3.0}};
  g.offers[2] = {{2, 3.0}, {3, 0x1p-53}};  // a gain not above 2^-52 never counts
  g.offers[3] = {{2, std::numeric_limits<double>::infinity()}};
  g.grow(limits(0), 40, 3);
  EXPECT_EQ(g.splitOrder, (std::vector<arma::uword>{0, 1, 2}));
  EXPECT_EQ(g.nodes[2].numPartitions, 2u);
}

TEST(BestFirstGrowth, OnlyGainsAboveTheSlackAreGrown) {
  const double slack = 0x1p-52;
  struct Case {
    double gain;
    bool split;
  };
  const std::vector<Case> cases = {
      {slack, false},
      {std::nextafter(slack, 1.0), true},
      {0x1p-53, false},
      {0.0, false},
      {-1.0, false},
      {std::numeric_limits<double>::quiet_NaN(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain);
    ScriptedGrowth g;
    g.offers[0] = {{2, c.gain}};
    g.grow(limits(0), 20, 2);
    EXPECT_EQ(g.splitOrder.size(), c.split ? 1u : 0u);
    EXPECT_EQ(g.nodes[0].isLeaf, !c.split);
  }
}
