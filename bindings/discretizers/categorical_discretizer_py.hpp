#pragma once

#include <pybind11/pybind11.h>

namespace vrn::discretizers_py {

// Registers CategoricalClassificationDiscretizer, then CategoricalRegressionDiscretizer.
void registerCategoricalDiscretizers(pybind11::module_& module);

}  // namespace vrn::discretizers_py
