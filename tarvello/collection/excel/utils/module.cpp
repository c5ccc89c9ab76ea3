// tarvello.collection.excel.utils: a workbook path the encoder can open and
// its clean-up, sub-tables cut out by Excel range, the texts that describe a
// table and a layout answer, and the partition map of tidied tables.
#include "utils.hpp"

PYBIND11_MODULE(utils, m) {
  tv::init_shared(m);
  m.doc() = "Workbook, sub-table, prompt-text and result helpers of the Excel tidying driver.";
  excel_utils::bind_workbook(m);  // get_compatible_excel_path, cleanup_temp_files
  excel_utils::bind_tables(m);    // extract_sub_table, get_llm_friendly_columns
  excel_utils::bind_texts(m);     // print_table_structure, print_spreadsheet_map
  excel_utils::bind_results(m);   // format_results_for_tarvello, _align_column_names
}
