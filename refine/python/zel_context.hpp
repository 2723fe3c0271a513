#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <armadillo>
#include <memory>
#include <optional>

#include "bindings/trees/array_conversion.hpp"
#include "bindings/trees/varnel_tree_py.hpp"
#include "refine/zel_adapter.hpp"

namespace zel {

namespace py = pybind11;

// Everything one Zelmorin call converts and recognises before it refines: the arrays, the
// model's in-use claim and the adapter over them. Built in place and never moved: the
// adapter points into the fields above it, and the views into the caller's arrays.
class ZelContext {
 public:
  // Converts and checks in this order: X, sample_weight, the tree's type, y and its sample
  // count, then builds the adapter (which checks the label rows of a classification tree).
  ZelContext(const py::handle& tree, const py::array& X, const py::array& y,
             const py::handle& sampleWeight);
  ZelContext(const ZelContext&) = delete;
  ZelContext& operator=(const ZelContext&) = delete;

  bool fitted = false;  // the model's flag when the context was built
  vrn::bindings::NumpyMatView X;
  arma::Row<float> sampleWeights;
  arma::Mat<arma::uword> classLabels;  // classification only
  std::unique_ptr<vrn::bindings::NumpyMatView> regressionTargets;  // regression only
  // The model is ours from recognition to the end of the call; released with the lock held.
  std::optional<vrn::bindings::ModelUseGuard> modelInUse;
  std::unique_ptr<ZelAdapter> adapter;  // destroyed first: it points into the fields above
};

// The bound function: refines tree in place (see the module's docstring).
void refineTreeInPlace(const py::object& tree, const py::array& X, const py::array& y,
                       const py::object& sampleWeight, arma::uword nRuns, double lambda,
                       double zelPairScale);

}  // namespace zel
