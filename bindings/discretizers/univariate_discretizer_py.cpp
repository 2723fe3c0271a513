#include "bindings/discretizers/univariate_discretizer_py.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bindings/discretizers/discretizer_class.hpp"
#include "bindings/discretizers/discretizer_tasks.hpp"
#include "discretizers/univariate_discretizer.hpp"

namespace vrn::discretizers_py {

namespace {

// Owns one univariate discretizer by value. The splitter is a template argument of the
// discretizer, so the two criteria of a task are two types held in one variant:
// alternative 0 for Gini / SquaredError, 1 for Entropy / AbsoluteError.
template <typename Task, typename First, typename Second>
class UnivariateDiscretizerPy {
 public:
  using Targets = typename Task::Targets;
  using Trainer = typename Task::Trainer;
  using PredictionRows = std::vector<std::vector<Targets>>;
  static constexpr const char* defaultCriterion = Task::defaultCriterion;

  explicit UnivariateDiscretizerPy(const std::string& criterion) {
    const LearningCriterion selected = Task::criterionFromName(criterion);
    // emplace destroys the current alternative first; if construction throws, the variant
    // is left valueless and every member refuses it with std::bad_variant_access.
    if (selected == Task::defaultLearningCriterion) {
      held.template emplace<0>();
    } else {
      held.template emplace<1>();
    }
  }

  // A training that fails part way leaves the discretizer that was held before.
  template <typename Train>
  void trainAside(Train&& train) {
    std::visit(
        [&](auto& current) {
          std::remove_reference_t<decltype(current)> fresh;
          train(static_cast<Trainer&>(fresh));
          current = std::move(fresh);
        },
        held);
  }
  InnerDiscretizerD& bins() {
    return std::visit([](auto& d) -> InnerDiscretizerD& { return d; }, held);
  }
  const InnerDiscretizerD& bins() const {
    return std::visit([](const auto& d) -> const InnerDiscretizerD& { return d; }, held);
  }
  const PredictionRows& binPredictionRows() const {
    return std::visit([](const auto& d) -> const PredictionRows& { return d.leafPredictions(); },
                      held);
  }

 private:
  std::variant<First, Second> held;
};

using UnivariateClassificationDiscretizerPy =
    UnivariateDiscretizerPy<ClassificationTask, UnivariateClassificationDiscretizer<GiniSplitter>,
                            UnivariateClassificationDiscretizer<EntropySplitter>>;
using UnivariateRegressionDiscretizerPy =
    UnivariateDiscretizerPy<RegressionTask, UnivariateRegressionDiscretizer<SquaredErrorSplitter>,
                            UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>>;

}  // namespace

void registerUnivariateDiscretizers(py::module_& module) {
  registerDiscretizerClass<UnivariateClassificationDiscretizerPy>(
      module, "UnivariateClassificationDiscretizer");
  registerDiscretizerClass<UnivariateRegressionDiscretizerPy>(module,
                                                              "UnivariateRegressionDiscretizer");
}

}  // namespace vrn::discretizers_py
