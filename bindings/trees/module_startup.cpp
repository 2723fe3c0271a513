/*
 * Runs module start-up in a fixed order: the version check comes before any binding state is
 * touched, then the shared internals, module creation and the caller's body. Every failure leaves
 * an ImportError set and returns null. importNumpyApi clears numpy's error and throws, so its
 * failure reaches the std::exception branch here.
 */
#include "bindings/trees/module_startup.hpp"

#include <stdexcept>
#include <string>

#include "bindings/trees/interpreter_version.hpp"

PyObject* startExtensionModule(const char* name, PyModuleDef* definition,
                               void (*body)(pybind11::module_&)) {
  if (auto error = interpreterVersionError(VARNELKIT_PY_BUILD_VERSION, Py_GetVersion())) {
    PyErr_SetString(PyExc_ImportError, error->c_str());
    return nullptr;
  }
  try {
    pybind11::detail::get_internals();
    auto module = pybind11::module_::create_extension_module(name, nullptr, definition);
    body(module);
    return module.ptr();  // the interpreter takes over the reference PyModule_Create made
  } catch (pybind11::error_already_set& e) {
    // Sets ImportError with the original Python error as its cause; control then falls through to
    // the null return.
    pybind11::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return nullptr;
}

void importNumpyApi(const char* moduleName, int (*importFunction)()) {
  if (importFunction() < 0) {
    PyErr_Clear();
    throw std::runtime_error(std::string(moduleName) +
                             ": numpy.core.multiarray failed to import; ensure numpy is "
                             "installed and importable before importing this module");
  }
}
