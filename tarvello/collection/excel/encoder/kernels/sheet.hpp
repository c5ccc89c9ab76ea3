// Sheet layout and text passes of the spreadsheet encoder, over plain
// coordinate and value buffers: no Python headers.
//
// Rows and columns are 1-based sheet numbers.  The binding layer reads the
// worksheet (occupied cells, formula coordinates, shown cell values and
// styles) into these buffers; everything here runs without the interpreter.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace encoder::kern {

struct Coord {
  int64_t row = 0;
  int64_t col = 0;
  friend bool operator==(Coord a, Coord b) { return a.row == b.row && a.col == b.col; }
  friend bool operator<(Coord a, Coord b) { return a.row != b.row ? a.row < b.row : a.col < b.col; }
};

// Inclusive bounds.  An interval whose first bound is above its last is empty.
struct Rect {
  int64_t min_row = 1, min_col = 1, max_row = 0, max_col = 0;
  bool empty() const { return min_row > max_row || min_col > max_col; }
  bool contains(Coord c) const { return c.row >= min_row && c.row <= max_row && c.col >= min_col && c.col <= max_col; }
};

// A cell value as the display rules see it.
struct Value {
  enum class Kind : uint8_t {
    none,     // None: the empty text
    number,   // a float: fixed point with two decimals
    text,     // text: line feeds to blanks, trimmed, cut at 50 characters
    literal,  // anything else, already in its text form
  };
  Kind kind = Kind::none;
  double number = 0;
  std::string text;  // UTF-8, for text and literal
};

// The display text of one value.
void append_display_text(const Value& v, std::string& out);
std::string display_text(const Value& v);

// Spreadsheet column letters: 1 -> A, 26 -> Z, 27 -> AA.
std::string column_letters(int64_t col);

// The last occupied row and column (0, 0 when there is none).
Coord extent(const std::vector<Coord>& occupied);

// The distinct rows of `occupied` whose column is at most max_col, ascending.
std::vector<int64_t> occupied_rows(const std::vector<Coord>& occupied, int64_t max_col);

// The rows from start to end (inclusive) missing from the ascending `rows`.
std::vector<int64_t> missing_rows(const std::vector<int64_t>& rows, int64_t start, int64_t end);

// Row selection of the sheet text.
struct RowSettings {
  int64_t head = 10, tail = 5, context = 2;
  bool show_empty = true;
};
struct RowSelection {
  std::vector<int64_t> rows;                            // ascending
  std::vector<std::pair<int64_t, int64_t>> skip_zones;  // (first, last) omitted row of each gap
};
// True (with the middle part's bounds) when the selection needs the empty
// rows of the middle part.
bool middle_part(int64_t total_rows, const RowSettings& s, int64_t& first, int64_t& last);
// `empty_middle`: the empty rows of the middle part, ascending (ignored when
// middle_part() is false).
RowSelection select_rows(int64_t total_rows, const RowSettings& s, const std::vector<int64_t>& empty_middle);

// Column selection of the sheet text.
struct ColumnSelection {
  std::vector<int64_t> columns;
  bool elided = false;  // the skip bounds below are set
  int64_t skip_start = 0, skip_end = 0;
};
ColumnSelection select_columns(int64_t total, int64_t head, int64_t tail);

// Flags of one row from its counts: "B", "Σ" and "■" for shares above one half.
struct FlagCounts {
  int64_t non_empty = 0, bold = 0, formula = 0, shaded = 0;
};
std::string flag_letters(const FlagCounts& c);

// A non-empty cell of a flagged row with its resolved style.
struct StyledCell {
  Coord at;
  bool bold = false;
  bool shaded = false;
};
// Counts of the cells [begin, end); `formulas` ascending.
FlagCounts count_flags(const StyledCell* begin, const StyledCell* end, const std::vector<Coord>& formulas);

// Distinct numbers as ascending runs: "1-5, 8, 10-12".
std::string compact_ranges(std::vector<int64_t> numbers);

// The column metadata block of a rectangle, or "" without formula cells.
// `occupied` and `formulas` may hold coordinates outside the rectangle.
std::string column_metadata(const std::vector<Coord>& occupied, std::vector<Coord> formulas, const Rect& rect);

// A shown row of the sheet text or the range table, its cells aligned with
// the shown columns.
struct TextCell {
  enum class Mark : uint8_t { none, origin, covered };
  Mark mark = Mark::none;
  Value value;  // the cell's value, or the merged area's value at its origin
};
struct ShownRow {
  int64_t row = 0;        // 0: the gap of a cut range table
  bool occupied = false;  // a value somewhere in the sheet's real columns
  std::vector<TextCell> cells;
  FlagCounts flags;
};

struct SheetLayout {
  std::string name;  // UTF-8
  int64_t rows = 0, cols = 0;
  ColumnSelection columns;
  int64_t head_cols = 0;
};
std::string sheet_text(const SheetLayout& layout, const std::vector<ShownRow>& rows, const std::string& metadata);

// Rows of a range table: every row, or the head, a gap (0) and the last three.
// `omitted` receives the number of rows the gap stands for.
std::vector<int64_t> range_rows(const Rect& r, int64_t max_rows, int64_t& omitted);
std::string range_table(const Rect& r, const std::vector<ShownRow>& rows, int64_t omitted, const std::string& metadata);

}  // namespace encoder::kern
