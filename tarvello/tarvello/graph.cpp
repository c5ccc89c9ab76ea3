// The graph of a specification: the one identifier space of inputs, nodes
// and output ports, the queries over it, and the edits that keep it
// consistent (adding and removing inputs and nodes, replacing the whole
// specification).
#include <optional>
#include <string>

#include "orchestrator.hpp"

namespace orch {

namespace {

// int(value), or nothing when the interpreter's int() raises ValueError;
// any other failure (None gives TypeError) goes on to the caller.
std::optional<py::object> int_value(py::handle value) {
  PyObject* n = PyNumber_Long(value.ptr());
  if (n != nullptr) return py::reinterpret_steal<py::object>(n);
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
  PyErr_Clear();
  return std::nullopt;
}

// Two identifiers are the same when their text forms are equal.
bool same_id(py::handle id, py::handle text) { return tv::to_str(id).equal(text); }

// The larger of the running maximum and int(value); identifiers that do
// not read as an integer (int() raises ValueError) are skipped.
void count_int(std::optional<py::object>& largest, py::handle value) {
  auto n = int_value(value);
  if (!n) return;
  if (!largest || tv::compare(*n, *largest, Py_GT)) largest = *n;
}

py::object next_after(const std::optional<py::object>& largest) {
  return largest ? py::object(*largest + py::int_(1)) : py::object(py::int_(1));
}

// An (identifier text, dataset name) pair.
py::tuple named(py::handle spec, py::handle text, py::handle id) {
  return py::make_tuple(text, spec.attr("get_name")(id));
}

// Whether `outputs` lists the identifier: the stored id against the text,
// unconverted, so an entry holding an integer never matches.
bool listed(py::handle spec, py::handle text) {
  for (auto entry : spec.attr("outputs")) {
    if (py::object(entry.attr("id")).equal(text)) return true;
  }
  return false;
}

void list_output(py::handle spec, py::handle text) {
  if (!listed(spec, text)) {
    spec.attr("outputs").attr("append")(bound().OutputSpec(py::arg("id") = text));
  }
}

// The close of every edit: the last run is stale, the project follows the
// specification, and the listeners hear of it.
void after_edit(py::handle self, bool drop_catalog) {
  self.attr("_last_run_hash") = py::none();
  if (has_workspace(self)) self.attr("_ensure_wrapper")();
  if (drop_catalog) self.attr("_catalog_instance") = py::none();
  emit(self, "graph", py::dict());
}

// A new list of the items whose `id` has another text form than `text`.
py::list without(py::handle items, py::handle text) {
  py::list kept;
  for (auto item : items) {
    if (!same_id(item.attr("id"), text)) kept.append(item);
  }
  return kept;
}

py::object add_input(tv::Args& a) {
  py::object self = a[0];
  py::object spec = self.attr("spec");
  py::str id = tv::to_str(a["id"]);
  for (auto node : spec.attr("nodes")) {
    if (same_id(node.attr("id"), id)) {
      tv::value_error(
          tv::format("ID {} is already used by a Node. IDs must be unique across all entities.", tv::utf8(id)));
    }
    for (auto port : node.attr("output_ports")) {
      if (same_id(port.attr("id"), id)) {
        tv::value_error(tv::format("ID {} is already used by an output port. IDs must be unique across all entities.",
                                   tv::utf8(id)));
      }
    }
  }
  py::object location = a["location"];
  py::object format = a["format"];
  if (!a["data"].is_none()) {
    self.attr("external_inputs")[id] = a["data"];
    format = py::str("MEMORY");
  }
  py::object label = a["label"];
  if (label.is_none()) {
    label = tv::truthy(location) ? py::object(bound().Path(location).attr("stem")) : py::object(py::str("Input ") + id);
  }
  py::list inputs = spec.attr("inputs");
  for (size_t i = 0; i < py::len(inputs); ++i) {
    if (same_id(inputs[i].attr("id"), id)) {
      inputs.attr("pop")(i);
      break;
    }
  }
  py::dict options = a.var_kwargs().attr("copy")();
  inputs.append(bound().InputSpec(py::arg("id") = id, py::arg("label") = label, py::arg("location") = location,
                                  py::arg("format") = format, py::arg("options") = options,
                                  py::arg("visibility") = a["visibility"], py::arg("url") = a["url"]));
  if (tv::truthy(a["visibility"])) list_output(spec, id);
  after_edit(self, true);
  return py::none();
}

// A node's ports are a list (or tuple) of port records; anything else would
// be stored and then break every later regeneration, so it is refused
// while the specification is still as it was.
void check_ports(py::handle node_id, const char* argument, py::handle ports, py::handle record) {
  const std::string record_name = tv::str(record.attr("__name__"));
  if (!PyList_Check(ports.ptr()) && !PyTuple_Check(ports.ptr())) {
    tv::raise(PyExc_TypeError, "Node {}: {} must be a list of {}, not {} {}", tv::str(node_id), argument, record_name,
              tv::str(py::type::of(ports).attr("__name__")), tv::repr(ports));
  }
  size_t i = 0;
  for (auto port : ports) {
    if (!tv::is_instance(port, record)) {
      tv::raise(PyExc_TypeError, "Node {}: {}[{}] must be an {}, not {} {}", tv::str(node_id), argument, i, record_name,
                tv::str(py::type::of(port).attr("__name__")), tv::repr(port));
    }
    ++i;
  }
}

py::object add_node(tv::Args& a) {
  Bound& b = bound();
  py::object self = a[0];
  py::object spec = self.attr("spec");
  py::str id = tv::to_str(a["id"]);
  for (auto input : spec.attr("inputs")) {
    if (same_id(input.attr("id"), id)) {
      tv::value_error(
          tv::format("ID {} is already used by an Input. IDs must be unique across all entities.", tv::utf8(id)));
    }
  }
  check_ports(id, "input_ports", a["input_ports"], b.InputPortSpec);
  if (!a["output_ports"].is_none()) check_ports(id, "output_ports", a["output_ports"], b.OutputPortSpec);
  py::object label = a["label"];
  if (label.is_none()) label = tv::to_str(a["type"]) + py::str("_(") + id + py::str(")");
  py::object output_ports = a["output_ports"];
  if (output_ports.is_none()) {
    // Counted before the swap, so the ports of a replaced node count.
    std::optional<py::object> largest;
    for (auto input : spec.attr("inputs")) count_int(largest, input.attr("id"));
    for (auto node : spec.attr("nodes")) {
      for (auto port : node.attr("output_ports")) count_int(largest, port.attr("id"));
    }
    py::list ports;
    ports.append(b.OutputPortSpec(py::arg("id") = next_after(largest), py::arg("name") = "result",
                                  py::arg("type") = "DATAFRAME", py::arg("visibility") = false));
    output_ports = ports;
  }
  py::object node = b.NodeSpec(py::arg("id") = id, py::arg("label") = label, py::arg("type") = a["type"],
                               py::arg("input_ports") = a["input_ports"], py::arg("output_ports") = output_ports);
  // The old node and the new one change places in one step, so a
  // failed regeneration below leaves one of them in the specification.
  py::list nodes = without(spec.attr("nodes"), id);
  nodes.append(node);
  spec.attr("nodes") = nodes;
  after_edit(self, false);
  for (auto port : output_ports) {
    if (tv::truthy(port.attr("visibility"))) list_output(spec, tv::to_str(port.attr("id")));
  }
  after_edit(self, false);
  return py::none();
}

const tv::Signature kPairs({tv::arg("self")}, "List[Tuple[str, str]]");

}  // namespace

// ---- queries -----------------------------------------------------------

py::object m_get_inputs() {
  return tv::method(
      "Tarvello", "get_inputs", kPairs,
      [](tv::Args& a) -> py::object {
        py::object spec = a[0].attr("spec");
        py::list out;
        for (auto input : spec.attr("inputs")) {
          py::object id = input.attr("id");
          out.append(named(spec, tv::to_str(id), id));
        }
        return out;
      },
      "Every input as an (identifier, dataset name) pair, in specification order.");
}

py::object m_get_visibles() {
  return tv::method(
      "Tarvello", "get_visibles", kPairs,
      [](tv::Args& a) -> py::object {
        py::object spec = a[0].attr("spec");
        py::list out;
        for (auto item : spec.attr("_visible_items")()) {
          py::object id = item.attr("id");
          out.append(named(spec, tv::to_str(id), id));
        }
        return out;
      },
      "The visible inputs, then the visible output ports, each identifier once.");
}

py::object m_get_leaves() {
  return tv::method(
      "Tarvello", "get_leaves", kPairs,
      [](tv::Args& a) -> py::object {
        py::object spec = a[0].attr("spec");
        py::list out;
        for (auto text : spec.attr("_leaves")()) out.append(named(spec, text, text));
        return out;
      },
      "The output ports that no node input port refers to, as (identifier, dataset name).");
}

py::object find_node_for_output_port(py::handle self, py::handle output_port_id) {
  py::str wanted = tv::to_str(output_port_id);
  for (auto node : self.attr("spec").attr("nodes")) {
    for (auto port : node.attr("output_ports")) {
      if (same_id(port.attr("id"), wanted)) return py::reinterpret_borrow<py::object>(node);
    }
  }
  return py::none();
}

py::object m_find_node_for_output_port() {
  return tv::method(
      "Tarvello", "find_node_for_output_port",
      tv::Signature({tv::arg("self"), tv::arg("output_port_id").ann("str")}, "Optional[NodeSpec]"),
      [](tv::Args& a) -> py::object { return find_node_for_output_port(a[0], a[1]); },
      "The first node owning an output port with this identifier, or None.");
}

static py::object give_id(py::handle self) {
  py::object spec = self.attr("spec");
  std::optional<py::object> largest;
  for (auto input : spec.attr("inputs")) count_int(largest, input.attr("id"));
  for (auto node : spec.attr("nodes")) {
    count_int(largest, node.attr("id"));
    for (auto port : node.attr("output_ports")) count_int(largest, port.attr("id"));
  }
  return tv::to_str(next_after(largest));
}

py::object m_give_id() {
  return tv::method(
      "Tarvello", "give_id", tv::Signature({tv::arg("self")}, "str"),
      [](tv::Args& a) -> py::object { return give_id(a[0]); },
      "One above the largest integer identifier of the inputs, nodes and output ports.");
}

// ---- edits ---------------------------------------------------------------

py::object m_update_from_spec() {
  return tv::method(
      "Tarvello", "update_from_spec", tv::Signature({tv::arg("self"), tv::arg("xml_spec").ann("Union[str, Path]")}),
      [](tv::Args& a) -> py::object {
        py::object self = a[0];
        refuse_missing_spec_file(a[1]);
        py::object spec = bound().TarvelloSpecParser.attr("parse")(a[1]);
        self.attr("spec") = spec;
        self.attr("_last_run_hash") = py::none();
        // Identifiers now name the new specification's datasets; the
        // project, and so the catalog, stay as they are.
        self.attr("_id_name_map").attr("clear")();
        emit(self, "graph_update", py::none());
        return py::none();
      },
      "Replace the specification by one parsed from XML, leaving the workspace alone.");
}

py::object m_add_input() {
  return tv::method("Tarvello", "add_input",
                    tv::Signature({tv::arg("self"), tv::arg("id").ann("str"), tv::arg("location").ann("str").def(""),
                                   tv::arg("format").ann("str").def("CSV"), tv::arg("label").ann("str").none(),
                                   tv::arg("visibility").ann("bool").def(false), tv::arg("url").ann("str").none(),
                                   tv::arg("data").none(), tv::var_kwargs("options")}),
                    add_input,
                    "Add an input, or replace the input with the same identifier; further keywords are "
                    "its options.");
}

py::object m_add_node() {
  return tv::method(
      "Tarvello", "add_node",
      tv::Signature({tv::arg("self"), tv::arg("id").ann("str"), tv::arg("type").ann("str"),
                     tv::arg("input_ports").ann("List[InputPortSpec]"),
                     tv::arg("output_ports").ann("List[OutputPortSpec]").none(), tv::arg("label").ann("str").none()}),
      add_node,
      "Add a transformation node, or replace the node with the same identifier; without "
      "output ports it gets one hidden DATAFRAME port \"result\".");
}

py::object m_remove_node() {
  return tv::method(
      "Tarvello", "remove_node", tv::Signature({tv::arg("self"), tv::arg("id").ann("str")}),
      [](tv::Args& a) -> py::object {
        py::object spec = a[0].attr("spec");
        spec.attr("nodes") = without(spec.attr("nodes"), tv::to_str(a[1]));
        after_edit(a[0], false);
        return py::none();
      },
      "Remove every node with this identifier; references to its ports stay.");
}

py::object m_remove_input() {
  return tv::method(
      "Tarvello", "remove_input", tv::Signature({tv::arg("self"), tv::arg("id").ann("str")}),
      [](tv::Args& a) -> py::object {
        py::object spec = a[0].attr("spec");
        py::str id = tv::to_str(a[1]);
        spec.attr("inputs") = without(spec.attr("inputs"), id);
        spec.attr("outputs") = without(spec.attr("outputs"), id);
        after_edit(a[0], true);
        return py::none();
      },
      "Remove every input with this identifier and its entries in the outputs list.");
}

}  // namespace orch
