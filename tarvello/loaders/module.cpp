// tarvello.loaders: how delimited text files are to be read (separator,
// header, record separator, preamble), the LLM fallback for files the rules
// cannot settle, and the reader arguments of catalogued inputs.
#include "loaders.hpp"

namespace py = pybind11;

PYBIND11_MODULE(loaders, m) {
  tv::init_shared(m);
  m.doc() = "CSV characterization, preamble removal and reader arguments.";
  m.attr("logger") = loaders::logger();
  m.attr("safe_path") = tv::sibling("tarvello.security").attr("safe_path");

  loaders::bind_columns(m);       // split_csv_line, _check_column_consistency, _find_best_separator
  loaders::bind_preamble(m);      // detect_skip_lines_smart, remove_skiplines
  loaders::bind_llm(m);           // LLMCsvCharacterization, LLM_CSV_TIMEOUT, _resolve_api_key, _llm_characterize_csv
  loaders::bind_characterize(m);  // characterize_csv
  loaders::bind_load_args(m);     // sniff_csv_options, prepare_load_args
}
