#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

// The two ways the tree models draw from their generator. Both are written out here rather
// than taken from <random>/<algorithm>, whose distributions differ between standard
// libraries: a fitted tree must be the same everywhere for a given seed.

// Uniform index in [0, n), n > 0: Lemire's multiply-and-reject (one draw, more on rejection).
std::uint64_t drawUniformIndex(std::mt19937_64& rng, std::uint64_t n);

// Index for front-to-back shuffling at position i: uniform in [0, i], by division-based
// rejection (every draw is accepted when i + 1 is a power of two).
std::uint64_t drawShuffleIndex(std::mt19937_64& rng, std::uint64_t i);

// Shuffles from the front: for i = 1 .. n-1, swap entry i with a drawn entry in [0, i].
// Fewer than two entries draw nothing.
template <typename T>
void shuffleFromFront(std::vector<T>& items, std::mt19937_64& rng) {
  for (std::uint64_t i = 1; i < items.size(); ++i) {
    const std::uint64_t j = drawShuffleIndex(rng, i);
    if (j != i) std::swap(items[i], items[j]);
  }
}
