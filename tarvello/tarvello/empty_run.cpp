// The run of a specification without nodes: column statistics of its
// inputs instead of a Kedro run.
#include <string>

#include "orchestrator.hpp"

namespace orch {

namespace {

// An entry whose fields are missing, None or empty counts as not described, so its statistics are
// gathered again.
bool already_described(py::handle cached, py::handle name) {
  if (!cached.attr("__contains__")(name).cast<bool>()) return false;
  return tv::truthy(py::getattr(cached.attr("__getitem__")(name), "fields", py::none()));
}

// Partitions loaded in key order; the loaders that fail and the results
// that are not tables are left out.
py::list loaded_frames(py::handle partitions) {
  py::list frames;
  py::list keys = tv::builtins.attr("sorted")(partitions);
  for (auto key : keys) {
    try {
      // Each partition value is a callable that does the loading, so the call sits inside the try:
      // one bad partition costs only its own rows.
      py::object part = partitions[key]();
      if (tv::is_frame(part)) frames.append(part);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  return frames;
}

// The order of the cases matters: MHD and ZRAW inputs return before any table is loaded, and
// in-memory values are handled before the check for cached statistics.
void describe_input(py::handle self, py::handle metadata, py::handle cached, py::handle catalog, py::handle input) {
  Bound& b = bound();
  py::object spec = self.attr("spec");
  py::object id = input.attr("id");
  py::object name = spec.attr("get_name")(id);
  py::object id_text = tv::to_str(id);
  std::string fmt = input_format(input);
  bool described = already_described(cached, name);

  py::object temporal = option(input, "temporalFiles");
  bool partitioned = tv::truthy(temporal);
  const char* label = tv::truthy(option(input, "collectionTimeMode")) ? "time" : "partition";
  auto add_partition_field = [&]() {
    // The count is the number of "|"-separated pieces: "a|b|c" gives 3, and a text without "|"
    // gives 1.
    size_t count = py::len(tv::to_str(temporal).attr("split")("|"));
    metadata.attr("add_partition_field")(name, count, py::arg("partition_label") = label);
  };

  if (fmt == "MHD") {
    if (described) return;
    py::object location = input.attr("location");
    py::object workspace = self.attr("workspace_path");
    // Only a relative location is resolved against the workspace; an absolute or empty one, or one
    // without a workspace, is passed on as it stands.
    if (tv::truthy(location) && !tv::truthy(b.Path(location).attr("is_absolute")()) && tv::truthy(workspace)) {
      location = tv::to_str(workspace.attr("__truediv__")(location).attr("resolve")());
    }
    py::object fields = metadata.attr("_describe_mhd")(location);
    metadata.attr("store_stats")(name, fields, 0, py::arg("dataset_id") = id_text);
    return;
  }
  if (fmt == "ZRAW") return;
  py::dict external = self.attr("external_inputs");
  // External values are keyed by identifier text, the data cache by dataset name. Statistics are
  // updated even when cached ones exist, since the caller may have supplied another value.
  if (fmt == "MEMORY" && external.contains(id_text)) {
    py::object value = external[id_text];
    py::object cache = self.attr("_data_cache");
    cache[name] = value;
    metadata.attr("update_stats")(name, value, py::arg("dataset_id") = id_text);
    return;
  }
  if (described) {
    // Cached statistics spare the load, but the partition field is still added.
    if (partitioned) add_partition_field();
    return;
  }
  try {
    if (partitioned) {
      py::object loaded = catalog.attr("load")(name);
      if (is_partitioned(loaded)) {
        py::list frames = loaded_frames(loaded);
        // pandas.concat raises ValueError on an empty list, so with no usable partition the
        // statistics are skipped and only the partition field is added.
        if (py::len(frames) > 0) {
          py::object all = tv::pandas.attr("concat")(frames, py::arg("ignore_index") = true);
          metadata.attr("update_stats")(name, all, py::arg("dataset_id") = id_text);
        }
      } else {
        metadata.attr("update_stats")(name, loaded, py::arg("dataset_id") = id_text);
      }
      add_partition_field();
    } else {
      py::object data = self.attr("get_dataset")(id_text);
      metadata.attr("update_stats")(name, data, py::arg("dataset_id") = id_text);
    }
  } catch (py::error_already_set& e) {
    // A failed load costs this input its statistics and the loop goes on. The MHD and MEMORY
    // branches lie outside this try, so their errors reach the caller.
    if (!e.matches(PyExc_Exception)) throw;
    log().warning("Could not extract stats for input '{}': {}", tv::str(name), tv::str(e.value()));
  }
}

}  // namespace

// Clears the catalog and data cache first, so inputs are read afresh. An error escaping the loop
// leaves the old run hash in place and no completed status is emitted.
py::object run_without_nodes(py::handle self, py::handle current_hash) {
  log().info("Pipeline is empty (no nodes). Skipping Kedro run.");
  self.attr("_catalog_instance") = py::none();
  self.attr("_data_cache").attr("clear")();
  py::object metadata = self.attr("_datasets_metadata");
  if (!metadata.is_none()) {
    py::object cached = metadata.attr("read_from_cache")();
    py::object catalog = self.attr("_get_catalog")();
    for (auto input : self.attr("spec").attr("inputs")) {
      describe_input(self, metadata, cached, catalog, input);
    }
  }
  // Recorded only once the statistics are in.
  self.attr("_last_run_hash") = current_hash;
  py::dict empty;
  self.attr("_emit")("graph_update", empty);
  py::dict done;
  done["status"] = "completed";
  self.attr("_emit")("status", done);
  return py::make_tuple(true, "");
}

}  // namespace orch
