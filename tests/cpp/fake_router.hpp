#pragma once

#include <armadillo>
#include <stdexcept>
#include <utility>
#include <vector>

#include "discretizers/inner_discretizer.hpp"

// A router whose bins the test fixes: the bin of a routing value is the number of thresholds
// at or below it (NaN reaches none), and its training sample lists are given directly.
class FakeRouter : public InnerDiscretizerD {
 public:
  explicit FakeRouter(std::vector<float> thresholds, BinIndexLists binSamples = {})
      : thresholds(std::move(thresholds)) {
    perBinSampleIndices = std::move(binSamples);
    for (const auto& list : perBinSampleIndices) perBinSampleCounts.push_back(list.size());
    perBinWeights.assign(perBinSampleIndices.size(), 0.0);
    leafCount = perBinSampleIndices.size();
    trainedState = 1;
  }

  void transform(const arma::Mat<float>&, arma::Col<arma::uword>&) const override {
    throw std::logic_error("FakeRouter::transform is not used");
  }
  arma::uword binForFeatureValues(const std::vector<float>& values) const override {
    if (values.size() != 1) throw std::invalid_argument("FakeRouter: expects one value");
    arma::uword bin = 0;
    for (const float t : thresholds) bin += values[0] >= t ? 1 : 0;
    return bin;
  }

  void markUntrained() { trainedState = 0; }

 private:
  std::vector<float> thresholds;
};
