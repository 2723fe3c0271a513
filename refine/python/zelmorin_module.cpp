// Entry of the Zelmorin extension module: in-place refinement of fitted Varnel trees.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/trees/module_startup.hpp"
#include "bindings/trees/numpy_api.hpp"
#include "bindings/trees/unsigned_int_argument.hpp"
#include "refine/python/python_number_arguments.hpp"
#include "refine/python/zel_context.hpp"

namespace py = pybind11;
using vrn::bindings::UnsignedIntArgument;

namespace {

const char* const kZelmorinDoc =
    "Refine a fitted ClassificationVarnelTree or RegressionVarnelTree in place. X is "
    "(n_samples, n_features) float32; y is 1-D class labels (uint) or float targets matching "
    "the tree type. Runs up to n_runs bottom-up sweeps. In weighted reward units, lambda_ "
    "penalizes single-feature routers by lambda_ * nodeSampleCount and pair routers by "
    "zel_pair_scale * lambda_ * nodeSampleCount; dummy routers are unpenalized.";

void initZelmorinModule(py::module_& module) {
  importNumpyApi("Zelmorin", importTreesNumpyApi);
  module.attr("__doc__") = "Zelmorin (ZEL) refinement for fitted varnel trees.";
  module.def(
      "Zelmorin",
      [](const py::object& tree, const py::array& X, const py::array& y,
         const py::object& sampleWeight, UnsignedIntArgument nRuns, zel::FloatArgument lambda,
         zel::FloatArgument zelPairScale) {
        // The wrapper types only shape the generated signature, so their values are unwrapped
        // here. By default n_runs is 10, there is no penalty, and pairs cost 10% more.
        zel::refineTreeInPlace(tree, X, y, sampleWeight, nRuns.value, lambda.value,
                               zelPairScale.value);
      },
      py::arg("tree"), py::arg("X"), py::arg("y"), py::arg("sample_weight") = py::none(),
      py::arg("n_runs") = UnsignedIntArgument{10}, py::arg("lambda_") = zel::FloatArgument{0.0},
      py::arg("zel_pair_scale") = zel::FloatArgument{1.1}, kZelmorinDoc);
}

// Has static storage because it is handed over by address and must outlive this call.
PyModuleDef zelmorinModuleDefinition{};

}  // namespace

// Python finds the initialiser by the name PyInit_ followed by the module name, so it has to stay
// in step with "Zelmorin".
extern "C" PYBIND11_EXPORT PyObject* PyInit_Zelmorin() {
  return startExtensionModule("Zelmorin", &zelmorinModuleDefinition, initZelmorinModule);
}
