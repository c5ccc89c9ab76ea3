// What reading an Arrow IPC file would take, from its own declarations,
// before anything of it is materialised: the footer's blocks and each
// record batch's header (row counts of every field node and the lengths of
// its buffers), read with pread() and bounds-checked.  No Python headers.
#pragma once
#include <cstdint>

namespace library::kern {

struct ArrowFootprint {
  enum State { ok, malformed, compressed } state = malformed;
  // 8 bytes per declared row of every field node (a column, once converted
  // to a frame, takes at least that; a null column has no buffer at all)
  // plus the declared buffer lengths, over every record and dictionary
  // batch; saturates at UINT64_MAX.
  uint64_t bytes = 0;
};

// `fd`: the file, `size`: its size in bytes.
ArrowFootprint arrow_footprint(int fd, uint64_t size);

}  // namespace library::kern
