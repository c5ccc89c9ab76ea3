// tarvello.collection.excel.main: tidy_excel_data encodes a workbook, asks
// the layout agent for its tables, maps each table's regions with the
// region mapper, compiles and runs the tidy pipelines with retries fed by
// the last error, and returns the tidy tables.
#include "main.hpp"

#include <tv/annotations.hpp>

namespace py = pybind11;

namespace {

void bind_names(py::module_& m, py::handle from, std::initializer_list<const char*> names) {
  for (const char* name : names) m.attr(name) = from.attr(name);
}

}  // namespace

PYBIND11_MODULE(main, m) {
  tv::init_shared(m);
  m.doc() = "LLM-driven tidying of Excel workbooks into tables.";
  // Names bound at load, in this order; a missing one makes the import fail.
  bind_names(m, py::module_::import("concurrent.futures"), {"ThreadPoolExecutor", "as_completed", "TimeoutError"});
  bind_names(m, py::module_::import("dotenv"), {"load_dotenv", "find_dotenv"});
  bind_names(m, tv::sibling("tarvello.collection.excel.utils"),
             {"get_compatible_excel_path", "cleanup_temp_files", "extract_sub_table", "get_llm_friendly_columns",
              "print_table_structure", "print_spreadsheet_map", "format_results_for_tarvello", "_align_column_names"});
  bind_names(m, tv::sibling("tarvello.collection.excel.plotvane"),
             {"TableStructure", "SpreadsheetMap", "SYSTEM_PROMPT_PLOTVANE", "USER_PROMPT_PLOTVANE"});
  py::module_ mapper = tv::sibling("tarvello.collection.excel.mapper");
  m.attr("RegionMapping") = mapper.attr("RegionMapping");
  m.attr("system_prompt_mapper") = mapper.attr("SYSTEM_PROMPT_MAPPER");
  m.attr("user_prompt_mapper") = mapper.attr("USER_PROMPT_MAPPER");
  bind_names(m, tv::sibling("tarvello.collection.excel.tidyrun"),
             {"compile_region_mapping_to_pipeline", "execute_pipeline"});
  bind_names(m, tv::sibling("tarvello.collection.excel.encoder"), {"SpreadsheetEncoder"});
  m.attr("logger") = excel_main::logger().get();
  // The names the annotations use, which the module does not bind.
  py::module_ typing = py::module_::import("typing");
  tv::annotation_names(m, {{"Any", typing.attr("Any")},
                           {"Dict", typing.attr("Dict")},
                           {"List", typing.attr("List")},
                           {"Optional", typing.attr("Optional")},
                           {"pd", tv::pandas.get()}});

  excel_main::bind_llm(m);     // LLM_CALL_TIMEOUT, _resolve_api_key, _invoke_llm_with_timeout
  excel_main::bind_table(m);   // process_single_table_declarative
  excel_main::bind_driver(m);  // TABLE_PROCESSING_TIMEOUT, tidy_excel_data
}
