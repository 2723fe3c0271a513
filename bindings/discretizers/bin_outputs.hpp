#pragma once

#include <pybind11/pybind11.h>

#include <armadillo>
#include <vector>

#include "bindings/discretizers/numpy_arma_conversion.hpp"

// Python results of the discretizers' read-side members. Every result is a new object
// holding copies, so callers may change it freely.
namespace vrn::discretizers_py {

// Bin ids into a new 1-D uint64 array.
py::array_t<arma::uword> uvecToNumpy(const arma::Col<arma::uword>& values);

// One new 1-D uint64 array of sample indices per bin, in bin order.
py::list binSampleIndicesToList(const std::vector<std::vector<arma::uword>>& perBinIndices);

// One Python float per bin, in bin order.
py::list binWeightsToList(const std::vector<double>& perBinWeights);

// Per-bin prediction rows (one entry per output) into a new array: 1-D of R entries when
// the longest row has at most one entry, else R x L with zeros where a row is short.
py::array classBinPredictionsToNumpy(const std::vector<std::vector<arma::uword>>& rows);
py::array regressionBinPredictionsToNumpy(const std::vector<std::vector<float>>& rows);

}  // namespace vrn::discretizers_py
