// tarvello.collection.sheetkit: Excel coordinate and range arithmetic on
// data frames, flood-fill table detection, the single-request LLM tidying
// route (structure request, completion, tidy rebuild), Parquet-safe
// cleaning and its driver tidy_excel_data.  A host library: nothing in the
// package calls it.
#include "sheetkit.hpp"

namespace py = pybind11;

PYBIND11_MODULE(sheetkit, m) {
  tv::init_shared(m);
  m.doc() = "Excel range utilities and the first-generation tidying of sheet tables.";
  // Names bound at load.
  m.attr("pd") = tv::pandas.get();
  m.attr("re") = tv::import("re");
  m.attr("os") = tv::import("os");
  m.attr("BaseModel") = tv::import("pydantic").attr("BaseModel");
  py::module_ typing = tv::import("typing");
  m.attr("List") = typing.attr("List");
  m.attr("Dict") = typing.attr("Dict");
  m.attr("deque") = tv::import("collections").attr("deque");
  m.attr("_sanitize_name") = tv::sibling("tarvello.parser").attr("_sanitize_name");

  sheetkit::bind_console(m);     // WARNING, ERROR, DEBUG, INFO
  sheetkit::bind_ranges(m);      // excel_to_df_indices, excel_range_to_indices, df_index_to_excel_col,
                                 // indices_to_excel_range, get_data_by_excel_range
  sheetkit::bind_request(m);     // DIM_SAMPLE, NewTableStructure, MeltParameters, LLMTableStructure,
                                 // df_to_markdown, get_table_structure
  sheetkit::bind_completion(m);  // complete_llm_response, expand_row_range, expand_column_range,
                                 // expand_row_range_transposed, expand_column_range_transposed
  sheetkit::bind_tidy(m);        // create_tidy_df, melt_df
  sheetkit::bind_detect(m);      // _find_tables_flood_fill, analyze_excel_structure
  sheetkit::bind_parquet(m);     // _clean_dataframe_for_parquet
  sheetkit::bind_driver(m);      // _clean_excel_df_with_tidying, tidy_excel_data
}
