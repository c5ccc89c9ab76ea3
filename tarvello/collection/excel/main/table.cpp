// One detected table: its cells cut out of the sheet, the region mapper's
// answer, the compiled tidy pipeline and its run, retried with the last
// error fed back to the mapper.
#include <mutex>

#include "main.hpp"

namespace excel_main {

namespace {

// Sent only on retries, placed after the text of the last error.
constexpr const char* kFeedbackHint =
    "IMPORTANT: Analyze this error carefully and adjust your RegionMapping:\n"
    "- If it's a KeyError, the column name doesn't match. Check the actual columns.\n"
    "- After promote_header, column names change from Excel letters to header values.\n"
    "- Make sure pivot_axis col_range matches actual column letters in the data.\n";

// The table workers of one workbook share its encoder; its range rendering
// runs one at a time.  The GIL is released while waiting for the lock, so a
// rendering that lets other threads run cannot dead-lock with a waiter.
std::mutex render_lock;

py::object render_range(py::handle encoder, py::handle sheet_name, py::handle range_text) {
  // Created unlocked so that the wait can happen inside the scope without the GIL. The lock is
  // then held until the function returns, covering the whole rendering.
  std::unique_lock<std::mutex> held(render_lock, std::defer_lock);
  {
    py::gil_scoped_release nogil;
    held.lock();
  }
  return encoder.attr("render_range_as_markdown")(sheet_name, range_text);
}

// str.join accepts strings only and raises TypeError for other items; an empty list gives an empty
// string.
py::str joined_lines(py::handle texts) { return py::str("\n").attr("join")(texts); }

// Compares as Python does, since max_retries arrives as a Python object and is not converted to a
// C++ integer.
bool less_than(long attempts, py::handle max_retries) { return tv::compare(py::int_(attempts), max_retries, Py_LT); }

// The parts that stay the same for a table. They are built once and reused by each attempt; only
// the feedback changes.
struct Prompt {
  py::str table_structure, raw_table_md, global_context, local_context, columns_info, shared_vocabulary;
};

py::str user_text(const Prompt& p, const std::string& feedback) {
  py::str filled =
      tv::own_attr("user_prompt_mapper")
          .attr("format")(py::arg("table_structure") = p.table_structure, py::arg("raw_table_md") = p.raw_table_md,
                          py::arg("global_context") = p.global_context, py::arg("local_context") = p.local_context,
                          py::arg("columns_info") = p.columns_info, py::arg("shared_vocabulary") = p.shared_vocabulary);
  // Added after formatting, so braces in an error message, such as a printed dict, are not taken
  // for placeholders.
  return filled.attr("__add__")(tv::text(feedback));
}

// Runs ask, compile and execute until one attempt succeeds or max_retries attempts have failed. A
// failed call, a failed compilation and a failed run each use up one attempt. With max_retries at
// 0 nothing is called and the result is "failed" with an empty error list.
py::dict attempt_loop(py::handle table, py::handle table_id, py::handle label, py::handle df_sub, const Prompt& prompt,
                      const ChatKit& kit, py::handle structured, py::handle max_retries) {
  const tv::Logger& log = logger();
  long attempts = 0;
  py::list last_errors;
  const std::string id = tv::str(table_id);
  while (less_than(attempts, max_retries)) {
    std::string feedback;
    // Every error is kept for the final result, but only the newest goes to the mapper. The
    // messages are built afresh each time, so the mapper does not see its earlier answers.
    if (!last_errors.empty()) {
      feedback = "\n\nPREVIOUS ATTEMPT FAILED WITH ERROR:\n" +
                 tv::utf8(tv::to_str(last_errors[last_errors.size() - 1])) + "\n\n" + kFeedbackHint;
    }
    py::object answer;
    try {
      py::list messages =
          tv::chat_messages(kit.system, kit.human, tv::own_attr("system_prompt_mapper"), user_text(prompt, feedback));
      answer = tv::own_attr("_invoke_llm_with_timeout")(structured, messages);
    } catch (py::error_already_set& e) {
      // Handled apart from other failures so that the feedback names the time limit. The message
      // cites the module attribute LLM_CALL_TIMEOUT.
      if (e.matches(PyExc_TimeoutError)) {
        log.warning("Mapper LLM call timed out for {} (attempt {})", id, attempts + 1);
        ++attempts;
        last_errors.append(tv::text("LLM call timed out after " + tv::str(tv::own_attr("LLM_CALL_TIMEOUT")) + "s"));
        continue;
      }
      // An interrupt or interpreter exit is not an attempt that failed, so it leaves the loop at
      // once.
      if (!e.matches(PyExc_Exception)) throw;
      log.warning("Mapper call failed for {}: {}", id, tv::str(e.value()));
      ++attempts;
      last_errors.append(tv::to_str(e.value()));
      continue;
    }

    py::object pipeline;
    try {
      pipeline = tv::own_attr("compile_region_mapping_to_pipeline")(answer, table, df_sub);
      py::list names;
      py::object steps = pipeline.attr("steps");
      // Reading the step names is inside the try as well, so a pipeline whose steps cannot be
      // listed counts as a compilation failure and is retried.
      for (auto step : steps) names.append(step.attr("function_name"));
      log.info("Compiled {} steps for {}: {}", py::len(steps), id, tv::str(names));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      log.warning("Compilation failed for {}: {}", id, tv::str(e.value()));
      ++attempts;
      // The prefix tells the mapper that its mapping was rejected before any data was processed.
      last_errors.append(tv::text("Compilation error: " + tv::str(e.value())));
      continue;
    }

    // Outside any try: failures reported through "status" are retried, but an exception raised
    // here leaves the loop and becomes an error result in process_table.
    py::object outcome = tv::own_attr("execute_pipeline")(pipeline, df_sub);
    py::object status = outcome.attr("__getitem__")("status");
    if (py::str("success").equal(status)) {
      py::object result_df = outcome.attr("__getitem__")("final_df");
      py::tuple shape = result_df.attr("shape");
      // `attempts` counts failures so far, so success on the first try is logged as 1 attempt.
      log.info("Success for {} after {} attempt(s): {} rows x {} cols", id, attempts + 1, tv::str(shape[0]),
               tv::str(shape[1]));
      py::dict r;
      r["table_id"] = table_id;
      r["label"] = label;
      r["status"] = "success";
      r["df"] = result_df;
      return r;
    }
    py::object errors = outcome.attr("get")("errors");
    if (tv::truthy(errors)) {
      // Only the first reported error is passed on, so the feedback for the next attempt covers a
      // single problem.
      last_errors.append(errors.attr("__getitem__")(0));
    } else {
      last_errors.append(tv::text("Unknown error"));
    }
    ++attempts;
    // The counter has already been raised: with max_retries 3, the third failure compares 3 < 3
    // and logs that the retries are used up.
    log.info("Attempt {} failed for {}. {}", attempts, id,
             less_than(attempts, max_retries) ? "Retrying..." : "Max retries reached.");
  }
  py::dict r;
  r["table_id"] = table_id;
  r["label"] = label;
  // Used-up attempts give "failed" with a list under "errors", while error_result gives "error"
  // with one text under "message"; code that reads results must handle both.
  r["status"] = "failed";
  r["errors"] = last_errors;
  return r;
}

py::object process_table(tv::Args& a) {
  py::object table = a["table"];
  py::object sheets = a["sheets_dict"];
  py::object encoder = a["encoder"];
  py::object table_id = table.attr("table_id");
  py::object label = table.attr("label");
  py::object sheet_name = table.attr("sheet_name");
  const tv::Logger& log = logger();
  // Checked before any model call, since the sheet name comes from the layout answer and may match
  // no frame.
  if (!sheets.contains(sheet_name)) {
    py::object available = tv::builtins.attr("list")(sheets.attr("keys")());
    log.warning("Sheet '{}' not found. Available: {}", tv::str(sheet_name), tv::str(available));
    return error_result(table_id, label, tv::text("Sheet '" + tv::str(sheet_name) + "' not found"));
  }
  py::object df_initial = sheets.attr("__getitem__")(sheet_name);
  // From here on, an ordinary exception becomes this table's error result, so it does not surface
  // from the worker.
  try {
    py::object range_text = table.attr("full_range").attr("range");
    py::object df_sub = tv::own_attr("extract_sub_table")(df_initial, range_text);
    log.debug("Extracted sub-table {}: {}", tv::str(table_id), tv::str(df_sub.attr("shape")));
    Prompt prompt;
    prompt.table_structure = tv::own_attr("print_table_structure")(table);
    // The same range text drives the cut above and this rendering, so the frame and the Markdown
    // describe the same cells. This is the step that waits for render_lock.
    prompt.raw_table_md = render_range(encoder, sheet_name, range_text);
    prompt.columns_info = tv::own_attr("get_llm_friendly_columns")(df_sub);
    prompt.global_context = joined_lines(a["sheet_global_context"]);
    py::object notes = table.attr("contextual_notes");
    // A table without notes puts the word None into the prompt instead of leaving the section
    // blank.
    prompt.local_context = tv::truthy(notes) ? joined_lines(notes) : py::str("None");
    py::object vocabulary = a["shared_column_vocabulary"];
    if (tv::truthy(vocabulary)) {
      prompt.shared_vocabulary = py::str("Use these canonical column names when applicable:\n")
                                     .attr("__add__")(py::str(", ").attr("join")(vocabulary));
    } else {
      prompt.shared_vocabulary = py::str("No shared vocabulary provided.");
    }
    const ChatKit kit = chat_kit();
    py::object structured = tv::structured_gemini(kit.chat, a["api_key"], tv::own_attr("RegionMapping"));
    // The model object and prompt parts are prepared once, before the loop; a failure in that
    // preparation is therefore not retried.
    return attempt_loop(table, table_id, label, df_sub, prompt, kit, structured, a["max_retries"]);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    std::string text = tv::str(e.value());
    // Goes through the Python logger directly in order to pass exc_info, which adds the traceback
    // to the log; the returned result carries only the message text.
    logger().get().attr("error")(tv::text("Critical error on table " + tv::str(table_id) + ": " + text),
                                 py::arg("exc_info") = e.value());
    return error_result(table_id, label, tv::text(text));
  }
}

}  // namespace

// process_table looks its arguments up by these names and run_tables passes them as keywords, so a
// rename has to be made in all three places.
void bind_table(py::module_& m) {
  tv::def(m, "process_single_table_declarative",
          tv::Signature(
              {tv::arg("table").ann("TableStructure"), tv::arg("sheet_global_context").ann("List[str]"),
               tv::arg("sheets_dict").ann("Dict[str, pd.DataFrame]"), tv::arg("encoder").ann("SpreadsheetEncoder"),
               tv::arg("api_key").ann("str"), tv::arg("max_retries").ann("int").def(3),
               tv::arg("shared_column_vocabulary").ann("Optional[List[str]]").none()},
              "Dict[str, Any]"),
          process_table,
          "Tidies one detected table: cuts it out of its sheet, asks the region mapper for a "
          "RegionMapping, compiles and runs the tidy pipeline, and retries with the last error "
          "fed back, up to max_retries attempts in all.");
}

}  // namespace excel_main
