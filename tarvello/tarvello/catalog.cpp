// The project's data catalog (built once and cached) and the identifier map.
#include <string>

#include "orchestrator.hpp"

namespace orch {

// An empty file parses to None, which skips the resolution step and is returned as it is.
py::object catalog_config(py::handle self) {
  py::module_ yaml = py::module_::import("yaml");
  py::object path =
      bound().safe_path(tv::join(self.attr("workspace_path"), {"pipeline", "conf", "base", "catalog.yml"}));
  py::object config = yaml.attr("safe_load")(path.attr("read_text")(py::arg("encoding") = "utf-8"));
  // Read the values as Kedro's config loader does: the generator escapes
  // "${" in them, and the loader's resolution takes the escape off again.
  if (tv::truthy(config)) {
    py::object omegaconf = py::module_::import("omegaconf").attr("OmegaConf");
    config = omegaconf.attr("to_container")(omegaconf.attr("create")(config), py::arg("resolve") = true);
  }
  return config;
}

py::object get_catalog(py::handle self) {
  py::object cached = self.attr("_catalog_instance");
  if (tv::truthy(cached)) return cached;
  // Stored only after the build succeeds, so a failed build is tried again on the next call. Later
  // edits to catalog.yml go unseen while the stored catalog is in use.
  self.attr("_catalog_instance") = bound().DataCatalog.attr("from_config")(catalog_config(self));
  return self.attr("_catalog_instance");
}

py::object m_get_catalog() {
  return tv::method(
      "Tarvello", "_get_catalog", tv::Signature({tv::arg("self")}, "DataCatalog"),
      [](tv::Args& a) -> py::object { return get_catalog(a[0]); },
      "The Kedro data catalog of the generated project, built on first use.");
}

namespace {

// isdecimal() rejects "", "-1" and "1.5", and also digits such as a superscript two that int()
// cannot convert, so next_free_id can convert whatever passes.
bool all_decimal(py::handle key) { return tv::is_text(key) && tv::truthy(key.attr("isdecimal")()); }

// Every input and output port of the specification under its dataset name.
void map_spec_ids(py::dict ids, py::handle spec) {
  py::object get_name = spec.attr("get_name");
  for (auto input : spec.attr("inputs")) {
    py::object id = input.attr("id");
    // Keys are the text form of the id; if an id occurs twice, the later entry replaces the
    // earlier one.
    ids[tv::to_str(id)] = get_name(id);
  }
  for (auto node : spec.attr("nodes")) {
    for (auto port : node.attr("output_ports")) {
      py::object id = port.attr("id");
      ids[tv::to_str(id)] = get_name(id);
    }
  }
}

// One above the largest all-digit identifier of the map (1 when none).
py::object next_free_id(py::dict ids) {
  py::object next = py::int_(0);
  for (auto item : ids) {
    py::handle key = item.first;
    if (!all_decimal(key)) continue;
    py::int_ value(py::reinterpret_borrow<py::object>(key));
    // Compared as numbers, not text: the identifiers "2", "10" and "a" give 11. Python integers
    // also keep long identifiers from overflowing.
    if (tv::compare(value, next, Py_GT)) next = value;
  }
  return next.attr("__add__")(1);
}

// Staged Parquet files of the inputs folder that no identifier names yet
// get fresh identifiers.
void map_staged_files(py::dict ids, py::handle inputs_dir) {
  // Worked out once and then counted up: with "1" and "4" taken, two new files get "5" and "6".
  py::object next = next_free_id(ids);
  for (auto entry : inputs_dir.attr("glob")("*.parquet")) {
    py::object stem = entry.attr("stem");
    // Values are searched, not keys: a file whose stem is already a dataset name keeps that
    // entry's identifier.
    if (tv::contains(ids.attr("values")(), stem)) continue;
    ids[tv::to_str(next)] = stem;
    next = next.attr("__add__")(1);
  }
}

void rebuild_id_map(py::handle self) {
  py::dict ids = self.attr("_id_name_map");
  // Cleared in place, so code holding this dict sees the rebuilt entries.
  ids.clear();
  // Must run before the staged files are mapped, which relies on these entries to skip known names
  // and to number above the identifiers in use.
  map_spec_ids(ids, self.attr("spec"));
  // Without a workspace the map holds just the specification's identifiers.
  if (!has_workspace(self)) return;
  py::object inputs_dir = self.attr("_inputs_dir");
  if (tv::truthy(inputs_dir.attr("exists")())) map_staged_files(ids, inputs_dir);
}

}  // namespace

py::object m_rebuild_id_map() {
  return tv::method(
      "Tarvello", "_rebuild_id_map", tv::Signature({tv::arg("self")}),
      [](tv::Args& a) -> py::object {
        rebuild_id_map(a[0]);
        return py::none();
      },
      "Rebuild the map from identifiers to dataset names.");
}

py::object m_get_id_for_name() {
  return tv::method(
      "Tarvello", "get_id_for_name", tv::Signature({tv::arg("self"), tv::arg("name").ann("str")}, "Optional[str]"),
      [](tv::Args& a) -> py::object {
        // Walks the map in insertion order, so if two identifiers share a name, the one entered
        // first is returned.
        for (auto item : id_map(a[0])) {
          if (py::reinterpret_borrow<py::object>(item.second).equal(a[1])) {
            return py::reinterpret_borrow<py::object>(item.first);
          }
        }
        return py::none();
      },
      "The identifier of a dataset name, or None.");
}

// Recognises the form in which Kedro loads partitioned data: a dict from partition key to load
// function. One value that is not callable makes it an ordinary dict.
bool is_partitioned(py::handle value) {
  if (!PyDict_Check(value.ptr())) return false;
  py::dict d = py::reinterpret_borrow<py::dict>(value);
  // An empty dict would pass the loop below; rejecting it means load_partition has at least one
  // key to choose from.
  if (py::len(d) == 0) return false;
  for (auto item : d) {
    if (!PyCallable_Check(item.second.ptr())) return false;
  }
  return true;
}

}  // namespace orch
