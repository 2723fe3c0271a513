#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <armadillo>
#include <cstddef>
#include <vector>

// Conversion between numpy arrays and owned Armadillo objects for the Discretizers module.
// Inputs arrive as arrays already cast to T by the binding layer (any dtype numpy can cast,
// any memory order or strides); they are always copied, never modified and never kept.
// Outputs are new numpy arrays that share no memory with anything else.
namespace vrn::discretizers_py {

namespace py = pybind11;

// An argument numpy converts to a T array, unsafe casts included.
template <typename T>
using NumpyIn = py::array_t<T, py::array::forcecast>;

// 1-D array of n entries into an owned column or row of n entries. Throws
// std::invalid_argument(wrongRankMessage) when the array is not 1-D.
template <typename T>
arma::Col<T> numpyToArmaCol(const NumpyIn<T>& array, const char* wrongRankMessage);
template <typename T>
arma::Row<T> numpyToArmaRow(const NumpyIn<T>& array, const char* wrongRankMessage);

// 2-D array of shape (r, c) into an owned r x c matrix. Throws
// std::invalid_argument(wrongRankMessage) when the array is not 2-D.
template <typename T>
arma::Mat<T> numpyToArmaMat(const NumpyIn<T>& array, const char* wrongRankMessage);

// 2-D array of shape (r, c) into an owned c x r matrix: row k of the array becomes column k.
// One pass straight into the result (a C-ordered array is a single block copy).
template <typename T>
arma::Mat<T> numpyToArmaMatTransposed(const NumpyIn<T>& array, const char* wrongRankMessage);

// A new, C-ordered numpy array of the given shape with uninitialised entries: uint64 for
// arma::uword, float32 for float, float64 for double.
template <typename T>
py::array_t<T> newNumpyArray(const std::vector<py::ssize_t>& shape);

// New 1-D numpy arrays holding copies of the entries, in order.
template <typename T>
py::array_t<T> vectorToNumpy(const T* data, std::size_t count);

template <typename T>
py::array_t<T> armaToNumpy(const arma::Col<T>& values) {
  return vectorToNumpy<T>(values.memptr(), values.n_elem);
}

template <typename T>
py::array_t<T> vectorToNumpy(const std::vector<T>& values) {
  return vectorToNumpy<T>(values.data(), values.size());
}

}  // namespace vrn::discretizers_py
