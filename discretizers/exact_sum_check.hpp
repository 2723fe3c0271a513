#pragma once

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>

// Decides whether every partial sum of a set of doubles, in any order and over any subset,
// is exact: it is when all of them are multiples of 2^lowestBit and their absolute sum stays
// below 2^(53 + lowestBit). One bit is kept spare for the rounding of absoluteSum itself.
struct ExactSumCheck {
  int lowestBit = INT_MAX;
  double absoluteSum = 0.0;

  void add(double x) {
    if (x == 0.0) return;
    lowestBit = std::min(lowestBit, lowestBitOf(x));
    absoluteSum += std::fabs(x);
  }
  bool exact() const {
    return absoluteSum == 0.0 || absoluteSum < std::ldexp(1.0, 52 + lowestBit);
  }
  // The exponent of the lowest set bit of a non-zero finite x.
  static int lowestBitOf(double x) {
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(x), &exponent);  // in [0.5, 1)
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    return exponent - 53 + std::countr_zero(mantissa);
  }
};
