// Read-only queries of TarvelloSpec: selections, attribute listing, the
// visible records and the output-port lookups; and the private graph
// queries the orchestrator and the viewer connector share (leaves, visible
// items, consumed references, what feeds a node, the upstream closure).
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// ---- graph queries (identifiers compared by their text form) ------------

py::list ports_of(py::handle node, const char* field) {
  py::object ports = node.attr(field);
  return ports.is_none() ? py::list() : py::list(ports);
}

// The text forms of the non-None source references of the input ports of
// every node whose identifier's text form is not in `excluded` (None: none
// excluded).
py::set consumed_refs(py::handle self, py::handle excluded) {
  py::set consumed;
  for (auto node : self.attr("nodes")) {
    if (!excluded.is_none() && tv::contains(excluded, tv::to_str(node.attr("id")))) continue;
    for (auto port : ports_of(node, "input_ports")) {
      py::object ref = port.attr("source_ref");
      if (!ref.is_none()) consumed.add(tv::to_str(ref));
    }
  }
  return consumed;
}

// The identifier texts of the output ports that no node input port refers
// to, node by node and port by port; repeated identifiers stay repeated.
py::list leaves(py::handle self) {
  py::set consumed = consumed_refs(self, py::none());
  py::list out;
  for (auto node : self.attr("nodes")) {
    for (auto port : ports_of(node, "output_ports")) {
      py::str text = tv::to_str(port.attr("id"));
      if (!consumed.contains(text)) out.append(text);
    }
  }
  return out;
}

// The visible records, each identifier once (the first wins): the visible
// inputs, or with `listed` the entries of `outputs`, then the visible output
// ports.
py::list visible_items(py::handle self, bool listed) {
  py::list out;
  py::set seen;
  auto take = [&](py::handle item) {
    py::str text = tv::to_str(item.attr("id"));
    if (seen.contains(text)) return;
    seen.add(text);
    out.append(item);
  };
  if (listed) {
    for (auto entry : py::getattr(self, "outputs", py::list())) take(entry);
  } else {
    for (auto input : self.attr("inputs")) {
      if (tv::truthy(input.attr("visibility"))) take(input);
    }
  }
  for (auto node : self.attr("nodes")) {
    for (auto port : ports_of(node, "output_ports")) {
      if (tv::truthy(port.attr("visibility"))) take(port);
    }
  }
  return out;
}

// The identifier texts that feed the node's input ports, in port order, each
// once.
py::list sources_of(py::handle node) {
  py::list out;
  py::set seen;
  for (auto port : ports_of(node, "input_ports")) {
    py::object ref = port.attr("source_ref");
    if (ref.is_none()) continue;
    py::str text = tv::to_str(ref);
    if (seen.contains(text)) continue;
    seen.add(text);
    out.append(text);
  }
  return out;
}

// The seeds (as texts, each once) and every identifier reached from them
// through the node owning an output port (the first such node) and its
// source references, in the order they are met.
py::list upstream(py::handle self, py::handle seeds) {
  std::unordered_map<std::string, py::object> node_of_port;
  for (auto node : self.attr("nodes")) {
    for (auto port : ports_of(node, "output_ports")) {
      node_of_port.emplace(tv::utf8(tv::to_str(port.attr("id"))), py::reinterpret_borrow<py::object>(node));
    }
  }
  std::vector<std::string> order;
  std::unordered_set<std::string> included;
  std::deque<std::string> queue;
  auto include = [&](py::handle id) {
    std::string key = tv::utf8(tv::to_str(id));
    if (!included.insert(key).second) return;
    order.push_back(key);
    queue.push_back(std::move(key));
  };
  for (auto seed : seeds) include(seed);
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    auto found = node_of_port.find(id);
    if (found == node_of_port.end()) continue;
    for (auto port : ports_of(found->second, "input_ports")) {
      py::object ref = port.attr("source_ref");
      if (!ref.is_none()) include(ref);
    }
  }
  py::list out;
  for (const auto& id : order) out.append(tv::text(id));
  return out;
}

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
  method(
      ns, "_leaves", tv::Signature({arg("self")}, "List[str]"), [](tv::Args& a) -> py::object { return leaves(a[0]); },
      "Identifiers of the output ports that no node input port refers to.");
  method(
      ns, "_visible_items", tv::Signature({arg("self"), arg("listed").ann("bool").def(false)}, "List[Any]"),
      [](tv::Args& a) -> py::object { return visible_items(a[0], tv::truthy(a[1])); },
      "The visible inputs (with listed: the outputs entries), then the visible output ports, "
      "each identifier once.");
  method(
      ns, "_consumed_refs",
      tv::Signature({arg("self"), arg("excluded").ann("Optional[Collection[str]]").none()}, "Set[str]"),
      [](tv::Args& a) -> py::object { return consumed_refs(a[0], a[1]); },
      "The source references of the input ports of every node not excluded (by identifier).");
  method(
      ns, "_sources_of", tv::Signature({arg("self"), arg("node").ann("NodeSpec")}, "List[str]"),
      [](tv::Args& a) -> py::object { return sources_of(a[1]); },
      "The identifiers feeding the node's input ports, in port order, each once.");
  method(
      ns, "_upstream", tv::Signature({arg("self"), arg("seeds").ann("Iterable[Union[str, int]]")}, "List[str]"),
      [](tv::Args& a) -> py::object { return upstream(a[0], a[1]); },
      "The seeds and every identifier upstream of them through source references.");
}

}  // namespace parser
