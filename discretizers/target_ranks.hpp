#pragma once

#include <armadillo>
#include <cstdint>
#include <vector>

// The rank of every sample's target among the distinct targets of a sample set, per output.
// Depending only on the samples, not on a feature, it is computed once per tree node and
// shared by the absolute-error routers of all the node's features, whose median trees would
// otherwise sort the targets once per feature.
class TargetRanks {
 public:
  // y: one row per output, one column per sample, finite.
  explicit TargetRanks(const arma::Mat<float>& y);

  arma::uword numOutputs() const { return distinct.size(); }
  arma::uword numSamples() const { return samples; }
  // Index of sample s's target of output o in distinctValues(o).
  std::int32_t code(arma::uword o, arma::uword s) const { return codes[o * samples + s]; }
  // The distinct targets of output o, ascending; 0.0 and -0.0 count as one value.
  const std::vector<float>& distinctValues(arma::uword o) const { return distinct[o]; }

 private:
  arma::uword samples = 0;
  std::vector<std::int32_t> codes;         // [o * samples + s]
  std::vector<std::vector<float>> distinct;  // [o]
};
