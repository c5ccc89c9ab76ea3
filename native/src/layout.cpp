/*
 * Works out where each dataset of a pipeline spec lives. The constructor walks the inputs, then
 * the nodes with their output ports, and records a DatasetPlace with names and storage kind for
 * each; the lookups search that list, and path_of turns a place into a path. All places share one
 * vector in spec order, in which a node's places form a contiguous range. Lookups return pointers
 * or spans into that vector, so these must not outlive the layout.
 */
#include "tv/layout.hpp"

#include <algorithm>
#include <string>

#include "tv/convert.hpp"

namespace tv {

namespace {

// The one spelling of the partition folder suffix and of the file-group
// folder prefix.
constexpr std::string_view kPartitionSuffix = "_partitioned";
constexpr std::string_view kGroupPrefix = "_group_";

bool text_is(py::handle v, std::string_view s) {
  if (!PyUnicode_Check(v.ptr())) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string_view(data, static_cast<size_t>(size)) == s;
}

// The upper-cased text of an input's format ("" when it is not text).
std::string format_tag(py::handle input) {
  py::object fmt = attr_or_none(input, "format");
  if (!PyUnicode_Check(fmt.ptr())) return {};
  return utf8(fmt.attr("upper")());
}

py::list ports_of(py::handle node) {
  py::object ports = node.attr("output_ports");
  return ports.is_none() ? py::list() : py::list(ports);
}

py::object option_of(py::handle input, const char* key) {
  py::object options = attr_or_none(input, "options");
  if (!PyDict_Check(options.ptr())) return py::none();
  return options.attr("get")(key);
}

}  // namespace

// ---- catalog names -------------------------------------------------------

std::string_view catalog_suffix(py::handle port_type) {
  // Bare types get no suffix; a type not named here, text or not, falls through to Parquet.
  for (std::string_view bare : {"FLOAT", "INTEGER", "BOOLEAN", "STRING", "DICT"}) {
    if (text_is(port_type, bare)) return {};
  }
  if (text_is(port_type, "JSON") || text_is(port_type, "LIST")) return json_suffix;
  return parquet_suffix;
}

py::str catalog_name(py::handle dataset, py::handle port_type, bool partitioned) {
  if (partitioned) return to_str(dataset);
  std::string name = utf8(to_str(dataset));
  name += catalog_suffix(port_type);
  return text(name);
}

// Cuts at the first "#": "a#b" gives "a", and a name without one comes back whole.
py::object dataset_name(py::handle catalog_name) { return catalog_name.attr("partition")("#")[py::int_(0)]; }

// ---- rules ---------------------------------------------------------------

bool partitions_results(py::handle node) { return text_is(node.attr("type"), "tidy_excel_data"); }

// Answers true only when the registry entry's output_type is the int, float, bool or str type
// object itself; a subclass or a type's name as text does not count, and an unregistered operation
// gives false.
bool scalar_result(py::handle registry, py::handle operation) {
  if (registry.is_none() || !PyUnicode_Check(operation.ptr()) || !PyDict_Check(registry.ptr())) return false;
  PyObject* entry = PyDict_GetItemWithError(registry.ptr(), operation.ptr());  // borrowed
  if (entry == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  if (!PyDict_Check(entry)) return false;
  PyObject* type = PyDict_GetItemString(entry, "output_type");  // borrowed
  if (type == nullptr) return false;
  return type == reinterpret_cast<PyObject*>(&PyLong_Type) || type == reinterpret_cast<PyObject*>(&PyFloat_Type) ||
         type == reinterpret_cast<PyObject*>(&PyBool_Type) || type == reinterpret_cast<PyObject*>(&PyUnicode_Type);
}

std::string partition_folder(std::string_view dataset) {
  std::string folder(dataset);
  folder += kPartitionSuffix;
  return folder;
}

py::str partition_folder_pattern() { return text("*" + std::string(kPartitionSuffix)); }

bool is_partition_folder(std::string_view entry_name) {
  // The length test comes first, because the subtraction would wrap around for a shorter name.
  return entry_name.size() >= kPartitionSuffix.size() &&
         entry_name.substr(entry_name.size() - kPartitionSuffix.size()) == kPartitionSuffix;
}

// Removes each occurrence, not just the last: "a_partitioned_b_partitioned" becomes "a_b". The
// search resumes at the cut, so it only moves forward.
std::string partition_folder_dataset(std::string_view entry_name) {
  std::string s(entry_name);
  for (auto at = s.find(kPartitionSuffix); at != std::string::npos; at = s.find(kPartitionSuffix, at)) {
    s.erase(at, kPartitionSuffix.size());
  }
  return s;
}

bool is_workbook_format(std::string_view upper_tag) {
  return std::find(workbook_formats.begin(), workbook_formats.end(), upper_tag) != workbook_formats.end();
}

std::string group_folder(std::string_view dataset) { return std::string(kGroupPrefix) + std::string(dataset); }

// Names the result of a node without output ports by the node's id, so id 7 gives "excel_7".
py::str unported_result_name(py::handle node) { return text("excel_" + utf8(to_str(node.attr("id")))); }

std::string_view file_extension(Storage storage) {
  if (storage == Storage::parquet) return ".parquet";
  if (storage == Storage::json) return ".json";
  return {};
}

// ---- the places ----------------------------------------------------------

ProjectLayout::ProjectLayout(py::handle spec, py::handle project_dir, py::handle registry)
    : spec_(py::reinterpret_borrow<py::object>(spec)), project_dir_(py::reinterpret_borrow<py::object>(project_dir)) {
  py::object get_name = spec.attr("get_name");
  for (auto input : spec.attr("inputs")) {
    DatasetPlace place;
    place.id = to_str(input.attr("id"));
    place.name = get_name(input.attr("id"));
    place.catalog_name = place.name;
    place.record = py::reinterpret_borrow<py::object>(input);
    place.node = py::none();
    std::string tag = format_tag(input);
    // The order decides: temporalFiles wins over MEMORY, so such an input is stored as a group,
    // while an EDF input ignores the option.
    if (tag != "EDF" && truthy(option_of(input, "temporalFiles"))) {
      place.storage = Storage::group;
    } else if (tag == "MEMORY") {
      place.storage = Storage::memory;
    } else {
      place.storage = Storage::file;
    }
    datasets_.push_back(std::move(place));
  }
  for (auto node : spec.attr("nodes")) {
    const bool partitioned = partitions_results(node);
    const bool scalar = !partitioned && scalar_result(registry, node.attr("type"));
    py::list ports = ports_of(node);
    const size_t first = datasets_.size();
    // Opens an empty range that close_node extends once the node's places are in; try_emplace
    // leaves the entry of a node seen before untouched.
    node_places_.try_emplace(node.ptr(), first, first);
    // A partitioning node without ports still yields one dataset, so it gets a place with no id;
    // output_port() skips that place, but outputs_of() finds it through the node.
    if (partitioned && ports.empty()) {
      DatasetPlace place;
      place.id = py::none();
      place.name = unported_result_name(node);
      place.catalog_name = place.name;
      place.storage = Storage::partitioned;
      place.record = py::none();
      place.node = py::reinterpret_borrow<py::object>(node);
      datasets_.push_back(std::move(place));
      close_node(node, first);
      continue;
    }
    for (auto port : ports) {
      DatasetPlace place;
      place.id = to_str(port.attr("id"));
      place.name = get_name(port.attr("id"));
      place.record = py::reinterpret_borrow<py::object>(port);
      place.node = py::reinterpret_borrow<py::object>(node);
      py::object type = port.attr("type");
      if (partitioned) {
        place.storage = Storage::partitioned;
        place.catalog_name = to_str(place.name);
      } else {
        std::string_view suffix = catalog_suffix(type);
        // A single value cannot be a Parquet table: a port that would store
        // one (DATAFRAME, as the function catalogue types every result)
        // stores the value as JSON.
        if (scalar && suffix == parquet_suffix) suffix = json_suffix;
        // No suffix leaves DICT, FLOAT, INTEGER, BOOLEAN and STRING: DICT is kept as partitions,
        // the others stay in memory.
        if (suffix.empty()) {
          place.storage = text_is(type, "DICT") ? Storage::partitioned : Storage::memory;
        } else {
          place.storage = suffix == json_suffix ? Storage::json : Storage::parquet;
        }
        // Built after the scalar change above, so the suffix agrees with the storage chosen.
        place.catalog_name = text(utf8(to_str(place.name)) + std::string(suffix));
      }
      datasets_.push_back(std::move(place));
    }
    close_node(node, first);
  }
}

void ProjectLayout::close_node(py::handle node, size_t first) {
  auto& range = node_places_[node.ptr()];
  // On a first listing with two ports at index 3 the range becomes 3 to 5; a second listing starts
  // at 5 or later, differs from 3 and changes nothing.
  if (range.first == first) range.second = datasets_.size();  // a node listed twice keeps its first places
}

ProjectLayout ProjectLayout::of_project(py::handle spec, py::handle project_dir, py::handle registry) {
  return ProjectLayout(spec, project_dir, registry);
}

ProjectLayout ProjectLayout::of_workspace(py::handle spec, py::handle workspace, py::handle registry) {
  // An empty workspace gives None as project directory instead of a path.
  py::object dir = truthy(workspace) ? project_dir_of(workspace) : py::none();
  return ProjectLayout(spec, dir, registry);
}

py::object ProjectLayout::project_dir_of(py::handle workspace) { return join(workspace, {"pipeline"}); }
py::object ProjectLayout::data_dir_of(py::handle workspace) { return join(workspace, {"pipeline", "data"}); }
py::object ProjectLayout::inputs_dir_of(py::handle workspace) {
  return join(workspace, {"pipeline", "data", "inputs"});
}

py::object ProjectLayout::data_dir() const {
  return has_project() ? join(path_object(project_dir_), {"data"}) : py::none();
}

py::object ProjectLayout::inputs_dir() const {
  return has_project() ? join(path_object(project_dir_), {"data", "inputs"}) : py::none();
}

const DatasetPlace* ProjectLayout::by_catalog_name(py::handle name) const {
  if (!PyUnicode_Check(name.ptr())) return nullptr;
  for (const auto& place : datasets_) {
    // An input's catalog name is whatever get_name returned, so its type is checked before
    // comparing; the first match wins.
    if (PyUnicode_Check(place.catalog_name.ptr()) && place.catalog_name.equal(name)) return &place;
  }
  return nullptr;
}

const DatasetPlace* ProjectLayout::output_port(py::handle port_id) const {
  // Ids are compared as text, so 5 finds a port whose id is "5".
  py::str wanted = to_str(port_id);
  for (const auto& place : datasets_) {
    if (!place.is_input() && !place.id.is_none() && place.id.equal(wanted)) return &place;
  }
  return nullptr;
}

std::span<const DatasetPlace> ProjectLayout::outputs_of(py::handle node) const {
  auto it = node_places_.find(node.ptr());
  // The key is the object's address: an equal copy of a node is not found and gives an empty span,
  // just like a node with no places.
  if (it == node_places_.end()) return {};
  return std::span<const DatasetPlace>(datasets_).subspan(it->second.first, it->second.second - it->second.first);
}

const DatasetPlace* ProjectLayout::first_output_of(py::handle node) const {
  auto places = outputs_of(node);
  return places.empty() ? nullptr : &places.front();
}

// Tries three places in turn. For project /w/pipeline and location a.csv these are
// /w/inputs/a.csv, /w/a.csv and /w/pipeline/data/inputs/a.csv; the first that exists wins, and
// when none does the result is /w/a.csv.
py::object resolve_input_location(py::handle project_dir, py::handle location) {
  py::object root = path_object(project_dir);
  auto candidate = [&](std::initializer_list<const char*> parts) {
    return join(root, parts).attr("__truediv__")(location).attr("resolve")();
  };
  py::object chosen = candidate({"..", "inputs"});
  if (!truthy(chosen.attr("exists")())) {
    py::object in_workspace = candidate({".."});
    chosen = in_workspace;
    if (!truthy(in_workspace.attr("exists")())) {
      py::object in_data = candidate({"data", "inputs"});
      chosen = truthy(in_data.attr("exists")()) ? in_data : in_workspace;
    }
  }
  return chosen.attr("as_posix")();
}

py::object ProjectLayout::input_location(py::handle location) const {
  // An absolute location is returned unchanged, with no check that it exists.
  if (truthy(path_object(location).attr("is_absolute")())) return py::reinterpret_borrow<py::object>(location);
  return resolve_input_location(project_dir_, location);
}

py::object ProjectLayout::path_of(const DatasetPlace& place) const {
  if (!has_project()) return py::none();
  switch (place.storage) {
    case Storage::memory:
      return py::none();
    case Storage::parquet:
    case Storage::json:
      // Starts from name, not catalog_name, which may already carry a suffix: "sales" becomes
      // sales.parquet or sales.json here, sales_partitioned or _group_sales below.
      return data_dir().attr("__truediv__")(
          text(utf8(to_str(place.name)) + std::string(file_extension(place.storage))));
    case Storage::partitioned:
      return data_dir().attr("__truediv__")(text(partition_folder(utf8(to_str(place.name)))));
    case Storage::group:
      return data_dir().attr("__truediv__")(text(group_folder(utf8(to_str(place.name)))));
    case Storage::file: {
      py::object location = attr_or_none(place.record, "location");
      if (!truthy(location) || !is_text(location)) return py::none();
      if (is_workbook_format(format_tag(place.record))) {
        // Done before the lookup, so the existence checks look for the .xlsx file: book.xls
        // becomes book.xlsx.
        location = path_object(location).attr("with_suffix")(".xlsx").attr("as_posix")();
      }
      return path_object(input_location(location));
    }
  }
  return py::none();
}

}  // namespace tv
