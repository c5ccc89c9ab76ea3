// The pipeline executor: runs the steps of a pipeline on a fresh engine and
// returns the result, or a report that the mapping agent can act on.
#include "tidyrun.hpp"

#include <algorithm>

namespace tidyrun {

namespace {

constexpr const char* kEmptyResult = "Result DataFrame is empty (0 rows) \u2014 pipeline produced no data";

// The fill is 66 double-line characters, and the two corners bring the line to 68. The same
// builder makes the top, middle and bottom lines, which differ just in their corners.
std::string box(const char* left, const char* right) {
  std::string line = left;
  for (int i = 0; i < 66; ++i) line += "\u2550";
  return line + right;
}

// Runs body; returns the ordinary exception it raised, or a null object.
// Interrupts and exit requests pass through.
template <class F>
py::object guarded(F&& body) {
  try {
    body();
    return py::object();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // The exception object itself is returned. A body that finishes gives a null object, which is
    // not the same as None, so callers test it with !exc.
    return e.value();
  } catch (py::builtin_exception& e) {
    e.set_error();
    py::error_already_set raised;
    return raised.value();
  }
}

// The engine's operation for a step, by name; nothing but the table
// operations is reachable, whatever the step names.
py::object operation_of(py::handle engine, py::handle name) {
  const auto& allowed = operation_names();
  // The text test comes first so that a name of another type is refused without being read as
  // text.
  const bool ok = tv::is_text(name) && std::find(allowed.begin(), allowed.end(), tv::utf8(name)) != allowed.end();
  if (!ok)
    tv::raise(PyExc_AttributeError, "'{}' object has no attribute '{}'",
              tv::str(py::type::handle_of(engine).attr("__name__")), tv::str(name));
  return engine.attr(name);
}

// Does what engine.name(**arguments) does in Python. Wrong or missing argument names therefore
// surface as exceptions from the call, and execute() turns them into a report.
void call_step(py::handle engine, py::handle step) {
  py::object name = step.attr("function_name");
  py::object method = operation_of(engine, name);
  py::object arguments = step.attr("arguments");
  py::object kwargs;
  if (PyDict_Check(arguments.ptr())) {
    // The call gets a shallow copy, so the step's own dictionary stays as it was for the report.
    // The copy can fail, which the null test after the branches catches.
    kwargs = py::reinterpret_steal<py::object>(PyDict_Copy(arguments.ptr()));
  } else if (py::hasattr(arguments, "keys")) {
    kwargs = tv::builtins.attr("dict")(arguments);
  } else {
    tv::raise(PyExc_TypeError, "TidyEngine.{}() argument after ** must be a mapping, not {}", tv::str(name),
              tv::str(py::type::handle_of(arguments).attr("__name__")));
  }
  if (!kwargs) throw py::error_already_set();
  PyObject* out = PyObject_Call(method.ptr(), py::tuple().ptr(), kwargs.ptr());
  if (out == nullptr) throw py::error_already_set();
  // The operations shown hand back the engine, which the caller already holds, so the result is
  // released. What matters is the change inside the engine.
  Py_DECREF(out);
}

// Up to three non-missing values of each of the first five columns.
py::dict column_samples(py::handle df, const py::list& columns) {
  py::dict samples;
  const size_t n = std::min<size_t>(py::len(columns), 5);
  for (size_t i = 0; i < n; ++i) {
    py::object label = columns[i];
    py::object values;
    // Sampling must not fail while a failure is being reported. A repeated label, for instance,
    // gives a table without tolist(), and the marker text then stands in for its values.
    try {
      values = df[label].attr("dropna")().attr("head")(3).attr("tolist")();
    } catch (py::error_already_set&) {
      py::list failed;
      failed.append(tv::text("<error reading>"));
      values = failed;
    }
    // Keys are text, so labels that read the same share one entry, and the later one wins.
    samples[tv::to_str(label)] = values;
  }
  return samples;
}

std::string failure_report(py::handle engine, py::handle exc, size_t step_idx, py::handle step, size_t step_count,
                           const py::list& columns, py::handle shape) {
  const std::string top = box("\u2554", "\u2557"), mid = box("\u2560", "\u2563"), bottom = box("\u255a", "\u255d");
  // The step is None when the failure came before a step was taken up, for example while checking
  // the result of a pipeline with no steps.
  const bool started = !step.is_none();
  std::string r = "\n";
  r += top + "\n";
  r += "\u2551                    PIPELINE EXECUTION ERROR                       \u2551\n";
  r += mid + "\n";
  // The report counts from 1 while the result dictionary counts from 0: index 2 of 5 steps reads
  // as 3/5 here and as failed_step 2 there.
  r += tv::format("\u2551 FAILED AT STEP {}/{}\n", step_idx + 1, step_count);
  r += "\u2551 Function: " + (started ? tv::str(step.attr("function_name")) : "N/A") + "\n";
  r += "\u2551 Arguments: " + (started ? tv::str(step.attr("arguments")) : "N/A") + "\n";
  r += mid + "\n";
  r += "\u2551 ERROR TYPE: " + tv::str(py::type::handle_of(exc).attr("__name__")) + "\n";
  r += "\u2551 ERROR MESSAGE: " + tv::str(exc) + "\n";
  r += mid + "\n";
  r += "\u2551 DATAFRAME STATE AT FAILURE:\n";
  r += tv::format("\u2551   Shape: {} rows \u00d7 {} columns\n", tv::str(shape[py::int_(0)]),
                  tv::str(shape[py::int_(1)]));
  r += "\u2551   Columns: " + tv::str(columns) + "\n";
  r += "\u2551   Column samples: " + tv::str(column_samples(frame(engine), columns)) + "\n";
  r += mid + "\n";
  r += "\u2551 SUCCESSFULLY EXECUTED STEPS:\n";
  // An operation is logged after its work is done, so the failing step isn't listed unless it got
  // as far as its log entry.
  py::list log = engine.attr("get_execution_log")();
  for (auto entry : log) {
    py::list after = py::reinterpret_borrow<py::object>(entry["columns_after"]);
    // Just the first five names are shown, with dots to mark a longer list, which keeps wide
    // tables to one readable line per step.
    std::string cols = tv::str(after[py::slice(0, 5, 1)]);
    if (py::len(after) > 5) cols += "...";
    r += tv::format("\u2551   Step {}: {} \u2192 cols={}\n", tv::str(entry["step"]), tv::str(entry["function"]), cols);
  }
  if (py::len(log) == 0) r += "\u2551   (No steps completed successfully)\n";
  // Only the exception's own lines go into the report: it is read outside
  // this process, and frame lines would show local paths.
  py::object only = py::module_::import("traceback").attr("format_exception_only")(exc);
  r += mid + "\n\u2551 TRACEBACK:\n" + tv::utf8(tv::text("").attr("join")(only)) + "\n";
  r += bottom + "\n";
  return r;
}

py::object execute(tv::Args& a) {
  py::object pipeline = a[0];
  // The engine and the step list are made outside guarded(), so an error here reaches the caller
  // as an exception and not as a retry report.
  py::object engine = engine_class()(a[1]);
  py::list steps = py::reinterpret_steal<py::list>(PySequence_List(pipeline.attr("steps").ptr()));
  if (!steps) throw py::error_already_set();
  size_t current_idx = 0;
  py::object current = py::none();
  py::dict result;
  py::object exc = guarded([&] {
    for (size_t i = 0; i < py::len(steps); ++i) {
      // Both variables are set before the call, so that after an exception they still name the
      // step that was running.
      current_idx = i;
      current = steps[i];
      call_step(engine, current);
    }
    py::object out = engine.attr("get_result")();
    // pandas calls a table empty when either side is zero, so rows without columns end up here
    // too.
    if (tv::truthy(out.attr("empty"))) {
      logger.warning("Post-validation: {}", kEmptyResult);
      py::list errors;
      errors.append(tv::text(kEmptyResult));
      result["errors"] = errors;
      result["status"] = "retry";
      // The index is one past the last step: for 4 steps it is 4, whereas an exception in the last
      // step gives 3. The caller can thus tell a failed check from a failed step.
      result["failed_step"] = py::int_(py::len(steps));
      result["failed_function"] = "post_validation";
      result["current_columns"] = column_list(out);
      result["current_shape"] = shape_of(out);
      return;
    }
    py::list warnings, unnamed, all_missing;
    py::list labels = column_list(out);
    for (auto label : labels) {
      py::str text = tv::to_str(label);
      // "__col_" is how header_cell_name() starts the name of a blank header cell, so this finds
      // columns for which no real header was found.
      if (tv::truthy(text.attr("startswith")(py::make_tuple("Unnamed:", "__col_")))) unnamed.append(label);
    }
    for (auto label : labels) {
      // For a repeated label, out[label] is a table, and its all() gives several answers that have
      // no single truth value. Such columns are left out of the check.
      if (label_count(out, label) != 1) continue;
      if (tv::truthy(out[label].attr("isna")().attr("all")())) all_missing.append(label);
    }
    if (py::len(unnamed) > 0) warnings.append(tv::text("Unnamed columns remain: " + tv::str(unnamed)));
    if (py::len(all_missing) > 0) warnings.append(tv::text("All-NaN columns: " + tv::str(all_missing)));
    // Warnings don't change the outcome: they are logged and returned beside the table, and the
    // status is still "success".
    for (auto w : warnings) logger.warning("Post-validation: {}", tv::str(w));
    result["final_df"] = out;
    result["status"] = "success";
    result["warnings"] = warnings;
  });
  // The body filled result by reference, so this covers both the finished table and the empty one.
  // What follows deals with exceptions.
  if (!exc) return result;

  // The table is read as the failure left it, with the effects of the earlier steps in it, so the
  // columns and shape tell the reader where a corrected pipeline went wrong.
  py::object df = frame(engine);
  py::list columns = column_list(df);
  py::tuple shape = shape_of(df);
  const std::string report = failure_report(engine, exc, current_idx, current, py::len(steps), columns, shape);
  // The traceback with its frames goes to the log alone and is built only if that log level is on;
  // the returned report holds the shorter form.
  if (logger.enabled(40)) {
    py::object full = py::module_::import("traceback").attr("format_exception")(exc);
    logger.error("Pipeline execution failed:\n{}{}", report, tv::utf8(tv::text("").attr("join")(full)));
  }
  py::dict failed;
  py::list errors;
  errors.append(tv::text(report));
  failed["errors"] = errors;
  failed["status"] = "retry";
  failed["failed_step"] = py::int_(current_idx);
  // With no step taken up there is no name to read, and None is returned in its place.
  failed["failed_function"] = current.is_none() ? py::object(py::none()) : py::object(current.attr("function_name"));
  failed["current_columns"] = columns;
  failed["current_shape"] = shape;
  return failed;
}

}  // namespace

void bind_executor(py::module_& m) {
  tv::def(m, "execute_pipeline",
          tv::Signature({tv::arg("pipeline").ann("TransformationPipeline"), tv::arg("df").ann("pd.DataFrame")},
                        "Dict[str, Any]"),
          execute, "Run a pipeline's steps on a copy of df; the result table, or a retry report.");
}

}  // namespace tidyrun
