/*
 * Turns per-bin results into new Python objects: sample indices as one array per bin, weights as
 * floats, and prediction rows packed into a single array. Both prediction kinds share one padding
 * routine that differs only in element type.
 */
#include "bindings/discretizers/bin_outputs.hpp"

#include <algorithm>
#include <cstddef>

namespace vrn::discretizers_py {

namespace {

template <typename T>
py::array predictionRowsToNumpy(const std::vector<std::vector<T>>& rows) {
  // Width starts at 1, so when every row is empty or has one entry the result is 1-D with one
  // element per row.
  std::size_t width = 1;
  for (const auto& row : rows) width = std::max(width, row.size());
  const auto rowCount = static_cast<py::ssize_t>(rows.size());
  py::array_t<T> out = width == 1
                           ? newNumpyArray<T>({rowCount})
                           : newNumpyArray<T>({rowCount, static_cast<py::ssize_t>(width)});
  T* data = out.mutable_data();
  for (const auto& row : rows) {
    std::copy(row.begin(), row.end(), data);
    // Short rows are padded with zeros: rows [1,2] and [3] give [[1,2],[3,0]], and an empty row in
    // the 1-D case gives 0.
    std::fill(data + row.size(), data + width, T(0));
    data += width;
  }
  return out;
}

}  // namespace

py::array_t<arma::uword> uvecToNumpy(const arma::Col<arma::uword>& values) {
  return armaToNumpy(values);
}

py::list binSampleIndicesToList(const std::vector<std::vector<arma::uword>>& perBinIndices) {
  py::list bins;
  for (const auto& indices : perBinIndices) bins.append(vectorToNumpy(indices));
  return bins;
}

py::list binWeightsToList(const std::vector<double>& perBinWeights) {
  py::list weights;
  for (double weight : perBinWeights) weights.append(py::float_(weight));
  return weights;
}

py::array classBinPredictionsToNumpy(const std::vector<std::vector<arma::uword>>& rows) {
  return predictionRowsToNumpy(rows);
}

py::array regressionBinPredictionsToNumpy(const std::vector<std::vector<float>>& rows) {
  return predictionRowsToNumpy(rows);
}

}  // namespace vrn::discretizers_py
