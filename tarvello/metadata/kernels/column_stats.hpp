// Column statistics over raw buffers: distinct counts, bounds and the rows
// where distinct texts first appear.  Pure C++, run without the GIL.
#pragma once
#include <cstdint>
#include <vector>

namespace metadata::kern {

// Element type of a numeric buffer.
enum class Elem { i8, i16, i32, i64, u8, u16, u32, u64, f32, f64, datetime, boolean };

struct NumericStats {
  int64_t distinct = -1;  // distinct non-missing values; -1 when not counted
  int64_t missing = 0;    // missing cells (masked, NaN, NaT)
  int64_t argmin = -1;    // row of the first smallest value; -1 without values
  int64_t argmax = -1;    // row of the first largest value
};

// `mask` (optional, one byte per row, non-zero = missing) marks missing rows
// beside the missing values the element type has itself (NaN for floats,
// the NaT sentinel for datetimes).  Floats compare -0.0 equal to 0.0 and
// all NaN values as one missing value.
NumericStats numeric_stats(Elem elem, const void* values, const uint8_t* mask, int64_t n, bool count_distinct,
                           bool want_bounds);

struct TextStats {
  int64_t distinct = 0;             // distinct non-missing texts
  std::vector<int64_t> first_rows;  // row of each distinct text's first appearance, in row order
  std::vector<int64_t> missing_rows;
  bool unreadable = false;
};

// Arrow-layout text column: `offsets` (n + 1 entries, already shifted to the
// array's first row), `data`, and a validity bitmap (optional) whose bit
// `validity_offset + i` is set when row i holds a value.
TextStats text_stats32(const uint8_t* data, const int32_t* offsets, const uint8_t* validity, int64_t validity_offset,
                       int64_t n);
TextStats text_stats64(const uint8_t* data, const int64_t* offsets, const uint8_t* validity, int64_t validity_offset,
                       int64_t n);

// One text cell given by its characters: `width` bytes per character (1, 2
// or 4, as the interpreter stores a text in its narrowest form, so equal
// texts have equal widths and bytes), 0 for a missing cell.
struct TextCell {
  const uint8_t* data;
  uint64_t packed;  // bytes << 3 | width

  static TextCell text(const uint8_t* data, uint64_t bytes, uint32_t width) { return {data, bytes << 3 | width}; }
  static TextCell missing() { return {nullptr, 0}; }
  uint64_t bytes() const { return packed >> 3; }
  uint32_t width() const { return static_cast<uint32_t>(packed & 7); }
};

// The caller's reader of cells: writes cells start .. start + count - 1
// (count <= 32) to `out`, or returns false when one of them is neither a
// text nor missing.  It is called on the worker threads, so it must read
// only what stays put while the kernel runs.
using ReadCells = bool (*)(const void* context, int64_t start, int64_t count, TextCell* out);

// Texts read in blocks through `read`: the column is read once, by the
// kernel itself, and no copy of its cells is made.  `unreadable` tells that
// a cell was neither text nor missing; nothing else is then filled in.
TextStats text_stats_cells(ReadCells read, const void* context, int64_t n);

}  // namespace metadata::kern
