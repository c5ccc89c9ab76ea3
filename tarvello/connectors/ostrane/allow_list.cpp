// The datasets the viewer may show: the visible outputs (or the leaves, or
// every port), everything upstream of them, and the workspace's parquet
// tables.
#include <tv/layout.hpp>

#include "ostrane.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace ostrane {
namespace {

// Identifiers compared by their text form, kept in the order they were met.
class IdSet {
 public:
  bool add(py::handle id) {
    std::string key = tv::utf8(tv::to_str(id));
    if (!seen_.insert(key).second) return false;
    order_.push_back(std::move(key));
    return true;
  }
  bool has(const std::string& key) const { return seen_.count(key) != 0; }
  bool empty() const { return order_.empty(); }
  const std::vector<std::string>& items() const { return order_; }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> order_;
};

py::list names_of(const IdSet& ids, py::handle spec) {
  py::object get_name = spec.attr("get_name");
  py::list out;
  for (const auto& id : ids.items()) out.append(get_name(tv::text(id)));
  return out;
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Entries of a directory in listing order: (name, entry).
std::vector<std::pair<std::string, py::object>> entries(py::handle dir) {
  static tv::LazyModule os("os");
  std::vector<std::pair<std::string, py::object>> out;
  py::object it = os.attr("scandir")(dir);
  {
    auto close = tv::on_exit([&] { it.attr("close")(); });
    for (auto entry : it) {
      out.emplace_back(tv::utf8(entry.attr("name")), py::reinterpret_borrow<py::object>(entry));
    }
  }
  return out;
}

// Parquet stems of a directory, in listing order.
void parquet_stems(py::handle dir, py::list& stems) {
  static constexpr std::string_view ext = ".parquet";
  for (auto& [name, entry] : entries(dir)) {
    if (ends_with(name, ext) && name.size() > ext.size()) {
      stems.append(tv::text(std::string_view(name).substr(0, name.size() - ext.size())));
    }
  }
}

// Staged inputs and partitions join the list; a partitioned output leaves
// it under its own name.
void scan_workspace(py::handle workspace, py::list& result) {
  py::object root = bound().Path(workspace);
  py::object data_dir = tv::ProjectLayout::data_dir_of(root);
  py::object inputs_dir = tv::ProjectLayout::inputs_dir_of(root);
  py::list stems;
  if (tv::truthy(inputs_dir.attr("exists")())) parquet_stems(inputs_dir, stems);
  if (tv::truthy(data_dir.attr("exists")())) {
    for (auto& [name, entry] : entries(data_dir)) {
      if (!tv::is_partition_folder(name) || !tv::truthy(entry.attr("is_dir")())) continue;
      parquet_stems(entry.attr("path"), stems);
      py::str base = tv::text(tv::partition_folder_dataset(name));
      py::list kept;
      for (auto item : result) {
        if (!py::reinterpret_borrow<py::object>(item).equal(base)) kept.append(item);
      }
      result = kept;
    }
  }
  for (auto stem : stems) {
    if (!tv::contains(result, stem)) result.append(stem);
  }
}

}  // namespace

py::object compute_allow_list(py::handle self) {
  py::object cg = orchestrator_of(self);
  if (!tv::truthy(cg)) return py::none();
  py::object spec = cg.attr("spec");
  if (spec.is_none()) return py::none();
  py::object nodes = spec.attr("nodes");

  // Seeds: the listed outputs and the visible ports; else the leaves; else
  // every port.
  IdSet included;
  for (auto item : spec.attr("_visible_items")(py::arg("listed") = true)) included.add(item.attr("id"));
  if (included.empty() && py::len(nodes) > 0) {
    for (auto id : spec.attr("_leaves")()) included.add(id);
    if (included.empty()) {
      for (auto node : nodes) {
        for (auto port : node.attr("output_ports")) included.add(port.attr("id"));
      }
    }
  }
  if (included.empty()) {
    for (auto input : spec.attr("inputs")) {
      if (tv::truthy(py::getattr(input, "visibility", py::bool_(false)))) included.add(input.attr("id"));
    }
    if (included.empty()) return py::none();
    return names_of(included, spec);
  }

  IdSet reached;
  py::list seeds;
  for (const auto& id : included.items()) seeds.append(tv::text(id));
  for (auto id : spec.attr("_upstream")(seeds)) reached.add(id);
  py::list result = names_of(reached, spec);
  py::object workspace = cg.attr("workspace_path");
  if (tv::truthy(workspace)) scan_workspace(workspace, result);
  return result;
}

}  // namespace ostrane
