// The project layout: where every dataset of a specification lives in a
// workspace's generated project.  For each input and each node output it
// answers the catalog name Kedro uses, the storage kind, whether it is
// partitioned, and the path of its file or folder; beside that the rules
// behind them (the storage suffixes of catalog names, the partition folder
// of a partitioned output, the file-group folder of a time-partitioned
// input, the resolution of relative input locations).  The project
// generator writes the catalog from it; the node plan, the orchestrator's
// data access and promotion, the run hooks and the viewer connector read
// it, so no second place guesses where a dataset lies.
#pragma once
#include <pybind11/pybind11.h>

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tv {
namespace py = pybind11;

// ---- catalog names -------------------------------------------------------

inline constexpr std::string_view parquet_suffix = "#parquet";
inline constexpr std::string_view json_suffix = "#json";

// The suffixes a stored node output may carry, in lookup order.
inline constexpr std::array<std::string_view, 2> catalog_suffixes{parquet_suffix, json_suffix};

// Storage suffix of a node output port of type `port_type` (any object):
// none for the in-memory scalar types FLOAT, INTEGER, BOOLEAN and STRING and
// for DICT (a partitioned entry under the bare name), "#json" for JSON and
// LIST, "#parquet" for every other value, None and other letter cases included.
std::string_view catalog_suffix(py::handle port_type);

// Catalog name of an output port's dataset.  The outputs of a partitioned
// node (the Excel tidying operation) are stored under their bare names.
py::str catalog_name(py::handle dataset, py::handle port_type, bool partitioned = false);

// The dataset name of a catalog name: the text before its first "#".
py::object dataset_name(py::handle catalog_name);

// ---- the rules behind the places -----------------------------------------

// Whether the node's operation stores every result as partitions (the Excel
// tidying operation, which returns a map of tables).
bool partitions_results(py::handle node);

// Whether `registry` (operation name -> {"func", "output_type"}, or None)
// declares a scalar result (int, float, bool or str) for the operation.
bool scalar_result(py::handle registry, py::handle operation);

// The folder under the data directory that holds the partitions of a
// partitioned output, the listing pattern of such folders, the test of an
// entry name, and an entry name with every occurrence of the folder suffix
// removed (the dataset name of a folder).
std::string partition_folder(std::string_view dataset);
py::str partition_folder_pattern();
bool is_partition_folder(std::string_view entry_name);
std::string partition_folder_dataset(std::string_view entry_name);

// The workbook formats (upper-case tags): read as the ".xlsx" copy that the
// spreadsheet utilities make beside the given file.
inline constexpr std::array<std::string_view, 4> workbook_formats{"XLSX", "XLS", "XLSM", "ODS"};
bool is_workbook_format(std::string_view upper_tag);

// The folder under the data directory that links the files of a
// time-partitioned input.
std::string group_folder(std::string_view dataset);

// A relative input location in the project directory `project_dir`: the
// first that exists of <workspace>/inputs/<location>, <workspace>/<location>
// and <project>/data/inputs/<location>, else the workspace one; resolved,
// as forward-slash text.
py::object resolve_input_location(py::handle project_dir, py::handle location);

// The partitioned result of a tidying node without output ports.
py::str unported_result_name(py::handle node);

// ---- the places ----------------------------------------------------------

enum class Storage {
  memory,       // held in memory only (scalar-typed ports, in-memory inputs)
  parquet,      // a run output: <data>/<name>.parquet
  json,         // a run output: <data>/<name>.json
  partitioned,  // a run output: <data>/<partition folder>/<key>.parquet
  file,         // an input read from its own location
  group,        // a time-partitioned input: <data>/<group folder>/<file>
};

// ".parquet" or ".json" for the two stored file kinds, "" otherwise.
std::string_view file_extension(Storage storage);

struct DatasetPlace {
  py::object id;            // identifier text (None for an unported result)
  py::object name;          // dataset name
  py::object catalog_name;  // the name Kedro loads and saves it under
  Storage storage = Storage::memory;
  py::object record;  // the InputSpec or OutputPortSpec (None when unported)
  py::object node;    // the producing node, None for an input

  bool partitioned() const { return storage == Storage::partitioned; }
  bool is_input() const { return node.is_none(); }
};

class ProjectLayout {
 public:
  // The layout of `spec` in the project directory `project_dir` (the
  // workspace's "pipeline" directory; None: names and kinds only, no paths).
  // `registry` may be None: ports are then stored by their own types.
  static ProjectLayout of_project(py::handle spec, py::handle project_dir, py::handle registry);
  // The same for a workspace (None or empty: no paths).
  static ProjectLayout of_workspace(py::handle spec, py::handle workspace, py::handle registry);

  // The directories of a workspace: <workspace>/pipeline, its "data" and
  // "data/inputs" (the interpreter's TypeError for a workspace of None).
  static py::object project_dir_of(py::handle workspace);
  static py::object data_dir_of(py::handle workspace);
  static py::object inputs_dir_of(py::handle workspace);

  bool has_project() const { return !project_dir_.is_none(); }
  py::object project_dir() const { return project_dir_; }
  py::object data_dir() const;    // None without a project
  py::object inputs_dir() const;  // None without a project

  // Inputs first, in specification order, then the node outputs, node by
  // node and port by port; a tidying node without ports adds its result.
  const std::vector<DatasetPlace>& datasets() const { return datasets_; }
  // The first place with this catalog name, or nullptr.
  const DatasetPlace* by_catalog_name(py::handle catalog_name) const;
  // The first output port place whose identifier has this text form.
  const DatasetPlace* output_port(py::handle port_id) const;
  // The places of the node's outputs (by port order; the one result of a
  // tidying node without ports), empty for a node of another specification.
  std::span<const DatasetPlace> outputs_of(py::handle node) const;
  // The first of them, or nullptr.
  const DatasetPlace* first_output_of(py::handle node) const;

  // The path of the place's file or folder (a pathlib.Path), or None without
  // a project or for data held in memory.  Input locations resolve as
  // resolve_location does.
  py::object path_of(const DatasetPlace& place) const;

  // An input location as the catalog names it: an absolute location
  // unchanged, else resolve_input_location in this project.
  py::object input_location(py::handle location) const;

 private:
  ProjectLayout(py::handle spec, py::handle project_dir, py::handle registry);
  void close_node(py::handle node, size_t first);
  py::object spec_;
  py::object project_dir_;
  std::vector<DatasetPlace> datasets_;
  std::unordered_map<PyObject*, std::pair<size_t, size_t>> node_places_;  // node -> [first, end)
};

}  // namespace tv
