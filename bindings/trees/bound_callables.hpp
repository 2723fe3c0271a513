#pragma once

#include <pybind11/pybind11.h>

#include <armadillo>
#include <type_traits>

#include "bindings/trees/initialised_self.hpp"
#include "bindings/trees/unsigned_int_argument.hpp"

// Adapters between the C++ functions of the bindings and what is registered with the binding
// layer: every unsigned integer parameter is received as UnsignedIntArgument (ints and
// integer __index__ only), and a member's self goes through InitialisedSelf (refused when
// __init__ never ran). The C++ functions keep their plain types.
namespace vrn::bindings {

template <typename T>
using ReceivedAs = std::conditional_t<std::is_same_v<T, arma::uword>, UnsignedIntArgument, T>;

template <typename T>
decltype(auto) unwrapArgument(T& argument) {
  if constexpr (std::is_same_v<std::remove_const_t<T>, UnsignedIntArgument>) {
    return argument.value;  // by value
  } else {
    return (argument);  // the reference itself
  }
}

// A factory or free function.
template <typename R, typename... Args>
auto boundFunction(R (*function)(Args...)) {
  return [function](ReceivedAs<Args>... args) -> R { return function(unwrapArgument(args)...); };
}

// A member function of Wrapper.
template <typename Wrapper, typename R, typename... Args>
auto boundMethod(R (Wrapper::*member)(Args...)) {
  return [member](InitialisedSelf<Wrapper> self, ReceivedAs<Args>... args) -> R {
    return (self.get().*member)(unwrapArgument(args)...);
  };
}
template <typename Wrapper, typename R, typename... Args>
auto boundMethod(R (Wrapper::*member)(Args...) const) {
  return [member](InitialisedSelf<Wrapper> self, ReceivedAs<Args>... args) -> R {
    return (self.get().*member)(unwrapArgument(args)...);
  };
}

// A free function whose first parameter is the wrapper.
template <typename Wrapper, typename R, typename... Args>
auto boundMethod(R (*function)(Wrapper&, Args...)) {
  return [function](InitialisedSelf<std::remove_const_t<Wrapper>> self,
                    ReceivedAs<Args>... args) -> R {
    return function(self.get(), unwrapArgument(args)...);
  };
}

}  // namespace vrn::bindings
