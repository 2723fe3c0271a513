#pragma once

#include <pybind11/pybind11.h>

#include <armadillo>

// Unsigned 64-bit integers read from Python: Python ints (bool included) and objects with an
// integer __index__ (numpy integers), nothing else. The binding layer's own conversion also
// takes any number through int(), so np.float32(2.5), Decimal('2.7') or Fraction(5, 2) would
// arrive truncated; here they are refused like 2.5 is.
namespace vrn::bindings {

namespace py = pybind11;

// A bound function's int parameter; shows as `int` in generated signatures. A value it
// refuses fails the call with the binding layer's overload TypeError.
struct UnsignedIntArgument {
  arma::uword value = 0;
};

// The same conversion for a value read inside a function body (an item of a sequence);
// false when refused.
bool loadUnsignedInt(const py::handle& source, arma::uword& value);

// As loadUnsignedInt; a refusal throws the binding layer's cast error (RuntimeError in
// Python), naming the Python type of source.
arma::uword toUnsignedInt(const py::handle& source);

}  // namespace vrn::bindings

namespace pybind11::detail {

template <>
struct type_caster<vrn::bindings::UnsignedIntArgument> {
  PYBIND11_TYPE_CASTER(vrn::bindings::UnsignedIntArgument, const_name("int"));
  bool load(handle source, bool /*convert*/) {
    return vrn::bindings::loadUnsignedInt(source, value.value);
  }
  static handle cast(vrn::bindings::UnsignedIntArgument argument, return_value_policy, handle) {
    return PyLong_FromUnsignedLongLong(argument.value);
  }
};

}  // namespace pybind11::detail
