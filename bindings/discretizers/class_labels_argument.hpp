#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

// The y of a classification Train. Shown as a uint64 array argument and accepting what
// numpy can cast to it, like the other array arguments, but kept in a dtype of its own until
// its values are checked: numpy's cast would turn -1 into 2**64 - 1, 2.5 into 2 and NaN into
// anything.
namespace vrn::discretizers_py {

namespace py = pybind11;

struct ClassLabelsArgument {
  py::array given;  // a numeric array as passed, anything else as float64
};

}  // namespace vrn::discretizers_py

namespace pybind11::detail {

template <>
struct type_caster<vrn::discretizers_py::ClassLabelsArgument> {
  using Labels = array_t<std::uint64_t, array::forcecast>;
  // Shown as the other uint64 array arguments are.
  PYBIND11_TYPE_CASTER(vrn::discretizers_py::ClassLabelsArgument, make_caster<Labels>::name);
  bool load(handle source, bool convert) {
    if (!convert && !Labels::check_(source)) return false;
    array given = array::ensure(source);
    if (!given) return false;
    const char kind = given.dtype().kind();
    // What cannot be read as numbers is refused here, as the cast to uint64 refuses it.
    if (kind != 'b' && kind != 'u' && kind != 'i' && kind != 'f') {
      given = array_t<double, array::forcecast>::ensure(given);
      if (!given) return false;
    }
    value.given = std::move(given);
    return true;
  }
  static handle cast(const vrn::discretizers_py::ClassLabelsArgument& labels,
                     return_value_policy, handle) {
    return labels.given.inc_ref();
  }
};

}  // namespace pybind11::detail
