#include "kernels/pixels.hpp"

namespace image::kern {

void pixel_table(const uint8_t* data, int64_t h, int64_t w, int64_t bands, int64_t step, const int* planes, int nplanes,
                 int64_t* x, int64_t* y, uint8_t* value) {
  const int64_t rows = sampled_extent(h, step);
  const int64_t cols = sampled_extent(w, step);
  const int64_t block = rows * cols;
  // Coordinates are the same in every block: write them once, copy after.
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t yy = r * step;
    int64_t* xo = x + r * cols;
    int64_t* yo = y + r * cols;
    for (int64_t q = 0; q < cols; ++q) {
      xo[q] = q * step;
      yo[q] = yy;
    }
  }
  for (int p = 1; p < nplanes; ++p) {
    for (int64_t k = 0; k < block; ++k) {
      x[p * block + k] = x[k];
      y[p * block + k] = y[k];
    }
  }
  const int64_t pixel_stride = step * bands;
  for (int p = 0; p < nplanes; ++p) {
    uint8_t* out = value + p * block;
    const int plane = planes[p];
    for (int64_t r = 0; r < rows; ++r) {
      const uint8_t* src = data + (r * step) * w * bands + plane;
      uint8_t* o = out + r * cols;
      for (int64_t q = 0; q < cols; ++q) o[q] = src[q * pixel_stride];
    }
  }
}

}  // namespace image::kern
