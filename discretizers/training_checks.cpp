/*
 * Validates training targets before use: class labels against per-output class counts, and
 * regression targets for finiteness, each throwing std::invalid_argument that names the first
 * offending sample and output.
 */
#include "discretizers/training_checks.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

void requireLabelsBelowClassCounts(const arma::Mat<arma::uword>& y,
                                   const std::vector<arma::uword>& numClasses) {
  const arma::uword outputs = y.n_rows;
  const arma::uword* data = y.memptr();
  // y is column-major, so data[s * outputs + o] is y(o, s); samples are scanned in order and the
  // first bad one is reported.
  for (arma::uword s = 0; s < y.n_cols; ++s) {
    for (arma::uword o = 0; o < outputs; ++o) {
      const arma::uword label = data[s * outputs + o];
      // numClasses.at throws std::out_of_range if numClasses has fewer entries than y has rows;
      // labels are unsigned, so only the upper bound needs a check.
      if (label >= numClasses.at(o)) {
        throw std::invalid_argument("class label " + std::to_string(label) + " of sample " +
                                    std::to_string(s) + " (output " + std::to_string(o) +
                                    ") must be < numClasses " + std::to_string(numClasses[o]));
      }
    }
  }
}

void requireFiniteTargets(const arma::Mat<float>& y) {
  const arma::uword outputs = y.n_rows;
  const float* data = y.memptr();
  for (arma::uword s = 0; s < y.n_cols; ++s) {
    for (arma::uword o = 0; o < outputs; ++o) {
      if (!std::isfinite(data[s * outputs + o])) {
        throw std::invalid_argument("regression target of sample " + std::to_string(s) +
                                    " (output " + std::to_string(o) +
                                    ") must be finite; got " +
                                    std::to_string(data[s * outputs + o]));
      }
    }
  }
}
