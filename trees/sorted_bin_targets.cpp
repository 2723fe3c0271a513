/*
 * Sorts each bin's targets per output, carrying their weights along, after checking that the lists
 * line up.
 */
#include "trees/sorted_bin_targets.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

SortedBinTargets sortBinTargets(const BinTargetLists& leafYs, const BinWeightLists& leafWs) {
  if (leafYs.size() != leafWs.size()) {
    throw std::runtime_error("sortBinTargets: leafYs and leafWs must have the same length");
  }
  // One weight list per bin serves all its outputs, so every output's target list must match that
  // list's length.
  for (std::size_t b = 0; b < leafYs.size(); ++b) {
    for (const auto& ys : leafYs[b]) {
      if (ys.size() != leafWs[b].size()) {
        throw std::runtime_error("leafYs[i][o] and leafWs[i] must have the same length");
      }
    }
  }

  SortedBinTargets sorted;
  sorted.ys.resize(leafYs.size());
  sorted.ws.resize(leafYs.size());
  // One pair buffer is reused across all bins and outputs and resized for each list, so the loop
  // does not allocate once per list.
  std::vector<std::pair<float, float>> pairs;
  for (std::size_t b = 0; b < leafYs.size(); ++b) {
    const std::size_t outputs = leafYs[b].size();
    sorted.ys[b].resize(outputs);
    sorted.ws[b].resize(outputs);
    const std::vector<float>& ws = leafWs[b];
    for (std::size_t o = 0; o < outputs; ++o) {
      const std::vector<float>& ys = leafYs[b][o];
      pairs.resize(ys.size());
      for (std::size_t i = 0; i < ys.size(); ++i) pairs[i] = {ys[i], ws[i]};
      // stable_sort keeps equal targets in sample order: targets {3,1,3} with weights {a,b,c}
      // become {1,3,3} with {b,a,c}.
      std::stable_sort(pairs.begin(), pairs.end(),
                       [](const auto& a, const auto& c) { return a.first < c.first; });
      std::vector<float>& outYs = sorted.ys[b][o];
      std::vector<float>& outWs = sorted.ws[b][o];
      outYs.resize(pairs.size());
      outWs.resize(pairs.size());
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        outYs[i] = pairs[i].first;
        outWs[i] = pairs[i].second;
      }
    }
  }
  return sorted;
}
