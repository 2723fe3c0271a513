#include "bindings/discretizers/train_arguments.hpp"

#include <stdexcept>
#include <utility>

namespace vrn::discretizers_py {

arma::Mat<float> featureMatrixFromNumpy(const NumpyIn<float>& X) {
  return numpyToArmaMatTransposed(X,
                                  "X must be a 2D numpy array with shape (N_samples, N_features)");
}

arma::Col<arma::uword> featureListFromNumpy(const NumpyIn<arma::uword>& features) {
  return numpyToArmaCol(features, "features must be a 1D numpy array");
}

template <typename T>
arma::Mat<T> targetsFromNumpy(const NumpyIn<T>& y, arma::uword nSamples) {
  static const char* const wrongRank =
      "y must be a 1D (n_samples,) or 2D (n_samples, n_outputs) numpy array";
  arma::Mat<T> targets;
  if (y.ndim() == 1) {
    targets = numpyToArmaRow(y, wrongRank);
  } else if (y.ndim() == 2) {
    targets = numpyToArmaMatTransposed(y, wrongRank);
  } else {
    throw std::invalid_argument(wrongRank);
  }
  if (static_cast<arma::uword>(y.shape(0)) != nSamples) {
    throw std::invalid_argument("y length must match X.shape[0]");
  }
  return targets;
}

template arma::Mat<float> targetsFromNumpy<float>(const NumpyIn<float>&, arma::uword);
template arma::Mat<arma::uword> targetsFromNumpy<arma::uword>(const NumpyIn<arma::uword>&,
                                                              arma::uword);

std::vector<arma::uword> classCountsFromPython(const py::object& numClasses,
                                               arma::uword nOutputs) {
  const py::module_ numbers = py::module_::import("numbers");
  if (Py_IS_TYPE(numClasses.ptr(), &PyBool_Type)) {
    throw std::invalid_argument("numClasses cannot be bool");
  }
  if (py::isinstance(numClasses, numbers.attr("Integral"))) {
    return std::vector<arma::uword>(nOutputs, numClasses.cast<arma::uword>());
  }
  PyObject* iterator = PyObject_GetIter(numClasses.ptr());
  if (iterator == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    throw std::invalid_argument("numClasses must be an int or a sequence of ints");
  }
  std::vector<arma::uword> counts;
  for (py::handle item : py::reinterpret_steal<py::iterator>(iterator)) {
    counts.push_back(item.cast<arma::uword>());
  }
  if (counts.size() != nOutputs) {
    throw std::invalid_argument(
        "numClasses sequence length must match the number of outputs (y.shape[1])");
  }
  return counts;
}

arma::Row<float> sampleWeightsFromPython(const py::object& sampleWeight, arma::uword nSamples) {
  if (sampleWeight.is_none()) return arma::Row<float>(nSamples, arma::fill::ones);
  // numpy's own conversion error, if any, passes through unchanged.
  const NumpyIn<float> weights(sampleWeight);
  arma::Row<float> row = numpyToArmaRow(weights, "sample_weights must be a 1D numpy array");
  if (row.n_elem != nSamples) {
    throw std::invalid_argument("sample_weights length must match X.shape[0]");
  }
  return row;
}

}  // namespace vrn::discretizers_py
