/*
 * Turns each Python argument of Train into an owned Armadillo value, testing rank and length
 * before any value is used. Features and targets are transposed so that each sample is one column.
 * Class labels have their shape and values checked before the cast to unsigned. numClasses is one
 * int or an iterable of ints, and missing sample weights become ones.
 */
#include "bindings/discretizers/train_arguments.hpp"

#include <stdexcept>
#include <utility>

#include "bindings/trees/class_label_values.hpp"
#include "bindings/trees/unsigned_int_argument.hpp"
#include "discretizers/sample_weight_checks.hpp"

namespace vrn::discretizers_py {

arma::Mat<float> featureMatrixFromNumpy(const NumpyIn<float>& X) {
  return numpyToArmaMatTransposed(X,
                                  "X must be a 2D numpy array with shape (N_samples, N_features)");
}

arma::Col<arma::uword> featureListFromNumpy(const NumpyIn<arma::uword>& features) {
  return numpyToArmaCol(features, "features must be a 1D numpy array");
}

namespace {

const char* const kTargetsWrongRank =
    "y must be a 1D (n_samples,) or 2D (n_samples, n_outputs) numpy array";

void requireTargetShape(const py::array& y, arma::uword nSamples) {
  if (y.ndim() != 1 && y.ndim() != 2) throw std::invalid_argument(kTargetsWrongRank);
  // shape(0) is read only after the rank test passes; y of shape (4, 2) with nSamples 5 fails
  // here.
  if (static_cast<arma::uword>(y.shape(0)) != nSamples) {
    throw std::invalid_argument("y length must match X.shape[0]");
  }
}

}  // namespace

template <typename T>
arma::Mat<T> targetsFromNumpy(const NumpyIn<T>& y, arma::uword nSamples) {
  requireTargetShape(y, nSamples);
  // y of shape (5,) gives a 1 x 5 matrix, and y of shape (5, 3) gives a 3 x 5 one.
  if (y.ndim() == 1) return numpyToArmaRow(y, kTargetsWrongRank);
  return numpyToArmaMatTransposed(y, kTargetsWrongRank);
}

template arma::Mat<float> targetsFromNumpy<float>(const NumpyIn<float>&, arma::uword);
template arma::Mat<arma::uword> targetsFromNumpy<arma::uword>(const NumpyIn<arma::uword>&,
                                                              arma::uword);

arma::Mat<arma::uword> classLabelsFromNumpy(const ClassLabelsArgument& y, arma::uword nSamples) {
  // The shape, then the values, are checked on the array as given, before NumpyIn<arma::uword>
  // casts it unsafely.
  requireTargetShape(y.given, nSamples);
  vrn::bindings::checkClassLabelValues(y.given);
  return targetsFromNumpy(NumpyIn<arma::uword>(y.given), nSamples);
}

std::vector<arma::uword> classCountsFromPython(const py::object& numClasses,
                                               arma::uword nOutputs) {
  const py::module_ numbers = py::module_::import("numbers");
  // Tested first because numbers.Integral includes bool, so True would otherwise count as one
  // class.
  if (Py_IS_TYPE(numClasses.ptr(), &PyBool_Type)) {
    throw std::invalid_argument("numClasses cannot be bool");
  }
  if (py::isinstance(numClasses, numbers.attr("Integral"))) {
    // 3 with nOutputs 2 gives {3, 3}.
    return std::vector<arma::uword>(nOutputs, vrn::bindings::toUnsignedInt(numClasses));
  }
  PyObject* iterator = PyObject_GetIter(numClasses.ptr());
  if (iterator == nullptr) {
    // Only a non-iterable's TypeError becomes invalid_argument; any other error from iter()
    // propagates as raised.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    throw std::invalid_argument("numClasses must be an int or a sequence of ints");
  }
  std::vector<arma::uword> counts;
  // Stealing the new reference releases the iterator even when toUnsignedInt throws on an item.
  for (py::handle item : py::reinterpret_steal<py::iterator>(iterator)) {
    counts.push_back(vrn::bindings::toUnsignedInt(item));
  }
  // Checked after all items are read, so a bad item is reported first; [2, 3] with nOutputs 3
  // fails here.
  if (counts.size() != nOutputs) {
    throw std::invalid_argument(
        "numClasses sequence length must match the number of outputs (y.shape[1])");
  }
  return counts;
}

arma::Row<float> sampleWeightsFromPython(const py::object& sampleWeight, arma::uword nSamples,
                                         const std::string& caller) {
  arma::Row<float> row;
  if (sampleWeight.is_none()) {
    row.ones(nSamples);
  } else {
    // numpy's own conversion error, if any, passes through unchanged.
    const NumpyIn<float> weights(sampleWeight);
    row = numpyToArmaRow(weights, "sample_weights must be a 1D numpy array");
    if (row.n_elem != nSamples) {
      throw std::invalid_argument("sample_weights length must match X.shape[0]");
    }
  }
  // Runs on the default ones as well as on given weights.
  checkTrainingSampleWeights(row, caller);
  return row;
}

}  // namespace vrn::discretizers_py
