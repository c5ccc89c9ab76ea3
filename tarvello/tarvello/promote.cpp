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
  py::object nodes = self.attr("spec").attr("nodes");
  for (bool changed = true; changed;) {
    changed = false;
    py::set consumed;
    for (auto node : nodes) {
      std::string id = tv::utf8(tv::to_str(node.attr("id")));
      if (std::find(removal.begin(), removal.end(), id) != removal.end()) continue;
      for (auto port : node.attr("input_ports")) {
        py::object ref = port.attr("source_ref");
        if (!ref.is_none()) consumed.add(tv::to_str(ref));
      }
    }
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
        for (auto entry : data_dir.attr("glob")("*_partitioned")) {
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
        py::str node_id = tv::to_str(node.attr("id"));
        std::vector<py::object> consumed;  // in port order, each identifier once
        py::set seen;
        for (auto port : node.attr("input_ports")) {
          py::object ref = port.attr("source_ref");
          if (ref.is_none()) continue;
          py::str text = tv::to_str(ref);
          if (!seen.contains(text)) {
            seen.add(text);
            consumed.push_back(text);
          }
        }
        py::set others;
        for (auto other : self.attr("spec").attr("nodes")) {
          if (tv::to_str(other.attr("id")).equal(node_id)) continue;
          for (auto port : other.attr("input_ports")) {
            py::object ref = port.attr("source_ref");
            if (!ref.is_none()) others.add(tv::to_str(ref));
          }
        }
        for (auto& id : consumed) {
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

py::object m_promote_output() {
  return tv::method(
      "Tarvello", "_promote_output",
      tv::Signature(
          {tv::arg("self"), tv::arg("output_port_id").ann("str").none(), tv::arg("dataset_name").ann("str").none(),
           tv::arg("location").ann("str").none(), tv::arg("format").ann("str").def("PARQUET"),
           tv::arg("visibility").ann("bool").def(true), tv::var_kwargs("options")},
          "str"),
      [](tv::Args& a) -> py::object {
        Bound& b = bound();
        py::object self = a[0];
        py::object spec = self.attr("spec");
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

        py::object resolved_name;
        if (!a["output_port_id"].is_none()) {
          py::str port_id = tv::to_str(a["output_port_id"]);
          if (find_node_for_output_port(self, port_id).is_none()) {
            tv::value_error(tv::format("Output port ID '{}' not found in spec nodes.", tv::utf8(port_id)));
          }
          resolved_name = spec.attr("get_name")(port_id);
        } else if (!a["dataset_name"].is_none()) {
          py::object wanted = a["dataset_name"];
          bool found = false;
          for (auto node : spec.attr("nodes")) {
            for (auto port : node.attr("output_ports")) {
              if (py::object(spec.attr("get_name")(port.attr("id"))).equal(wanted)) {
                found = true;
                break;
              }
            }
            if (found) break;
          }
          if (!found) {
            tv::value_error(tv::format("Dataset '{}' not found in spec outputs.", tv::str(wanted)));
          }
          resolved_name = wanted;
        } else {
          tv::value_error("Either output_port_id or dataset_name must be provided.");
        }

        py::object location = a["location"];
        py::object source;
        if (!location.is_none()) {
          source = b.Path(location);
          // "" names the current directory, and a directory is not a file.
          if (!tv::truthy(tv::to_str(location)) || tv::truthy(source.attr("is_dir")())) {
            tv::value_error(tv::format("Location '{}' is not a file.", tv::str(location)));
          }
        } else {
          source = self.attr("_find_output_file")(resolved_name, ext);
        }
        if (source.is_none()) {
          tv::value_error(tv::format("Could not auto-detect location for dataset '{}'.", tv::str(resolved_name)));
        }

        py::object final_location;
        if (has_workspace(self)) {
          py::object inputs_dir = self.attr("_inputs_dir");
          py::object home = b.safe_path(inputs_dir);
          if (b.safe_path(source.attr("parent")).equal(home)) {
            final_location = absolute_text(source);  // already in the inputs folder
          } else {
            auto target = confined(home, source.attr("name"));
            if (!target) {
              tv::value_error(tv::format("Location '{}' is not a file.", tv::str(source)));
            }
            if (lexists(*target)) {
              tv::value_error(tv::format("File '{}' already exists in the inputs folder.", tv::str(*target)));
            }
            inputs_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
            move(source, *target);
            final_location = absolute_text(*target);
            log().info("Moved {} to inputs folder", tv::str(source.attr("name")));
          }
        } else {
          final_location = tv::to_str(source);
        }

        py::object new_id = self.attr("give_id")();
        py::dict kwargs;
        kwargs["id"] = new_id;
        kwargs["location"] = final_location;
        kwargs["format"] = format;
        kwargs["label"] = resolved_name;
        kwargs["visibility"] = a["visibility"];
        for (auto item : options) kwargs[item.first] = item.second;
        self.attr("add_input")(**kwargs);
        return new_id;
      },
      "Move one output's file into the inputs folder and add it as an input; returns the new "
      "input's identifier.");
}

py::object m_promote_partitioned() {
  return tv::method(
      "Tarvello", "_promote_partitioned",
      tv::Signature({tv::arg("self"), tv::arg("output_port_id").ann("str"), tv::arg("resolved_name").ann("str")},
                    "List[Tuple[str, str]]"),
      [](tv::Args& a) -> py::object {
        Bound& b = bound();
        py::object self = a[0];
        py::list promoted;
        if (!has_workspace(self)) return promoted;
        auto directory = confined(self.attr("_data_dir"), tv::to_str(a["resolved_name"]) + py::str("_partitioned"));
        if (!directory || !tv::truthy(directory->attr("is_dir")())) return promoted;
        py::list files = tv::builtins.attr("list")(directory->attr("glob")("*.parquet"));
        if (py::len(files) == 0) return promoted;

        py::object inputs_dir = self.attr("_inputs_dir");
        inputs_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        py::object home = b.safe_path(inputs_dir);
        for (auto file : files) {
          py::object name = file.attr("name");
          bool already_input = false;
          for (auto input : self.attr("spec").attr("inputs")) {
            py::object loc = input.attr("location");
            if (tv::truthy(loc) && py::object(b.Path(loc).attr("name")).equal(name)) {
              already_input = true;
              break;
            }
          }
          if (already_input) continue;
          auto target = confined(home, name);
          if (!target) continue;
          if (lexists(*target)) {
            log().warning("Partition file '{}' left in place: the inputs folder already holds {}", tv::str(name),
                          tv::str(*target));
            continue;
          }
          py::object label = file.attr("stem");
          move(file, *target);
          py::object new_id = self.attr("give_id")();
          self.attr("add_input")(py::arg("id") = new_id, py::arg("location") = absolute_text(*target),
                                 py::arg("format") = "PARQUET", py::arg("label") = label, py::arg("visibility") = true);
          promoted.append(py::make_tuple(new_id, label));
          log().info("Promoted partitioned output '{}' (ID: {}) as input", tv::str(label), tv::str(new_id));
        }
        if (exists(*directory) && !tv::truthy(tv::builtins.attr("any")(directory->attr("iterdir")()))) {
          directory->attr("rmdir")();
        }
        if (py::len(promoted) > 0) {
          py::object node = self.attr("find_node_for_output_port")(a["output_port_id"]);
          if (!node.is_none()) self.attr("_remove_orphaned_sources")(node);
        }
        return promoted;
      },
      "Move every Parquet partition of a partitioned output into the inputs folder, one "
      "input per partition.");
}

py::object m_promote_leaves() {
  return tv::method(
      "Tarvello", "promote_leaves",
      tv::Signature({tv::arg("self"), tv::arg("remove_source_nodes").ann("bool").def(true)}, "List[Tuple[str, str]]"),
      [](tv::Args& a) -> py::object {
        py::object self = a[0];
        py::object leaves = self.attr("get_leaves")();
        py::list promoted;
        std::vector<std::string> to_remove, failed;
        auto note = [](std::vector<std::string>& ids, const std::string& id) {
          if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        };
        for (auto leaf : leaves) {
          py::object leaf_id = leaf[py::int_(0)];
          py::object leaf_name = leaf[py::int_(1)];
          py::object node = self.attr("find_node_for_output_port")(leaf_id);
          std::string source_node_id = node.is_none() ? "" : tv::utf8(tv::to_str(node.attr("id")));
          bool success = true;
          try {
            self.attr("_promote_output")(py::arg("output_port_id") = leaf_id);
            promoted.append(py::make_tuple(leaf_id, leaf_name));
          } catch (py::error_already_set& e) {
            if (!is_error(e, PyExc_ValueError)) throw;
            py::list parts = self.attr("_promote_partitioned")(leaf_id, leaf_name);
            if (py::len(parts) > 0) {
              for (auto p : parts) promoted.append(p);
            } else {
              log().warning("Could not promote leaf '{}' (ID: {}): no files found", tv::str(leaf_name),
                            tv::str(leaf_id));
              success = false;
            }
          }
          if (!source_node_id.empty()) note(success ? to_remove : failed, source_node_id);
        }
        if (tv::truthy(a["remove_source_nodes"])) {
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
        if (py::len(promoted) > 0) self.attr("_remove_non_processable_inputs")();
        return promoted;
      },
      "Turn every output that no node consumes into an input, removing the nodes whose "
      "outputs were all promoted and the spreadsheet inputs.");
}

}  // namespace orch
