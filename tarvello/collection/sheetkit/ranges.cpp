// Excel coordinates and ranges against a frame: 0-based positions, their
// text form, and the block a range cuts out of a frame.
#include <algorithm>
#include <limits>

#include <tvk/excel.hpp>

#include "sheetkit.hpp"

namespace sheetkit {

namespace {

// Positions beyond this are clamped: a slice stop that far out selects the
// same cells as any larger one.
constexpr int64_t kFar = std::numeric_limits<int64_t>::max() / 4;

// Narrows a Python integer to the span from -kFar to kFar. As that is a quarter of the int64
// range, adding 1 or subtracting one clamped value from another cannot overflow.
int64_t clamped(py::handle number) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  // -1 is a valid value as well as the error return, so only a pending exception marks a failure;
  // a number that is too large sets overflow instead.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0 || v > kFar) return kFar;
  if (overflow < 0 || v < -kFar) return -kFar;
  return v;
}

// One coordinate as the pattern "([A-Z\*]+)([0-9\$]+)" reads it at the start
// of the text, in Python integers (a row number has no bound).
struct Coord {
  py::object row, col;
  // Set when the part was '$' or '*', so that get_data_by_excel_range can leave that position
  // unshifted.
  bool row_mark = false, col_mark = false;
};

[[noreturn]] void not_text(py::handle value) {
  if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
    tv::type_error("cannot use a string pattern on a bytes-like object");
  tv::type_error("expected string or bytes-like object, got '" + tv::utf8(py::type::handle_of(value).attr("__name__")) +
                 "'");
}

// Only the start of the text has to match: 'B3xyz' reads as 'B3', while 'b3' has no leading
// capital and raises the error below.
Coord parse_coord(py::handle coord, int64_t rows, int64_t cols) {
  if (!PyUnicode_Check(coord.ptr())) not_text(coord);
  const std::string text = tv::utf8_lossless(coord);
  size_t i = 0;
  while (i < text.size() && ((text[i] >= 'A' && text[i] <= 'Z') || text[i] == '*')) ++i;
  const size_t col_end = i;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '$')) ++i;
  if (col_end == 0 || i == col_end) tv::value_error("Invalid Excel coordinate: " + text_of(coord));
  const std::string col_part = text.substr(0, col_end), row_part = text.substr(col_end, i - col_end);

  Coord c;
  if (row_part == "$") {
    // A sheet without rows gives -1 here.
    c.row = py::int_(rows - 1);
    c.row_mark = true;
  } else {
    // The interpreter's own integer conversion, with its error for 'A1$'.
    py::object number = tv::builtins.attr("int")(tv::text(row_part));
    // Nothing is narrowed yet: excel_to_df_indices hands these integers out as they are, and
    // parse_range clamps them for slicing.
    c.row = number - py::int_(1);
  }
  if (col_part == "*") {
    c.col = py::int_(cols - 1);
    c.col_mark = true;
  } else if (col_part.size() <= 12) {
    // Letters are digits from A = 1 to Z = 26: 'AB' is 1 * 26 + 2 = 28, so position 27. Up to
    // twelve characters the sum stays far inside int64.
    int64_t value = 0;
    for (char ch : col_part) value = value * 26 + (static_cast<int64_t>(ch) - 64);
    c.col = py::int_(value - 1);
  } else {
    // Same sum in Python integers, since a long enough name would overflow int64.
    py::object value = py::int_(0);
    const py::int_ base(26);
    for (char ch : col_part) value = value * base + py::int_(static_cast<int64_t>(ch) - 64);
    c.col = value - py::int_(1);
  }
  return c;
}

// A single coordinate serves as both ends. An empty side, as in 'A1:', passes through here and is
// rejected by parse_coord.
std::pair<py::object, py::object> range_ends(py::handle range_str) {
  if (!PyUnicode_Check(range_str.ptr())) not_text(range_str);
  py::list parts = range_str.attr("split")(":");
  if (py::len(parts) == 1) return {parts[0], parts[0]};
  if (py::len(parts) > 2) tv::value_error("too many values to unpack (expected 2)");
  return {parts[0], parts[1]};
}

py::tuple pair_of(const Coord& c) { return py::make_tuple(c.row, c.col); }

// Turns inclusive ends into a half-open slice. Only the start is raised to 0: an end of -1 gives
// stop 0 and selects nothing, while an end of -3 gives stop -2, which counts from the end.
py::object slice_of(int64_t start, int64_t end) {
  return py::slice(py::int_(std::max<int64_t>(start, 0)), py::int_(end + 1), py::none());
}

// `start` of a range index (pandas RangeIndex), else nothing.
py::object index_start(py::handle index) {
  // The null object returned here tests as false in the caller, which then skips the shift.
  if (!py::hasattr(index, "start")) return py::object();
  return index.attr("start");
}

}  // namespace

// Both ends are read against the same row and column counts. They are neither put in order nor
// checked against the frame's size.
ParsedRange parse_range(py::handle range_str, int64_t rows, int64_t cols) {
  auto [first, last] = range_ends(range_str);
  const Coord a = parse_coord(first, rows, cols);
  const Coord b = parse_coord(last, rows, cols);
  ParsedRange r;
  r.box = {clamped(a.row), clamped(a.col), clamped(b.row), clamped(b.col)};
  r.start_row_mark = a.row_mark;
  r.start_col_mark = a.col_mark;
  r.end_row_mark = b.row_mark;
  r.end_col_mark = b.col_mark;
  return r;
}

// A position cut down to kFar by clamped has no letters, like a negative one; range_text then
// shows only the row number for that end.
std::string column_letters(int64_t col_idx) {
  if (col_idx < 0 || col_idx >= kFar) return {};
  return tvk::column_letters(col_idx + 1);
}

std::string range_text(const Box& b) {
  return column_letters(b.start_col) + std::to_string(b.start_row + 1) + ":" + column_letters(b.end_col) +
         std::to_string(b.end_row + 1);
}

// Positional slices stop at the frame's edge instead of raising, so a range larger than the frame
// yields the part that exists.
py::object block_at(py::handle df, const Box& b) {
  return df.attr("iloc")[py::make_tuple(slice_of(b.start_row, b.end_row), slice_of(b.start_col, b.end_col))];
}

// In a labelled grid the column labels are row 0 and frame row 0 is grid row 1; cell, convert and
// block all depend on this numbering.
int64_t Grid::rows() const { return row_count(df) + (labelled ? 1 : 0); }

int64_t Grid::cols() const { return column_count(df); }

py::object Grid::cell(int64_t row, int64_t col) const {
  if (labelled && row == 0) return df.attr("columns")[py::int_(col)];
  return df.attr("iat")[py::make_tuple(row - (labelled ? 1 : 0), col)];
}

// '$' resolves against the grid's own count: with 10 labelled frame rows it is grid row 10, which
// is frame row 9.
Box Grid::convert(py::handle range_str) const { return parse_range(range_str, rows(), cols()).box; }

// Without labels, or when the block starts below the label line, the result is a plain slice of
// the frame. Otherwise the labels have to be stacked on top of the body as data.
py::object Grid::block(const Box& b) const {
  if (!labelled) return block_at(df, b);
  // Grid row k > 0 is frame row k - 1; negative stops count from the end of
  // both alike.
  const int64_t start = std::max<int64_t>(b.start_row, 0);
  const int64_t stop = b.end_row + 1;
  py::object cols = slice_of(b.start_col, b.end_col);
  auto frame_rows = [&](int64_t from, int64_t to) -> py::object {
    return df.attr("iloc")[py::make_tuple(py::slice(py::int_(from), py::int_(to), py::none()), cols)];
  };
  // Both ends move up by one: grid rows 3 to 5 have stop 6 and become the frame slice 2 to 5. A
  // stop of 0 must stay 0, since -1 would select nearly everything.
  if (start > 0) return frame_rows(start - 1, stop > 0 ? stop - 1 : stop);
  const int64_t total = rows();
  // The stop is resolved against the count that includes the label line: with a total of 11, a
  // stop of 20 becomes 11, -2 becomes 9 and -15 becomes 0.
  const int64_t end = stop >= 0 ? std::min(stop, total) : std::max<int64_t>(total + stop, 0);
  if (end == 0) return frame_rows(0, 0);
  // The block holds the label line: one object block of labels and values.
  py::object object = tv::builtins.attr("object");
  // Labels and body are cut by the same column slice, so their widths agree for the stacking.
  py::object labels = df.attr("columns").attr("to_numpy")(py::arg("dtype") = object)[cols];
  // One row fewer than end, because the label line takes the first; an end of 1 leaves an empty
  // body and a block of labels only.
  py::object body = frame_rows(0, end - 1).attr("to_numpy")(py::arg("dtype") = object);
  py::object values = tv::numpy.attr("vstack")(py::make_tuple(labels.attr("reshape")(1, -1), body));
  // The new frame numbers its rows and columns from 0, and the object type lets labels and values
  // of different types share a column.
  return tv::pandas.attr("DataFrame")(values, py::arg("dtype") = object);
}

void bind_ranges(py::module_& m) {
  tv::def(
      m, "excel_to_df_indices",
      tv::Signature({tv::arg("excel_coord").ann("str"), tv::arg("df").ann("pd.DataFrame")}, "Tuple[int, int]"),
      [](tv::Args& a) -> py::object { return pair_of(parse_coord(a[0], row_count(a[1]), column_count(a[1]))); },
      "The 0-based (row, column) positions of an Excel coordinate such as 'C10' in df: "
      "'$' is the last row, '*' the last column.");
  tv::def(
      m, "excel_range_to_indices",
      tv::Signature({tv::arg("range_str").ann("str"), tv::arg("df").ann("pd.DataFrame")}, "Tuple[int, int, int, int]"),
      [](tv::Args& a) -> py::object {
        auto [first, last] = range_ends(a[0]);
        const int64_t rows = row_count(a[1]), cols = column_count(a[1]);
        const Coord s = parse_coord(first, rows, cols), e = parse_coord(last, rows, cols);
        // These are the unclamped Python integers, so a huge row number comes back exact.
        return py::make_tuple(s.row, s.col, e.row, e.col);
      },
      "The positions (start_row, start_col, end_row, end_col) of an Excel range such as "
      "'A2:C$' in df, both ends inclusive; a single coordinate is a one-cell range.");
  tv::def(
      m, "df_index_to_excel_col", tv::Signature({tv::arg("col_idx").ann("int")}, "str"),
      [](tv::Args& a) -> py::object {
        // Accepts whatever acts as an integer, numpy integers included, and raises TypeError for a
        // float.
        py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(a[0].ptr()));
        if (!n) throw py::error_already_set();
        return tv::text(column_letters(clamped(n)));
      },
      "The Excel column name of a 0-based column position (0 is 'A', 26 is 'AA').");
  tv::def(
      m, "indices_to_excel_range",
      tv::Signature({tv::arg("start_row").ann("int"), tv::arg("start_col").ann("int"), tv::arg("end_row").ann("int"),
                     tv::arg("end_col").ann("int")},
                    "str"),
      [](tv::Args& a) -> py::object {
        Box b;
        // The order must follow the signature, as argument k fills field k.
        int64_t* fields[] = {&b.start_row, &b.start_col, &b.end_row, &b.end_col};
        for (size_t k = 0; k < 4; ++k) {
          py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(a[k].ptr()));
          if (!n) throw py::error_already_set();
          *fields[k] = clamped(n);
        }
        return tv::text(range_text(b));
      },
      "The Excel range text of four 0-based positions, such as 'A2:C10'.");
  tv::def(
      m, "get_data_by_excel_range",
      tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("range_str").ann("str")}, "pd.DataFrame"),
      [](tv::Args& a) -> py::object {
        py::object df = a[0];
        // Parsed outside the try block, so that a malformed range still raises.
        ParsedRange r = parse_range(a[1], row_count(df), column_count(df));
        // A frame whose range-index labels still number the sheet's rows
        // or columns is addressed in the sheet's own cells; the marks
        // keep meaning the frame's last row and column.
        try {
          if (py::object start = index_start(df.attr("index"))) {
            const int64_t s = clamped(start);
            // With an index starting at 5, 'A6' parses to row 5 and becomes position 0.
            if (!r.start_row_mark) r.box.start_row -= s;
            if (!r.end_row_mark) r.box.end_row -= s;
          }
          if (py::object start = index_start(df.attr("columns"))) {
            const int64_t s = clamped(start);
            if (!r.start_col_mark) r.box.start_col -= s;
            if (!r.end_col_mark) r.box.end_col -= s;
          }
        } catch (py::error_already_set& e) {
          // A start that cannot be read or converted leaves the remaining positions unshifted;
          // exceptions outside Exception, such as KeyboardInterrupt, pass on.
          if (!e.matches(PyExc_Exception)) throw;
        }
        // The shift can make a start negative; block_at raises it to 0, so rows -3 to 2 yield rows
        // 0 to 2.
        return block_at(df, r.box);
      },
      "The block of df that an Excel range addresses (positions from the frame's first row "
      "and column; a range-index frame is addressed by its labels).");
}

}  // namespace sheetkit
