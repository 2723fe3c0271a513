#pragma once

#include <pybind11/pybind11.h>

#include <armadillo>

// Numeric arguments that convert exactly as arma::uword and double do, but show as plain
// `int` and `float` in generated signatures (the binding layer otherwise names the protocols
// it accepts).
namespace zel {

struct IntArgument {
  arma::uword value = 0;
};

struct FloatArgument {
  double value = 0.0;
};

}  // namespace zel

namespace pybind11::detail {

template <>
struct type_caster<zel::IntArgument> {
  PYBIND11_TYPE_CASTER(zel::IntArgument, const_name("int"));
  bool load(handle source, bool convert) {
    make_caster<arma::uword> inner;
    if (!inner.load(source, convert)) return false;
    value.value = cast_op<arma::uword>(inner);
    return true;
  }
  static handle cast(zel::IntArgument argument, return_value_policy, handle) {
    return PyLong_FromUnsignedLongLong(argument.value);
  }
};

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
