#pragma once

#include <pybind11/pybind11.h>

namespace vrn::discretizers_py {

// Registers UnivariateClassificationDiscretizer, then UnivariateRegressionDiscretizer.
void registerUnivariateDiscretizers(pybind11::module_& module);

}  // namespace vrn::discretizers_py
