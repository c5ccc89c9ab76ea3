// Pixel-table construction over an interleaved 8-bit image buffer.
#pragma once
#include <cstdint>

namespace image::kern {

// Number of sampled positions along an axis of `extent` pixels with grid
// step `step` (>= 1): ceil(extent / step).
inline int64_t sampled_extent(int64_t extent, int64_t step) { return extent <= 0 ? 0 : (extent + step - 1) / step; }

// `data` holds h x w pixels of `bands` interleaved bytes each, row-major.
// For every plane in `planes` (in order) writes one block of
// sampled_extent(h) x sampled_extent(w) rows: the pixel's column into `x`,
// its row into `y` and the plane's byte into `value`.  Within a block the rows
// run over y ascending and, for one y, over x ascending; the outputs hold
// nplanes blocks back to back.
void pixel_table(const uint8_t* data, int64_t h, int64_t w, int64_t bands, int64_t step, const int* planes, int nplanes,
                 int64_t* x, int64_t* y, uint8_t* value);

}  // namespace image::kern
