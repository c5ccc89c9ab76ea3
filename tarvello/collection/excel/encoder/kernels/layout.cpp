// Extent, row and column selection of the sheet text, rows of a range table.
#include <algorithm>

#include "kernels/sheet.hpp"

namespace encoder::kern {

// Row and column are maximised separately, so the result need not be an occupied cell: (1, 5) and
// (9, 2) give (9, 5).
Coord extent(const std::vector<Coord>& occupied) {
  Coord last;
  for (Coord c : occupied) {
    last.row = std::max(last.row, c.row);
    last.col = std::max(last.col, c.col);
  }
  return last;
}

// Returns ascending rows without duplicates, the form missing_rows needs for its binary search.
// Cells right of `max_col` do not make a row count as occupied.
std::vector<int64_t> occupied_rows(const std::vector<Coord>& occupied, int64_t max_col) {
  std::vector<int64_t> rows;
  rows.reserve(occupied.size());
  for (Coord c : occupied) {
    if (c.col >= 1 && c.col <= max_col) rows.push_back(c.row);
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

// `rows` must be ascending. Rows {2, 5} between 1 and 6 give 1, 3, 4, 6; an empty list gives the
// whole span.
std::vector<int64_t> missing_rows(const std::vector<int64_t>& rows, int64_t start, int64_t end) {
  std::vector<int64_t> out;
  int64_t next = start;  // first row not yet classified
  for (auto it = std::lower_bound(rows.begin(), rows.end(), start); it != rows.end() && *it <= end; ++it) {
    for (int64_t r = next; r < *it; ++r) out.push_back(r);
    next = *it + 1;
  }
  for (int64_t r = next; r <= end; ++r) out.push_back(r);
  return out;
}

// With 100 rows, head 10 and tail 5 the middle is 11 to 95. If head and tail cover the sheet,
// `first` and `last` are left untouched.
bool middle_part(int64_t total_rows, const RowSettings& s, int64_t& first, int64_t& last) {
  if (total_rows <= s.head + s.tail) return false;
  first = s.head + 1;
  last = total_rows - s.tail;
  return s.show_empty && first <= last;
}

// With 20 rows, head 2, tail 2, context 1 and row 10 empty, rows 1-2, 9-11 and 19-20 are shown,
// and the skipped zones are 3-8 and 12-18.
RowSelection select_rows(int64_t total_rows, const RowSettings& s, const std::vector<int64_t>& empty_middle) {
  RowSelection out;
  if (total_rows <= s.head + s.tail) {
    for (int64_t r = 1; r <= total_rows; ++r) out.rows.push_back(r);
    return out;
  }
  // Shown rows as inclusive intervals clipped to the sheet, merged below.
  std::vector<std::pair<int64_t, int64_t>> spans;
  auto add = [&](int64_t a, int64_t b) {
    a = std::max<int64_t>(a, 1);
    b = std::min(b, total_rows);
    if (a <= b) spans.emplace_back(a, b);
  };
  add(1, s.head);
  add(total_rows - s.tail + 1, total_rows);
  int64_t first = 0, last = 0;
  if (middle_part(total_rows, s, first, last)) {
    const int64_t k = std::max<int64_t>(s.context, 0);
    for (int64_t e : empty_middle) add(e - k, e + k);
  }
  std::sort(spans.begin(), spans.end());
  int64_t shown_to = 0;  // last row already emitted
  for (auto [a, b] : spans) {
    // Starting after `shown_to` keeps rows shared by overlapping spans from being listed twice;
    // this needs the spans sorted.
    for (int64_t r = std::max(a, shown_to + 1); r <= b; ++r) out.rows.push_back(r);
    shown_to = std::max(shown_to, b);
  }
  for (size_t i = 1; i < out.rows.size(); ++i) {
    if (out.rows[i] - out.rows[i - 1] > 1) out.skip_zones.emplace_back(out.rows[i - 1] + 1, out.rows[i] - 1);
  }
  return out;
}

// With 30 columns, head 10 and tail 5, columns 1-10 and 26-30 are kept and 11-25 are reported as
// skipped.
ColumnSelection select_columns(int64_t total, int64_t head, int64_t tail) {
  ColumnSelection out;
  if (total <= head + tail) {
    for (int64_t c = 1; c <= total; ++c) out.columns.push_back(c);
    return out;
  }
  for (int64_t c = 1; c <= head; ++c) out.columns.push_back(c);
  for (int64_t c = std::max<int64_t>(total - tail + 1, 1); c <= total; ++c) out.columns.push_back(c);
  out.elided = true;
  out.skip_start = head + 1;
  out.skip_end = total - tail;
  return out;
}

// Rows 1 to 100 with a limit of 10 give 1-8, a 0 for the gap, then 98-100, with 89 omitted.
std::vector<int64_t> range_rows(const Rect& r, int64_t max_rows, int64_t& omitted) {
  std::vector<int64_t> rows;
  omitted = 0;
  const int64_t total = r.max_row - r.min_row + 1;
  if (total <= max_rows) {
    for (int64_t row = r.min_row; row <= r.max_row; ++row) rows.push_back(row);
    return rows;
  }
  const int64_t head_limit = r.min_row + max_rows - 3;
  const int64_t tail_start = r.max_row - 2;
  for (int64_t row = r.min_row; row <= head_limit; ++row) rows.push_back(row);
  // One row over the limit leaves no gap: for 11 rows and a limit of 10 the head ends at 8 and the
  // tail starts at 9, so no marker is added.
  if (tail_start - head_limit - 1 > 0) {
    omitted = tail_start - head_limit - 1;
    rows.push_back(0);
  }
  for (int64_t row = tail_start; row <= r.max_row; ++row) rows.push_back(row);
  return rows;
}

}  // namespace encoder::kern
