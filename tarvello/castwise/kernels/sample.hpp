// The sample positions of the first pass: no Python headers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace castwise::kern {

// Largest count the native permutation reproduces (its draws are 32-bit).
inline constexpr size_t kMaxPermutation = 0xffffffffu;

// The first `take` entries of the permutation of 0..count-1 that the numeric
// library's legacy generator seeded with 0 gives (RandomState(0).permutation):
// a Mersenne Twister seeded with 0, and a shuffle from the last position down
// to the second, each partner drawn in [0, i] by masked rejection.
// count <= kMaxPermutation.
std::vector<int64_t> seeded_permutation_head(size_t count, size_t take);

}  // namespace castwise::kern
