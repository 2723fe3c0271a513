#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tests/cpp/thrown_message.hpp"
#include "trees/kmeans_bin_assignment.hpp"
#include "trees/random_draws.hpp"

namespace {

struct KMeansCase {
  const char* name;
  arma::Mat<double> X;
  std::vector<double> weights;
  arma::uword k;
  std::uint64_t seed;
  std::vector<arma::uword> expectedMap;
  // Next output of the generator after the call: pins how many draws were made.
  std::uint64_t nextDraw;
};

arma::Mat<double> oneColumn(const std::vector<double>& values) {
  return arma::Mat<double>(arma::Col<double>(values));
}

std::uint64_t firstOutput(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  return rng();
}

}  // namespace

// Expected maps and generator states come from an independent model of the procedure (its
// own 64-bit Mersenne twister and draw methods), not from this implementation.
TEST(KMeansBinAssignment, GoldenMapsAndDraws) {
  const arma::Mat<double> X = {{0.0, 1.0}, {0.1, 0.9}, {5.0, 5.0}, {5.2, 4.9}, {0.05, 0.95},
                               {9.0, 0.0}, {0.0, 1.0}, {8.8, 0.3}, {4.9, 5.1}};
  const std::vector<double> w = {1.0, 2.0, 0.5, 1.0, 0.0, 3.0, 1.0, 0.0, 1.5};
  const arma::Mat<double> dup = oneColumn({1.0, 1.0, 1.0, 3.0, 1.0});
  const std::vector<double> dupW = {1.0, 1.0, 2.0, 1.0, 1.0};
  const std::vector<KMeansCase> cases = {
      // Zero-weight bins (4, 7) stay in partition 0 whatever their position.
      {"two clusters, no reseed", X, w, 2, 42, {0, 0, 1, 1, 0, 1, 0, 0, 1}, firstOutput(42)},
      {"three clusters", X, w, 3, 42, {0, 0, 1, 1, 0, 2, 0, 0, 1}, firstOutput(42)},
      {"four clusters, one reseed per pass", X, w, 4, 42, {0, 1, 2, 2, 0, 2, 0, 0, 2},
       13874630024467741450ull},
      // k above the 7 positive bins: each starts as its own centre; bin 6 repeats bin 0's
      // row and joins the first of the equal centres, leaving centre 5 empty.
      {"k above positive bins", X, w, 9, 42, {0, 1, 2, 3, 0, 4, 0, 0, 6},
       13874630024467741450ull},
      {"repeated rows, k 2", dup, dupW, 2, 7, {0, 0, 0, 1, 0}, 17511516338625233250ull},
      {"repeated rows, k 3", dup, dupW, 3, 7, {0, 0, 0, 1, 0}, 16452894106784333046ull},
      {"repeated rows, k 4", dup, dupW, 4, 7, {0, 0, 0, 1, 0}, 15357338357345460609ull},
      // Both identical bins go to centre 0; centre 1 is reseeded after each of the two
      // passes, the second pass changing nothing.
      {"two identical rows", oneColumn({2.0, 2.0}), {1.0, 1.0}, 2, 3, {0, 0},
       10888029678232491475ull},
      {"every weight zero", X, std::vector<double>(9, 0.0), 3, 5, std::vector<arma::uword>(9, 0),
       firstOutput(5)},
      {"k zero", X, w, 0, 5, std::vector<arma::uword>(9, 0), firstOutput(5)},
      {"no rows", arma::Mat<double>(0, 2), {}, 3, 5, {}, firstOutput(5)},
      {"one positive bin", oneColumn({1.0, 4.0}), {0.0, 2.0}, 3, 5, {0, 0}, firstOutput(5)},
  };
  for (const KMeansCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(c.seed);
    std::vector<arma::uword> map = {99, 99};  // overwritten, whatever it held
    kMeansBinAssignment(c.X, arma::Col<double>(c.weights), c.k, rng, map);
    EXPECT_EQ(map, c.expectedMap);
    EXPECT_EQ(rng(), c.nextDraw);
  }
}

TEST(KMeansBinAssignment, TwoIdenticalRowsReseedFromDrawnBins) {
  std::mt19937_64 rng(3);
  std::vector<arma::uword> map;
  kMeansBinAssignment(oneColumn({2.0, 2.0}), arma::Col<double>{1.0, 1.0}, 2, rng, map);
  std::mt19937_64 twin(3);
  drawUniformIndex(twin, 2);
  drawUniformIndex(twin, 2);
  EXPECT_EQ(rng, twin);
}

TEST(KMeansBinAssignment, NanRowsGoToTheFirstCentre) {
  // The NaN bin joins centre 0 and turns it into NaN, which then loses bin 0 to centre 1:
  // passes give (0, 1, 0), (1, 1, 0), then no change. No cluster empties, so no draw.
  const arma::Mat<double> X = oneColumn({0.0, 10.0, std::nan("")});
  std::mt19937_64 rng(1);
  std::vector<arma::uword> map;
  kMeansBinAssignment(X, arma::Col<double>{1.0, 1.0, 1.0}, 2, rng, map);
  EXPECT_EQ(map, (std::vector<arma::uword>{1, 1, 0}));
  EXPECT_EQ(rng, std::mt19937_64(1));
}

TEST(KMeansBinAssignment, RefusesWeightsOfAnotherLength) {
  std::mt19937_64 rng(1);
  std::vector<arma::uword> map;
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] {
              kMeansBinAssignment(arma::Mat<double>(3, 1, arma::fill::zeros),
                                  arma::Col<double>{1.0, 1.0}, 2, rng, map);
            }),
            "kMeansBinAssignment: weights must have one entry per row of X");
}
