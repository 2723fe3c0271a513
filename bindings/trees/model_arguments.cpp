/*
 * Turns the Python-side arguments of the tree models into native values: feature descriptor lists,
 * the max_features choice, per-output class counts and criterion names. Every string option goes
 * through normalizeOption before it is matched, so letter case and surrounding ASCII blanks do not
 * matter. Integers go through toUnsignedInt, which refuses floats, negatives and values too large
 * for the type. The functions are stateless and independent of each other. A refusal throws
 * std::invalid_argument, while Python errors raised along the way propagate unchanged.
 */
#include "bindings/trees/model_arguments.hpp"

#include <cstdint>
#include <stdexcept>

#include "bindings/trees/normalize_option.hpp"
#include "bindings/trees/unsigned_int_argument.hpp"

namespace vrn::bindings {

namespace {

// A non-string type is turned into text with str(), so any object whose str() reads 'numeric' is
// accepted. The error quotes the text before normalisation, for example ' Ordinal ' with its
// blanks.
DiscretizerInputKind featureKind(const py::handle& type) {
  const std::string text = py::isinstance<py::str>(type) ? type.cast<std::string>()
                                                         : py::str(type).cast<std::string>();
  const std::string name = normalizeOption(text);
  if (name == "continuous" || name == "numeric") return Continuous;
  if (name == "categorical" || name == "one_hot" || name == "onehot") return Categorical;
  throw std::invalid_argument("feature type must be 'continuous' or 'categorical'; got '" + text +
                              "'");
}

// A list or list subclass is borrowed without copying. Any other iterable is first copied into a
// new list, so a tuple, range or numpy array works, and a non-iterable raises Python's TypeError.
// Order and duplicates are kept. A bad element raises the cast error from toUnsignedInt, not
// invalid_argument.
arma::Col<arma::uword> featureColumns(const py::handle& indices) {
  const py::list list = PyList_Check(indices.ptr())
                            ? py::reinterpret_borrow<py::list>(indices)
                            : py::list(py::reinterpret_borrow<py::object>(indices));
  arma::Col<arma::uword> columns(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) columns[i] = toUnsignedInt(list[i]);
  return columns;
}

// Called on each use; after the first import the interpreter returns the cached module.
py::module_ numbersModule() { return py::module_::import("numbers"); }

// An exact type check is needed because bool is a subclass of int and would pass the Integral test
// below. bool itself cannot be subclassed, so this catches every boolean.
bool isExactlyBool(const py::handle& value) { return Py_IS_TYPE(value.ptr(), &PyBool_Type); }

}  // namespace

// Only a list or list subclass whose items are dicts or dict subclasses is accepted. An empty list
// gives an empty vector. Extra keys in a dict are ignored, and entries keep the list's order.
std::vector<FeatureInfo> parseFeatures(const py::handle& features) {
  if (features.is_none()) throw std::invalid_argument("features is required");
  if (!PyList_Check(features.ptr())) {
    throw std::invalid_argument("features must be a list of feature dicts");
  }
  std::vector<FeatureInfo> infos;
  for (const py::handle item : py::reinterpret_borrow<py::list>(features)) {
    if (!PyDict_Check(item.ptr())) {
      throw std::invalid_argument("each feature must be a dict with 'type' and 'indices'");
    }
    const auto dict = py::reinterpret_borrow<py::dict>(item);
    if (!dict.contains("type") || !dict.contains("indices")) {
      throw std::invalid_argument("each feature dict must contain 'type' and 'indices'");
    }
    FeatureInfo info;
    info.kind = featureKind(dict["type"]);
    info.columns = featureColumns(dict["indices"]);
    infos.push_back(std::move(info));
  }
  return infos;
}

// The order of the checks matters: strings first, then bool, which would otherwise count as
// Integral, then Integral, which would otherwise count as Real. Examples: 3 gives a cap of 3, 0
// behaves like None, 0.5 gives a fraction, and True is refused.
FeatureBaggingFn parseMaxFeatures(const py::handle& maxFeatures) {
  if (maxFeatures.is_none()) return FeatureBaggingFn(noFeatureBagging);
  if (PyUnicode_Check(maxFeatures.ptr())) {
    const std::string name = normalizeOption(maxFeatures.cast<std::string>());
    if (name == "sqrt") return makeFeatureBaggingSqrt();
    if (name == "log2") return makeFeatureBaggingLog2();
    throw std::invalid_argument("max_features string must be 'sqrt' or 'log2'; got '" + name +
                                "'");
  }
  if (isExactlyBool(maxFeatures)) throw std::invalid_argument("max_features cannot be bool");
  const py::module_ numbers = numbersModule();
  if (py::isinstance(maxFeatures, numbers.attr("Integral"))) {
    // A Python int outside the int64 range fails this cast with the binding layer's cast error.
    const auto cap = maxFeatures.cast<std::int64_t>();
    if (cap < 0) throw std::invalid_argument("max_features int must be non-negative");
    if (cap == 0) return FeatureBaggingFn(noFeatureBagging);
    return makeFeatureBaggingCap(static_cast<arma::uword>(cap));
  }
  if (py::isinstance(maxFeatures, numbers.attr("Real"))) {
    const auto fraction = maxFeatures.cast<double>();
    // Written so that NaN fails too.
    if (!(fraction > 0.0 && fraction <= 1.0)) {
      throw std::invalid_argument("max_features float must satisfy 0 < max_features <= 1");
    }
    return makeFeatureBaggingFraction(fraction);
  }
  throw std::invalid_argument(
      "max_features must be None, a non-negative int, a float in (0, 1], or the string "
      "'sqrt' / 'log2'");
}

// A single integer becomes a one-element vector, so {3} means one output with 3 classes. Any other
// iterable is consumed item by item, which exhausts a generator. A string is iterable too, so "3"
// reaches toUnsignedInt as the one-character string '3' and fails there with a cast error. For
// example, [2, 3] gives {2, 3}.
std::vector<arma::uword> parseTreeNumClasses(const py::handle& numClasses) {
  const py::module_ numbers = numbersModule();
  if (isExactlyBool(numClasses)) throw std::invalid_argument("num_classes cannot be bool");
  if (py::isinstance(numClasses, numbers.attr("Integral"))) return {toUnsignedInt(numClasses)};
  PyObject* iterator = PyObject_GetIter(numClasses.ptr());
  if (iterator == nullptr) {
    // Only "not iterable" means the wrong kind of value; a MemoryError, a KeyboardInterrupt
    // or an error of the object's own __iter__ is passed on as it is.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    throw std::invalid_argument("num_classes must be an int or a sequence of ints");
  }
  std::vector<arma::uword> counts;
  // Stealing the reference that PyObject_GetIter returned releases the iterator when the loop ends
  // or an item conversion throws.
  for (const py::handle item : py::reinterpret_steal<py::iterator>(iterator)) {
    counts.push_back(toUnsignedInt(item));
  }
  if (counts.empty()) {
    throw std::invalid_argument("num_classes sequence must contain at least one output count");
  }
  return counts;
}

// log_loss is only an alias and maps to the same Entropy code. The error quotes the criterion as
// passed, not the normalised form.
LearningCriterion parseClassificationCriterion(const std::string& criterion) {
  const std::string name = normalizeOption(criterion);
  if (name == "gini") return Gini;
  if (name == "entropy" || name == "log_loss") return Entropy;
  throw std::invalid_argument("criterion must be 'gini', 'entropy', or 'log_loss'; got '" +
                              criterion + "'");
}

// friedman_mse gives plain SquaredError; there is no separate code for it.
LearningCriterion parseRegressionCriterion(const std::string& criterion) {
  const std::string name = normalizeOption(criterion);
  if (name == "squared_error" || name == "mse" || name == "friedman_mse") return SquaredError;
  if (name == "absolute_error" || name == "mae") return AbsoluteError;
  throw std::invalid_argument(
      "criterion must be 'squared_error', 'mse', 'absolute_error', or 'mae'; got '" + criterion +
      "'");
}

}  // namespace vrn::bindings
