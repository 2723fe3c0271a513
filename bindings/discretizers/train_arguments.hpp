#pragma once

#include <pybind11/pybind11.h>

#include <armadillo>
#include <string>
#include <vector>

#include "bindings/discretizers/class_labels_argument.hpp"
#include "bindings/discretizers/numpy_arma_conversion.hpp"

// Conversion and shape checks of the Train arguments, one function per argument, called in
// the order the checks must run. Each returns owned values and touches no discretizer.
namespace vrn::discretizers_py {

// X of shape (n_samples, n_features) into the n_features x n_samples matrix the
// discretizers read (also used by transform).
arma::Mat<float> featureMatrixFromNumpy(const NumpyIn<float>& X);

// The 1-D list of feature rows.
arma::Col<arma::uword> featureListFromNumpy(const NumpyIn<arma::uword>& features);

// y of shape (n,) or (n, n_outputs) into n_outputs x n; n must equal nSamples.
template <typename T>
arma::Mat<T> targetsFromNumpy(const NumpyIn<T>& y, arma::uword nSamples);

// Class labels of shape (n,) or (n, n_outputs) into n_outputs x n: the shape is checked as
// for any y, then every value must be a class label (checkClassLabelValues).
arma::Mat<arma::uword> classLabelsFromNumpy(const ClassLabelsArgument& y, arma::uword nSamples);

// numClasses as one int for every output or a sequence of one int per output.
std::vector<arma::uword> classCountsFromPython(const py::object& numClasses,
                                               arma::uword nOutputs);

// sample_weight: None means weight 1.0 for every sample; anything else must convert to a
// 1-D float32 array of nSamples entries. The weights must be usable for training
// (checkTrainingSampleWeights, its messages starting with caller).
arma::Row<float> sampleWeightsFromPython(const py::object& sampleWeight, arma::uword nSamples,
                                         const std::string& caller);

}  // namespace vrn::discretizers_py
