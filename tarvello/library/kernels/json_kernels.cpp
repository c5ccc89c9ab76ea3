/*
 * Two independent passes: one fills dense columns from sparse ones, the other picks a character
 * width and appends escaped, pure ASCII text to the caller's string.
 */
#include "kernels/json_kernels.hpp"

namespace library::kern {

void densify(const std::vector<SparseColumn>& columns, size_t n_rows, uintptr_t missing,
             std::vector<std::vector<uintptr_t>>& dense) {
  dense.assign(columns.size(), {});
  for (size_t c = 0; c < columns.size(); ++c) {
    auto& out = dense[c];
    out.assign(n_rows, missing);
    const auto& col = columns[c];
    // Row indices must be below n_rows, and values at least as long as rows; a repeated row keeps
    // its last value.
    for (size_t k = 0; k < col.rows.size(); ++k) out[col.rows[k]] = col.values[k];
  }
}

namespace {

const char kHex[] = "0123456789abcdef";

void append_u(uint32_t unit, std::string& out) {
  char buf[6] = {
      '\\', 'u', kHex[(unit >> 12) & 0xf], kHex[(unit >> 8) & 0xf], kHex[(unit >> 4) & 0xf], kHex[unit & 0xf]};
  // The length is explicit because buf has no terminating zero.
  out.append(buf, 6);
}

template <class Ch>
void escape(const Ch* s, size_t len, std::string& out) {
  out.push_back('"');
  for (size_t k = 0; k < len; ++k) {
    const uint32_t c = static_cast<uint32_t>(s[k]);
    // Printable ASCII is settled here, so the switch below sees only control characters and code
    // points from 0x7f up.
    if (c >= 0x20 && c <= 0x7e) {
      if (c == '"') {
        out.append("\\\"");
      } else if (c == '\\') {
        out.append("\\\\");
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    switch (c) {
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        if (c >= 0x10000) {
          const uint32_t v = c - 0x10000;
          append_u(0xd800 | ((v >> 10) & 0x3ff), out);
          append_u(0xdc00 | (v & 0x3ff), out);
        } else {
          append_u(c, out);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

void append_json_string(int kind, const void* data, size_t len, std::string& out) {
  switch (kind) {
    case 1:
      escape(static_cast<const uint8_t*>(data), len, out);
      break;
    case 2:
      escape(static_cast<const uint16_t*>(data), len, out);
      break;
    // Every kind other than 1 or 2 is read as 4-byte units.
    default:
      escape(static_cast<const uint32_t*>(data), len, out);
      break;
  }
}

}  // namespace library::kern
