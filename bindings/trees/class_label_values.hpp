#pragma once

#include <pybind11/numpy.h>

// The value check of class labels given as a numpy array of any dtype, shared by every module
// that takes labels. numpy's unsafe cast to uint64 would turn -1 into 2**64 - 1, 2.5 into 2
// and NaN into anything; so before the cast, the first value in C order that is no class label
// is refused with std::invalid_argument:
//   "class labels must be finite and non-negative; got -1"
//   "class labels must be whole numbers; got 0.5"
//   "class labels must be below 2**64; got 1e+20"
// Unsigned and bool labels are always valid; -0.0 is the label 0.
namespace vrn::bindings {

void checkClassLabelValues(const pybind11::array& labels);

}  // namespace vrn::bindings
