/*
 * Plain loops over caller-owned buffers, with no state and no Python objects, so the callers can
 * run them with the GIL released. deep_to_8bit picks the sample type and rounding rule from the
 * depth and hands both to one shared loop. pixel_table works on 8-bit pixels and writes the
 * sampled ones out as three parallel columns.
 */
#include "kernels/pixels.hpp"

namespace image::kern {

void pixel_table(const uint8_t* data, int64_t h, int64_t w, int64_t bands, int64_t step, const int* planes, int nplanes,
                 int64_t* x, int64_t* y, uint8_t* value) {
  const int64_t rows = sampled_extent(h, step);
  const int64_t cols = sampled_extent(w, step);
  // For h = 5, w = 4 and step = 2 there are 3 rows and 2 columns, so a block is 6 entries: x is
  // 0,2,0,2,0,2 and y is 0,0,2,2,4,4.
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

namespace image::kern {

namespace {

// Adding 128, half of 257 rounded down, turns truncation into rounding to nearest: 128 gives 0,
// 129 gives 1 and 65535 gives 255.
inline uint8_t from_u16(uint16_t v) { return static_cast<uint8_t>((static_cast<uint32_t>(v) + 128) / 257); }

// Pillow's 32-bit integer mode is its working mode for 16-bit samples, so
// it takes their scale; what lies outside 0 .. 65535 is clipped.
inline uint8_t from_i32(int32_t v) {
  if (v <= 0) return 0;
  if (v >= 65535) return 255;
  return from_u16(static_cast<uint16_t>(v));
}

inline uint8_t from_f32(float v) {
  const double scaled = static_cast<double>(v) * 255.0;
  if (!(scaled > 0.0)) return 0;  // negative, zero or NaN
  if (scaled >= 255.0) return 255;
  // Below 255 here, so the truncating cast rounds halves up without overflowing: 0.5 scales to
  // 127.5 and gives 128.
  return static_cast<uint8_t>(scaled + 0.5);
}

template <class T, class F>
void scale(const T* src, int64_t n, int bands, uint8_t* out, F to_byte) {
  // A band count other than 1 is written as four bytes per sample, so `out` must then hold 4 * n
  // bytes.
  if (bands == 1) {
    for (int64_t i = 0; i < n; ++i) out[i] = to_byte(src[i]);
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t g = to_byte(src[i]);
    uint8_t* o = out + 4 * i;
    o[0] = o[1] = o[2] = g;
    o[3] = 255;
  }
}

}  // namespace

void deep_to_8bit(const void* data, Depth depth, int64_t n, int bands, uint8_t* out) {
  switch (depth) {
    case Depth::u16:
      scale(static_cast<const uint16_t*>(data), n, bands, out, from_u16);
      break;
    case Depth::i32:
      scale(static_cast<const int32_t*>(data), n, bands, out, from_i32);
      break;
    case Depth::f32:
      scale(static_cast<const float*>(data), n, bands, out, from_f32);
      break;
  }
}

}  // namespace image::kern
