/*
 * Defined first so that this translation unit defines the numpy API table.
 */
#define VARNELKIT_TREES_OWNS_NUMPY_API
#include "bindings/trees/numpy_api.hpp"

int importTreesNumpyApi() { return _import_array(); }
