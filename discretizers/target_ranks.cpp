/*
 * Builds, per output, the ascending distinct targets and each sample's index among them, by
 * sorting (value, sample) pairs and numbering them in one ascending pass.
 */
#include "discretizers/target_ranks.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

TargetRanks::TargetRanks(const arma::Mat<float>& y) : samples(y.n_cols), distinct(y.n_rows) {
  if (samples > static_cast<arma::uword>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("TargetRanks: at most 2^31 - 1 samples are supported");
  }
  codes.resize(y.n_rows * samples);
  struct Entry {
    float value;
    std::uint32_t sample;
  };
  std::vector<Entry> entries(samples);
  for (arma::uword o = 0; o < y.n_rows; ++o) {
    for (arma::uword s = 0; s < samples; ++s) {
      entries[s] = {y(o, s), static_cast<std::uint32_t>(s)};
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.value < b.value; });
    std::vector<float>& values = distinct[o];
    std::int32_t* out = codes.data() + o * samples;
    for (const Entry& e : entries) {
      // Equal values, 0.0 and -0.0 included, never pass the < test and so share one code: targets
      // 3, 1, 3 give distinct [1, 3] and codes [1, 0, 1].
      if (values.empty() || values.back() < e.value) values.push_back(e.value);
      out[e.sample] = static_cast<std::int32_t>(values.size()) - 1;
    }
  }
}
