/*
 * Validates the feature descriptions before a fit, throwing std::invalid_argument at the first
 * faulty feature with a message naming the caller and the feature index.
 */
#include "trees/fit_input_checks.hpp"

#include <stdexcept>

void checkFeatureDescriptions(const std::vector<FeatureInfo>& features, arma::uword numRows,
                              const std::string& caller) {
  for (std::size_t f = 0; f < features.size(); ++f) {
    const FeatureInfo& info = features[f];
    const std::string which = caller + ": feature " + std::to_string(f);
    // The kind is printed as a number because an unknown enum value has no name to print.
    if (info.kind != Continuous && info.kind != Categorical) {
      throw std::invalid_argument(which + " has an unknown type (" +
                                  std::to_string(static_cast<long long>(info.kind)) +
                                  "); expected continuous or categorical");
    }
    if (info.columns.is_empty()) {
      throw std::invalid_argument(which + " has no column indices");
    }
    // Categorical features may span several columns; continuous ones take exactly one.
    if (info.kind == Continuous && info.columns.n_elem != 1) {
      throw std::invalid_argument(which + " is continuous and must have exactly one column index, got " +
                                  std::to_string(info.columns.n_elem));
    }
    for (const arma::uword column : info.columns) {
      // numRows counts rows of X here, reported as columns because that is how the caller's X is
      // laid out.
      if (column >= numRows) {
        throw std::invalid_argument(which + ": column index " + std::to_string(column) +
                                    " is out of range for X with " + std::to_string(numRows) +
                                    " columns");
      }
    }
  }
}
