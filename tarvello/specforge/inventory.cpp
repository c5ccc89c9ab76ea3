// The inputs of a workspace's saved specification: counted from the file,
// removed by file name through an orchestrator.
#include <string>
#include <vector>

#include <tv/locks.hpp>

#include "specforge.hpp"

namespace specforge {

namespace {

tv::LazyModule etree("lxml.etree");

bool is_regular_file(py::handle path) { return tv::truthy(path.attr("is_file")()); }

// A missing file and XML that does not parse both give 0; other errors, such as a failed read,
// reach the caller.
py::object count(py::handle workspace_path) {
  py::object spec_path = workspace_file(workspace_path, "tarvello.xml");
  if (!is_regular_file(spec_path)) return py::int_(0);
  try {
    py::object tree = etree.attr("parse")(tv::to_str(spec_path), tv::safe_xml_parser());
    // The ".//" path finds input elements at every depth below the root, not just its direct
    // children.
    return py::int_(py::len(tree.attr("findall")(".//input")));
  } catch (py::error_already_set& e) {
    if (!e.matches(etree.attr("XMLSyntaxError"))) throw;
    return py::int_(0);
  }
}

// The part of a location after its last "/".
py::object last_part(py::handle location) { return tv::to_str(location).attr("rsplit")("/", 1)[py::int_(-1)]; }

py::object remove(py::handle workspace_path, py::handle filenames) {
  py::object Tarvello = tv::sibling("tarvello.tarvello").attr("Tarvello");
  py::object spec_path = workspace_file(workspace_path, "tarvello.xml");
  py::list removed;
  // Returns before the lock is taken or an orchestrator is opened, so a workspace without a
  // specification is left as it is.
  if (!is_regular_file(spec_path)) return removed;
  // One process at a time regenerates the workspace (the hold nests).
  tv::WorkspaceLock held(workspace_path, tv::sibling("tarvello.tarvello").attr("WORKSPACE_LOCK_TIMEOUT"), true);
  // A name must equal the last part of a location exactly, case included. An entry that holds a
  // "/" matches nothing, since that part has none.
  py::set wanted;
  for (py::handle name : filenames) wanted.add(name);

  // Opened under the lock, which is declared earlier and so outlives it: reading, editing and
  // saving are one step to others that take the same lock.
  py::object orchestrator = Tarvello(py::arg("xml_spec") = spec_path, py::arg("workspace_path") = workspace_path);
  edit_and_save(
      orchestrator,
      [&]() -> bool {
        // Selected first, removed after: the walk sees the inputs as saved.
        std::vector<std::pair<py::object, py::object>> selected;
        for (py::handle input : orchestrator.attr("spec").attr("inputs")) {
          py::object location = input.attr("location");
          if (location.is_none() || !tv::truthy(location)) continue;
          py::object name = last_part(location);
          // Inputs in different folders can share a file name; each of them is selected.
          if (!wanted.contains(name)) continue;
          py::object label = input.attr("label");
          // The id and label are read now, because the input is gone from the specification by the
          // time they are logged. An empty label falls back to the file name.
          selected.emplace_back(tv::to_str(input.attr("id")), tv::truthy(label) ? label : name);
        }
        for (auto& [id, label] : selected) {
          orchestrator.attr("remove_input")(id);
          removed.append(label);
          log_text(kInfo, py::str("remove_tarvello_inputs: Removed '{}' (id={})").format(label, id));
        }
        // False when no input matched, so the file is not rewritten.
        return py::len(removed) > 0;
      },
      spec_path);
  return removed;
}

}  // namespace

void bind_inventory(py::module_& m) {
  tv::def(
      m, "count_tarvello_inputs", tv::Signature({tv::arg("workspace_path").ann("str")}, "int"),
      [](tv::Args& a) -> py::object { return count(a[0]); },
      "The number of input elements of <workspace>/tarvello.xml (0 when it is missing or\n"
      "not well-formed).");
  tv::def(
      m, "remove_tarvello_inputs",
      tv::Signature({tv::arg("workspace_path").ann("str"), tv::arg("filenames").ann("List[str]")}, "List[str]"),
      [](tv::Args& a) -> py::object { return remove(a[0], a[1]); },
      "Remove the inputs whose location's file name is one of `filenames`, save\n"
      "<workspace>/tarvello.xml when any went, and return their labels in removal order.");
}

}  // namespace specforge
