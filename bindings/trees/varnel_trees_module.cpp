// Entry of the VarnelTrees extension module: the two tree models.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/trees/bound_callables.hpp"
#include "bindings/trees/module_startup.hpp"
#include "bindings/trees/numpy_api.hpp"
#include "bindings/trees/varnel_tree_py.hpp"

namespace py = pybind11;
using vrn::bindings::ClassificationVarnelTreePy;
using vrn::bindings::RegressionVarnelTreePy;
using vrn::bindings::boundFunction;
using vrn::bindings::boundMethod;

namespace {

// Shared by both classes' feature_importance properties.
const char* const kFeatureImportanceDoc =
    "Normalized feature importances aligned with the features sequence passed to fit. "
    "Available only after training.";
const char* const kTreeExportDoc = "Return a flat snapshot of the fitted tree as a Python dict.";
// Docstring of the regression constructor only; the classification constructor passes a null doc
// instead.
const char* const kRegressionInitDoc =
    "Regression tree: inner bins are round-robin seeded. ``squared_error`` runs\n"
    "coordinate descent and keeps the map only if branch MSE improves clearly vs the seed;\n"
    "otherwise the snapshot is restored and the branch objective is rebuilt.\n"
    "``absolute_error`` / ``mae`` skip coordinate descent by default.";

// The constructor: the leading keywords (criterion, and num_classes for classification), then
// the keywords both classes share, with their defaults as Python objects so that the
// generated signature shows them as Python values. A null doc leaves the docstring empty.
// Its int keywords take ints only (boundFunction).
template <typename Class, typename Factory, typename... Leading>
void defineConstructor(Class& cls, Factory factory, const char* doc, Leading... leading) {
  // The leading keywords are spliced in before the shared ones, so the full keyword order must
  // match the factory's parameter order: criterion (and num_classes) first, then num_partitions
  // through branching_penalty, exactly as makeClassificationVarnelTreePy and
  // makeRegressionVarnelTreePy declare them. Reordering a keyword here without reordering the
  // factory would bind values to the wrong parameters.
  cls.def(py::init(boundFunction(factory)), leading..., py::arg("num_partitions") = py::int_(2),
          py::arg("outer_min_leaf_size") = py::int_(1),
          py::arg("outer_min_gain_split") = py::float_(1e-7),
          py::arg("outer_max_depth") = py::int_(0), py::arg("outer_max_leaf_nodes") = py::int_(0),
          py::arg("inner_min_leaf_size") = py::int_(1),
          py::arg("inner_min_gain_split") = py::float_(1e-7),
          py::arg("inner_max_depth") = py::int_(0), py::arg("inner_max_leaf_nodes") = py::int_(0),
          py::arg("coordinate_descent_max_iters") = py::int_(10),
          py::arg("coordinate_descent_patience") = py::int_(5),
          py::arg("random_state") = py::int_(42), py::arg("max_features") = py::none(),
          py::arg("pairwise_candidates") = py::int_(0),
          py::arg("pairwise_penalty") = py::float_(0.0),
          py::arg("branching_penalty") = py::float_(0.0), doc);
}

// Every member goes through boundMethod: its self must have run __init__, and its int
// arguments must be ints.
void registerClassificationTree(py::module_& module) {
  using Py = ClassificationVarnelTreePy;
  // The Python name is the same string as the header's kPythonName.
  py::class_<Py> cls(module, "ClassificationVarnelTree");
  // num_classes has no default, so a Python caller must supply it; criterion defaults to "gini".
  defineConstructor(cls, &vrn::bindings::makeClassificationVarnelTreePy, nullptr,
                    py::arg("criterion") = py::str("gini"), py::arg("num_classes"));
  // features has no default even though it follows sample_weight, so every call to fit must pass
  // it, by keyword or as the fourth positional argument.
  cls.def("fit", boundMethod(&Py::fit), py::arg("X"), py::arg("y"),
           py::arg("sample_weight") = py::none(), py::arg("features"),
           "Fit the routing tree. X is (n_samples, n_features) float32; y is uint class labels, "
           "1-D (n_samples,) or 2-D (n_samples, n_outputs). Optional sample_weight is 1-D "
           "float32.")
      .def("predict", boundMethod(&Py::predict), py::arg("X"),
           "Predict class labels for X (shape (n_samples, n_features)). Returns (n_samples,) "
           "for a single output or (n_samples, n_outputs) for multi-output.")
      .def("predict_proba", boundMethod(&Py::predictProba), py::arg("X"),
           "Predict class probabilities for X. Single output: a (n_samples, n_classes) array. "
           "Multi-output: a list of such arrays, one per output.")
      .def_property_readonly("num_leaves", boundMethod(&Py::numLeaves))
      .def_property_readonly("num_nodes", boundMethod(&Py::numNodes))
      .def_property_readonly("n_outputs", boundMethod(&Py::nOutputs))
      .def_property_readonly("classes_per_output", boundMethod(&Py::classesPerOutput))
      .def_property_readonly("is_fitted", boundMethod(&Py::isFitted))
      .def_property_readonly("has_pair_nodes", boundMethod(&Py::hasPairNodes))
      .def_property_readonly("feature_importance", boundMethod(&Py::featureImportance),
                             kFeatureImportanceDoc)
      .def("tree_export", boundMethod(&Py::treeExport), kTreeExportDoc);
}

// Mirrors registerClassificationTree, minus num_classes, predict_proba and classes_per_output,
// plus the two leaf properties.
void registerRegressionTree(py::module_& module) {
  using Py = RegressionVarnelTreePy;
  py::class_<Py> cls(module, "RegressionVarnelTree");
  // The regression constructor has no num_classes keyword; criterion defaults to "squared_error".
  defineConstructor(cls, &vrn::bindings::makeRegressionVarnelTreePy, kRegressionInitDoc,
                    py::arg("criterion") = py::str("squared_error"));
  // As in the classification class, features has no default and must be passed on every call.
  cls.def("fit", boundMethod(&Py::fit), py::arg("X"), py::arg("y"),
           py::arg("sample_weight") = py::none(), py::arg("features"),
           "Fit the routing tree. X is (n_samples, n_features) float32; y is float32 targets, "
           "1-D (n_samples,) or 2-D (n_samples, n_outputs). Optional sample_weight is 1-D "
           "float32.")
      .def("predict", boundMethod(&Py::predict), py::arg("X"),
           "Predict targets for X. Returns (n_samples,) for a single output or "
           "(n_samples, n_outputs) for multi-output.")
      .def_property_readonly("num_leaves", boundMethod(&Py::numLeaves))
      .def_property_readonly("num_nodes", boundMethod(&Py::numNodes))
      .def_property_readonly("n_outputs", boundMethod(&Py::nOutputs))
      .def_property_readonly("is_fitted", boundMethod(&Py::isFitted))
      .def_property_readonly("has_pair_nodes", boundMethod(&Py::hasPairNodes))
      .def_property_readonly("feature_importance", boundMethod(&Py::featureImportance),
                             kFeatureImportanceDoc)
      .def_property_readonly("leaf_regression_stats", boundMethod(&Py::leafRegressionStats))
      .def_property_readonly("leaf_num_samples", boundMethod(&Py::leafNumSamples))
      .def("tree_export", boundMethod(&Py::treeExport), kTreeExportDoc);
}

// The NumPy API is imported before either class is registered, ahead of any method that converts
// arrays.
void initVarnelTreesModule(py::module_& module) {
  importNumpyApi("VarnelTrees", importTreesNumpyApi);
  module.attr("__doc__") = "Varnel Tree bindings (classification and regression).";
  registerClassificationTree(module);
  registerRegressionTree(module);
}

// Zero-initialised at namespace scope so that it outlives the call that starts the module;
// startExtensionModule receives its address.
PyModuleDef varnelTreesModuleDefinition{};

}  // namespace

// The exported, unmangled PyInit_VarnelTrees symbol is what the interpreter looks up on import, so
// its suffix must stay equal to the module name passed below.
extern "C" PYBIND11_EXPORT PyObject* PyInit_VarnelTrees() {
  return startExtensionModule("VarnelTrees", &varnelTreesModuleDefinition,
                              initVarnelTreesModule);
}
