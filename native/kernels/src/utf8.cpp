// UTF-8 cell texts.  See utf8.hpp.
#include "tvk/utf8.hpp"

namespace tvk {

namespace {

// First code point of every block of ten decimal digits (category Nd).
constexpr uint32_t kDigitZeros[] = {
    0x30,    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,   0xc66,   0xce6,
    0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,  0x1810,  0x1946,  0x19d0,  0x1a80,
    0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,  0xa8d0,  0xa900,  0xa9d0,  0xa9f0,  0xaa50,  0xabf0,
    0xff10,  0x104a0, 0x10d30, 0x11066, 0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450, 0x114d0, 0x11650, 0x116c0,
    0x11730, 0x118e0, 0x11950, 0x11c50, 0x11d50, 0x11da0, 0x11f50, 0x16a60, 0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8,
    0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e4f0, 0x1e950, 0x1fbf0};

}  // namespace

// The value 0 to 9 of a decimal digit in any listed script, or -1. For 0x664 the block starting at
// 0x660 matches and gives 4.
int decimal_value(uint32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') ? static_cast<int>(cp - '0') : -1;
  for (uint32_t zero : kDigitZeros) {
    // The table ascends, so a block that starts above `cp` ends the search; new entries must keep
    // that order.
    if (cp < zero) return -1;
    if (cp < zero + 10) return static_cast<int>(cp - zero);
  }
  return -1;
}

// The same set as Python's str.isspace, including the separators 0x1c to 0x1f; the zero width
// space 0x200b is not in it.
bool is_space(uint32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x20);
  switch (cp) {
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

// Reads the code point at `i`, which must be inside `s`, and moves `i` past it. The first byte
// alone decides the length, and continuation bytes beyond the end read as zero bits. The bytes e2
// 82 ac give 0x2000 | 0x80 | 0x2c = 0x20ac.
uint32_t decode(Cell s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) -> uint32_t {
    return i + k < s.size() ? (static_cast<unsigned char>(s[i + k]) & 0x3fu) : 0u;
  };
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  if (b0 < 0xe0) {
    uint32_t cp = ((b0 & 0x1fu) << 6) | cont(1);
    i += 2;
    return cp;
  }
  if (b0 < 0xf0) {
    uint32_t cp = ((b0 & 0x0fu) << 12) | (cont(1) << 6) | cont(2);
    i += 3;
    return cp;
  }
  uint32_t cp = ((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  i += 4;
  return cp;
}

// Start of the character that ends just before `end`, found by skipping bytes of the form
// 10xxxxxx. `end` must be greater than zero.
size_t back_one(Cell s, size_t end) {
  size_t k = end - 1;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xc0u) == 0x80u) --k;
  return k;
}

// The result is a view into the same bytes, so it lives no longer than the text behind `s`.
Cell strip(Cell s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t k = b;
    if (!is_space(decode(s, k))) break;
    b = k;
  }
  size_t e = s.size();
  while (e > b) {
    size_t k = back_one(s, e);
    // decode moves the index it is given; `k` has to stay at the character's start to become the
    // new end.
    size_t probe = k;
    if (!is_space(decode(s, probe))) break;
    e = k;
  }
  return s.substr(b, e - b);
}

// Surrogates are encoded like other three-byte values: 0xd800 becomes ed a0 80.
void append_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// `kind` is the number of bytes per code point in `data`, as in Python's str storage. The reserve
// is only a first guess; `out` grows when characters need more.
void encode_utf8(const void* data, int kind, size_t length, std::string& out) {
  out.clear();
  out.reserve(length * 2);
  for (size_t k = 0; k < length; ++k) {
    uint32_t cp = kind == 1   ? static_cast<const uint8_t*>(data)[k]
                  : kind == 2 ? static_cast<const uint16_t*>(data)[k]
                              : static_cast<const uint32_t*>(data)[k];
    append_utf8(cp, out);
  }
}

// The cells are views into `data`, which must outlive them. `offset` applies to the validity bits
// and the offsets alike, and `offsets` needs one entry more than the last cell read.
void arrow_cells(const uint8_t* validity, const void* offsets, bool large_offsets, const uint8_t* data, int64_t offset,
                 int64_t length, Cell* out, uint8_t* present) {
  const auto* o32 = static_cast<const int32_t*>(offsets);
  const auto* o64 = static_cast<const int64_t*>(offsets);
  const char* base = reinterpret_cast<const char*>(data);
  for (int64_t i = 0; i < length; ++i) {
    const int64_t at = offset + i;
    // Bits count from the lowest: cell 10 is bit 2 of byte 1. Without a bitmap every cell is
    // present.
    const bool valid = validity == nullptr || ((validity[at >> 3] >> (at & 7)) & 1);
    present[i] = valid ? 1 : 0;
    if (!valid) {
      out[i] = Cell();
      continue;
    }
    const int64_t b = large_offsets ? o64[at] : o32[at];
    const int64_t e = large_offsets ? o64[at + 1] : o32[at + 1];
    // An empty text and a missing one both give an empty cell; only `present` tells them apart.
    out[i] = (base == nullptr || e <= b) ? Cell() : Cell(base + b, static_cast<size_t>(e - b));
  }
}

}  // namespace tvk
