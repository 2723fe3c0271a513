#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "discretizers/feature_info.hpp"
#include "trees/shape_function_node.hpp"

// Pieces of the tree_export snapshot (the methods themselves are members of the wrappers in
// varnel_tree_py.hpp). Everything runs with the interpreter lock held.
namespace vrn::bindings {

namespace py = pybind11;

py::list toPyList(const std::vector<arma::uword>& values);

// The two axis dicts of a pair node; axes points at the pair router's two FeatureInfo
// records, axis 0 then axis 1. Throws std::out_of_range "invalid vector subscript" when the
// node names fewer than two logical features.
py::list pairAxesList(const ShapeFunctionNode& node, const FeatureInfo* axes);

// For a node with a categorical router: per bin, the indicator columns that, set alone, land
// in that bin, in the router's column order. Columns landing in no bin are left out.
py::list binCategoriesList(const ShapeFunctionNode& node);

}  // namespace vrn::bindings
