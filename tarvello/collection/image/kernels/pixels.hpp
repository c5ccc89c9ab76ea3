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

namespace image::kern {

// Sample kinds of the images whose single band holds more than 8 bits.
enum class Depth : int {
  u16,  // 0 .. 65535, to 8 bits by 1/257
  i32,  // Pillow's 16-bit working mode: 0 .. 65535 as u16, clipped outside
  f32,  // 0.0 .. 1.0 by 255, clipped (NaN gives 0)
};

// The n samples of `data` (native byte order) scaled from their kind's range
// onto 0 .. 255 and rounded to the nearest byte, so that distinct samples stay
// in order.  `bands` 1 writes the grey bytes; `bands` 4 writes each as an
// opaque RGBA pixel (grey, grey, grey, 255), as an 8-bit grey image converts.
void deep_to_8bit(const void* data, Depth depth, int64_t n, int bands, uint8_t* out);

}  // namespace image::kern
