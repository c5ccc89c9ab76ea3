// tarvello.collection.excel.utils: the workbook and table helpers of the
// Excel tidying driver.
#pragma once
#include <tv/tv.hpp>

namespace excel_utils {
namespace py = pybind11;

void bind_workbook(py::module_& m);  // get_compatible_excel_path, cleanup_temp_files
void bind_tables(py::module_& m);    // extract_sub_table, get_llm_friendly_columns
void bind_texts(py::module_& m);     // print_table_structure, print_spreadsheet_map
void bind_results(py::module_& m);   // format_results_for_tarvello, _align_column_names

}  // namespace excel_utils
