#pragma once

#include <pybind11/pybind11.h>

// Start-up shared by the extension modules: refuse a foreign interpreter version, set up
// the shared binding registry, create the module and run its body. A native exception from
// the body becomes ImportError with its text; a Python error becomes ImportError
// "initialization failed" caused by it. Returns a new reference, or null with an error set.
PyObject* startExtensionModule(const char* name, PyModuleDef* definition,
                               void (*body)(pybind11::module_&));

// Imports numpy's C API for the calling module; on failure throws std::runtime_error
// naming the module.
void importNumpyApi(const char* moduleName, int (*importFunction)());
