/*
 * Wraps one categorical discretizer, classification or regression, for Python. The wrapper holds
 * the discretizer by value; training builds a fresh discretizer with the held criterion, trains it
 * and only then moves it in, while read-side members go straight to the held one. Both wrappers
 * are registered through the shared discretizer class template.
 */
#include "bindings/discretizers/categorical_discretizer_py.hpp"

#include <string>
#include <utility>
#include <vector>

#include "bindings/discretizers/discretizer_class.hpp"
#include "bindings/discretizers/discretizer_tasks.hpp"
#include "discretizers/categorical_discretizer.hpp"

namespace vrn::discretizers_py {

namespace {

// Owns one categorical discretizer by value; its criterion is a field of the discretizer.
template <typename Task, typename Discretizer>
class CategoricalDiscretizerPy {
 public:
  using Targets = typename Task::Targets;
  using Trainer = typename Task::Trainer;
  using PredictionRows = std::vector<std::vector<Targets>>;
  static constexpr const char* defaultCriterion = Task::defaultCriterion;

  explicit CategoricalDiscretizerPy(const std::string& criterion)
      : held(Task::defaultLearningCriterion) {
    Discretizer selected(Task::criterionFromName(criterion));
    held = std::move(selected);
  }

  // A training that fails part way leaves the discretizer that was held before.
  template <typename Train>
  void trainAside(Train&& train) {
    // Only the criterion carries over from the held discretizer; if train throws, the move below
    // never runs and the held one stays as it was.
    Discretizer fresh(held.criterion());
    train(static_cast<Trainer&>(fresh));
    held = std::move(fresh);
  }
  InnerDiscretizerD& bins() { return held; }
  const InnerDiscretizerD& bins() const { return held; }
  const PredictionRows& binPredictionRows() const { return held.binPredictions(); }

 private:
  Discretizer held;
};

using CategoricalClassificationDiscretizerPy =
    CategoricalDiscretizerPy<ClassificationTask, CategoricalClassificationDiscretizer>;
using CategoricalRegressionDiscretizerPy =
    CategoricalDiscretizerPy<RegressionTask, CategoricalRegressionDiscretizer>;

}  // namespace

void registerCategoricalDiscretizers(py::module_& module) {
  registerDiscretizerClass<CategoricalClassificationDiscretizerPy>(
      module, "CategoricalClassificationDiscretizer");
  registerDiscretizerClass<CategoricalRegressionDiscretizerPy>(
      module, "CategoricalRegressionDiscretizer");
}

}  // namespace vrn::discretizers_py
