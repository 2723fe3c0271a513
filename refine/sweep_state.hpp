#pragma once

#include <armadillo>
#include <bit>
#include <concepts>
#include <cstdint>
#include <memory>
#include <vector>

#include "discretizers/inner_discretizer.hpp"

namespace zel {

class ZelAdapter;

// Exact record of plain values as 64-bit words: floating-point values by their bits (so -0.0
// and 0.0 differ, and a NaN equals only the same NaN), every sequence behind its length.
class StateWords {
 public:
  template <std::unsigned_integral T>  // bool included
  void add(T value) {
    words.push_back(static_cast<std::uint64_t>(value));
  }
  void add(double value) { words.push_back(std::bit_cast<std::uint64_t>(value)); }
  void add(float value) { words.push_back(std::bit_cast<std::uint32_t>(value)); }
  template <typename T>
  void add(const std::vector<T>& values) {
    words.push_back(values.size());
    for (const T& value : values) add(value);
  }
  void add(const arma::Col<arma::uword>& values) {
    words.push_back(values.n_elem);
    for (const arma::uword value : values) words.push_back(value);
  }

  bool operator==(const StateWords& other) const = default;

 private:
  std::vector<std::uint64_t> words;
};

// What a refinement sweep reads of a tree and its model, taken between sweeps. A sweep does
// the same from two equal states: every node field and leaf statistic has the same bits, and
// at each node the router is the same object, or one that puts every sample of the refinement
// data in the same bin. Routers are held, not copied.
class SweepState {
 public:
  static SweepState of(ZelAdapter& adapter);

  // X is the refinement data both states were taken on.
  bool sameAs(const SweepState& other, const arma::Mat<float>& X) const;

 private:
  StateWords words;
  std::vector<std::shared_ptr<InnerDiscretizerD>> routers;  // per node, null on leaves
  std::vector<std::vector<arma::uword>> routingFeatures;    // per node
};

}  // namespace zel
