// tidy_excel_data: one layout call for the whole workbook, then every
// detected table on a pool of at most four workers, bounded by a global
// time-out, each failure kept as a per-table result.
#include <algorithm>

#include "main.hpp"

namespace excel_main {

namespace {

// In seconds. It is only the initial value of the module attribute TABLE_PROCESSING_TIMEOUT, which
// run_tables reads on each use, so rebinding the attribute changes the limits.
constexpr int kTableProcessingTimeout = 300;
constexpr int kMaxTableWorkers = 4;

// Opens with a line break because it is appended directly to the list of names.
constexpr const char* kPreviousNamesNotice =
    "\nIMPORTANT: You MUST reuse these exact labels for tables that match structurally (same "
    "sheet, same data area). Only use new labels for genuinely new tables. This preserves "
    "downstream compatibility.\n";

// Returns an empty string when both arguments are None or empty. Names are quoted and joined, so
// Sales and Costs appear as "Sales", "Costs".
std::string file_context_section(py::handle file_context, py::handle previous_names) {
  std::string section;
  if (tv::truthy(file_context)) {
    section = "FILE CONTEXT (other files being processed alongside this one):\n" + tv::str(file_context) + "\n";
  }
  if (tv::truthy(previous_names)) {
    std::string names;
    bool first = true;
    for (auto name : previous_names) {
      if (!first) names += ", ";
      first = false;
      names += "\"" + tv::str(name) + "\"";
    }
    section += "\nPREVIOUS TABLE NAMES (from a prior processing of this same file):\n" + names + kPreviousNamesNotice;
  }
  return section;
}

py::object layout_answer(py::handle key, py::handle xlsx_path, py::handle encoding,
                         const std::string& context_section) {
  const ChatKit kit = chat_kit();
  py::object structured = tv::structured_gemini(kit.chat, key, tv::own_attr("SpreadsheetMap"));
  // The prompt gets the file's stem, not its folder. str.format does not rescan inserted values,
  // so braces in the encoded cells are harmless, but literal braces in the template itself must be
  // doubled.
  py::str user =
      tv::own_attr("USER_PROMPT_PLOTVANE")
          .attr("format")(py::arg("encoding") = encoding, py::arg("filename") = tv::path_object(xlsx_path).attr("stem"),
                          py::arg("file_context") = tv::text(context_section));
  py::list messages = tv::chat_messages(kit.system, kit.human, tv::own_attr("SYSTEM_PROMPT_PLOTVANE"), user);
  try {
    return tv::own_attr("_invoke_llm_with_timeout")(structured, messages);
  } catch (py::error_already_set& e) {
    // Only a time-out is turned into a RuntimeError, with the original attached as its context;
    // other exceptions pass through unchanged.
    if (!e.matches(PyExc_TimeoutError)) throw;
    tv::raise_in_context(PyExc_RuntimeError,
                         "Plotvaner LLM call timed out after " + tv::str(tv::own_attr("LLM_CALL_TIMEOUT")) +
                             "s. The file may be too large or the API is unresponsive.",
                         e.value());
  }
}

// Python's own "%d" truncates, so a limit rebound to 2.5 is logged as 2. The result message uses
// str() and shows 2.5.
py::object percent_d(py::handle value) { return py::str("%d").attr("__mod__")(value); }

// Runs every table on the pool and collects the results in completion
// order; tables without a collected result get the never-completed entry,
// in detection order.  Completion is tracked per submitted future, so two
// tables that share a table_id are accounted for separately.
py::list run_tables(py::handle answer, py::handle key, py::handle max_retries, py::handle sheets, py::handle encoder) {
  const tv::Logger& log = logger();
  py::object tables = answer.attr("detected_tables");
  py::object vocabulary = answer.attr("shared_column_vocabulary");
  const size_t num_tables = py::len(tables);
  py::list final_results;
  // ThreadPoolExecutor rejects zero workers, hence the lower bound of one: 0 tables give 1 worker,
  // 3 give 3 and 9 give 4.
  const size_t workers = std::min<size_t>(std::max<size_t>(num_tables, 1), kMaxTableWorkers);
  py::object pool = tv::own_attr("ThreadPoolExecutor")(py::arg("max_workers") = workers);
  // Three records serve different ends: `futures` leads from a finished future to its table,
  // `submitted` keeps detection order, and `collected` marks the futures that already have a
  // result.
  py::dict futures;
  std::vector<std::pair<py::object, py::object>> submitted;
  py::set collected;
  {
    // Runs however the block is left, exceptions included. Queued tables are dropped, but a
    // running one cannot be interrupted; with wait off, this thread does not stay for it.
    auto shutdown =
        tv::on_exit([&] { pool.attr("shutdown")(py::arg("wait") = false, py::arg("cancel_futures") = true); });
    py::object task = tv::own_attr("process_single_table_declarative");
    for (auto table : tables) {
      // The keyword names must match the signature declared in bind_table. All tables share the
      // same sheets and encoder objects.
      py::object future = pool.attr("submit")(
          task, py::arg("table") = table, py::arg("sheet_global_context") = answer.attr("sheet_global_context"),
          py::arg("sheets_dict") = sheets, py::arg("encoder") = encoder, py::arg("api_key") = key,
          py::arg("max_retries") = max_retries, py::arg("shared_column_vocabulary") = vocabulary);
      futures[future] = table;
      submitted.emplace_back(future, py::reinterpret_borrow<py::object>(table));
    }
    // The limit for the whole run grows with the number of tables: six tables at 300 s give 1800
    // s, although up to four run at once. Python multiplication keeps a rebound float usable.
    py::object overall = py::reinterpret_steal<py::object>(PyNumber_Multiply(
        tv::own_attr("TABLE_PROCESSING_TIMEOUT").ptr(), py::int_(std::max<size_t>(num_tables, 1)).ptr()));
    if (!overall) throw py::error_already_set();
    try {
      // When the overall limit passes, the iterator itself raises TimeoutError, which the outer
      // handler takes; results appended before that are kept.
      for (auto future : tv::own_attr("as_completed")(futures, py::arg("timeout") = overall)) {
        py::object table = futures[future];
        py::object table_id = table.attr("table_id");
        py::object result;
        try {
          // as_completed yields finished futures, so this does not wait. It returns the worker's
          // result or raises the worker's exception here.
          result = future.attr("result")(py::arg("timeout") = tv::own_attr("TABLE_PROCESSING_TIMEOUT"));
        } catch (py::error_already_set& e) {
          // Tested before Exception, its base class, which would otherwise match first.
          if (e.matches(PyExc_TimeoutError)) {
            py::object limit = tv::own_attr("TABLE_PROCESSING_TIMEOUT");
            log.error("Table {} timed out after {}s", tv::str(table_id), tv::str(percent_d(limit)));
            result = error_result(table_id, table.attr("label"),
                                  tv::text("Processing timed out after " + tv::str(limit) + "s"));
          } else if (e.matches(PyExc_Exception)) {
            log.error("Unhandled error processing table {}: {}", tv::str(table_id), tv::str(e.value()));
            result = error_result(table_id, table.attr("label"), tv::to_str(e.value()));
          } else {
            // Anything outside Exception, such as KeyboardInterrupt, ends the whole run; the pool
            // is still shut down on the way out.
            throw;
          }
        }
        final_results.append(result);
        // Reached for error results too, so a failed table is not reported a second time below.
        collected.add(future);
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TimeoutError)) throw;
      log.error("Global timeout reached \u2014 cancelling remaining futures");
      // Cancelling affects only tables that have not started; those already running carry on in
      // their threads.
      for (auto& [future, table] : submitted) future.attr("cancel")();
    }
  }

  for (auto& [future, table] : submitted) {
    // What counts is whether a result was collected, not whether the future is done: a table that
    // finishes after the time-out is still reported as never completed.
    if (collected.contains(future)) continue;
    py::object table_id = table.attr("table_id");
    log.error("Table {} was never completed (global timeout)", tv::str(table_id));
    final_results.append(error_result(table_id, table.attr("label"),
                                      tv::text("Global processing timeout \u2014 table was never completed")));
  }
  return final_results;
}

py::object tidy_workbook(tv::Args& a) {
  const tv::Logger& log = logger();
  // Resolved before the workbook is touched, so a missing key fails without any conversion or
  // loading.
  py::object key = tv::own_attr("_resolve_api_key")(a["api_key"]);
  if (!tv::truthy(key)) {
    tv::runtime_error("Google API key not found. Pass api_key parameter or set GOOGLE_API_KEY env var.");
  }
  py::object xlsx_path = tv::own_attr("get_compatible_excel_path")(a["path_excel"]);
  py::object result;
  {
    // The guard runs on success and on failure alike. `result` is declared outside the block so
    // that it outlives the cleanup.
    auto cleanup = tv::on_exit([] { tv::own_attr("cleanup_temp_files")(); });
    // The encoding shown to the layout agent and the frames the tables are cut from come from this
    // one encoder, whose constructor has already filled merged areas.
    py::object encoder = tv::own_attr("SpreadsheetEncoder")(xlsx_path);
    py::object encoding = encoder.attr("encode_all_sheets")();
    py::object sheets = encoder.attr("get_dataframes")();
    py::object names = tv::builtins.attr("list")(sheets.attr("keys")());
    log.info("Loaded {} sheet(s): {}", py::len(sheets), tv::str(names));
    log.info("Plotvaning the file...");
    const std::string section = file_context_section(a["file_context"], a["previous_table_names"]);
    py::object answer = layout_answer(key, xlsx_path, encoding, section);
    log.info("{}", tv::str(tv::own_attr("print_spreadsheet_map")(answer)));
    py::object vocabulary = answer.attr("shared_column_vocabulary");
    log.info("Processing {} table(s)...", py::len(answer.attr("detected_tables")));
    if (tv::truthy(vocabulary)) log.info("Shared column vocabulary: {}", tv::str(vocabulary));
    py::list final_results = run_tables(answer, key, a["max_retries"], sheets, encoder);
    py::object formatted = tv::own_attr("format_results_for_tarvello")(final_results);
    // Column names are aligned last because this step works on the formatted results, not on the
    // raw list in completion order.
    result = tv::own_attr("_align_column_names")(formatted);
  }
  return result;
}

}  // namespace

void bind_driver(py::module_& m) {
  m.attr("TABLE_PROCESSING_TIMEOUT") = kTableProcessingTimeout;
  tv::def(m, "tidy_excel_data",
          tv::Signature({tv::arg("path_excel").ann("str"), tv::arg("api_key").ann("str").none(),
                         tv::arg("max_retries").ann("int").def(3), tv::arg("file_context").ann("str").none(),
                         tv::arg("previous_table_names").ann("List[str]").none()},
                        "Dict[str, Any]"),
          tidy_workbook,
          "Tidies every table of an Excel workbook with the layout agent and the region mapper: "
          "returns a map from partition name to tidy table (failed tables are logged and left "
          "out).");
}

}  // namespace excel_main
