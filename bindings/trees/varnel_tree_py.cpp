/*
 * Builds the Python-facing tree wrappers and forwards their calls to the native models. The
 * factories parse every option up front, so a bad criterion, max_features or num_classes fails
 * before any model exists. Every method holds the wrapper's ModelUseGuard. fit and predict convert
 * and check their arrays while holding the interpreter lock, and release the lock only around the
 * native computation. Read-only accessors go through readModel, which takes the guard and applies
 * a lambda to the model.
 */
#include "bindings/trees/varnel_tree_py.hpp"

#include <stdexcept>
#include <utility>

#include "bindings/trees/model_arguments.hpp"

namespace vrn::bindings {

namespace {

// The sample counts compared are column counts, because X, labels and targets are held with one
// sample per column. This is the reason the message still speaks of shape[0].
void requireSameSampleCount(arma::uword ySamples, arma::uword xSamples) {
  if (ySamples != xSamples) {
    throw std::invalid_argument("y.shape[0] must equal X.shape[0] (number of samples)");
  }
}

py::list toIntList(const std::vector<arma::uword>& values) {
  py::list list;
  for (const arma::uword value : values) list.append(py::int_(value));
  return list;
}

// Reads the model under the wrapper's in-use guard.
template <typename Wrapper, typename Read>
auto readModel(const Wrapper& wrapper, Read read) {
  // The lambda's result is returned by value, so a vector field comes back as a copy made while
  // the guard is held.
  const ModelUseGuard guard(wrapper.inUse, Wrapper::kPythonName);
  return read(*wrapper.model);
}

}  // namespace

// Only the outer tree parameters get branchingPenalty; the inner parameters always get 0. Parsing
// runs criterion, then max_features, then num_classes, and the first refusal wins. For example,
// criterion 'bad' with num_classes [] reports the criterion. wrapper.criterion keeps the raw text,
// such as ' Gini ', for later export.
ClassificationVarnelTreePy makeClassificationVarnelTreePy(
    const std::string& criterion, const py::object& numClasses, arma::uword numPartitions,
    arma::uword outerMinLeafSize, double outerMinGainSplit, arma::uword outerMaxDepth,
    arma::uword outerMaxLeafNodes, arma::uword innerMinLeafSize, double innerMinGainSplit,
    arma::uword innerMaxDepth, arma::uword innerMaxLeafNodes, arma::uword cdMaxIters,
    arma::uword cdPatience, arma::uword randomState, const py::object& maxFeatures,
    arma::uword pairwiseCandidates, double pairwisePenalty, double branchingPenalty) {
  ClassificationVarnelTreePy wrapper;
  wrapper.criterion = criterion;
  const LearningCriterion code = parseClassificationCriterion(criterion);
  const TreeBuildingParams outer{outerMinLeafSize, outerMinGainSplit, outerMaxDepth,
                                 outerMaxLeafNodes, branchingPenalty};
  const TreeBuildingParams inner{innerMinLeafSize, innerMinGainSplit, innerMaxDepth,
                                 innerMaxLeafNodes, 0.0};
  FeatureBaggingFn bagging = parseMaxFeatures(maxFeatures);
  std::vector<arma::uword> classes = parseTreeNumClasses(numClasses);
  wrapper.model = std::make_unique<ClassificationVarnelTree>(
      code, std::move(classes), numPartitions, outer, inner,
      CoordinateDescentParams{cdMaxIters, cdPatience}, randomState, std::move(bagging),
      pairwiseCandidates, pairwisePenalty);
  return wrapper;
}

// Mirrors the classification factory without num_classes. The regression criterion table applies,
// so 'gini' is refused here.
RegressionVarnelTreePy makeRegressionVarnelTreePy(
    const std::string& criterion, arma::uword numPartitions, arma::uword outerMinLeafSize,
    double outerMinGainSplit, arma::uword outerMaxDepth, arma::uword outerMaxLeafNodes,
    arma::uword innerMinLeafSize, double innerMinGainSplit, arma::uword innerMaxDepth,
    arma::uword innerMaxLeafNodes, arma::uword cdMaxIters, arma::uword cdPatience,
    arma::uword randomState, const py::object& maxFeatures, arma::uword pairwiseCandidates,
    double pairwisePenalty, double branchingPenalty) {
  RegressionVarnelTreePy wrapper;
  wrapper.criterion = criterion;
  const LearningCriterion code = parseRegressionCriterion(criterion);
  const TreeBuildingParams outer{outerMinLeafSize, outerMinGainSplit, outerMaxDepth,
                                 outerMaxLeafNodes, branchingPenalty};
  const TreeBuildingParams inner{innerMinLeafSize, innerMinGainSplit, innerMaxDepth,
                                 innerMaxLeafNodes, 0.0};
  FeatureBaggingFn bagging = parseMaxFeatures(maxFeatures);
  wrapper.model = std::make_unique<RegressionVarnelTree>(
      code, numPartitions, outer, inner, CoordinateDescentParams{cdMaxIters, cdPatience},
      randomState, std::move(bagging), pairwiseCandidates, pairwisePenalty);
  return wrapper;
}

// ---- classification ----

void ClassificationVarnelTreePy::fit(const py::array& X, const py::array& y,
                                     const py::object& sampleWeight,
                                     const py::object& features) {
  // Every conversion and check runs before the lock is released: the feature view, labels,
  // sample-count check, weights sized to X's sample count, and features. A failure in any of them
  // leaves the model untouched.
  const ModelUseGuard guard(inUse, kPythonName);
  const NumpyMatView x = viewFeatureMatrix(X);
  const arma::Mat<arma::uword> labels = toClassLabels(y);
  requireSameSampleCount(labels.n_cols, x.matrix.n_cols);
  const arma::Row<float> weights = toSampleWeights(sampleWeight, x.matrix.n_cols);
  const std::vector<FeatureInfo> infos = parseFeatures(features);
  {
    // The lock is released only for the native fit, which touches no Python objects; the scope
    // closes before the guard is destroyed.
    py::gil_scoped_release release;
    model->fit(x.matrix, labels, weights, infos);
  }
}

// The Python array is created only after the lock is taken back, once the release scope has
// closed.
UInt64Array ClassificationVarnelTreePy::predict(const py::array& X) {
  const ModelUseGuard guard(inUse, kPythonName);
  const NumpyMatView x = viewFeatureMatrix(X);
  arma::Mat<arma::uword> predictions;
  {
    py::gil_scoped_release release;
    predictions = model->predict(x.matrix);
  }
  return predictionsToNumpy(predictions);
}

py::object ClassificationVarnelTreePy::predictProba(const py::array& X) {
  const ModelUseGuard guard(inUse, kPythonName);
  const NumpyMatView x = viewFeatureMatrix(X);
  std::vector<arma::Mat<float>> probabilities;
  {
    py::gil_scoped_release release;
    probabilities = model->predictProba(x.matrix);
  }
  // One output gives a single array, and several outputs give a list of arrays in output order.
  // With zero outputs the size is not 1, so the result is an empty list.
  if (probabilities.size() == 1) return matToNumpy(probabilities.front());
  py::list perOutput;
  for (const arma::Mat<float>& output : probabilities) perOutput.append(matToNumpy(output));
  return perOutput;
}

// Even plain field reads in these accessors take the in-use guard through readModel.
arma::uword ClassificationVarnelTreePy::numLeaves() const {
  return readModel(*this, [](const auto& m) { return m.numLeaves(); });
}

arma::uword ClassificationVarnelTreePy::numNodes() const {
  return readModel(*this, [](const auto& m) { return m.numNodes(); });
}

arma::uword ClassificationVarnelTreePy::nOutputs() const {
  return readModel(*this, [](const auto& m) { return m.numOutputs; });
}

py::list ClassificationVarnelTreePy::classesPerOutput() const {
  return readModel(*this, [](const auto& m) { return toIntList(m.classesPerOutput); });
}

bool ClassificationVarnelTreePy::isFitted() const {
  return readModel(*this, [](const auto& m) { return m.fitted; });
}

bool ClassificationVarnelTreePy::hasPairNodes() const {
  return readModel(*this, [](const auto& m) { return m.hasPairNodes(); });
}

Float64Array ClassificationVarnelTreePy::featureImportance() const {
  return readModel(*this, [](const auto& m) { return vecToNumpy(m.featureImportance()); });
}

// ---- regression ----

void RegressionVarnelTreePy::fit(const py::array& X, const py::array& y,
                                 const py::object& sampleWeight, const py::object& features) {
  const ModelUseGuard guard(inUse, kPythonName);
  const NumpyMatView x = viewFeatureMatrix(X);
  // Targets are viewed like X instead of being converted to a label matrix. The same sample-count
  // and weight checks follow.
  const NumpyMatView targets = viewRegressionTargets(y);
  requireSameSampleCount(targets.matrix.n_cols, x.matrix.n_cols);
  const arma::Row<float> weights = toSampleWeights(sampleWeight, x.matrix.n_cols);
  const std::vector<FeatureInfo> infos = parseFeatures(features);
  {
    py::gil_scoped_release release;
    model->fit(x.matrix, targets.matrix, weights, infos);
  }
}

Float64Array RegressionVarnelTreePy::predict(const py::array& X) {
  const ModelUseGuard guard(inUse, kPythonName);
  const NumpyMatView x = viewFeatureMatrix(X);
  arma::Mat<double> predictions;
  {
    py::gil_scoped_release release;
    predictions = model->predict(x.matrix);
  }
  // Converted after the lock is back; predictions are doubles here, where classification produces
  // unsigned labels.
  return predictionsToNumpy(predictions);
}

arma::uword RegressionVarnelTreePy::numLeaves() const {
  return readModel(*this, [](const auto& m) { return m.numLeaves(); });
}

arma::uword RegressionVarnelTreePy::numNodes() const {
  return readModel(*this, [](const auto& m) { return m.numNodes(); });
}

arma::uword RegressionVarnelTreePy::nOutputs() const {
  return readModel(*this, [](const auto& m) { return m.numOutputs; });
}

bool RegressionVarnelTreePy::isFitted() const {
  return readModel(*this, [](const auto& m) { return m.fitted; });
}

bool RegressionVarnelTreePy::hasPairNodes() const {
  return readModel(*this, [](const auto& m) { return m.hasPairNodes(); });
}

Float64Array RegressionVarnelTreePy::featureImportance() const {
  return readModel(*this, [](const auto& m) { return vecToNumpy(m.featureImportance()); });
}

// Both statistics accessors return copies taken under the guard, so later fits do not change
// vectors already handed out.
std::vector<std::vector<float>> RegressionVarnelTreePy::leafRegressionStats() const {
  return readModel(*this, [](const auto& m) { return m.leafRegressionStats; });
}

std::vector<arma::uword> RegressionVarnelTreePy::leafNumSamples() const {
  return readModel(*this, [](const auto& m) { return m.leafNumSamples; });
}

}  // namespace vrn::bindings
