/*
 * Checks that enclosePartition returns bit-identical bounds for single-output squared error,
 * whether it gets two-entry lists or the same lists padded to three entries, which takes the
 * general path. Each random trial draws centres, radii, weights and a last entry from fixed
 * palettes that include both signed zeros and far-apart magnitudes. It runs both calls with one
 * shared EnclosureScratch and compares every field of the two PartitionTerms by raw bits. The
 * first failing trial is named and ends the test.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "trees/placement_enclosure.hpp"

namespace {

using Lists = std::vector<std::vector<double>>;

// The raw 64-bit draw is reduced modulo the palette size, so the palette must not be empty.
double draw(std::mt19937_64& gen, const std::vector<double>& palette) {
  return palette[gen() % palette.size()];
}

// Bounds are compared by bit pattern rather than with ==, so -0.0 and 0.0 count as different.
void expectSameBits(const ValueBounds& a, const ValueBounds& b) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.lo), std::bit_cast<std::uint64_t>(b.lo));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.hi), std::bit_cast<std::uint64_t>(b.hi));
}

// A third entry of zeros (radius and moving bin alike) takes the general path over the same
// two entries, so both paths must give the same bounds to the bit.
Lists padded(const Lists& lists) {
  Lists out = lists;
  // Each list here holds one inner vector, so padding the first one pads the whole input.
  out[0].push_back(0.0);
  return out;
}

TEST(PlacementEnclosure, SquaredErrorSingleOutputMatchesTheGeneralPath) {
  // A fixed seed repeats the same 20000 trials on every run, so a reported trial number can be
  // replayed.
  std::mt19937_64 gen(11);
  const std::vector<double> sums{-1e30, -7.0, -0x1p-40, -0.0, 0.0, 1e-30, 0.5, 3.0, 0x1p40,
                                 1e30};
  const std::vector<double> positive{0.0, 1e-30, 0x1p-40, 0.3, 1.0, 3.0, 0x1p40, 1e30};
  EnclosureScratch scratch;
  for (int trial = 0; trial < 20000; ++trial) {
    const Lists center{{draw(gen, sums), draw(gen, positive)}};
    // Radii come from the non-negative palette scaled by 2^-50.
    const Lists radius{{draw(gen, positive) * 0x1p-50, draw(gen, positive) * 0x1p-50}};
    const bool lastEmpty = gen() % 4 == 0;
    // About one trial in four has an empty last entry; its list and weight are then zero, which
    // keeps them consistent with lastEmpty.
    const Lists last = lastEmpty ? Lists{{0.0, 0.0}} : Lists{{draw(gen, sums), draw(gen, positive)}};
    const double lastWeight = lastEmpty ? 0.0 : draw(gen, positive);
    const double weight = draw(gen, positive);
    const double weightRadius = gen() % 2 == 0 ? 0.0 : draw(gen, positive) * 0x1p-50;
    const bool empty = gen() % 5 == 0;
    // Both calls share one scratch object, so agreement also shows that what one call leaves in
    // scratch does not change the next call's bounds.
    const PartitionTerms fast = enclosePartition(SquaredError, center, radius, weight,
                                                 weightRadius, empty, last, lastWeight,
                                                 lastEmpty, scratch);
    const PartitionTerms general =
        enclosePartition(SquaredError, padded(center), padded(radius), weight, weightRadius,
                         empty, padded(last), lastWeight, lastEmpty, scratch);
    expectSameBits(fast.termOut, general.termOut);
    expectSameBits(fast.termIn, general.termIn);
    expectSameBits(fast.weightOut, general.weightOut);
    expectSameBits(fast.weightIn, general.weightIn);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(fast.termMagnitude),
              std::bit_cast<std::uint64_t>(general.termMagnitude));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(fast.weightMagnitude),
              std::bit_cast<std::uint64_t>(general.weightMagnitude));
    // HasFailure sees every earlier failed check in this test, so the first bad trial is tagged
    // with its number and the loop stops there.
    if (HasFailure()) {
      ADD_FAILURE() << "trial " << trial;
      return;
    }
  }
}

}  // namespace
