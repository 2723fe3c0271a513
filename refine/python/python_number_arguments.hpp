#pragma once

#include <pybind11/pybind11.h>

// A float argument that converts exactly as double does, but shows as plain `float` in
// generated signatures (the binding layer otherwise names the protocols it accepts). Int
// arguments are vrn::bindings::UnsignedIntArgument.
namespace zel {

struct FloatArgument {
  double value = 0.0;
};

}  // namespace zel

namespace pybind11::detail {

template <>
struct type_caster<zel::FloatArgument> {
  PYBIND11_TYPE_CASTER(zel::FloatArgument, const_name("float"));
  bool load(handle source, bool convert) {
    make_caster<double> inner;
    if (!inner.load(source, convert)) return false;
    value.value = cast_op<double>(inner);
    return true;
  }
  static handle cast(zel::FloatArgument argument, return_value_policy, handle) {
    return PyFloat_FromDouble(argument.value);
  }
};

}  // namespace pybind11::detail
