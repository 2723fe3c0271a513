/*
 * Draws indices from a 64-bit Mersenne Twister using only integer arithmetic on its raw outputs,
 * so the indices depend on the generator's words alone.
 */
#include "trees/random_draws.hpp"

#include <limits>

std::uint64_t drawUniformIndex(std::mt19937_64& rng, std::uint64_t n) {
  unsigned __int128 m = static_cast<unsigned __int128>(rng()) * n;
  std::uint64_t low = static_cast<std::uint64_t>(m);
  // Only a low word below n can fall in the biased region, so the modulus is computed only then; a
  // low word of at least t is accepted.
  if (low < n) {
    const std::uint64_t t = (0 - n) % n;  // (2^64 - n) mod n
    while (low < t) {
      m = static_cast<unsigned __int128>(rng()) * n;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

std::uint64_t drawShuffleIndex(std::mt19937_64& rng, std::uint64_t i) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t m = i + 1;
  const bool acceptAll = kMax % m == m - 1;  // m is a power of two
  std::uint64_t e = rng();
  while (!(e / m < kMax / m || acceptAll)) e = rng();
  return e % m;
}
