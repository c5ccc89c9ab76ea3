/*
 * Builds the whole table in one string: the header and each body row go through the same line
 * writer, which asks a callback for every cell, and cell text is escaped as it is appended.
 */
#include "kernels/markdown.hpp"

namespace sheetkit::kern {

namespace {

void escaped(std::string_view cell, std::string& out) {
  for (char c : cell) {
    if (c == '|') out += '\\';
    out += c;
  }
}

template <class CellAt>
void line(size_t cols, CellAt cell_at, std::string& out) {
  out += "| ";
  for (size_t c = 0; c < cols; ++c) {
    if (c) out += " | ";
    cell_at(c, out);
  }
  out += " |\n";
}

}  // namespace

std::string markdown_table(const std::vector<std::string_view>& header, const std::vector<std::string_view>& cells,
                           const std::vector<uint8_t>& present, size_t rows, size_t cols) {
  // A line of c cells needs 3c + 2 bytes around its texts, within the 4(c + 1) counted here;
  // backslashes are left out.
  size_t size = 4 * (rows + 1) * (cols + 1);
  for (auto h : header) size += h.size();
  for (auto c : cells) size += c.size();
  std::string out;
  out.reserve(size);
  line(header.size(), [&](size_t c, std::string& o) { escaped(header[c], o); }, out);
  for (size_t r = 0; r < rows; ++r) {
    line(
        cols,
        [&](size_t c, std::string& o) {
          const size_t k = r * cols + c;
          if (present[k]) escaped(cells[k], o);
        },
        out);
  }
  return out;
}

}  // namespace sheetkit::kern
