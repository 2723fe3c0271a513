#include "bindings/trees/unsigned_int_argument.hpp"

#include <string>

namespace vrn::bindings {

bool loadUnsignedInt(const py::handle& source, arma::uword& value) {
  py::object integer;
  if (PyLong_Check(source.ptr())) {
    integer = py::reinterpret_borrow<py::object>(source);
  } else if (PyIndex_Check(source.ptr())) {
    integer = py::reinterpret_steal<py::object>(PyNumber_Index(source.ptr()));
    if (!integer) {
      // An __index__ that refuses is a refusal; anything else it raises is passed on.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
      return false;
    }
  } else {
    return false;
  }
  // Without conversion the binding layer takes exact ints only: negative or too large fails.
  py::detail::make_caster<arma::uword> caster;
  if (!caster.load(integer, /*convert=*/false)) return false;
  value = py::detail::cast_op<arma::uword>(caster);
  return true;
}

arma::uword toUnsignedInt(const py::handle& source) {
  arma::uword value = 0;
  if (!loadUnsignedInt(source, value)) {
    throw py::cast_error("Unable to cast Python instance of type " +
                         py::str(py::type::handle_of(source)).cast<std::string>() +
                         " to C++ type '" + py::type_id<arma::uword>() + "'");
  }
  return value;
}

}  // namespace vrn::bindings
