// Read-only queries of TarvelloSpec: selections, attribute listing, the
// visible records and the output-port lookups.
#include "parser.hpp"

namespace parser {

namespace {

py::object new_spec() { return records().TarvelloSpec(); }

// A new list with the same entries (py::list(obj) would alias a list).
py::list copy_list(py::handle seq) {
  PyObject* l = PySequence_List(seq.ptr());
  if (l == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(l);
}

py::object select_by_tag(tv::Args& a) {
  py::object self = a[0];
  py::object result = new_spec();
  py::object tag = a[1].attr("lower")();
  if (tag.equal(py::str("input")) || tag.equal(py::str("inputs"))) {
    result.attr("inputs") = copy_list(self.attr("inputs"));
  } else if (tag.equal(py::str("node")) || tag.equal(py::str("nodes"))) {
    result.attr("nodes") = copy_list(self.attr("nodes"));
  }
  return result;
}

// getattr(record, name) with a missing attribute read as None; any other
// lookup failure propagates.
py::object attribute_or_none(py::handle record, py::handle name) {
  PyObject* value = PyObject_GetAttr(record.ptr(), name.ptr());
  if (value == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return py::none();
    }
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(value);
}

py::list matching(py::handle records_list, py::handle name, py::handle value) {
  py::list out;
  for (auto record : records_list) {
    // The interpreter's ==, record value on the left, no identity shortcut.
    py::object eq = py::reinterpret_steal<py::object>(
        PyObject_RichCompare(attribute_or_none(record, name).ptr(), value.ptr(), Py_EQ));
    if (!eq) throw py::error_already_set();
    if (tv::truthy(eq)) out.append(record);
  }
  return out;
}

py::object select_by_attribute(tv::Args& a) {
  py::object self = a[0];
  py::object result = new_spec();
  result.attr("inputs") = matching(self.attr("inputs"), a[1], a[2]);
  result.attr("nodes") = matching(self.attr("nodes"), a[1], a[2]);
  return result;
}

py::object get_attribute(tv::Args& a) {
  py::object self = a[0];
  py::handle name = a[1];
  py::list out;
  py::object builtins_hasattr = tv::builtins.attr("hasattr");
  for (const char* list_name : {"inputs", "nodes"}) {
    for (auto record : self.attr(list_name)) {
      if (builtins_hasattr(record, name).cast<bool>()) out.append(record.attr(name));
    }
  }
  return out;
}

bool any_visible_port(py::handle node) {
  for (auto port : node.attr("output_ports")) {
    if (tv::truthy(port.attr("visibility"))) return true;
  }
  return false;
}

py::object select_by_visibility(tv::Args& a) {
  py::object self = a[0];
  py::object result = new_spec();
  py::list inputs, nodes;
  for (auto input : self.attr("inputs")) {
    if (tv::truthy(input.attr("visibility"))) inputs.append(input);
  }
  for (auto node : self.attr("nodes")) {
    if (any_visible_port(node)) nodes.append(node);
  }
  result.attr("inputs") = inputs;
  result.attr("nodes") = nodes;
  return result;
}

py::object get_visible(tv::Args& a) {
  py::object self = a[0];
  py::list out;
  for (auto input : self.attr("inputs")) {
    if (tv::truthy(input.attr("visibility"))) out.append(input);
  }
  for (auto node : self.attr("nodes")) {
    for (auto port : node.attr("output_ports")) {
      if (tv::truthy(port.attr("visibility"))) out.append(port);
    }
  }
  return out;
}

// First (node, port) whose port id has the same text form as port_id.
std::pair<py::object, py::object> find_port(py::handle self, py::handle port_id) {
  py::str wanted = tv::to_str(port_id);
  for (auto node : self.attr("nodes")) {
    for (auto port : node.attr("output_ports")) {
      if (tv::to_str(port.attr("id")).equal(wanted)) {
        return {py::reinterpret_borrow<py::object>(node), py::reinterpret_borrow<py::object>(port)};
      }
    }
  }
  return {py::none(), py::none()};
}

py::object get_output_port_by_id(tv::Args& a) { return find_port(a[0], a[1]).second; }
py::object get_node_for_output_port(tv::Args& a) { return find_port(a[0], a[1]).first; }

void method(py::dict& ns, const char* name, tv::Signature sig, tv::Impl impl, const char* doc) {
  ns[name] = tv::method("TarvelloSpec", name, std::move(sig), std::move(impl), doc);
}

}  // namespace

void add_query_methods(py::dict& ns) {
  using tv::arg;
  method(ns, "select_by_tag", tv::Signature({arg("self"), arg("tag").ann("str")}, "TarvelloSpec"), select_by_tag,
         "New specification with all inputs (tag input/inputs) or all nodes.");
  method(ns, "select_by_attribute",
         tv::Signature({arg("self"), arg("attribute").ann("str"), arg("value").ann("Any")}, "TarvelloSpec"),
         select_by_attribute, "New specification with the inputs and nodes whose attribute equals value.");
  method(ns, "get_attribute", tv::Signature({arg("self"), arg("attribute").ann("str")}, "List[Any]"), get_attribute,
         "Values of the attribute over the inputs, then the nodes.");
  method(ns, "select_by_visibility", tv::Signature({arg("self")}, "TarvelloSpec"), select_by_visibility,
         "New specification with the visible inputs and the nodes with a visible port.");
  method(ns, "get_visible", tv::Signature({arg("self")}, "List[Union[InputSpec, OutputPortSpec]]"), get_visible,
         "The visible inputs, then the visible output ports.");
  method(ns, "get_output_port_by_id",
         tv::Signature({arg("self"), arg("port_id").ann("Union[str, int]")}, "Optional[OutputPortSpec]"),
         get_output_port_by_id, "The first output port whose identifier has this text form, or None.");
  method(ns, "get_node_for_output_port",
         tv::Signature({arg("self"), arg("port_id").ann("Union[str, int]")}, "Optional[NodeSpec]"),
         get_node_for_output_port, "The node holding the first output port with this identifier, or None.");
}

}  // namespace parser
