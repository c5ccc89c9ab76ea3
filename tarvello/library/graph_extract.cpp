// Node and edge tables of a JSON value: the tree walk and the Cytoscape
// element document.
#include <deque>

#include "json_common.hpp"

namespace library {

namespace {

// Depth-first search for a map holding "nodes" and "edges" lists.
py::object find_cytoscape(py::handle value) {
  // A map is tested before its children, so an outer match wins over a nested one. For
  // {"elements": {"nodes": [], "edges": []}} the outer map fails the test, the search goes down
  // one level and returns the two empty lists. None means nothing was found.
  PyObject* v = value.ptr();
  if (PyDict_Check(v)) {
    // The guard lives as long as this level of nesting is being searched; scalars take none.
    DepthGuard depth(" while searching a JSON document");
    PyObject* nodes = PyDict_GetItemString(v, "nodes");
    PyObject* edges = PyDict_GetItemString(v, "edges");
    // Both entries must be lists. With "nodes" given as a map the test fails and the search
    // carries on into the children. The looked-up pointers are borrowed, and make_tuple takes its
    // own references.
    if (nodes && edges && PyList_Check(nodes) && PyList_Check(edges))
      return py::make_tuple(py::handle(nodes), py::handle(edges));
    Py_ssize_t pos = 0;
    PyObject *k, *child;
    while (PyDict_Next(v, &pos, &k, &child)) {
      py::object found = find_cytoscape(child);
      if (!found.is_none()) return found;
    }
  } else if (PyList_Check(v)) {
    DepthGuard depth(" while searching a JSON document");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
      py::object found = find_cytoscape(PyList_GET_ITEM(v, i));
      if (!found.is_none()) return found;
    }
  }
  return py::none();
}

// item.get(key, fallback), with the interpreter's own error for items that
// are not maps.
py::object member(py::handle item, const char* key, py::handle fallback) {
  // The fallback stands in for a missing key only; a stored None comes back as None. Dict
  // subclasses go through their own get, and a list or string raises AttributeError for lacking
  // one.
  if (PyDict_CheckExact(item.ptr())) {
    PyObject* v = PyDict_GetItemString(item.ptr(), key);
    return py::reinterpret_borrow<py::object>(v ? py::handle(v) : fallback);
  }
  return item.attr("get")(key, fallback);
}

// Case does not matter. Any other flavor name, unknown ones included, selects the default tree
// walk.
bool wants_cytoscape(py::handle flavor) { return flavor.attr("upper")().equal(py::str("CYTOSCAPE")); }

// Table from named columns; no rows gives a table without columns.
py::object table(const std::vector<const char*>& names, std::vector<std::vector<PyObject*>>& cols, size_t n) {
  // The pointers in cols are owned references, and this function uses them up: they are released
  // here or passed to object_array_steal. Callers must not touch them afterwards, and n must equal
  // the length of each column.
  if (n == 0) {
    for (auto& c : cols)
      for (PyObject* o : c) Py_DECREF(o);
    return tv::pandas.attr("DataFrame")();
  }
  py::list labels, arrays;
  for (size_t c = 0; c < names.size(); ++c) {
    labels.append(names[c]);
    arrays.append(object_array_steal(cols[c].data(), n));
  }
  return frame_from_object_columns(labels, arrays, n);
}

// Gives up the wrapper's ownership so the reference outlives it; table() takes it over later.
PyObject* new_ref(py::object o) { return o.release().ptr(); }

// node_id is the position in the "nodes" list. cytoscape_edges uses the same positions for its
// ends, which is what lets the two tables be joined.
py::object cytoscape_nodes(py::handle data) {
  py::object found = find_cytoscape(data);
  std::vector<std::vector<PyObject*>> cols(3);
  size_t n = 0;
  if (!found.is_none()) {
    py::handle nodes = found[py::int_(0)];
    py::dict empty;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nodes.ptr()); ++i) {
      py::handle item = PyList_GET_ITEM(nodes.ptr(), i);
      py::object d = member(item, "data", empty);
      // A missing id falls back to the position as text, and a missing label to the id. The third
      // node with data {"id": "a"} gives 2 and "a"; with neither key its label is "2".
      py::object id = member(d, "id", py::str(std::to_string(i)));
      py::object label = member(d, "label", id);
      cols[0].push_back(new_ref(py::int_(i)));
      cols[1].push_back(new_ref(label));
      cols[2].push_back(new_ref(json_dumps(d)));
      ++n;
    }
  }
  return table({"node_id", "label", "properties"}, cols, n);
}

py::object cytoscape_edges(py::handle data) {
  py::object found = find_cytoscape(data);
  std::vector<std::vector<PyObject*>> cols(5);
  size_t n = 0;
  if (!found.is_none()) {
    py::handle nodes = found[py::int_(0)];
    py::handle edges = found[py::int_(1)];
    py::dict empty, id_map;
    // The first pass maps each node's own identifier to its list position, because edges name
    // their ends by identifier. If two nodes share one, the later position replaces the earlier.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nodes.ptr()); ++i) {
      py::object d = member(PyList_GET_ITEM(nodes.ptr(), i), "data", empty);
      py::object id = member(d, "id", py::none());
      // Items without an identifier cannot be an edge's end.
      if (!id.is_none()) id_map[id] = py::int_(i);
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(edges.ptr()); ++i) {
      py::object d = member(PyList_GET_ITEM(edges.ptr(), i), "data", empty);
      py::object s = member(d, "source", py::none());
      py::object t = member(d, "target", py::none());
      // An edge lacking an end is left out, as is one naming an unknown node further down. edge_id
      // stays the position in the "edges" list, so numbers can have gaps: with edge 1 dropped out
      // of three, ids 0 and 2 remain.
      if (s.is_none() || t.is_none()) continue;
      PyObject* source = PyDict_GetItemWithError(id_map.ptr(), s.ptr());
      // A null result means either an absent key or a failed lookup, such as an unhashable list as
      // identifier; only the second leaves an exception set.
      if (!source && PyErr_Occurred()) throw py::error_already_set();
      PyObject* target = PyDict_GetItemWithError(id_map.ptr(), t.ptr());
      if (!target && PyErr_Occurred()) throw py::error_already_set();
      if (!source || !target) continue;
      cols[0].push_back(new_ref(py::int_(i)));
      // id_map owns the looked-up numbers, so each needs a reference of its own before it goes
      // into the column.
      cols[1].push_back(new_ref(py::reinterpret_borrow<py::object>(source)));
      cols[2].push_back(new_ref(py::reinterpret_borrow<py::object>(target)));
      cols[3].push_back(new_ref(member(d, "label", py::str(""))));
      cols[4].push_back(new_ref(json_dumps(d)));
      ++n;
    }
  }
  return table({"edge_id", "source_node_id", "target_node_id", "type", "properties"}, cols, n);
}

// root_key narrows the walk only when data is a map holding that key; otherwise the walk starts at
// the whole value and nothing is raised.
py::object start_value(py::handle data, py::handle root_key) {
  if (tv::truthy(root_key) && PyDict_Check(data.ptr())) {
    PyObject* v = PyDict_GetItemWithError(data.ptr(), root_key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(data);
}

// The breadth-first walk shared by both tables: values are numbered in the
// order they are queued, so node k is row k and edge k ends at node k + 1.
template <class Visit>
void walk(py::handle start, Visit&& visit) {
  // For {"a": {"b": []}, "c": [1]} the start is 0, "a" gets 1 and "c" 2, then "b" gets 3 and the
  // list item 1 gets 4. Edges 0 to 3 thus run 0-1, 0-2, 1-3 and 2-4. The numbers agree between the
  // tables only while default_nodes and default_edges enqueue the same children in the same order.
  std::deque<std::pair<py::object, long long>> queue;
  queue.emplace_back(py::reinterpret_borrow<py::object>(start), 0);
  long long next_id = 0;
  while (!queue.empty()) {
    // Moved out before the pop, so the value stays alive while visit adds to the queue.
    auto [current, id] = std::move(queue.front());
    queue.pop_front();
    visit(current, id, [&](PyObject* child) {
      queue.emplace_back(py::reinterpret_borrow<py::object>(child), ++next_id);
      return next_id;
    });
  }
}

py::object default_nodes(py::handle start) {
  std::vector<std::vector<PyObject*>> cols(3);
  size_t n = 0;
  walk(start, [&](py::object& current, long long id, auto&& enqueue) {
    PyObject* c = current.ptr();
    py::object label = py::str("node_" + std::to_string(id));
    py::dict props;
    if (PyDict_Check(c)) {
      PyObject* l = PyDict_GetItemString(c, "label");
      if (l && PyUnicode_Check(l)) label = py::reinterpret_borrow<py::object>(l);
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(c, &pos, &k, &v)) {
        // Plain members of a map become its properties; the rest become nodes of their own.
        // default_edges has to skip exactly the same members, or its node numbers would drift from
        // these.
        if (is_primitive(v)) {
          if (PyDict_SetItem(props.ptr(), k, v) < 0) throw py::error_already_set();
        } else {
          enqueue(v);
        }
      }
    } else if (PyList_Check(c)) {
      label = py::str("array_" + std::to_string(id));
      // List items all become nodes, plain values included, unlike the members of a map.
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(c); ++i) enqueue(PyList_GET_ITEM(c, i));
    } else if (is_primitive(c)) {
      label = py::str("value");
      props["val"] = current;
    }
    cols[0].push_back(new_ref(py::int_(id)));
    cols[1].push_back(new_ref(label));
    cols[2].push_back(new_ref(json_dumps(props)));
    ++n;
  });
  return table({"node_id", "label", "properties"}, cols, n);
}

py::object default_edges(py::handle start) {
  std::vector<std::vector<PyObject*>> cols(5);
  size_t n = 0;
  py::str empty_props("{}");
  // The edge number is the count of rows so far, read before it is raised. target comes from
  // enqueue, so the child must be queued before its edge is emitted.
  auto emit = [&](long long source, long long target, py::object type) {
    cols[0].push_back(new_ref(py::int_(n)));
    cols[1].push_back(new_ref(py::int_(source)));
    cols[2].push_back(new_ref(py::int_(target)));
    cols[3].push_back(new_ref(std::move(type)));
    cols[4].push_back(new_ref(empty_props));
    ++n;
  };
  walk(start, [&](py::object& current, long long id, auto&& enqueue) {
    PyObject* c = current.ptr();
    if (PyDict_Check(c)) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(c, &pos, &k, &v)) {
        if (is_primitive(v)) continue;
        long long target = enqueue(v);
        // The edge type is the map key, turned into text when it is not a string; for lists it is
        // the item's position, "0", "1" and so on.
        emit(id, target, PyUnicode_Check(k) ? py::reinterpret_borrow<py::object>(k) : tv::to_str(k));
      }
    } else if (PyList_Check(c)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(c); ++i) {
        long long target = enqueue(PyList_GET_ITEM(c, i));
        emit(id, target, py::str(std::to_string(i)));
      }
    }
  });
  return table({"edge_id", "source_node_id", "target_node_id", "type", "properties"}, cols, n);
}

tv::Signature graph_signature() {
  return tv::Signature({tv::arg("data").ann("Union[dict, list]"), tv::arg("flavor").ann("str").def("DEFAULT"),
                        tv::arg("root_key").ann("Optional[str]").none()},
                       "pd.DataFrame");
}

}  // namespace

void bind_graph_ops(py::module_& m) {
  tv::def(
      m, "_find_cytoscape_elements", tv::Signature({tv::arg("current_json").ann("Any")}, "Optional[Tuple[list, list]]"),
      [](tv::Args& a) -> py::object { return find_cytoscape(a[0]); },
      "First map (depth-first) holding 'nodes' and 'edges' lists, as that pair.");
  tv::def(
      m, "extract_json_nodes", graph_signature(),
      [](tv::Args& a) -> py::object {
        // root_key plays no part in the Cytoscape flavor, which searches the whole value for its
        // element map.
        if (wants_cytoscape(a[1])) return cytoscape_nodes(a[0]);
        return default_nodes(start_value(a[0], a[2]));
      },
      "Node table (node_id, label, properties) of a JSON value read as a tree "
      "(DEFAULT) or as a Cytoscape element document (CYTOSCAPE).");
  tv::def(
      m, "extract_json_edges", graph_signature(),
      [](tv::Args& a) -> py::object {
        if (wants_cytoscape(a[1])) return cytoscape_edges(a[0]);
        return default_edges(start_value(a[0], a[2]));
      },
      "Edge table (edge_id, source_node_id, target_node_id, type, properties) of a "
      "JSON value read as a tree (DEFAULT) or as a Cytoscape element document (CYTOSCAPE).");
}

}  // namespace library
