// Entry of the Discretizers extension module: the inner discretizers on their own.
#include <pybind11/pybind11.h>

#define VARNELKIT_DISCRETIZERS_OWNS_NUMPY_API
#include "bindings/discretizers/numpy_api.hpp"

#include "bindings/discretizers/categorical_discretizer_py.hpp"
#include "bindings/discretizers/univariate_discretizer_py.hpp"
#include "bindings/trees/module_startup.hpp"

namespace {

// Wraps numpy's _import_array as a plain function so importNumpyApi can call it and check its
// status.
int importNumpyArrayApi() { return _import_array(); }

void initDiscretizersModule(pybind11::module_& module) {
  importNumpyApi("Discretizers", importNumpyArrayApi);
  vrn::discretizers_py::registerUnivariateDiscretizers(module);
  vrn::discretizers_py::registerCategoricalDiscretizers(module);
}

// Has static storage and is handed by address to startExtensionModule, so it outlives module
// creation.
PyModuleDef discretizersModuleDefinition{};

}  // namespace

// Python finds this entry point as PyInit_ followed by the module name, so it must stay
// PyInit_Discretizers.
extern "C" PYBIND11_EXPORT PyObject* PyInit_Discretizers() {
  return startExtensionModule("Discretizers", &discretizersModuleDefinition,
                              initDiscretizersModule);
}
