#pragma once

#include <vector>

#include "trees/branch_assignment.hpp"

// Per bin and output, the bin's targets ascending with their weights in the same order.
// Equal targets keep their sample order, so every sort of the same bins gives the same lists.
struct SortedBinTargets {
  std::vector<std::vector<std::vector<float>>> ys;  // [bin][output][i]
  std::vector<std::vector<std::vector<float>>> ws;  // [bin][output][i]
};

// std::runtime_error when the two lists differ in length, or a bin's target list for some
// output differs in length from its weight list.
SortedBinTargets sortBinTargets(const BinTargetLists& leafYs, const BinWeightLists& leafWs);
