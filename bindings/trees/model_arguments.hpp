#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "discretizers/feature_info.hpp"
#include "discretizers/learning_criterion.hpp"
#include "trees/feature_bagging.hpp"

// The non-array arguments of the tree models: feature descriptions, max_features, num_classes
// and criterion names. Every refusal is std::invalid_argument; errors raised by Python itself
// (a failed iteration, an element the binding layer cannot cast) pass through. Messages quote
// the value as passed, except the max_features string, quoted normalised.
namespace vrn::bindings {

namespace py = pybind11;

// A list of dicts {"type": "continuous" | "categorical" (or an alias), "indices": [...]}.
std::vector<FeatureInfo> parseFeatures(const py::handle& features);
// None or 0: every feature; "sqrt" / "log2"; a positive int cap; a float fraction in (0, 1].
FeatureBaggingFn parseMaxFeatures(const py::handle& maxFeatures);
// One class count for every output, or a non-empty iterable of counts, one per output.
std::vector<arma::uword> parseTreeNumClasses(const py::handle& numClasses);
LearningCriterion parseClassificationCriterion(const std::string& criterion);
LearningCriterion parseRegressionCriterion(const std::string& criterion);

}  // namespace vrn::bindings
