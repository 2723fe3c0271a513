#pragma once

// numpy's C API for the Discretizers module. The module entry defines
// VARNELKIT_DISCRETIZERS_OWNS_NUMPY_API before including this header and fills the API
// table; every other translation unit of the module uses that table.
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL VARNELKIT_DISCRETIZERS_ARRAY_API
#ifndef VARNELKIT_DISCRETIZERS_OWNS_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
