// Display texts, flags, column metadata, the sheet text and the range table.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include <tvk/excel.hpp>
#include <tvk/utf8.hpp>

#include "kernels/sheet.hpp"

namespace encoder::kern {

namespace {

// Turns cell values, row flags and formula positions into the Markdown text of a sheet or of a
// cell range. sheet_text and range_table write the head and separator lines, then pass rows to
// append_row_line, which sends each cell through append_cell_text and append_display_text.
// column_metadata works apart from them: its result comes back in as the `metadata` argument and
// is placed below the table. Helpers named append_ extend the caller's string and no state is kept
// between calls, so the order of the appends is the order of the text.
constexpr size_t kTextLimit = 50;  // characters kept of a long text

void append_fixed2(double x, std::string& out) {
  // NaN and the infinities get fixed spellings here; to_chars could put a sign before a NaN.
  if (std::isnan(x)) {
    out += "nan";
  } else if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
  } else {
    char buf[400];  // the largest double has 309 integer digits
    // A sign, 309 digits, the point and two decimals make 313 characters at most, so the buffer
    // cannot run out and res.ec needs no check. Rounding follows the exact binary value: 2.675 is
    // stored slightly low and gives "2.67".
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 2);
    out.append(buf, res.ptr);
  }
}

// Byte offset of the code point after the first n, or npos when the text is
// not longer than n code points.
size_t offset_after(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) are passed over, so only the first byte of a code point
    // counts and a cut never splits a character.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Tested before counting: the hit is the start of character n + 1, and a text of exactly n
    // characters falls through to npos.
    if (count == n) return i;
    ++count;
  }
  return std::string_view::npos;
}

void append_text(std::string_view raw, std::string& out) {
  std::string one_line(raw);
  // A line feed left in a cell would end the table row early.
  std::replace(one_line.begin(), one_line.end(), '\n', ' ');
  std::string_view s = tvk::strip(one_line);
  // Measured after trimming, so outer blanks don't use up the limit. 50 characters stay whole; 51
  // become the first 50 plus "..".
  size_t cut = offset_after(s, kTextLimit);
  if (cut == std::string_view::npos) {
    out += s;
  } else {
    out += s.substr(0, cut);
    out += "..";
  }
}

void append_int(int64_t v, std::string& out) { out += std::to_string(v); }

void append_cell_text(const TextCell& cell, std::string& out) {
  switch (cell.mark) {
    // A merged area whose origin has no value still shows " (M)", since the empty text adds
    // nothing before it.
    case TextCell::Mark::origin:
      append_display_text(cell.value, out);
      out += " (M)";
      return;
    case TextCell::Mark::covered:
      out += "\u3003";
      return;
    case TextCell::Mark::none:
      append_display_text(cell.value, out);
      return;
  }
}

// "| <row> | <flags> | c1 | c2 | ... |".  `marker_at`: position of the "..."
// cell (-1 for none, cells.size() to close the row with it).
void append_row_line(const ShownRow& row, int64_t marker_at, std::string& out) {
  out += "| ";
  append_int(row.row, out);
  out += " | ";
  out += flag_letters(row.flags);
  out += " | ";
  const auto n = static_cast<int64_t>(row.cells.size());
  bool first = true;
  // Runs one step past the last cell so that a marker at n is still reached. With cells A and B,
  // marker 1 gives "A | ... | B", marker 2 gives "A | B | ...", and -1 never matches.
  for (int64_t p = 0; p <= n; ++p) {
    if (p == marker_at) {
      if (!first) out += " | ";
      out += "...";
      first = false;
    }
    if (p == n) break;
    if (!first) out += " | ";
    append_cell_text(row.cells[static_cast<size_t>(p)], out);
    first = false;
  }
  out += " |";
}

void append_column_head(const std::string& letters, std::string& out) {
  out += " ";
  out += letters;
  out += " |";
}

void append_metadata(const std::string& metadata, std::string& out) {
  if (metadata.empty()) return;
  // The blank line ends the Markdown table; without it the metadata would read as a further row.
  out += "\n\n";
  out += metadata;
}

}  // namespace

void append_display_text(const Value& v, std::string& out) {
  switch (v.kind) {
    case Value::Kind::none:
      return;
    case Value::Kind::number:
      append_fixed2(v.number, out);
      return;
    case Value::Kind::text:
      append_text(v.text, out);
      return;
    case Value::Kind::literal:
      out += v.text;
      return;
  }
}

std::string display_text(const Value& v) {
  std::string out;
  append_display_text(v, out);
  return out;
}

std::string column_letters(int64_t col) { return tvk::column_letters(col); }

std::string flag_letters(const FlagCounts& c) {
  std::string out;
  // Leaves before the divisions below, which would otherwise divide by zero.
  if (c.non_empty == 0) return out;
  const auto n = static_cast<double>(c.non_empty);
  // Exactly half is not enough: 2 bold cells of 4 give no "B", 3 of 4 do.
  if (static_cast<double>(c.bold) / n > 0.5) out += "B";
  if (static_cast<double>(c.formula) / n > 0.5) out += "\u03a3";
  if (static_cast<double>(c.shaded) / n > 0.5) out += "\u25a0";
  return out;
}

FlagCounts count_flags(const StyledCell* begin, const StyledCell* end, const std::vector<Coord>& formulas) {
  FlagCounts c;
  for (const StyledCell* cell = begin; cell != end; ++cell) {
    ++c.non_empty;
    // Needs `formulas` sorted by row, then column, the order of Coord's operator<; in another
    // order matches would be missed.
    if (std::binary_search(formulas.begin(), formulas.end(), cell->at)) ++c.formula;
    if (cell->bold) ++c.bold;
    if (cell->shaded) ++c.shaded;
  }
  return c;
}

std::string compact_ranges(std::vector<int64_t> numbers) {
  std::string out;
  if (numbers.empty()) return out;
  std::sort(numbers.begin(), numbers.end());
  // Duplicates must go: a repeated number is not end + 1 and would break its run in two.
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  int64_t start = numbers[0], end = numbers[0];
  // Writes the run held in start and end, both captured by reference. {5, 1, 2, 3, 2, 8} comes out
  // as "1-3, 5, 8".
  auto close = [&] {
    if (!out.empty()) out += ", ";
    append_int(start, out);
    if (end > start) {
      out += "-";
      append_int(end, out);
    }
  };
  for (size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] == end + 1) {
      end = numbers[i];
    } else {
      close();
      start = end = numbers[i];
    }
  }
  // The loop writes a run only when the next one begins, so the last is still pending here.
  close();
  return out;
}

std::string column_metadata(const std::vector<Coord>& occupied, std::vector<Coord> formulas, const Rect& rect) {
  formulas.erase(std::remove_if(formulas.begin(), formulas.end(), [&](Coord c) { return !rect.contains(c); }),
                 formulas.end());
  if (formulas.empty()) return {};
  std::sort(formulas.begin(), formulas.end());
  // A formula coordinate given twice would inflate its column's share and be listed twice.
  formulas.erase(std::unique(formulas.begin(), formulas.end()), formulas.end());

  // Only columns holding formula cells can be formula columns: count the
  // values of those columns.
  std::vector<int64_t> columns;
  for (Coord c : formulas) columns.push_back(c.col);
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  std::vector<int64_t> values(columns.size(), 0), counts(columns.size(), 0);
  std::vector<std::vector<int64_t>> rows(columns.size());
  auto index_of = [&](int64_t col) -> int64_t {
    auto it = std::lower_bound(columns.begin(), columns.end(), col);
    return (it != columns.end() && *it == col) ? it - columns.begin() : -1;
  };
  for (Coord c : occupied) {
    if (!rect.contains(c)) continue;
    // -1 marks a column without formulas, whose values play no part in the shares.
    if (int64_t i = index_of(c.col); i >= 0) ++values[static_cast<size_t>(i)];
  }
  // The index is never -1 here, since `columns` was built from these same formulas.
  for (Coord c : formulas) rows[static_cast<size_t>(index_of(c.col))].push_back(c.row);

  std::string formula_cols;
  std::vector<bool> covered(columns.size(), false);
  for (size_t i = 0; i < columns.size(); ++i) {
    // A column with formulas but no occupied cell in the rectangle has no share to compute; its
    // cells are listed one by one below.
    if (values[i] == 0) continue;
    const double share = static_cast<double>(rows[i].size()) / static_cast<double>(values[i]);
    // Strictly above 0.8: 4 formulas among 5 values stay individual cells, 9 among 10 make a
    // formula column.
    if (!(share > 0.8)) continue;
    covered[i] = true;
    if (!formula_cols.empty()) formula_cols += ", ";
    formula_cols += column_letters(columns[i]);
    formula_cols += " (rows ";
    formula_cols += compact_ranges(rows[i]);
    formula_cols += ")";
  }
  std::string individual;
  for (Coord c : formulas) {  // row first, then column
    if (covered[static_cast<size_t>(index_of(c.col))]) continue;
    if (!individual.empty()) individual += ", ";
    individual += column_letters(c.col);
    append_int(c.row, individual);
  }
  // Every remaining formula lands in one of the two lists, so at least one line follows this
  // heading.
  std::string out = "[COLUMN METADATA]";
  if (!formula_cols.empty()) {
    out += "\nFormula columns: ";
    out += formula_cols;
  }
  if (!individual.empty()) {
    out += "\nIndividual formula cells: ";
    out += individual;
  }
  return out;
}

std::string sheet_text(const SheetLayout& layout, const std::vector<ShownRow>& rows, const std::string& metadata) {
  const ColumnSelection& cols = layout.columns;
  const auto n = static_cast<int64_t>(cols.columns.size());
  // The "..." column stands at the first tail column; with no tail column it
  // closes the row.
  int64_t marker_at = -1;
  if (cols.elided && cols.skip_start != 0) {
    marker_at = (layout.head_cols >= 0 && layout.head_cols < n) ? layout.head_cols : n;
  }
  std::string out = "## SHEET: ";
  out += layout.name;
  out += " (Dimensions: ";
  append_int(layout.rows, out);
  out += " rows \u00d7 ";
  append_int(layout.cols, out);
  out += " cols)\n| | \u2691 |";
  // Same walk as in append_row_line, which keeps the "..." heading above the "..." cells.
  for (int64_t p = 0; p <= n; ++p) {
    if (p == marker_at) out += " ... |";
    if (p == n) break;
    append_column_head(column_letters(cols.columns[static_cast<size_t>(p)]), out);
  }
  out += "\n|---|---|";
  // One more separator when there is a marker column, to match the head.
  for (int64_t p = 0; p < n + (marker_at >= 0 ? 1 : 0); ++p) out += "---|";

  int64_t prev = 0;
  for (const ShownRow& row : rows) {
    // Gaps are found from the row numbers alone, so `rows` must ascend. Row 15 after row 10
    // reports 4 omitted rows, 11 to 14. Rows missing before the first shown one get no line, as
    // prev is still 0.
    if (prev > 0 && row.row - prev > 1) {
      out += "\n| ... | \u22ee (";
      append_int(row.row - prev - 1, out);
      out += " lignes ";
      append_int(prev + 1, out);
      out += "\u2192";
      append_int(row.row - 1, out);
      out += " omises) |";
    }
    prev = row.row;
    // `occupied` also covers values in columns that are not shown, and a merge mark counts as
    // content even without a value; only a row with neither is written as empty.
    bool empty = !row.occupied;
    for (const TextCell& cell : row.cells) {
      if (cell.mark != TextCell::Mark::none || cell.value.kind != Value::Kind::none) empty = false;
    }
    out += "\n";
    if (empty) {
      out += "| ";
      append_int(row.row, out);
      out += " | | \u2500\u2500 (empty row) \u2500\u2500 |";
    } else {
      append_row_line(row, marker_at, out);
    }
  }
  append_metadata(metadata, out);
  return out;
}

std::string range_table(const Rect& r, const std::vector<ShownRow>& rows, int64_t omitted,
                        const std::string& metadata) {
  std::string out = "| | \u2691 |";
  // The head covers every column of the rectangle, so each row must bring one cell per column in
  // that order; nothing here checks it.
  for (int64_t c = r.min_col; c <= r.max_col; ++c) append_column_head(column_letters(c), out);
  out += "\n|---|---|";
  for (int64_t c = r.min_col; c <= r.max_col; ++c) out += "---|";
  for (const ShownRow& row : rows) {
    out += "\n";
    // Row 0 cannot be a sheet row, as these start at 1; it stands for the gap, whose size comes
    // from `omitted`.
    if (row.row == 0) {
      out += "| ... | | \u22ee (";
      append_int(omitted, out);
      out += " lignes omises) |";
    } else {
      append_row_line(row, -1, out);
    }
  }
  append_metadata(metadata, out);
  return out;
}

}  // namespace encoder::kern
