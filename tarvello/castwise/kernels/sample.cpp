/*
 * Builds a permutation by a full seeded shuffle and returns its leading entries.
 */
#include "sample.hpp"

#include <algorithm>
#include <random>

namespace castwise::kern {

std::vector<int64_t> seeded_permutation_head(size_t count, size_t take) {
  take = std::min(take, count);
  if (count == 0) return {};
  std::vector<uint32_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(i);
  std::mt19937 bits(0);  // the same seeding and 32-bit draws as the legacy generator
  // Runs to the end even for a small take, because late swaps still change the head.
  for (size_t i = count - 1; i >= 1; --i) {
    // For i = 5 the mask is 7, and draws of 6 or 7 are repeated.
    uint64_t mask = i;
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    uint64_t j;
    do {
      j = bits() & mask;
    } while (j > i);
    std::swap(order[i], order[j]);
  }
  return std::vector<int64_t>(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take));
}

}  // namespace castwise::kern
