#pragma once

#include <pybind11/pybind11.h>

#include <armadillo>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/discretizers/bin_outputs.hpp"
#include "bindings/discretizers/numpy_arma_conversion.hpp"
#include "bindings/discretizers/train_arguments.hpp"
#include "bindings/trees/bound_callables.hpp"
#include "discretizers/class_count_storage.hpp"
#include "discretizers/inner_discretizer.hpp"

// The members shared by the four discretizer classes, written once over the wrapper type.
// A wrapper provides:
//   Targets                 arma::uword (class labels) or float (regression targets)
//   defaultCriterion        the criterion name used when none is given
//   Wrapper(criterion)      construction from a criterion name
//   trainAside(train)       calls train on the ClassificationDiscretizer or
//                           RegressionDiscretizer interface of a new discretizer like the
//                           held one, and puts it in place of the held one once it returns
//   bins()                  its InnerDiscretizer interface (const and non-const)
//   binPredictionRows()     its per-bin prediction rows, one entry per output
namespace vrn::discretizers_py {

template <typename Wrapper>
inline constexpr bool isClassificationWrapper =
    std::is_same_v<typename Wrapper::Targets, arma::uword>;

// Names the class in Train's messages, as "ClassificationVarnelTree::fit" does for a tree.
template <typename Wrapper>
std::string trainCaller() {
  return vrn::bindings::registeredClassName<Wrapper>() + "::Train";
}

template <typename Wrapper>
void trainClassificationDiscretizer(Wrapper& self, const NumpyIn<float>& X,
                                    const NumpyIn<arma::uword>& features,
                                    const ClassLabelsArgument& y, const py::object& numClasses,
                                    arma::uword minLeafSize, double minGainSplit,
                                    arma::uword maxDepth, arma::uword maxLeafNodes,
                                    const py::object& sampleWeight) {
  const arma::Mat<float> samples = featureMatrixFromNumpy(X);
  const arma::Col<arma::uword> rows = featureListFromNumpy(features);
  const arma::Mat<arma::uword> labels = classLabelsFromNumpy(y, samples.n_cols);
  const std::vector<arma::uword> classCounts = classCountsFromPython(numClasses, labels.n_rows);
  const arma::Row<float> weights =
      sampleWeightsFromPython(sampleWeight, samples.n_cols, trainCaller<Wrapper>());
  checkClassWeightStorage(classCounts, trainCaller<Wrapper>());
  self.trainAside([&](typename Wrapper::Trainer& discretizer) {
    discretizer.train(samples, rows, labels, classCounts, minLeafSize, minGainSplit, maxDepth,
                      maxLeafNodes, weights);
  });
}

template <typename Wrapper>
void trainRegressionDiscretizer(Wrapper& self, const NumpyIn<float>& X,
                                const NumpyIn<arma::uword>& features, const NumpyIn<float>& y,
                                arma::uword minLeafSize, double minGainSplit,
                                arma::uword maxDepth, arma::uword maxLeafNodes,
                                const py::object& sampleWeight) {
  const arma::Mat<float> samples = featureMatrixFromNumpy(X);
  const arma::Col<arma::uword> rows = featureListFromNumpy(features);
  const arma::Mat<float> targets = targetsFromNumpy(y, samples.n_cols);
  const arma::Row<float> weights =
      sampleWeightsFromPython(sampleWeight, samples.n_cols, trainCaller<Wrapper>());
  self.trainAside([&](typename Wrapper::Trainer& discretizer) {
    discretizer.train(samples, rows, targets, minLeafSize, minGainSplit, maxDepth, maxLeafNodes,
                      weights);
  });
}

template <typename Wrapper>
py::array_t<arma::uword> transformSamples(const Wrapper& self, const NumpyIn<float>& X) {
  const arma::Mat<float> samples = featureMatrixFromNumpy(X);
  const auto& discretizer = self.bins();
  arma::Col<arma::uword> binIds;
  discretizer.transform(samples, binIds);
  return uvecToNumpy(binIds);
}

template <typename Wrapper>
py::list leafNodeWeights(const Wrapper& self) {
  return binWeightsToList(self.bins().binWeights());
}

template <typename Wrapper>
py::list inSampleDiscretizations(const Wrapper& self) {
  return binSampleIndicesToList(self.bins().binSampleIndices());
}

template <typename Wrapper>
py::array binPredictions(const Wrapper& self) {
  if (!self.bins().isTrained()) {
    throw std::runtime_error("Cannot use discretizer outputs without first training it");
  }
  if constexpr (isClassificationWrapper<Wrapper>) {
    return classBinPredictionsToNumpy(self.binPredictionRows());
  } else {
    return regressionBinPredictionsToNumpy(self.binPredictionRows());
  }
}

template <typename Wrapper>
arma::uword leafCount(const Wrapper& self) {
  return self.bins().numLeaves();
}

template <typename Wrapper>
void overwriteLeafCount(Wrapper& self, arma::uword count) {
  self.bins().setNumLeaves(count);
}

// Registers one discretizer class with its seven members, in their fixed order. Every member
// goes through boundMethod: its self must have run __init__, and its int arguments must be
// ints.
template <typename Wrapper>
void registerDiscretizerClass(py::module_& module, const char* name) {
  using vrn::bindings::boundMethod;
  py::class_<Wrapper> cls(module, name);
  cls.def(py::init<const std::string&>(), py::arg("criterion") = Wrapper::defaultCriterion);
  if constexpr (isClassificationWrapper<Wrapper>) {
    cls.def("Train", boundMethod(&trainClassificationDiscretizer<Wrapper>), py::arg("X"),
            py::arg("features"), py::arg("y"), py::arg("numClasses"),
            py::arg("minLeafSize") = 1, py::arg("minGainSplit") = 1e-07,
            py::arg("maxDepth") = 0, py::arg("maxLeafNodes") = 0,
            py::arg("sample_weight") = py::none());
  } else {
    cls.def("Train", boundMethod(&trainRegressionDiscretizer<Wrapper>), py::arg("X"),
            py::arg("features"), py::arg("y"), py::arg("minLeafSize") = 1,
            py::arg("minGainSplit") = 1e-07, py::arg("maxDepth") = 0,
            py::arg("maxLeafNodes") = 0, py::arg("sample_weight") = py::none());
  }
  cls.def("getLeafNodeWeights", boundMethod(&leafNodeWeights<Wrapper>));
  cls.def("transform", boundMethod(&transformSamples<Wrapper>), py::arg("X"));
  cls.def("getInSampleDiscretizations", boundMethod(&inSampleDiscretizations<Wrapper>));
  cls.def("getBinPredictions", boundMethod(&binPredictions<Wrapper>));
  cls.def_property("numLeaves", boundMethod(&leafCount<Wrapper>),
                   boundMethod(&overwriteLeafCount<Wrapper>));
}

}  // namespace vrn::discretizers_py
