// The sheet text, row flags and column metadata, and the range table.
#include <algorithm>

#include "encoder.hpp"

namespace encoder {

namespace {

constexpr int64_t kMaxRow = 1048576;  // the sheet limits of the file format
// 26 one-letter, 676 two-letter and 17576 three-letter names add up to 18278.
constexpr int64_t kMaxCol = 18278;    // ZZZ, the last column with letters

// Reads the four attributes afresh on each call, so a change to them on the encoder applies to the
// next text. It touches Python objects, so call it with the GIL held.
kern::RowSettings row_settings(py::handle self) {
  kern::RowSettings s;
  s.head = as_int(self.attr("head_rows"));
  s.tail = as_int(self.attr("tail_rows"));
  s.show_empty = tv::truthy(self.attr("show_empty_rows"));
  s.context = as_int(self.attr("context_around_empty"));
  return s;
}

// The list is created at its final length with unset slots, and the loop fills each of them before
// the list is handed out.
py::list int_list(const std::vector<int64_t>& v) {
  py::list out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = py::int_(v[i]);
  return out;
}

// std::unique drops only neighbouring duplicates, so the sort has to come first. The callers that
// go on to read_shown and count_shown_flags pass both coordinate lists through here beforehand.
void sort_unique(std::vector<Coord>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Empty rows of [start, end] over columns 1..max_col.
std::vector<int64_t> empty_rows(py::handle ws, int64_t start, int64_t end, int64_t max_col) {
  // The sheet is read while the GIL is held; the kernels after it work on plain C++ vectors and
  // can run without it.
  std::vector<Coord> occupied = occupied_cells(ws, Rect{start, 1, end, max_col});
  py::gil_scoped_release nogil;
  return kern::missing_rows(kern::occupied_rows(occupied, max_col), start, end);
}

// Works in alternating phases: collect coordinates from the Python sheet, choose rows and columns
// without the GIL, read just the chosen cells with it, then build the text without it. It returns
// a std::string, so callers create the Python string once the GIL is held again.
std::string encode_one(py::handle self, py::handle name) {
  py::object ws = sheet_named(self, name);
  py::object merged = merged_map(self, name);
  const kern::RowSettings settings = row_settings(self);
  const int64_t head_cols = as_int(self.attr("head_cols"));
  const int64_t tail_cols = as_int(self.attr("tail_cols"));
  // One pass over the whole sheet serves four uses below: the sheet's extent, its empty rows, the
  // column metadata and the reading of shown cells.
  std::vector<Coord> occupied = occupied_cells(ws, whole_sheet());
  std::vector<Coord> formulas = formula_coords(self, name);

  kern::SheetLayout layout;
  layout.name = tv::utf8_lossless(py::str(name));
  layout.head_cols = head_cols;
  kern::RowSelection selection;
  std::string metadata;
  {
    py::gil_scoped_release nogil;
    // The last row and column come from the occupied cells, not from a dimension the sheet
    // reports.
    const Coord last = kern::extent(occupied);
    layout.rows = last.row;
    layout.cols = last.col;
    std::vector<int64_t> empty;
    int64_t first = 0, final = 0;
    // When there is no middle part, the search for empty rows is skipped and select_rows gets an
    // empty list. Otherwise only rows first to final are searched.
    if (kern::middle_part(last.row, settings, first, final)) {
      empty = kern::missing_rows(kern::occupied_rows(occupied, last.col), first, final);
    }
    selection = kern::select_rows(last.row, settings, empty);
    layout.columns = kern::select_columns(last.col, head_cols, tail_cols);
    // The metadata covers the full extent, including rows and columns the text leaves out. The
    // formulas are not moved into the call because count_shown_flags needs them later.
    metadata = kern::column_metadata(occupied, formulas, Rect{1, 1, last.row, last.col});
    sort_unique(occupied);
    sort_unique(formulas);
  }
  // The span 1 to layout.cols is passed separately from the shown columns, so row flags can take
  // account of columns that the text elides.
  ShownCells shown = read_shown(ws, merged, selection.rows, layout.columns.columns, occupied, 1, layout.cols);
  // This guard is declared last and therefore destroyed first: the GIL is back before shown,
  // merged and ws are destroyed and the Python references are dropped. Declaring a Python object
  // below it would break that order.
  py::gil_scoped_release nogil;
  count_shown_flags(shown, formulas);
  return kern::sheet_text(layout, shown.rows, metadata);
}

py::object encode_sheet(tv::Args& a) { return tv::text_lossless(encode_one(a["self"], a["sheet_name"])); }

// Two sheets with texts A and B give "\n\nA\n\nB"; a workbook without sheets gives just the two
// leading line feeds.
py::object encode_all_sheets(tv::Args& a) {
  py::object self = a["self"];
  std::string out = "\n\n";
  bool first = true;
  for (py::handle name : py::list(self.attr("wb").attr("sheetnames"))) {
    if (!first) out += "\n\n";
    out += encode_one(self, name);
    first = false;
  }
  return tv::text_lossless(out);
}

// Trusts the caller's total_rows and max_col instead of measuring the sheet, and reads the sheet
// only when the settings leave a middle part.
py::object get_rows_to_display(tv::Args& a) {
  const int64_t total = as_int(a["total_rows"]);
  const int64_t max_col = as_int(a["max_col"]);
  const kern::RowSettings settings = row_settings(a["self"]);
  std::vector<int64_t> empty;
  int64_t first = 0, final = 0;
  if (kern::middle_part(total, settings, first, final)) empty = empty_rows(a["sheet"], first, final, max_col);
  kern::RowSelection selection;
  {
    py::gil_scoped_release nogil;
    selection = kern::select_rows(total, settings, empty);
  }
  py::list zones;
  for (auto [s, e] : selection.skip_zones) zones.append(py::make_tuple(s, e));
  return py::make_tuple(int_list(selection.rows), zones);
}

py::object find_empty_rows_in_range(tv::Args& a) {
  return int_list(empty_rows(a["sheet"], as_int(a["start_row"]), as_int(a["end_row"]), as_int(a["max_col"])));
}

// Queries a rectangle one row high, starting at column 1; no occupied cell in it means the row is
// empty.
py::object is_row_empty(tv::Args& a) {
  const int64_t row = as_int(a["row"]);
  return py::bool_(occupied_cells(a["sheet"], Rect{row, 1, row, as_int(a["max_col"])}).empty());
}

py::object get_display_ranges(tv::Args& a) {
  kern::ColumnSelection cols = kern::select_columns(as_int(a["total"]), as_int(a["head"]), as_int(a["tail"]));
  // skip_start and skip_end are passed on only when columns were elided; otherwise the caller gets
  // None for both.
  if (!cols.elided) return py::make_tuple(int_list(cols.columns), py::none(), py::none());
  return py::make_tuple(int_list(cols.columns), cols.skip_start, cols.skip_end);
}

// Runs a single row through the same reading and counting steps as the full text, so both follow
// the same flag rules.
py::object get_row_flags(tv::Args& a) {
  py::object self = a["self"];
  py::object name = a["sheet_name"];
  py::object ws = sheet_named(self, name);
  std::vector<Coord> formulas = formula_coords(self, name);
  const int64_t row = as_int(a["row"]);
  const int64_t min_col = as_int(a["min_col"]), max_col = as_int(a["max_col"]);
  std::vector<Coord> occupied = occupied_cells(ws, Rect{row, min_col, row, max_col});
  {
    py::gil_scoped_release nogil;
    sort_unique(occupied);
    sort_unique(formulas);
  }
  // No merge map and no display columns are passed, since only the flags are wanted; these are
  // counted over min_col to max_col. Exactly one row goes in, which is why rows[0] is used below.
  ShownCells shown = read_shown(ws, py::dict(), {row}, {}, occupied, min_col, max_col);
  std::string flags;
  {
    py::gil_scoped_release nogil;
    count_shown_flags(shown, formulas);
    flags = kern::flag_letters(shown.rows[0].flags);
  }
  return tv::text(flags);
}

py::object compact_ranges(tv::Args& a) {
  py::object numbers = a["numbers"];
  // Any falsy argument, None as well as an empty list, gives an empty string before iteration
  // starts.
  if (!tv::truthy(numbers)) return py::str("");
  std::vector<int64_t> values;
  for (py::handle n : numbers) {
    // PyNumber_Index accepts integers and integer-like objects but raises TypeError for a float
    // instead of cutting it off. It returns a new reference, hence the steal, or null with the
    // Python error already set.
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(n.ptr()));
    if (!index) throw py::error_already_set();
    values.push_back(index.cast<int64_t>());
  }
  std::string text;
  {
    py::gil_scoped_release nogil;
    text = kern::compact_ranges(std::move(values));
  }
  return tv::text(text);
}

py::object build_column_metadata(tv::Args& a) {
  py::object self = a["self"];
  py::object name = a["sheet_name"];
  py::object ws = sheet_named(self, name);
  std::vector<Coord> formulas = formula_coords(self, name);
  // Rect takes both minimums before both maximums, whereas the Python signature lists the two rows
  // and then the two columns. Looking the arguments up by name keeps them from being mixed up.
  const Rect rect{as_int(a["min_row"]), as_int(a["min_col"]), as_int(a["max_row"]), as_int(a["max_col"])};
  std::vector<Coord> occupied = occupied_cells(ws, rect);
  std::string text;
  {
    py::gil_scoped_release nogil;
    // Nothing uses the formulas after this call, so they can be moved, unlike in encode_one.
    text = kern::column_metadata(occupied, std::move(formulas), rect);
  }
  return tv::text(text);
}

// The bounds of an A1-style reference with all four bounds, in order.
Rect range_rect(py::handle excel_range) {
  // openpyxl returns the column before the row in each corner, so B2:F40 arrives as (2, 2, 6, 40).
  // A single cell such as B2 comes back with equal bounds.
  py::tuple b = tv::own_attr("range_boundaries")(excel_range);
  for (py::handle v : b) {
    // A whole-column reference such as B:F has None for its rows, and a whole-row one None for its
    // columns. Catching this first gives a clear message, where as_int would have no number to
    // convert.
    if (v.is_none()) {
      tv::value_error(tv::format("Range '{}' needs both row and column bounds", tv::str(excel_range)));
    }
  }
  Rect r;
  r.min_col = as_int(b[0]);
  r.min_row = as_int(b[1]);
  r.max_col = as_int(b[2]);
  r.max_row = as_int(b[3]);
  // Corners may come in reverse: F40:B2 gives columns 6 to 2 and rows 40 to 2, which become 2 to 6
  // and 2 to 40. Once they are ordered, testing the lower bounds against 1 and the upper ones
  // against the limits covers all four.
  if (r.min_col > r.max_col) std::swap(r.min_col, r.max_col);
  if (r.min_row > r.max_row) std::swap(r.min_row, r.max_row);
  if (r.min_row < 1 || r.max_row > kMaxRow || r.min_col < 1 || r.max_col > kMaxCol) {
    tv::value_error(tv::format("Range '{}' lies outside the sheet", tv::str(excel_range)));
  }
  return r;
}

// Follows the same phases as encode_one, but within a given rectangle and with every column shown.
// The range and max_rows are validated before the cells are scanned.
py::object render_range_as_markdown(tv::Args& a) {
  py::object self = a["self"];
  py::object name = a["sheet_name"];
  py::object ws = sheet_named(self, name);
  py::object merged = merged_map(self, name);
  const Rect rect = range_rect(a["excel_range"]);
  const int64_t max_rows = as_int(a["max_rows"]);
  if (max_rows < 2) tv::value_error(tv::format("max_rows must be at least 2, got {}", max_rows));
  std::vector<Coord> formulas = formula_coords(self, name);
  std::vector<Coord> occupied = occupied_cells(ws, rect);

  std::vector<int64_t> rows, columns;
  int64_t omitted = 0;
  std::string metadata;
  {
    py::gil_scoped_release nogil;
    // range_rows returns the rows to show and sets omitted, which range_table later receives for
    // the rows left out.
    rows = kern::range_rows(rect, max_rows, omitted);
    for (int64_t c = rect.min_col; c <= rect.max_col; ++c) columns.push_back(c);
    // Uses the full rectangle, so formulas in omitted rows still appear in the metadata.
    metadata = kern::column_metadata(occupied, formulas, rect);
    sort_unique(occupied);
    sort_unique(formulas);
  }
  ShownCells shown = read_shown(ws, merged, rows, columns, occupied, rect.min_col, rect.max_col);
  std::string text;
  {
    py::gil_scoped_release nogil;
    count_shown_flags(shown, formulas);
    text = kern::range_table(rect, shown.rows, omitted, metadata);
  }
  return tv::text_lossless(text);
}

}  // namespace

// Fills the namespace that the class is made from, so it must run before make_class. The argument
// names in each signature are the keys the functions above look up in a["..."]; rename them in
// both places.
void add_text_methods(py::dict& ns) {
  using tv::arg;
  // Uses one name both as the dictionary key and as the method's own name, so the two cannot drift
  // apart.
  auto method = [&](const char* name, tv::Signature sig, tv::Impl impl, const char* doc) {
    ns[name] = tv::method("SpreadsheetEncoder", name, std::move(sig), std::move(impl), doc);
  };
  method("encode_all_sheets", tv::Signature({arg("self")}, "str"), encode_all_sheets,
         "The text of every sheet in workbook order, after two line feeds, separated by an\n"
         "empty line.");
  method("encode_sheet", tv::Signature({arg("self"), arg("sheet_name")}, "str"), encode_sheet,
         "One sheet as annotated pipe-table text: its first and last rows and columns, the\n"
         "empty rows of the middle with their neighbours, gap lines for omitted rows, row\n"
         "flags, merged-cell markers and the column metadata block.");
  method("_get_rows_to_display",
         tv::Signature({arg("self"), arg("total_rows"), arg("max_col"), arg("sheet")},
                       "Tuple[List[int], List[Tuple[int, int]]]"),
         get_rows_to_display, "The rows the sheet text shows, and the (first, last) row of each gap.");
  method("_find_empty_rows_in_range",
         tv::Signature({arg("self"), arg("sheet"), arg("start_row"), arg("end_row"), arg("max_col")}, "List[int]"),
         find_empty_rows_in_range, "The rows of start_row..end_row without a value in columns 1..max_col.");
  method("_is_row_empty", tv::Signature({arg("self"), arg("sheet"), arg("row"), arg("max_col")}, "bool"), is_row_empty,
         "True when the row holds no value in columns 1..max_col.");
  method("_get_display_ranges",
         tv::Signature({arg("self"), arg("total"), arg("head"), arg("tail")},
                       "Tuple[List[int], Optional[int], Optional[int]]"),
         get_display_ranges,
         "(shown indices, first elided, last elided); the last two are None when nothing is elided.");
  method("_get_row_flags",
         tv::Signature({arg("self"), arg("sheet_name").ann("str"), arg("row").ann("int"), arg("min_col").ann("int"),
                        arg("max_col").ann("int")},
                       "str"),
         get_row_flags,
         "\"B\", \"\u03a3\" and \"\u25a0\" when more than half of the row's non-empty cells in the span are\n"
         "bold, formulas or shaded.");
  // Registered outside the helper because it takes no self: staticmethod keeps a call through an
  // instance from passing the instance as numbers.
  ns["_compact_ranges"] = tv::builtins.attr("staticmethod")(
      tv::method("SpreadsheetEncoder", "_compact_ranges", tv::Signature({arg("numbers")}, "str"), compact_ranges,
                 "Distinct numbers as ascending runs, such as '1-5, 8, 10-12'."));
  method("_build_column_metadata",
         tv::Signature({arg("self"), arg("sheet_name").ann("str"), arg("min_row").ann("int"), arg("max_row").ann("int"),
                        arg("min_col").ann("int"), arg("max_col").ann("int")},
                       "str"),
         build_column_metadata,
         "The [COLUMN METADATA] block of a rectangle (formula columns with their row runs,\n"
         "then single formula cells), or \"\" when it holds no formula cell.");
  method("render_range_as_markdown",
         tv::Signature({arg("self"), arg("sheet_name").ann("str"), arg("excel_range").ann("str"),
                        arg("max_rows").ann("int").def(15)},
                       "str"),
         render_range_as_markdown,
         "One cell range (such as B2:F40) as a pipe table of every column, cut to its first\n"
         "rows and last three rows when longer than max_rows, with row flags, merged-cell\n"
         "markers and the column metadata of the whole range.");
}

}  // namespace encoder
