// What reading an Arrow IPC file would take, from its own declarations,
// before anything of it is materialised: the footer's schema and blocks and
// each record batch's header (row counts of every field node and the lengths
// of its buffers), read with pread() and bounds-checked.  No Python headers.
#pragma once
#include <cstdint>

namespace library::kern {

struct ArrowFootprint {
  // `refused`: a layout the host never reads, because what converting it
  // builds is not bounded by what its batches declare (list and string
  // views, run-end and union encodings, a dictionary below the top level).
  enum State { ok, malformed, compressed, refused } state = malformed;
  // The declared buffers (the table as read) plus what converting it to a
  // frame builds: a slot of 8 bytes per declared value of every field node,
  // a Python object per value that becomes one (a string, a decimal, a
  // date, a number inside a struct, one array per list row, one dict per
  // struct row), the text of strings once more, and the frame's own
  // objects; over every record and dictionary batch.  Row lengths of a
  // list add up to at most its child's declared length (offsets ascend), so
  // the child's nodes count them.  Saturates at UINT64_MAX.
  uint64_t bytes = 0;
};

// `fd`: the file, `size`: its size in bytes.
ArrowFootprint arrow_footprint(int fd, uint64_t size);

}  // namespace library::kern
