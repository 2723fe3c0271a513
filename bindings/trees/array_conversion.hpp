#pragma once

#include <pybind11/pybind11.h>

#include <armadillo>
#include <cstddef>
#include <string>
#include <vector>

// Conversion of the numpy arguments of the tree models, shared by every module that calls
// the models (VarnelTrees and the refinement module). X and regression targets are viewed in
// place when they already are float32 and C-contiguous; labels and weights are copied. All
// helpers need the interpreter lock and numpy's C API (numpy_api.hpp) imported by the module.
namespace vrn::bindings {

namespace py = pybind11;

// Result arrays, named after their dtype so that generated signatures show it.
class Float32Array : public py::object {
 public:
  using py::object::object;
};
class Float64Array : public py::object {
 public:
  using py::object::object;
};
class UInt64Array : public py::object {
 public:
  using py::object::object;
};

// A float32, C-contiguous numpy array and an Armadillo object over its buffer. A C-order
// (n, m) array reads as the column-major m x n matrix, so X of shape (n_samples, n_features)
// is the n_features x n_samples matrix the models take, without a transpose. Created in place
// and never copied or moved: the matrix points into the array this holder keeps alive.
template <typename M>
class NumpyView {
 public:
  NumpyView(py::object converted, arma::uword rows, arma::uword cols);
  NumpyView(const NumpyView&) = delete;
  NumpyView& operator=(const NumpyView&) = delete;

  // Declared first so that it is released last, after the matrix that views it.
  py::object array;
  M matrix;
};

using NumpyMatView = NumpyView<arma::Mat<float>>;
using NumpyRowView = NumpyView<arma::Row<float>>;

// Throws std::invalid_argument: name + " must be " + expected + "; got ndim=" + ndim.
[[noreturn]] void throwNdimError(const std::string& name, const std::string& expected,
                                 long long ndim);

// X of shape (n_samples, n_features) as an n_features x n_samples matrix.
NumpyMatView viewFeatureMatrix(const py::handle& X);
// y of shape (n_samples,) or (n_samples, n_outputs) as an n_outputs x n_samples matrix.
NumpyMatView viewRegressionTargets(const py::handle& y);
// Class labels copied into an n_outputs x n_samples matrix. Whatever the dtype, every label
// must be a whole number from 0 to below 2^64 (checkClassLabelValues) before it is cast.
arma::Mat<arma::uword> toClassLabels(const py::handle& y);
// A 1-D array as a row over its buffer.
NumpyRowView viewSampleWeight(const py::handle& weights);
// None gives nSamples weights of 1; anything else must be a 1-D array-like of nSamples
// values, copied. Sign and finiteness are the model's to check.
arma::Row<float> toSampleWeights(const py::handle& sampleWeight, std::size_t nSamples);

// New C-order arrays filled with one block copy of the column-major memory.
Float64Array vecToNumpy(const arma::Col<double>& values);
// m of n_rows x n_cols as a float32 array of shape (n_cols, n_rows).
Float32Array matToNumpy(const arma::Mat<float>& m);
// n_outputs x n_samples predictions: shape (n_samples,) for one output, else
// (n_samples, n_outputs).
UInt64Array predictionsToNumpy(const arma::Mat<arma::uword>& m);
Float64Array predictionsToNumpy(const arma::Mat<double>& m);

}  // namespace vrn::bindings

namespace pybind11::detail {
template <>
struct handle_type_name<vrn::bindings::Float32Array> {
  static constexpr auto name = const_name("numpy.ndarray[numpy.float32]");
};
template <>
struct handle_type_name<vrn::bindings::Float64Array> {
  static constexpr auto name = const_name("numpy.ndarray[numpy.float64]");
};
template <>
struct handle_type_name<vrn::bindings::UInt64Array> {
  static constexpr auto name = const_name("numpy.ndarray[numpy.uint64]");
};
}  // namespace pybind11::detail
