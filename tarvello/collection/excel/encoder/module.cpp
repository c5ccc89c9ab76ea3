// tarvello.collection.excel.encoder: SpreadsheetEncoder, which turns a
// workbook into compact annotated text for the LLM agents (sheet texts, row
// flags, column metadata, range tables) and into raw sheet tables.
#include "encoder.hpp"

namespace py = pybind11;

PYBIND11_MODULE(encoder, m) {
  tv::init_shared(m);
  m.doc() = "Workbook text encoding for the LLM agents and raw sheet tables.";
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"Dict", "List", "Optional", "Tuple"}) m.attr(name) = typing.attr(name);
  m.attr("pd") = tv::pandas.get();
  m.attr("load_workbook") = py::module_::import("openpyxl").attr("load_workbook");
  m.attr("range_boundaries") = py::module_::import("openpyxl.utils").attr("range_boundaries");
  m.attr("get_column_letter") = py::module_::import("openpyxl.utils").attr("get_column_letter");
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(encoder::MOD);

  encoder::bind_limits(m);  // EXCEL_MAX_CELLS, EXCEL_MAX_UNCOMPRESSED, _check_workbook_limits

  // The class body: construction and cell values, then the texts.
  py::dict ns;
  encoder::add_workbook_methods(ns);  // __init__, _capture_merged_cells, unmerge_and_fill_cells,
                                      // get_real_dimensions, format_value, get_dataframes
  encoder::add_text_methods(ns);      // encode_all_sheets, encode_sheet, row and column selection,
                                      // _get_row_flags, _compact_ranges, _build_column_metadata,
                                      // render_range_as_markdown
  m.attr("SpreadsheetEncoder") =
      tv::make_class(encoder::MOD, "SpreadsheetEncoder", ns,
                     "A workbook loaded for the LLM agents: the value workbook `wb` (formula results,\n"
                     "merged areas dissolved and filled), its formulas (`formula_maps`), its former\n"
                     "merged areas (`merge_maps`) and the display settings of the sheet text.");
}
