// Promotion of run outputs into inputs: the produced files move from the
// project's data directory into its inputs directory and become inputs of
// the specification; then the specification is tidied around them
// (orphaned hidden sources, spreadsheet inputs, source nodes).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator.hpp"

namespace orch {

namespace {

bool is_error(py::error_already_set& e, PyObject* type) { return e.matches(type); }

// base / name through the two-argument path guard, or nothing when the name
// would lead outside `base` (or cannot be a file name at all).
std::optional<py::object> confined(py::handle base, py::handle name) {
  try {
    return bound().safe_path(base, name);
  } catch (py::error_already_set& e) {
    if (!is_error(e, PyExc_ValueError)) throw;
    return std::nullopt;
  }
}

bool exists(py::handle path) { return tv::truthy(path.attr("exists")()); }
bool lexists(py::handle path) { return tv::truthy(py::module_::import("os.path").attr("lexists")(path)); }

// A file extension is letters and digits only, so it can add nothing but a
// suffix to a file name.
bool plain_extension(py::handle format) {
  if (!tv::is_text(format)) return false;
  std::string text = tv::utf8(format);
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

void move(py::handle source, py::handle target) {
  py::module_::import("shutil").attr("move")(tv::to_str(source), tv::to_str(target));
}

py::str absolute_text(py::handle path) { return tv::to_str(path.attr("absolute")()); }

// The identifiers of the output ports of every node with this identifier.
std::vector<std::string> port_ids_of(py::handle nodes, const std::string& node_id) {
  std::vector<std::string> out;
  for (auto node : nodes) {
    if (tv::utf8(tv::to_str(node.attr("id"))) != node_id) continue;
    for (auto port : node.attr("output_ports")) out.push_back(tv::utf8(tv::to_str(port.attr("id"))));
  }
  return out;
}

// Drops from `removal` every node that a node staying in the specification
// still consumes, until no removal would leave a reference dangling.
void keep_consumed_sources(py::handle self, std::vector<std::string>& removal) {
  py::object spec = self.attr("spec");
  py::object nodes = spec.attr("nodes");
  for (bool changed = true; changed;) {
    changed = false;
    py::set removed;
    for (auto& id : removal) removed.add(tv::text(id));
    py::set consumed = spec.attr("_consumed_refs")(removed);
    for (auto it = removal.begin(); it != removal.end();) {
      bool fed = false;
      for (auto& port : port_ids_of(nodes, *it)) fed = fed || consumed.contains(tv::text(port));
      if (fed) {
        log().warning("Kept transformation node ID: {}: its outputs feed remaining nodes", *it);
        it = removal.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }
}

// The file that a run writes for the output at `place`, when it is stored
// with the extension `ext` and exists; None otherwise.
py::object run_file(const tv::ProjectLayout& layout, const tv::DatasetPlace* place, py::handle ext) {
  if (place == nullptr || !tv::is_text(ext)) return py::none();
  std::string_view stored = tv::file_extension(place->storage);
  if (stored.empty() || stored.substr(1) != tv::utf8(ext)) return py::none();
  py::object path = layout.path_of(*place);
  if (path.is_none() || !tv::truthy(path.attr("is_file")())) return py::none();
  return bound().safe_path(path);
}

}  // namespace

py::object m_find_output_file() {
  return tv::method(
      "Tarvello", "_find_output_file",
      tv::Signature({tv::arg("self"), tv::arg("name").ann("str"), tv::arg("ext").ann("str")}, "Optional[Path]"),
      [](tv::Args& a) -> py::object {
        py::object self = a[0];
        if (!has_workspace(self)) return py::none();
        py::str file_name = tv::to_str(a["name"]) + py::str(".") + tv::to_str(a["ext"]);
        py::object data_dir = self.attr("_data_dir");
        for (py::object base : {py::object(self.attr("_inputs_dir")), data_dir}) {
          auto candidate = confined(base, file_name);
          if (candidate && exists(*candidate)) return *candidate;
        }
        if (!exists(data_dir)) return py::none();
        for (auto entry : data_dir.attr("glob")(tv::partition_folder_pattern())) {
          if (!tv::truthy(entry.attr("is_dir")())) continue;
          // Confined to the data directory itself, so a partition directory
          // that links elsewhere is not searched.
          py::str relative = tv::to_str(entry.attr("name")) + py::str("/") + file_name;
          auto candidate = confined(data_dir, relative);
          if (candidate && exists(*candidate)) return *candidate;
        }
        return py::none();
      },
      "The run output file name.ext in the inputs directory, the data directory or a "
      "partition directory, or None.");
}

py::object m_remove_orphaned_sources() {
  return tv::method(
      "Tarvello", "_remove_orphaned_sources", tv::Signature({tv::arg("self"), tv::arg("node").ann("NodeSpec")}),
      [](tv::Args& a) -> py::object {
        py::object self = a[0];
        py::object node = a["node"];
        py::object spec = self.attr("spec");
        py::list consumed = spec.attr("_sources_of")(node);
        py::set excluded;
        excluded.add(tv::to_str(node.attr("id")));
        py::set others = spec.attr("_consumed_refs")(excluded);
        for (auto id : consumed) {
          if (others.contains(id)) continue;
          py::list inputs = self.attr("spec").attr("inputs");
          for (auto input : inputs) {
            if (!tv::to_str(input.attr("id")).equal(id) || tv::truthy(input.attr("visibility"))) {
              continue;
            }
            self.attr("remove_input")(id);
            log().info("Removed orphaned source input '{}' (ID: {})", tv::str(input.attr("label")),
                       tv::str(input.attr("id")));
            break;
          }
        }
        return py::none();
      },
      "Remove the hidden inputs that this node consumes and no other node does.");
}

py::object m_remove_non_processable_inputs() {
  return tv::method(
      "Tarvello", "_remove_non_processable_inputs", tv::Signature({tv::arg("self")}),
      [](tv::Args& a) -> py::object {
        py::object self = a[0];
        py::object formats = self.attr("_NON_PROCESSABLE_FORMATS");
        std::vector<py::object> doomed;
        for (auto input : self.attr("spec").attr("inputs")) {
          if (formats.contains(input.attr("format").attr("upper")())) {
            doomed.push_back(py::reinterpret_borrow<py::object>(input));
          }
        }
        for (auto& input : doomed) {
          self.attr("remove_input")(tv::to_str(input.attr("id")));
          log().info("Removed non-processable input '{}' (format={}, ID: {})", tv::str(input.attr("label")),
                     tv::str(input.attr("format")), tv::str(input.attr("id")));
        }
        return py::none();
      },
      "Remove every spreadsheet input; the files stay on disk.");
}

namespace {

// ---- single-file promotion ------------------------------------------------

// The output a promotion names: its dataset name and its place in the
// layout (the port's; the first port of that dataset name).
struct PromotedOutput {
  py::object name;
  const tv::DatasetPlace* place = nullptr;
};

PromotedOutput resolve_output(py::handle self, const tv::ProjectLayout& layout, py::handle port_id_arg,
                              py::handle dataset_name) {
  PromotedOutput out;
  if (!port_id_arg.is_none()) {
    py::str port_id = tv::to_str(port_id_arg);
    if (find_node_for_output_port(self, port_id).is_none()) {
      tv::value_error(tv::format("Output port ID '{}' not found in spec nodes.", tv::utf8(port_id)));
    }
    out.name = self.attr("spec").attr("get_name")(port_id);
    out.place = layout.output_port(port_id);
    return out;
  }
  if (dataset_name.is_none()) tv::value_error("Either output_port_id or dataset_name must be provided.");
  for (const auto& candidate : layout.datasets()) {
    if (!candidate.is_input() && !candidate.id.is_none() && candidate.name.equal(dataset_name)) {
      out.place = &candidate;
      break;
    }
  }
  if (out.place == nullptr) {
    tv::value_error(tv::format("Dataset '{}' not found in spec outputs.", tv::str(dataset_name)));
  }
  out.name = py::reinterpret_borrow<py::object>(dataset_name);
  return out;
}

// The file to promote: the given location, else the file this run wrote for
// the output, else what the file search finds.  Taking the run's file first
// means an older file of that name in the inputs folder is refused when the
// file is placed, never adopted in its place.
py::object source_file(py::handle self, const tv::ProjectLayout& layout, const PromotedOutput& output,
                       py::handle location, py::handle ext) {
  py::object source;
  if (!location.is_none()) {
    source = bound().Path(location);
    // "" names the current directory, and a directory is not a file.
    if (!tv::truthy(tv::to_str(location)) || tv::truthy(source.attr("is_dir")())) {
      tv::value_error(tv::format("Location '{}' is not a file.", tv::str(location)));
    }
    return source;
  }
  source = run_file(layout, output.place, ext);
  if (source.is_none()) source = self.attr("_find_output_file")(output.name, ext);
  if (source.is_none()) {
    tv::value_error(tv::format("Could not auto-detect location for dataset '{}'.", tv::str(output.name)));
  }
  return source;
}

// Moves the file into the inputs folder (unless it lies there already) and
// returns the location the new input records.  A different file of that
// name in the inputs folder is refused, never replaced.
py::object place_in_inputs(py::handle self, py::handle source) {
  Bound& b = bound();
  if (!has_workspace(self)) return tv::to_str(source);
  py::object inputs_dir = self.attr("_inputs_dir");
  py::object home = b.safe_path(inputs_dir);
  if (b.safe_path(source.attr("parent")).equal(home)) return absolute_text(source);  // already there
  auto target = confined(home, source.attr("name"));
  if (!target) tv::value_error(tv::format("Location '{}' is not a file.", tv::str(source)));
  if (lexists(*target)) {
    tv::value_error(tv::format("File '{}' already exists in the inputs folder.", tv::str(*target)));
  }
  inputs_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  move(source, *target);
  log().info("Moved {} to inputs folder", tv::str(source.attr("name")));
  return absolute_text(*target);
}

py::object promote_output(tv::Args& a) {
  py::object self = a[0];
  py::object format = a["format"];
  if (!plain_extension(format)) {
    tv::value_error(tv::format("Format '{}' is not a plain file extension.", tv::str(format)));
  }
  py::object ext = format.attr("lower")();
  py::dict options = a.var_kwargs();
  for (const char* taken : {"id", "label"}) {
    if (options.contains(taken)) {
      tv::type_error(tv::format("Tarvello.add_input() got multiple values for keyword argument '{}'", taken));
    }
  }
  tv::ProjectLayout layout = layout_of(self);
  PromotedOutput output = resolve_output(self, layout, a["output_port_id"], a["dataset_name"]);
  py::object source = source_file(self, layout, output, a["location"], ext);
  py::object final_location = place_in_inputs(self, source);

  py::object new_id = self.attr("give_id")();
  py::dict kwargs;
  kwargs["id"] = new_id;
  kwargs["location"] = final_location;
  kwargs["format"] = format;
  kwargs["label"] = output.name;
  kwargs["visibility"] = a["visibility"];
  for (auto item : options) kwargs[item.first] = item.second;
  self.attr("add_input")(**kwargs);
  return new_id;
}

// ---- partitioned promotion ---------------------------------------------------

// Whether an input's location already names a file of this name.
bool backs_an_input(py::handle self, py::handle file_name) {
  for (auto input : self.attr("spec").attr("inputs")) {
    py::object loc = input.attr("location");
    if (tv::truthy(loc) && py::object(bound().Path(loc).attr("name")).equal(file_name)) return true;
  }
  return false;
}

// Moves one partition file into the inputs folder `home` and adds its input;
// nothing for a file that backs an input already or whose name is taken.
void promote_partition_file(py::handle self, py::handle home, py::handle file, py::list& promoted) {
  py::object name = file.attr("name");
  if (backs_an_input(self, name)) return;
  auto target = confined(home, name);
  if (!target) return;
  if (lexists(*target)) {
    log().warning("Partition file '{}' left in place: the inputs folder already holds {}", tv::str(name),
                  tv::str(*target));
    return;
  }
  py::object label = file.attr("stem");
  move(file, *target);
  py::object new_id = self.attr("give_id")();
  self.attr("add_input")(py::arg("id") = new_id, py::arg("location") = absolute_text(*target),
                         py::arg("format") = "PARQUET", py::arg("label") = label, py::arg("visibility") = true);
  promoted.append(py::make_tuple(new_id, label));
  log().info("Promoted partitioned output '{}' (ID: {}) as input", tv::str(label), tv::str(new_id));
}

py::object promote_partitioned(tv::Args& a) {
  py::object self = a[0];
  py::list promoted;
  if (!has_workspace(self)) return promoted;
  auto directory =
      confined(self.attr("_data_dir"), tv::text(tv::partition_folder(tv::utf8(tv::to_str(a["resolved_name"])))));
  if (!directory || !tv::truthy(directory->attr("is_dir")())) return promoted;
  py::list files = tv::builtins.attr("list")(directory->attr("glob")("*.parquet"));
  if (py::len(files) == 0) return promoted;

  py::object inputs_dir = self.attr("_inputs_dir");
  inputs_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  py::object home = bound().safe_path(inputs_dir);
  for (auto file : files) promote_partition_file(self, home, file, promoted);
  if (exists(*directory) && !tv::truthy(tv::builtins.attr("any")(directory->attr("iterdir")()))) {
    directory->attr("rmdir")();
  }
  if (py::len(promoted) > 0) {
    py::object node = self.attr("find_node_for_output_port")(a["output_port_id"]);
    if (!node.is_none()) self.attr("_remove_orphaned_sources")(node);
  }
  return promoted;
}

// ---- leaf promotion ------------------------------------------------------------

void note(std::vector<std::string>& ids, const std::string& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// One leaf as a single file, else as partitions; false when neither found
// anything to promote.
bool promote_leaf(py::handle self, py::handle leaf_id, py::handle leaf_name, py::list& promoted) {
  try {
    self.attr("_promote_output")(py::arg("output_port_id") = leaf_id);
    promoted.append(py::make_tuple(leaf_id, leaf_name));
    return true;
  } catch (py::error_already_set& e) {
    if (!is_error(e, PyExc_ValueError)) throw;
  }
  py::list parts = self.attr("_promote_partitioned")(leaf_id, leaf_name);
  if (py::len(parts) == 0) {
    log().warning("Could not promote leaf '{}' (ID: {}): no files found", tv::str(leaf_name), tv::str(leaf_id));
    return false;
  }
  for (auto p : parts) promoted.append(p);
  return true;
}

// Removes the nodes whose leaves were all promoted, keeping those that a
// remaining node still consumes; a failed removal is logged, not raised.
void remove_source_nodes(py::handle self, const std::vector<std::string>& to_remove,
                         const std::vector<std::string>& failed) {
  std::vector<std::string> removal;
  for (auto& id : to_remove) {
    if (std::find(failed.begin(), failed.end(), id) == failed.end()) removal.push_back(id);
  }
  keep_consumed_sources(self, removal);
  for (auto& id : removal) {
    try {
      self.attr("remove_node")(id);
      log().info("Removed transformation node ID: {}", id);
    } catch (py::error_already_set& e) {
      if (!is_error(e, PyExc_Exception)) throw;
      log().warning("Could not remove node {}: {}", id, tv::str(e.value()));
    }
  }
}

py::object promote_leaves(tv::Args& a) {
  py::object self = a[0];
  py::object leaves = self.attr("get_leaves")();
  py::list promoted;
  std::vector<std::string> to_remove, failed;
  for (auto leaf : leaves) {
    py::object leaf_id = leaf[py::int_(0)];
    py::object leaf_name = leaf[py::int_(1)];
    py::object node = self.attr("find_node_for_output_port")(leaf_id);
    std::string source_node_id = node.is_none() ? "" : tv::utf8(tv::to_str(node.attr("id")));
    bool success = promote_leaf(self, leaf_id, leaf_name, promoted);
    if (!source_node_id.empty()) note(success ? to_remove : failed, source_node_id);
  }
  if (tv::truthy(a["remove_source_nodes"])) remove_source_nodes(self, to_remove, failed);
  if (py::len(promoted) > 0) self.attr("_remove_non_processable_inputs")();
  return promoted;
}

}  // namespace

py::object m_promote_output() {
  return tv::method("Tarvello", "_promote_output",
                    tv::Signature({tv::arg("self"), tv::arg("output_port_id").ann("str").none(),
                                   tv::arg("dataset_name").ann("str").none(), tv::arg("location").ann("str").none(),
                                   tv::arg("format").ann("str").def("PARQUET"),
                                   tv::arg("visibility").ann("bool").def(true), tv::var_kwargs("options")},
                                  "str"),
                    promote_output,
                    "Move one output's file into the inputs folder and add it as an input; returns the new "
                    "input's identifier.");
}

py::object m_promote_partitioned() {
  return tv::method(
      "Tarvello", "_promote_partitioned",
      tv::Signature({tv::arg("self"), tv::arg("output_port_id").ann("str"), tv::arg("resolved_name").ann("str")},
                    "List[Tuple[str, str]]"),
      promote_partitioned,
      "Move every Parquet partition of a partitioned output into the inputs folder, one "
      "input per partition.");
}

py::object m_promote_leaves() {
  return tv::method(
      "Tarvello", "promote_leaves",
      tv::Signature({tv::arg("self"), tv::arg("remove_source_nodes").ann("bool").def(true)}, "List[Tuple[str, str]]"),
      promote_leaves,
      "Turn every output that no node consumes into an input, removing the nodes whose "
      "outputs were all promoted and the spreadsheet inputs.");
}

}  // namespace orch
