// Table detection over a sheet's occupancy: no Python headers.
//
// A sheet is a set of columns of equal length; each column says, cell by
// cell, whether the cell is filled.  Filled cells that share a side belong to
// one group; every group is reported as the rectangle that bounds it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sheetkit::kern {

// One column of the sheet, read in place.
struct Column {
  enum class Kind : uint8_t {
    all_filled,  // every cell is filled (integers, booleans)
    flags,       // one byte per cell, nonzero when filled
    f64,         // doubles: filled unless NaN
    f32,         // floats: filled unless NaN
    time64,      // 64-bit date-times or durations: filled unless NaT (INT64_MIN)
  };
  Kind kind = Kind::all_filled;
  const void* data = nullptr;
  int64_t stride = 0;  // bytes from one cell to the next
};

// Inclusive row and column positions of a group's bounding rectangle.
struct Box {
  int64_t top = 0, left = 0, bottom = 0, right = 0;
};

// The rectangles of all groups, ordered by each group's first cell in
// row-major order (its topmost row, and the leftmost of its cells there).
std::vector<Box> group_boxes(const std::vector<Column>& columns, int64_t rows);

}  // namespace sheetkit::kern
