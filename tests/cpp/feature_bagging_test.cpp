/*
 * Pins what the feature-bagging samplers and the two underlying draw functions produce from fixed
 * seeds, so a change in any draw shows up as a failed equality. Each bagging maker is run on 0 to
 * 10 positions and checked for the number kept and for whether it touched the generator, which it
 * must do only when it drops something. The fraction maker's range check is shown to run lazily,
 * on the first call with a non-empty feature list.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

#include "tests/cpp/thrown_message.hpp"
#include "trees/feature_bagging.hpp"
#include "trees/random_draws.hpp"

namespace {

// Positions 0..n-1, so each sampled value names the position chosen.
std::vector<arma::uword> positions(arma::uword n) {
  std::vector<arma::uword> out(n);
  std::iota(out.begin(), out.end(), 0);
  return out;
}

// Whether a call drew from the generator: compare with an untouched twin.
bool drew(const std::mt19937_64& after, arma::uword seed) { return after != std::mt19937_64(seed); }

}  // namespace

TEST(FeatureBagging, GoldenDrawsForSeed42) {
  std::mt19937_64 rng(42);
  EXPECT_EQ(sampleFeatures(positions(10), rng, 3), (std::vector<arma::uword>{9, 0, 4}));
  std::mt19937_64 rng2(42);
  EXPECT_EQ(sampleFeatures(positions(5), rng2, 2), (std::vector<arma::uword>{1, 0}));
  // Keeping one feature still shuffles the whole list: same draws, first entry only.
  std::mt19937_64 rng3(42);
  EXPECT_EQ(sampleFeatures(positions(10), rng3, 1), (std::vector<arma::uword>{9}));
  // Equal generators after keeping 1 and keeping 3 of 10: the number of draws does not depend on
  // how many features are kept.
  EXPECT_EQ(rng3, rng);
}

TEST(FeatureBagging, MakersKeepTheRightCountAndDrawOnlyWhenDropping) {
  struct Case {
    const char* name;
    FeatureBaggingFn fn;
    arma::uword n;
    arma::uword kept;
  };
  // Expected counts round down with a minimum of one: sqrt(10) and log2(10) give 3, 0.25 × 10 =
  // 2.5 keeps 2, while 0.05 × 10 = 0.5, a cap of 0 and log2(1) = 0 each still keep 1. Only an
  // empty list keeps 0.
  const std::vector<Case> cases = {
      {"sqrt 10", makeFeatureBaggingSqrt(), 10, 3},
      {"log2 10", makeFeatureBaggingLog2(), 10, 3},
      {"log2 1", makeFeatureBaggingLog2(), 1, 1},
      {"log2 2", makeFeatureBaggingLog2(), 2, 1},
      {"log2 3", makeFeatureBaggingLog2(), 3, 1},
      {"log2 4", makeFeatureBaggingLog2(), 4, 2},
      {"fraction .25", makeFeatureBaggingFraction(0.25), 10, 2},
      {"fraction .05", makeFeatureBaggingFraction(0.05), 10, 1},
      {"fraction 1", makeFeatureBaggingFraction(1.0), 10, 10},
      {"cap 20", makeFeatureBaggingCap(20), 10, 10},
      {"cap 0", makeFeatureBaggingCap(0), 10, 1},
      {"none", FeatureBaggingFn(noFeatureBagging), 10, 10},
      {"sqrt 0", makeFeatureBaggingSqrt(), 0, 0},
      {"fraction 1 on one", makeFeatureBaggingFraction(1.0), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(7);
    const std::vector<arma::uword> all = positions(c.n);
    const std::vector<arma::uword> kept = c.fn(all, rng);
    EXPECT_EQ(kept.size(), c.kept);
    // A maker that keeps everything must leave the generator untouched; one that drops anything
    // must draw.
    EXPECT_EQ(drew(rng, 7), c.kept < c.n);
    if (c.kept == c.n) {
      // Keeping all returns the positions unchanged and in their original order.
      EXPECT_EQ(kept, all);
    }
  }
}

TEST(FeatureBagging, FractionIsCheckedOnlyWhenCalledOnFeatures) {
  for (const double c : {0.0, 1.5, -0.1, std::nan("")}) {
    std::mt19937_64 rng(1);
    const FeatureBaggingFn fn = makeFeatureBaggingFraction(c);
    // An empty list comes back empty without checking c, even for 0, 1.5, -0.1 or NaN.
    EXPECT_TRUE(fn({}, rng).empty());
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { fn(positions(3), rng); }),
              "feature bagging fraction must satisfy 0 < c <= 1");
  }
}

TEST(RandomDraws, UniformIndexAndShuffleAreFixedSequences) {
  // Pinned so that any change in the draw methods fails here rather than as a silently
  // different tree. The last bound rejects about a third of all draws.
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> indices;
  for (std::uint64_t n : {1ull, 2ull, 3ull, 7ull, 10ull, 1000ull, 6148914691236517206ull}) {
    indices.push_back(drawUniformIndex(rng, n));
  }
  EXPECT_EQ(indices, (std::vector<std::uint64_t>{0, 1, 2, 0, 9, 94, 3532983784079537845ull}));
  // A fresh seed-42 generator, so the shuffle does not continue from the index draws above.
  std::mt19937_64 shuffleRng(42);
  std::vector<arma::uword> list = positions(6);
  shuffleFromFront(list, shuffleRng);
  EXPECT_EQ(list, (std::vector<arma::uword>{1, 0, 4, 2, 3, 5}));
  std::vector<arma::uword> one = {5};
  shuffleFromFront(one, shuffleRng);
  EXPECT_EQ(one, std::vector<arma::uword>{5});
}
