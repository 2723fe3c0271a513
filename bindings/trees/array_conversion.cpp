/*
 * Moves tree-model arguments between numpy and Armadillo through numpy's C API. Inputs go through
 * PyArray_FromAny, which casts them and lays them out as aligned C-contiguous arrays, reusing the
 * caller's array when it already fits. Features, regression targets and weights are then wrapped
 * in place by NumpyView, while labels are copied. A C-order (n, m) buffer is the column-major m x
 * n matrix, so each conversion in either direction is one block copy or none, never a transpose.
 */
#include "bindings/trees/array_conversion.hpp"

#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "bindings/trees/class_label_values.hpp"
#include "bindings/trees/numpy_api.hpp"

namespace vrn::bindings {

namespace {

// Valid only for ndarrays; every caller passes the result of convertArray, asNdarray or newArray.
PyArrayObject* asArray(const py::object& array) {
  return reinterpret_cast<PyArrayObject*>(array.ptr());
}

// numpy's conversion with forced casting; the caller's own array comes back unchanged when it
// already has the dtype and layout, so nothing is copied then.
py::object convertArray(const py::handle& source, int typeNumber) {
  // PyArray_FromAny steals the descriptor reference. Depths 0, 0 accept any rank, FORCECAST allows
  // unsafe casts such as float64 to float32, and ENSUREARRAY turns ndarray subclasses into base
  // arrays.
  PyObject* converted = PyArray_FromAny(
      source.ptr(), PyArray_DescrFromType(typeNumber), 0, 0,
      NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSUREARRAY,
      nullptr);
  if (converted == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(converted);
}

// The object itself when it is an ndarray, else numpy's conversion of it with its own dtype.
py::array asNdarray(const py::handle& source) {
  if (PyArray_Check(source.ptr())) return py::reinterpret_borrow<py::array>(source);
  // A null descriptor lets numpy choose the dtype, so [1, 2.5] becomes float64 and -1 stays
  // negative for the label check.
  PyObject* converted = PyArray_FromAny(source.ptr(), nullptr, 0, 0, 0, nullptr);
  if (converted == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::array>(converted);
}

// The view hands the buffer to code that takes it as mutable memory.
void requireWriteable(const py::object& array) {
  if (!PyArray_ISWRITEABLE(asArray(array))) throw std::domain_error("array is not writeable");
}

const char* const kTargetsShape = "1-D (n_samples,) or 2-D (n_samples, n_outputs)";

// (outputs, samples) of a 1-D or 2-D target array; other ranks are refused.
std::pair<arma::uword, arma::uword> targetShape(const py::object& array) {
  PyArrayObject* a = asArray(array);
  const int ndim = PyArray_NDIM(a);
  // (5,) gives {1, 5} and (5, 3) gives {3, 5}; the throw below never returns.
  if (ndim == 1) return {1, static_cast<arma::uword>(PyArray_DIM(a, 0))};
  if (ndim == 2) {
    return {static_cast<arma::uword>(PyArray_DIM(a, 1)),
            static_cast<arma::uword>(PyArray_DIM(a, 0))};
  }
  throwNdimError("y", kTargetsShape, ndim);
}

template <typename T>
void copyInto(void* destination, const T* source, std::size_t count) {
  // memcpy needs valid pointers even for zero bytes, which an empty object need not have.
  if (count != 0) std::memcpy(destination, source, count * sizeof(T));
}

template <typename Result>
Result newArray(int ndim, const npy_intp* dims, int typeNumber) {
  // SimpleNew leaves the entries uninitialised, so each caller fills all of them.
  PyObject* array = PyArray_SimpleNew(ndim, const_cast<npy_intp*>(dims), typeNumber);
  if (array == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<Result>(array);
}

template <typename Result, typename T>
Result predictionsArray(const arma::Mat<T>& m, int typeNumber) {
  const npy_intp samples = static_cast<npy_intp>(m.n_cols);
  const npy_intp outputs = static_cast<npy_intp>(m.n_rows);
  const npy_intp oneOutput[1] = {samples};
  const npy_intp manyOutputs[2] = {samples, outputs};
  // A 3 x 4 matrix gives shape (4, 3); one output, a 1 x 4 matrix, gives shape (4,).
  Result result = m.n_rows == 1 ? newArray<Result>(1, oneOutput, typeNumber)
                                : newArray<Result>(2, manyOutputs, typeNumber);
  // Column-major n_outputs x n_samples is C-order (n_samples, n_outputs).
  copyInto(PyArray_DATA(asArray(result)), m.memptr(), m.n_elem);
  return result;
}

}  // namespace

template <typename M>
NumpyView<M>::NumpyView(py::object converted, arma::uword rows, arma::uword cols)
    : array(std::move(converted)),
      matrix([&]() {
        float* data = static_cast<float*>(PyArray_DATA(asArray(array)));
        if constexpr (std::is_same_v<M, arma::Row<float>>) {
          (void)rows;
          // copy_aux_mem false makes the object use numpy's buffer; strict keeps it bound there,
          // so resizing throws instead of reallocating.
          return M(data, cols, /*copy_aux_mem=*/false, /*strict=*/true);
        } else {
          return M(data, rows, cols, /*copy_aux_mem=*/false, /*strict=*/true);
        }
      }()) {}

template class NumpyView<arma::Mat<float>>;
template class NumpyView<arma::Row<float>>;

void throwNdimError(const std::string& name, const std::string& expected, long long ndim) {
  throw std::invalid_argument(name + " must be " + expected + "; got ndim=" +
                              std::to_string(ndim));
}

NumpyMatView viewFeatureMatrix(const py::handle& X) {
  py::object converted = convertArray(X, NPY_FLOAT32);
  PyArrayObject* a = asArray(converted);
  // Rank is read after conversion; a 3-D X gives "X must be 2-D (n_samples, n_features); got
  // ndim=3".
  if (PyArray_NDIM(a) != 2) throwNdimError("X", "2-D (n_samples, n_features)", PyArray_NDIM(a));
  const auto samples = static_cast<arma::uword>(PyArray_DIM(a, 0));
  const auto features = static_cast<arma::uword>(PyArray_DIM(a, 1));
  requireWriteable(converted);
  // C-order (n_samples, n_features) read column-major is features x samples, hence rows=features.
  return NumpyMatView(std::move(converted), features, samples);
}

NumpyMatView viewRegressionTargets(const py::handle& y) {
  py::object converted = convertArray(y, NPY_FLOAT32);
  const auto [outputs, samples] = targetShape(converted);
  requireWriteable(converted);
  return NumpyMatView(std::move(converted), outputs, samples);
}

arma::Mat<arma::uword> toClassLabels(const py::handle& y) {
  // The original dtype is kept so that the label check sees -1 or 2.5 before the uint64 cast; the
  // shape is refused first.
  const py::array array = asNdarray(y);
  const auto [outputs, samples] = targetShape(array);
  checkClassLabelValues(array);
  const py::object converted = convertArray(array, NPY_UINT64);
  // The uint64 conversion keeps the shape, so its buffer holds exactly labels.n_elem values to
  // copy.
  arma::Mat<arma::uword> labels(outputs, samples, arma::fill::zeros);
  // C-order (n_samples, n_outputs) is the column-major n_outputs x n_samples layout.
  copyInto(labels.memptr(), static_cast<const arma::uword*>(PyArray_DATA(asArray(converted))),
           labels.n_elem);
  return labels;
}

NumpyRowView viewSampleWeight(const py::handle& weights) {
  py::object converted = convertArray(weights, NPY_FLOAT32);
  PyArrayObject* a = asArray(converted);
  if (PyArray_NDIM(a) != 1) throwNdimError("sample_weight", "1-D", PyArray_NDIM(a));
  const auto count = static_cast<arma::uword>(PyArray_DIM(a, 0));
  requireWriteable(converted);
  // The 1 is unused, because the Row constructor takes only the count.
  return NumpyRowView(std::move(converted), 1, count);
}

arma::Row<float> toSampleWeights(const py::handle& sampleWeight, std::size_t nSamples) {
  if (sampleWeight.is_none()) return arma::Row<float>(nSamples, arma::fill::ones);
  // asNdarray turns lists into arrays first; the returned Row is copied from the view, so it does
  // not share the caller's buffer.
  const NumpyRowView view = viewSampleWeight(asNdarray(sampleWeight));
  if (view.matrix.n_elem != nSamples) {
    throw std::invalid_argument("sample_weight length must equal X.shape[0]");
  }
  return arma::Row<float>(view.matrix);
}

Float64Array vecToNumpy(const arma::Col<double>& values) {
  const npy_intp dims[1] = {static_cast<npy_intp>(values.n_elem)};
  Float64Array result = newArray<Float64Array>(1, dims, NPY_FLOAT64);
  copyInto(PyArray_DATA(asArray(result)), values.memptr(), values.n_elem);
  return result;
}

Float32Array matToNumpy(const arma::Mat<float>& m) {
  // The shape is reversed: a 3 x 2 matrix becomes a (2, 3) array whose row k is column k of m.
  const npy_intp dims[2] = {static_cast<npy_intp>(m.n_cols), static_cast<npy_intp>(m.n_rows)};
  Float32Array result = newArray<Float32Array>(2, dims, NPY_FLOAT32);
  copyInto(PyArray_DATA(asArray(result)), m.memptr(), m.n_elem);
  return result;
}

UInt64Array predictionsToNumpy(const arma::Mat<arma::uword>& m) {
  return predictionsArray<UInt64Array>(m, NPY_UINT64);
}

Float64Array predictionsToNumpy(const arma::Mat<double>& m) {
  return predictionsArray<Float64Array>(m, NPY_FLOAT64);
}

}  // namespace vrn::bindings
