// Per-cell passes of the tidy engine.  See cell_text.hpp.
#include "cell_text.hpp"

namespace tidyrun::kern {

void fill_positions(const uint8_t* present, size_t n, int64_t* out) {
  int64_t last = -1;
  for (size_t i = 0; i < n; ++i) {
    if (present[i]) last = static_cast<int64_t>(i);
    out[i] = last >= 0 ? last : static_cast<int64_t>(i);
  }
}

}  // namespace tidyrun::kern
