// Per-cell passes of the tidy engine: no Python headers.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tidyrun::kern {

// For each row, the position of the nearest present cell at or above it
// (present[i] != 0), or the row itself when there is none.
void fill_positions(const uint8_t* present, size_t n, int64_t* out);

}  // namespace tidyrun::kern
