/*
 * Converts between numpy arrays and Armadillo containers. Each conversion checks the rank,
 * allocates the output uninitialised and copies with a single memcpy when the input layout already
 * matches the column-major output, or element by element through byte strides otherwise. New
 * arrays are made through numpy's C API, and every template is explicitly instantiated for float,
 * double and arma::uword.
 */
#include "bindings/discretizers/numpy_arma_conversion.hpp"

#include <cstring>
#include <stdexcept>

#include "bindings/discretizers/numpy_api.hpp"

namespace vrn::discretizers_py {

namespace {

// The memcpy copies between arma::uword and NPY_UINT64 storage rely on equal sizes.
static_assert(sizeof(arma::uword) == sizeof(npy_uint64), "arma::uword must be 64-bit");

// Only these three element types have a numpy type number.
template <typename T>
constexpr int numpyTypeNumber();
template <>
constexpr int numpyTypeNumber<arma::uword>() {
  return NPY_UINT64;
}
template <>
constexpr int numpyTypeNumber<float>() {
  return NPY_FLOAT32;
}
template <>
constexpr int numpyTypeNumber<double>() {
  return NPY_FLOAT64;
}

template <typename T>
void requireRank(const NumpyIn<T>& array, py::ssize_t rank, const char* message) {
  if (array.ndim() != rank) throw std::invalid_argument(message);
}

const char* bytesOf(const void* data) { return static_cast<const char*>(data); }

// Copies a 1-D array of any stride.
template <typename T>
void copy1D(const NumpyIn<T>& array, T* out) {
  const py::ssize_t n = array.shape(0);
  if (n == 0) return;
  // Strides are in bytes: for a float view a[::2] the stride is 8 and element i starts at base + 8
  // * i.
  if (array.flags() & py::array::c_style) {
    std::memcpy(out, array.data(), static_cast<std::size_t>(n) * sizeof(T));
    return;
  }
  const char* base = bytesOf(array.data());
  const py::ssize_t stride = array.strides(0);
  for (py::ssize_t i = 0; i < n; ++i) {
    std::memcpy(out + i, base + i * stride, sizeof(T));
  }
}

// Copies a 2-D array of shape (n0, n1) into column-major memory, either as n0 x n1
// (out[j * n0 + i] = a[i, j]) or transposed as n1 x n0 (out[i * n1 + j] = a[i, j]).
// The loops follow the output so that writes stay sequential.
template <typename T>
void copy2D(const NumpyIn<T>& array, T* out, bool transposed) {
  const py::ssize_t n0 = array.shape(0);
  const py::ssize_t n1 = array.shape(1);
  if (n0 == 0 || n1 == 0) return;
  const std::size_t total = static_cast<std::size_t>(n0) * static_cast<std::size_t>(n1);
  // A column-major n0 x n1 output matches Fortran order; its n1 x n0 transpose matches C order, so
  // a C-ordered (2, 3) array a00 a01 a02 a10 a11 a12 is already a column-major 3 x 2.
  const int contiguousOrder = transposed ? py::array::c_style : py::array::f_style;
  if (array.flags() & contiguousOrder) {
    std::memcpy(out, array.data(), total * sizeof(T));
    return;
  }
  const char* base = bytesOf(array.data());
  const py::ssize_t s0 = array.strides(0);
  const py::ssize_t s1 = array.strides(1);
  if (transposed) {
    for (py::ssize_t i = 0; i < n0; ++i) {
      const char* row = base + i * s0;
      for (py::ssize_t j = 0; j < n1; ++j) std::memcpy(out++, row + j * s1, sizeof(T));
    }
  } else {
    for (py::ssize_t j = 0; j < n1; ++j) {
      const char* column = base + j * s1;
      for (py::ssize_t i = 0; i < n0; ++i) std::memcpy(out++, column + i * s0, sizeof(T));
    }
  }
}

arma::uword extent(const py::ssize_t n) { return static_cast<arma::uword>(n); }

}  // namespace

template <typename T>
arma::Col<T> numpyToArmaCol(const NumpyIn<T>& array, const char* wrongRankMessage) {
  requireRank(array, 1, wrongRankMessage);
  // fill::none is enough because copy1D overwrites every element, and n = 0 leaves an empty
  // column.
  arma::Col<T> out(extent(array.shape(0)), arma::fill::none);
  copy1D(array, out.memptr());
  return out;
}

template <typename T>
arma::Row<T> numpyToArmaRow(const NumpyIn<T>& array, const char* wrongRankMessage) {
  requireRank(array, 1, wrongRankMessage);
  arma::Row<T> out(extent(array.shape(0)), arma::fill::none);
  copy1D(array, out.memptr());
  return out;
}

template <typename T>
arma::Mat<T> numpyToArmaMat(const NumpyIn<T>& array, const char* wrongRankMessage) {
  requireRank(array, 2, wrongRankMessage);
  arma::Mat<T> out(extent(array.shape(0)), extent(array.shape(1)), arma::fill::none);
  copy2D(array, out.memptr(), false);
  return out;
}

template <typename T>
arma::Mat<T> numpyToArmaMatTransposed(const NumpyIn<T>& array, const char* wrongRankMessage) {
  requireRank(array, 2, wrongRankMessage);
  // Rows and columns swap: a (3, 5) array becomes a 5 x 3 matrix.
  arma::Mat<T> out(extent(array.shape(1)), extent(array.shape(0)), arma::fill::none);
  copy2D(array, out.memptr(), true);
  return out;
}

template <typename T>
py::array_t<T> newNumpyArray(const std::vector<py::ssize_t>& shape) {
  std::vector<npy_intp> dims(shape.begin(), shape.end());
  PyObject* created = PyArray_SimpleNew(static_cast<int>(dims.size()), dims.data(),
                                        numpyTypeNumber<T>());
  // PyArray_SimpleNew leaves its contents uninitialised; a null result carries a Python error,
  // which is rethrown.
  if (created == nullptr) throw py::error_already_set();
  // reinterpret_steal adopts the new reference without an extra increment.
  return py::reinterpret_steal<py::array_t<T>>(created);
}

template <typename T>
py::array_t<T> vectorToNumpy(const T* data, std::size_t count) {
  py::array_t<T> out = newNumpyArray<T>({static_cast<py::ssize_t>(count)});
  // Zero counts skip memcpy, so the data pointer is never read then.
  if (count != 0) std::memcpy(out.mutable_data(), data, count * sizeof(T));
  return out;
}

// Explicit instantiation lets the header declare these templates while their bodies stay here.
#define VARNELKIT_CONVERSIONS_FOR(T)                                                        \
  template arma::Col<T> numpyToArmaCol<T>(const NumpyIn<T>&, const char*);                 \
  template arma::Row<T> numpyToArmaRow<T>(const NumpyIn<T>&, const char*);                  \
  template arma::Mat<T> numpyToArmaMat<T>(const NumpyIn<T>&, const char*);                  \
  template arma::Mat<T> numpyToArmaMatTransposed<T>(const NumpyIn<T>&, const char*);        \
  template py::array_t<T> newNumpyArray<T>(const std::vector<py::ssize_t>&);                \
  template py::array_t<T> vectorToNumpy<T>(const T*, std::size_t);

VARNELKIT_CONVERSIONS_FOR(float)
VARNELKIT_CONVERSIONS_FOR(double)
VARNELKIT_CONVERSIONS_FOR(arma::uword)

#undef VARNELKIT_CONVERSIONS_FOR

}  // namespace vrn::discretizers_py
