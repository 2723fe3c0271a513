#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

// The C++ object behind a Python object of a bound class. An object made by __new__ alone
// (cls.__new__(cls)) never ran __init__ and holds no object; the binding layer would hand
// out unconstructed memory for it. These helpers refuse such an
// object with RuntimeError "<class name>: the object was not initialised".
namespace vrn::bindings {

namespace py = pybind11;

// The name of the Python class registered for Wrapper, such as "ClassificationVarnelTree".
template <typename Wrapper>
std::string registeredClassName() {
  const py::detail::type_info* type =
      py::detail::get_type_info(typeid(Wrapper), /*throw_if_missing=*/true);
  return py::handle(reinterpret_cast<PyObject*>(type->type)).attr("__name__").cast<std::string>();
}

// object must be an instance (or subclass instance) of the class registered for Wrapper.
template <typename Wrapper>
Wrapper& initialisedWrapper(const py::handle& object) {
  const py::detail::type_info* type =
      py::detail::get_type_info(typeid(Wrapper), /*throw_if_missing=*/true);
  auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
  py::detail::value_and_holder held = instance->get_value_and_holder(type);
  if (!held.holder_constructed()) {
    throw std::runtime_error(registeredClassName<Wrapper>() + ": the object was not initialised");
  }
  return *held.value_ptr<Wrapper>();
}

// The self parameter of a bound member: accepts instances of Wrapper's class only (others
// fail with the binding layer's overload TypeError) and gives the wrapper through get().
template <typename Wrapper>
class InitialisedSelf {
 public:
  Wrapper& get() const { return initialisedWrapper<Wrapper>(object); }

  py::handle object;  // borrowed: the call's own argument
};

}  // namespace vrn::bindings

namespace pybind11::detail {

template <typename Wrapper>
struct type_caster<vrn::bindings::InitialisedSelf<Wrapper>> {
  // Shown in signatures as the class itself.
  PYBIND11_TYPE_CASTER(vrn::bindings::InitialisedSelf<Wrapper>, make_caster<Wrapper>::name);
  bool load(handle source, bool /*convert*/) {
    if (!isinstance<Wrapper>(source)) return false;
    value.object = source;
    return true;
  }
  static handle cast(const vrn::bindings::InitialisedSelf<Wrapper>& self, return_value_policy,
                     handle) {
    return self.object.inc_ref();
  }
};

}  // namespace pybind11::detail
