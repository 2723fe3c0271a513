#pragma once

// numpy's C API for the modules that share the tree bindings' array helpers (VarnelTrees and
// the refinement module). numpy_api.cpp alone defines the API table; it is linked into each
// such module, so every module owns its own copy and must fill it at start-up through
// importTreesNumpyApi before any helper runs.
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL VARNELKIT_TREES_ARRAY_API
#ifndef VARNELKIT_TREES_OWNS_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

// Fills this module's API table; negative with a Python error set on failure. Meant for
// importNumpyApi (module_startup.hpp), which turns the failure into the module's message.
int importTreesNumpyApi();
