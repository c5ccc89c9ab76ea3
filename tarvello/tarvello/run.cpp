// The run: change test, staging of in-memory inputs, project regeneration,
// the Kedro session with the run hooks, and the events of a run.
#include <optional>
#include <string>

#include "orchestrator.hpp"

namespace orch {

namespace {

py::dict status(const char* key, py::handle value) {
  py::dict d;
  d[key] = value;
  return d;
}

bool is_json_value(py::handle value) { return PyDict_Check(value.ptr()) || PyList_Check(value.ptr()); }

py::object find_input(py::handle spec, py::handle key) {
  py::object key_text = tv::to_str(key);
  for (auto input : spec.attr("inputs")) {
    if (tv::to_str(input.attr("id")).equal(key_text)) return py::reinterpret_borrow<py::object>(input);
  }
  return py::none();
}

// A file of the inputs directory named after an input key: the name is
// cleaned and confined to the directory.
py::object staged_path(py::handle inputs_dir, py::handle key, const char* suffix) {
  Bound& b = bound();
  py::object name = b.sanitize_filename(py::str(tv::str(key) + suffix));
  return b.safe_path(inputs_dir, name);
}

// Writes the in-memory inputs that are not injected into the inputs
// directory, and returns the ones that are: dataset name -> value.
py::dict stage_inputs(py::handle self) {
  Bound& b = bound();
  py::object spec = self.attr("spec");
  py::object inputs_dir = self.attr("_inputs_dir");
  inputs_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  py::dict memory_datasets;
  py::dict external = self.attr("external_inputs");
  for (auto item : external) {
    py::object key = py::reinterpret_borrow<py::object>(item.first);
    py::object value = py::reinterpret_borrow<py::object>(item.second);
    py::object input = find_input(spec, key);
    bool in_memory = !input.is_none() && input_format(input) == "MEMORY";
    bool frame = tv::is_frame(value);
    if (in_memory && (frame || is_json_value(value))) {
      memory_datasets[spec.attr("get_name")(key)] = value;
      continue;
    }
    // Each staged file is placed whole (a temporary sibling renamed over
    // it), so a reader never sees a part of it.
    if (frame) {
      py::object target = staged_path(inputs_dir, key, ".parquet");
      tv::write_atomically(target, value.attr("to_parquet")());
    } else if (is_json_value(value)) {
      py::object text = b.json.attr("dumps")(value, py::arg("indent") = 4);
      tv::write_atomically(staged_path(inputs_dir, key, ".json"), text);
    } else {
      log().warning("Unsupported input data type for {}: {}", tv::str(key), tv::str(py::type::of(value)));
    }
  }
  return memory_datasets;
}

// A workbook file of the catalog, checked when it exists.
void check_workbook_file(py::handle check, py::handle wrapper_path, py::handle file) {
  if (!tv::is_text(file)) return;
  py::object path = bound().Path(file);
  if (!tv::truthy(path.attr("is_absolute")())) path = wrapper_path.attr("__truediv__")(path);
  if (tv::truthy(path.attr("is_file")())) check(path);
}

std::string entry_type(py::handle entry) {
  if (!PyDict_Check(entry.ptr())) return std::string();
  py::object type = entry.attr("get")("type");
  return tv::is_text(type) ? tv::utf8(type) : std::string();
}

// The files of one catalog entry that reads whole workbooks (an Excel
// dataset, or a partitioned dataset of them), each through the encoder's
// size check.
void check_workbook_entry(py::handle self, py::handle entry) {
  const std::string type = entry_type(entry);
  const bool excel = type == "pandas.ExcelDataset";
  const bool partitioned =
      type == "partitions.PartitionedDataset" && entry_type(entry.attr("get")("dataset")) == "pandas.ExcelDataset";
  if (!excel && !partitioned) return;
  py::object check = tv::sibling("tarvello.collection.excel.encoder").attr("_check_workbook_limits");
  py::object wrapper_path = tv::join(self.attr("workspace_path"), {"pipeline"});
  if (excel) {
    check_workbook_file(check, wrapper_path, entry.attr("get")("filepath"));
    return;
  }
  py::object dir = entry.attr("get")("path");
  if (!tv::is_text(dir) || !tv::truthy(bound().Path(dir).attr("is_dir")())) return;
  py::list files = tv::builtins.attr("sorted")(bound().Path(dir).attr("iterdir")());
  for (auto file : files) check_workbook_file(check, wrapper_path, tv::to_str(file));
}

}  // namespace

py::object workbook_catalog(py::handle self, py::handle spec) {
  bool any = false;
  for (auto input : spec.attr("inputs")) any = any || tv::is_workbook_format(input_format(input));
  if (!any) return py::none();
  py::object config = catalog_config(self);
  return PyDict_Check(config.ptr()) ? config : py::none();
}

void check_workbook_dataset(py::handle self, py::handle config, py::handle name) {
  if (config.is_none()) return;
  py::object entry = config.attr("get")(name);
  if (!entry.is_none()) check_workbook_entry(self, entry);
}

namespace {

// The catalog's Excel datasets read whole workbooks when the run loads
// them: before Kedro starts, each of their files passes the encoder's size
// check (EXCEL_MAX_CELLS, EXCEL_MAX_UNCOMPRESSED) or the run fails with its
// error.
void check_workbook_inputs(py::handle self, py::handle spec) {
  py::object config = workbook_catalog(self, spec);
  if (config.is_none()) return;
  for (auto item : py::reinterpret_borrow<py::dict>(config)) check_workbook_entry(self, item.second);
}

// The run hooks on the session's hook manager: input injection (when there
// are in-memory inputs), type inference, and statistics (when the
// orchestrator keeps a store).
void register_hooks(py::handle self, py::handle session, py::dict memory_datasets, py::handle spec) {
  py::module_ hooks = tv::sibling("tarvello.hooks");
  py::object manager = session.attr("_hook_manager");
  if (py::len(memory_datasets) > 0) {
    manager.attr("register")(hooks.attr("DataInjectionHook")(memory_datasets));
  }
  manager.attr("register")(hooks.attr("DtypeInferenceHook")());
  py::object store = self.attr("_datasets_metadata");
  if (!store.is_none()) manager.attr("register")(hooks.attr("MetadataStatsHook")(store, spec));
}

// Runs the generated project from inside its directory in a Kedro session
// with the run hooks.  An ordinary error is logged and sent as the error
// status (still inside the directory) and becomes the returned failure
// text; any other propagates.
std::optional<std::string> run_session(py::handle self, py::handle wrapper_path, py::dict memory_datasets,
                                       py::handle spec) {
  Bound& b = bound();
  std::optional<std::string> failure;
  tv::ContextScope directory(b.pushd(wrapper_path));
  directory.run([&] {
    try {
      b.bootstrap_project(wrapper_path);
      py::object session =
          b.KedroSession.attr("create")(py::arg("project_path") = wrapper_path, py::arg("env") = "local");
      tv::ContextScope session_scope(session);
      session_scope.run([&] {
        register_hooks(self, session, memory_datasets, spec);
        py::object runner = b.SequentialRunner(py::arg("is_async") = true);
        session.attr("run")(py::arg("runner") = runner);
      });
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      failure = tv::str(e.value());
    }
    if (failure) {
      log().error("Kedro Run failed: {}", *failure);
      emit(self, "status", status("error", py::str(*failure)));
    }
  });
  return failure;
}

// After a successful run: the run's hash, and the cache holding the new
// run's in-memory inputs (before anyone is told).
void record_success(py::handle self, py::handle spec, py::handle current_hash) {
  self.attr("_last_run_hash") = current_hash;
  py::dict cache = self.attr("_data_cache");
  cache.clear();
  py::dict external = self.attr("external_inputs");
  for (auto input : spec.attr("inputs")) {
    if (input_format(input) != "MEMORY") continue;
    py::object id_text = tv::to_str(input.attr("id"));
    if (external.contains(id_text)) cache[spec.attr("get_name")(id_text)] = external[id_text];
  }
}

// A lazy run of an unchanged project is skipped: its status says completed.
bool skip_unchanged(py::handle self, py::handle lazy, py::handle current_hash) {
  py::object last = self.attr("_last_run_hash");
  if (!tv::truthy(lazy) || last.is_none() || !last.equal(current_hash)) return false;
  log().info("Pipeline inputs/spec unchanged. Skipping run.");
  emit(self, "status", status("status", py::str("completed")));
  return true;
}

// Stages the inputs, regenerates the project and runs it.
py::object run_project(py::handle self, py::handle current_hash) {
  // Staged first, so the regenerated catalog already finds the files.
  py::dict memory_datasets = stage_inputs(self);
  self.attr("_ensure_wrapper")();
  py::object spec = self.attr("spec");
  check_workbook_inputs(self, spec);
  self.attr("_purge_wrapper_modules")();
  if (!tv::truthy(spec.attr("nodes"))) return run_without_nodes(self, current_hash);

  // Absolute before the working directory changes: a relative
  // workspace would otherwise be looked up inside itself.
  py::object wrapper_path = tv::join(self.attr("workspace_path"), {"pipeline"}).attr("absolute")();
  if (auto failure = run_session(self, wrapper_path, memory_datasets, spec)) {
    return py::make_tuple(false, *failure);
  }
  record_success(self, spec, current_hash);
  emit(self, "graph_update", py::dict());
  emit(self, "status", status("status", py::str("completed")));
  return py::make_tuple(true, "");
}

}  // namespace

py::object m_run() {
  return tv::method(
      "Tarvello", "run", tv::Signature({tv::arg("self"), tv::arg("lazy").ann("bool").def(true)}, "Tuple[bool, str]"),
      [](tv::Args& a) -> py::object {
        py::object self = a[0];
        if (!has_workspace(self)) tv::value_error("Workspace path required for execution.");
        py::object current_hash = self.attr("_get_project_hash")();
        if (skip_unchanged(self, a["lazy"], current_hash)) return py::make_tuple(true, "");
        emit(self, "status", status("status", py::str("running")));
        try {
          // One process at a time stages, regenerates and runs a
          // workspace, so a run never runs another host's graph.
          auto held = workspace_lock(self.attr("workspace_path"));
          return run_project(self, current_hash);
        } catch (py::error_already_set& e) {
          // A failure outside the session (staging, regeneration) sends
          // the error status before it propagates.
          if (e.matches(PyExc_Exception)) {
            emit(self, "status", status("error", tv::to_str(e.value())));
          }
          throw;
        }
      },
      "Run the specification in its workspace; returns (success, message).");
}

}  // namespace orch
