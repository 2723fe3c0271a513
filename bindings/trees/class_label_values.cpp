#include "bindings/trees/class_label_values.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vrn::bindings {

namespace py = pybind11;

namespace {

constexpr auto kCOrderCast = py::array::c_style | py::array::forcecast;

// Shortest text that reads back as the same value in the labels' own precision: a float32
// 0.9 shows as 0.9, a float64 2.0000001 not as 2.
template <typename T>
std::string formatLabel(T value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
  return std::string(text, end);
}

template <typename T>
void checkFloatingLabels(const py::array& labels) {
  const py::array_t<T, kCOrderCast> values(labels);
  const T* data = values.data();
  constexpr T kTwoTo64 = static_cast<T>(18446744073709551616.0);
  for (py::ssize_t i = 0; i < values.size(); ++i) {
    const T value = data[i];
    if (!std::isfinite(value) || value < 0) {
      throw std::invalid_argument("class labels must be finite and non-negative; got " +
                                  formatLabel(value));
    }
    if (std::floor(value) != value) {
      throw std::invalid_argument("class labels must be whole numbers; got " +
                                  formatLabel(value));
    }
    if (value >= kTwoTo64) {
      throw std::invalid_argument("class labels must be below 2**64; got " + formatLabel(value));
    }
  }
}

}  // namespace

void checkClassLabelValues(const py::array& labels) {
  const char kind = labels.dtype().kind();
  if (kind == 'b' || kind == 'u') return;
  if (kind == 'i') {
    const py::array_t<std::int64_t, kCOrderCast> values(labels);
    const std::int64_t* data = values.data();
    for (py::ssize_t i = 0; i < values.size(); ++i) {
      if (data[i] < 0) {
        throw std::invalid_argument("class labels must be finite and non-negative; got " +
                                    std::to_string(data[i]));
      }
    }
    return;
  }
  // Half and single precision are exact in float; anything else numpy can read as numbers
  // (double, objects, text) is read as double.
  if (kind == 'f' && labels.itemsize() <= 4) {
    checkFloatingLabels<float>(labels);
  } else {
    checkFloatingLabels<double>(labels);
  }
}

}  // namespace vrn::bindings
