// Internal interface of tarvello.collection.excel.encoder.
//
// The binding layer reads openpyxl's worksheet storage directly: a worksheet
// keeps its cells in a dict from (row, column) to cell, and reading through
// that dict (never through ws.cell() or iter_rows()) neither creates cells
// nor grows the sheet's extent, so any number of threads may read one
// workbook at once.  What is read lands in plain buffers for the kernels in
// kernels/sheet.hpp, which run with the interpreter lock released.
#pragma once
#include <tv/tv.hpp>

#include "kernels/sheet.hpp"

namespace encoder {
namespace py = pybind11;
using kern::Coord;
using kern::Rect;

inline constexpr const char* MOD = "tarvello.collection.excel.encoder";

// ---- worksheet storage (cells.cpp); every function needs the GIL ----

// The (row, column) -> cell dict of a worksheet; None for a chart sheet,
// which has no cells.  TypeError for anything else.
py::object cell_store(py::handle ws);

// A rectangle reaching every cell of a sheet.
Rect whole_sheet();

// Coordinates of the cells of `rect` whose value is not None, in no
// particular order.
std::vector<Coord> occupied_cells(py::handle ws, const Rect& rect);

// (row, column) of a store key; false for anything else.
bool parse_key(PyObject* k, Coord& out);

// Calls f(coordinate, cell) for every stored cell inside `rect`: by lookups
// when the rectangle is smaller than the store, else by one pass over it.
void visit_cells(py::handle store, const Rect& rect, const std::function<void(Coord, PyObject*)>& f);

// The cell stored at (row, col), borrowed, or nullptr; nothing is created.
PyObject* stored_cell(py::handle store, int64_t row, int64_t col);
// A cell's value (None for a missing cell).
py::object value_of(PyObject* cell);

// A value in the form the display kernels read.
kern::Value display_value(py::handle v);

// Font and fill tests of one call, each style entry resolved once.
class StyleReader {
 public:
  explicit StyleReader(py::handle ws);
  void read(PyObject* cell, bool& bold, bool& shaded);

 private:
  bool bold_font(int64_t id);
  bool shaded_fill(int64_t id);
  py::object fonts_, fills_;
  std::vector<std::pair<int64_t, bool>> bold_, shaded_;
};

// ---- the encoder's state ----

// self.wb[name]: the workbook's own KeyError for an unknown name.
py::object sheet_named(py::handle self, py::handle name);
// The sheet's entry of merge_maps, or an empty dict.
py::object merged_map(py::handle self, py::handle name);
// The coordinates of the sheet's entry of formula_maps (none without one).
std::vector<Coord> formula_coords(py::handle self, py::handle name);
// An integer argument or setting (clamped far beyond any sheet's size).
int64_t as_int(py::handle v);

// The shown cells of `rows` x `columns` (row 0 stands for a gap) and the
// styled non-empty cells of each shown row within [flag_min, flag_max].
// `occupied` is sorted by (row, column) and covers the flag span.
struct ShownCells {
  std::vector<kern::ShownRow> rows;
  std::vector<std::vector<kern::StyledCell>> styled;
};
ShownCells read_shown(py::handle ws, py::handle merged, const std::vector<int64_t>& rows,
                      const std::vector<int64_t>& columns, const std::vector<Coord>& occupied, int64_t flag_min,
                      int64_t flag_max);

// Adds the flag counts to the rows (no Python involved).
void count_shown_flags(ShownCells& shown, const std::vector<Coord>& formulas_sorted);

// ---- size settings and the check before a full load (limits.cpp) ----

// Refuses (ValueError naming the setting) a workbook past EXCEL_MAX_CELLS or
// EXCEL_MAX_UNCOMPRESSED, measured from its zip directory and its streamed
// parts; returns for anything the loaders will reject themselves.
void _check_workbook_limits(py::handle file_path);
void bind_limits(py::module_& m);  // EXCEL_MAX_CELLS, EXCEL_MAX_UNCOMPRESSED, _check_workbook_limits

// ---- class body (workbook.cpp, text.cpp) ----
void add_workbook_methods(py::dict& ns);  // __init__, merged areas, dimensions, format_value, get_dataframes
void add_text_methods(py::dict& ns);      // sheet text, flags and metadata, range table

}  // namespace encoder
