#pragma once

#include <cstddef>
#include <vector>

// Searches of a 1-based Fenwick tree of counts over ranks 0..length-1, descending from the
// largest power of two.

// The step a descent over length entries starts from: the largest power of two <= length,
// 0 for none.
inline std::size_t fenwickTopStep(std::size_t length) {
  std::size_t topStep = 1;
  while (topStep <= length / 2) topStep <<= 1;
  if (length == 0) topStep = 0;
  return topStep;
}

// The rank of the k-th member (k from 1) counted in counts: the 1-based position pos + 1,
// i.e. rank pos.
template <typename Count>
std::size_t fenwickRankOfKth(const std::vector<Count>& counts, std::size_t length,
                             std::size_t topStep, std::size_t k) {
  std::size_t pos = 0;
  std::size_t remaining = k;
  for (std::size_t step = topStep; step != 0; step >>= 1) {
    const std::size_t next = pos + step;
    if (next <= length && counts[next] < remaining) {
      pos = next;
      remaining -= counts[next];
    }
  }
  return pos;
}
