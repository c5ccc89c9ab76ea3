// Construction (value load, formula scan, merged areas), real dimensions,
// display text of a value and the raw sheet tables.
#include "encoder.hpp"

namespace encoder {

using namespace pybind11::literals;

namespace {

// Text beginning with "=".
bool is_formula_text(PyObject* v) {
  // The length test comes first because an empty string has no character 0 to read. A lone "="
  // counts as a formula too.
  return PyUnicode_Check(v) && PyUnicode_GET_LENGTH(v) > 0 && PyUnicode_READ_CHAR(v, 0) == '=';
}

// Both ends are inclusive and count from 1, so B2:C4 becomes {2, 2, 4, 3}: three rows and two
// columns.
struct Bounds {
  int64_t min_row, min_col, max_row, max_col;
};

// Copies the limits into plain integers, so the loops that write cells do not depend on the range
// object once its area is dissolved.
Bounds bounds_of(py::handle cell_range) {
  return {cell_range.attr("min_row").cast<int64_t>(), cell_range.attr("min_col").cast<int64_t>(),
          cell_range.attr("max_row").cast<int64_t>(), cell_range.attr("max_col").cast<int64_t>()};
}

// formula_maps and merge_maps share this key, row first: C2 is (2, 3).
py::object key(int64_t row, int64_t col) { return py::make_tuple(row, col); }

// Records every text beginning with "=" of each sheet of the formula-preserving
// load into `maps`, sheet by sheet in workbook order and row by row.
void scan_formulas(py::handle file_path, py::dict maps) {
  // One load yields either cached results or formula text, never both, hence a second load of the
  // same file with data_only off.
  py::object wb_formulas = tv::own_attr("load_workbook")(file_path, "data_only"_a = false);
  for (py::handle name : py::list(wb_formulas.attr("sheetnames"))) {
    py::object ws = wb_formulas[name];
    py::object store = cell_store(ws);
    std::vector<std::pair<Coord, py::object>> found;
    // A sheet without a cell store skips the walk but still gets an entry in `maps`, an empty one.
    if (!store.is_none()) {
      Py_ssize_t pos = 0;
      PyObject *k = nullptr, *cell = nullptr;
      // PyDict_Next hands out borrowed references and needs the dict to keep its size during the
      // walk, so matches are only gathered here and written out afterwards.
      while (PyDict_Next(store.ptr(), &pos, &k, &cell)) {
        py::object v = value_of(cell);
        Coord at;
        if (is_formula_text(v.ptr()) && parse_key(k, at)) found.emplace_back(at, std::move(v));
      }
    }
    // The store is walked in dict order, which need not be sheet order. Comparing coordinates
    // alone keeps the Python values out of the comparison.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    py::dict fmap;
    for (auto& [at, text] : found) fmap[key(at.row, at.col)] = text;
    // Entered only once the sheet is complete: if the scan fails on the third sheet, the first two
    // keep their full maps and the third has no entry.
    maps[name] = fmap;
  }
  wb_formulas.attr("close")();
}

py::object init(tv::Args& a) {
  py::object self = a["self"];
  py::object file_path = a["file_path"];
  // Nothing is loaded before the workbook's size is known to be bearable.
  _check_workbook_limits(file_path);
  // Nothing catches a failure of this load, so the constructor fails with it, whereas the formula
  // scan below may fail without stopping construction.
  self.attr("wb") = tv::own_attr("load_workbook")(file_path, "data_only"_a = true);
  for (const char* setting :
       {"head_rows", "tail_rows", "head_cols", "tail_cols", "show_empty_rows", "context_around_empty"}) {
    // Each name is both the argument and the attribute, so a rename here must also be made in the
    // signature in add_workbook_methods.
    self.attr(setting) = a[setting];
  }
  py::dict formula_maps;
  // The dict is attached before the scan and filled in place, which is how partial results survive
  // an exception.
  self.attr("formula_maps") = formula_maps;
  // Formulas are extra information: a workbook whose formula-preserving load
  // fails is still encoded, with what the scan gathered so far.
  try {
    scan_formulas(file_path, formula_maps);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they still reach the
    // caller.
    if (!e.matches(PyExc_Exception)) throw;
  }
  py::dict merge_maps;
  self.attr("merge_maps") = merge_maps;
  py::object wb = self.attr("wb");
  for (py::handle name : py::list(wb.attr("sheetnames"))) {
    py::object ws = wb[name];
    // Capturing has to come before unmerging, which removes the very ranges it reads. Both go
    // through self, so an override in a Python subclass takes effect.
    merge_maps[name] = self.attr("_capture_merged_cells")(ws);
    self.attr("unmerge_and_fill_cells")(ws);
  }
  return py::none();
}

py::object capture_merged_cells(tv::Args& a) {
  py::handle ws = a["sheet"];
  py::dict out;
  py::object store = cell_store(ws);
  if (store.is_none()) return out;  // a chart sheet has no merged areas
  for (py::handle cell_range : ws.attr("merged_cells").attr("ranges")) {
    Bounds b = bounds_of(cell_range);
    py::object top_left = value_of(stored_cell(store, b.min_row, b.min_col));
    // A1:B2 yields four entries, each a dict of its own around the same value object; only (1, 1)
    // has origin True.
    for (int64_t r = b.min_row; r <= b.max_row; ++r) {
      for (int64_t c = b.min_col; c <= b.max_col; ++c) {
        py::dict rec;
        rec["val"] = top_left;
        rec["origin"] = py::bool_(r == b.min_row && c == b.min_col);
        out[key(r, c)] = rec;
      }
    }
  }
  return out;
}

py::object unmerge_and_fill_cells(tv::Args& a) {
  py::handle ws = a["sheet"];
  if (cell_store(ws).is_none()) return py::none();
  // A copy is walked because unmerge_cells removes the range from the sheet's own collection.
  py::list ranges(ws.attr("merged_cells").attr("ranges"));
  for (py::handle cell_range : ranges) {
    Bounds b = bounds_of(cell_range);
    py::object top_left = value_of(stored_cell(cell_store(ws), b.min_row, b.min_col));
    // This must precede the writes: inside a merged area openpyxl keeps placeholder cells whose
    // value is read-only.
    ws.attr("unmerge_cells")(cell_range.attr("coord"));
    py::object cell_at = ws.attr("cell");
    for (int64_t r = b.min_row; r <= b.max_row; ++r) {
      // The top-left cell is rewritten with its own value. If that value is None, the whole area
      // gets None and does not extend the real dimensions.
      for (int64_t c = b.min_col; c <= b.max_col; ++c) cell_at(r, c).attr("value") = top_left;
    }
  }
  return py::none();
}

Coord real_dimensions(py::handle ws) {
  // Reading cells needs the GIL. The result is plain coordinates, so the extent can then be
  // computed while other Python threads run.
  std::vector<Coord> occupied = occupied_cells(ws, whole_sheet());
  py::gil_scoped_release nogil;
  return kern::extent(occupied);
}

py::object get_real_dimensions(tv::Args& a) {
  Coord last = real_dimensions(a["sheet"]);
  return py::make_tuple(last.row, last.col);
}

py::object format_value(tv::Args& a) {
  // The Python value is converted while the GIL is held; the inner scope then works on C++ data
  // only and ends before the Python string is built.
  kern::Value v = display_value(a["val"]);
  std::string text;
  {
    py::gil_scoped_release nogil;
    text = kern::display_text(v);
  }
  return tv::text_lossless(text);
}

// The raw table of one worksheet: the values of A1 through its real
// dimensions as row lists, None where a cell is empty or missing.  One pass
// over the stored cells takes the values and the extent together.
py::object frame_of(py::handle ws) {
  std::vector<std::pair<Coord, py::object>> values;
  Coord last;
  visit_cells(cell_store(ws), whole_sheet(), [&](Coord at, PyObject* cell) {
    py::object v = value_of(cell);
    // A cell without a value, such as one that is merely formatted, neither enters the table nor
    // widens it.
    if (v.is_none()) return;
    // The two maxima are independent: values in C1 and A5 alone give a table of 5 rows and 3
    // columns.
    last.row = std::max(last.row, at.row);
    last.col = std::max(last.col, at.col);
    values.emplace_back(at, std::move(v));
  });
  if (last.row < 1 || last.col < 1) return tv::pandas.attr("DataFrame")();
  py::list rows(static_cast<size_t>(last.row));
  for (int64_t r = 0; r < last.row; ++r) {
    // PyList_New leaves its slots null, so every one must be filled before Python code can see the
    // list.
    PyObject* row = PyList_New(static_cast<Py_ssize_t>(last.col));
    if (row == nullptr) throw py::error_already_set();
    for (int64_t c = 0; c < last.col; ++c) {
      // PyList_SET_ITEM takes over a reference, so each slot needs its own count on None.
      Py_INCREF(Py_None);
      PyList_SET_ITEM(row, c, Py_None);
    }
    PyList_SET_ITEM(rows.ptr(), r, row);
  }
  for (auto& [at, v] : values) {
    if (at.row < 1 || at.col < 1) continue;
    // B3 lands in rows[2][1]. Unlike the macro above, PyList_SetItem drops the None it replaces,
    // and release() hands it the reference held by v.
    PyList_SetItem(PyList_GET_ITEM(rows.ptr(), at.row - 1), static_cast<Py_ssize_t>(at.col - 1), v.release().ptr());
  }
  values.clear();
  py::object df = tv::pandas.attr("DataFrame")(rows);
  py::list letters;
  for (int64_t c = 1; c <= last.col; ++c) letters.append(tv::text(kern::column_letters(c)));
  df.attr("columns") = letters;
  return df;
}

py::object get_dataframes(tv::Args& a) {
  py::object wb = a["self"].attr("wb");
  py::dict result;
  // The constructor has already dissolved the merged areas of this workbook, so a frame repeats
  // the top-left value across each of them.
  for (py::handle name : py::list(wb.attr("sheetnames"))) result[name] = frame_of(wb[name]);
  return result;
}

}  // namespace

void add_workbook_methods(py::dict& ns) {
  using tv::arg;
  ns["__init__"] = tv::function(
      MOD, "SpreadsheetEncoder.__init__",
      tv::Signature({arg("self"), arg("file_path"), arg("head_rows").def(10), arg("tail_rows").def(5),
                     arg("head_cols").def(10), arg("tail_cols").def(3), arg("show_empty_rows").ann("bool").def(true),
                     arg("context_around_empty").ann("int").def(2)}),
      init,
      "Check the workbook against EXCEL_MAX_CELLS and EXCEL_MAX_UNCOMPRESSED\n"
      "(_check_workbook_limits), load it twice (values, then formulas), record its formulas\n"
      "and merged areas, and dissolve every merged area into cells holding its top-left value.");
  ns["_capture_merged_cells"] =
      tv::function(MOD, "SpreadsheetEncoder._capture_merged_cells", tv::Signature({arg("self"), arg("sheet")}, "dict"),
                   capture_merged_cells,
                   "(row, column) -> {\"val\": top-left value, \"origin\": is the top-left cell} for every\n"
                   "cell of every merged area of the worksheet.");
  ns["unmerge_and_fill_cells"] =
      tv::function(MOD, "SpreadsheetEncoder.unmerge_and_fill_cells", tv::Signature({arg("self"), arg("sheet")}, "None"),
                   unmerge_and_fill_cells,
                   "Dissolve every merged area of the worksheet and write its top-left value into each of its cells.");
  ns["get_real_dimensions"] = tv::function(
      MOD, "SpreadsheetEncoder.get_real_dimensions", tv::Signature({arg("self"), arg("sheet")}, "Tuple[int, int]"),
      get_real_dimensions, "(last row, last column) holding a value other than None; (0, 0) for a sheet without any.");
  ns["format_value"] = tv::function(
      MOD, "SpreadsheetEncoder.format_value", tv::Signature({arg("self"), arg("val")}, "str"), format_value,
      "Display text of a cell value: \"\" for None, floats with two decimals, text on one\n"
      "line, trimmed and cut to 50 characters (then \"..\"), anything else as str().");
  ns["get_dataframes"] = tv::function(
      MOD, "SpreadsheetEncoder.get_dataframes", tv::Signature({arg("self")}, "Dict[str, pd.DataFrame]"), get_dataframes,
      "Every sheet as a raw table from A1 to its real dimensions: columns named by their\n"
      "letters, frame row i is sheet row i + 1, an empty frame for an empty sheet.");
}

}  // namespace encoder
