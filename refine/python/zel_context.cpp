#include "refine/python/zel_context.hpp"

#include <cmath>
#include <stdexcept>

#include "bindings/trees/initialised_self.hpp"
#include "refine/classification_zel_adapter.hpp"
#include "refine/refinement_sweeps.hpp"
#include "refine/regression_zel_adapter.hpp"

namespace zel {

namespace {

using vrn::bindings::ClassificationVarnelTreePy;
using vrn::bindings::RegressionVarnelTreePy;

// isinstance against the class that VarnelTrees registered for Wrapper; false when it has
// registered none (VarnelTrees not imported in this interpreter).
template <typename Wrapper>
bool isInstanceOf(const py::handle& object) {
  const py::detail::type_info* registered = py::detail::get_type_info(typeid(Wrapper));
  if (registered == nullptr) return false;
  const int result = PyObject_IsInstance(object.ptr(), reinterpret_cast<PyObject*>(registered->type));
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

void requireSameSampleCount(arma::uword ySamples, arma::uword xSamples) {
  if (ySamples != xSamples) {
    throw std::invalid_argument("y.shape[0] must equal X.shape[0] (number of samples)");
  }
}

}  // namespace

ZelContext::ZelContext(const py::handle& tree, const py::array& X, const py::array& y,
                       const py::handle& sampleWeight)
    : X(vrn::bindings::viewFeatureMatrix(X)),
      sampleWeights(vrn::bindings::toSampleWeights(sampleWeight, this->X.matrix.n_cols)) {
  const arma::uword n = this->X.matrix.n_cols;
  if (isInstanceOf<ClassificationVarnelTreePy>(tree)) {
    auto& wrapper = vrn::bindings::initialisedWrapper<ClassificationVarnelTreePy>(tree);
    modelInUse.emplace(wrapper.inUse, "Zelmorin");
    ClassificationVarnelTree& model = *wrapper.model;
    classLabels = vrn::bindings::toClassLabels(y);
    requireSameSampleCount(classLabels.n_cols, n);
    fitted = model.fitted;
    adapter = std::make_unique<ClassificationZelAdapter>(model, this->X.matrix, classLabels,
                                                         sampleWeights);
  } else if (isInstanceOf<RegressionVarnelTreePy>(tree)) {
    auto& wrapper = vrn::bindings::initialisedWrapper<RegressionVarnelTreePy>(tree);
    modelInUse.emplace(wrapper.inUse, "Zelmorin");
    RegressionVarnelTree& model = *wrapper.model;
    regressionTargets.reset(new vrn::bindings::NumpyMatView(vrn::bindings::viewRegressionTargets(y)));
    requireSameSampleCount(regressionTargets->matrix.n_cols, n);
    fitted = model.fitted;
    adapter = std::make_unique<RegressionZelAdapter>(model, this->X.matrix, regressionTargets->matrix,
                                                     sampleWeights);
  } else {
    throw std::runtime_error(
        "Zelmorin: tree type is not supported; expected a ClassificationVarnelTree or "
        "RegressionVarnelTree from VarnelTrees");
  }
}

void refineTreeInPlace(const py::object& tree, const py::array& X, const py::array& y,
                       const py::object& sampleWeight, arma::uword nRuns, double lambda,
                       double zelPairScale) {
  if (!std::isfinite(zelPairScale) || zelPairScale < 0.0) {
    throw std::invalid_argument("zel_pair_scale must be finite and non-negative");
  }
  // A non-finite penalty makes every router's score NaN, so no router would ever be accepted.
  // A negative one is allowed: it favours routers over the dummy.
  if (!std::isfinite(lambda)) throw std::invalid_argument("lambda_ must be finite");
  ZelContext context(tree, X, y, sampleWeight);
  if (!context.fitted) throw std::logic_error("Zelmorin: model is not fitted");
  {
    // Nothing below touches Python; the context, which holds Python references, is released
    // after the lock is back.
    py::gil_scoped_release release;
    refine(*context.adapter, nRuns, lambda, zelPairScale);
  }
}

}  // namespace zel
