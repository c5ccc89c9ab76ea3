// src/viz_wrapper/pipeline_registry.py, the Kedro pipeline of the
// specification's nodes over the library's operations, and
// label_mapping.json, generated names back to their labels.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "wrapper.hpp"

namespace wrapper {

namespace {


// An operation name spliced into the module must be a plain identifier
// that is not a keyword.
void check_operation_name(py::handle type) {
  static tv::LazyModule keyword("keyword");
  if (!PyUnicode_CheckExact(type.ptr()) || !tv::truthy(type.attr("isidentifier")()) ||
      tv::truthy(keyword.attr("iskeyword")(type))) {
    tv::value_error(tv::format("Operation name {} is not a Python identifier", tv::repr(type)));
  }
}

std::string node_name(py::handle node, std::unordered_set<std::string>& used) {
  py::object label = node.attr("label");
  std::string cleaned = tv::utf8(tv::node_name_text(tv::truthy(label) ? label : node.attr("type")));
  std::string base = used.count(cleaned) ? cleaned + "_" + text_of(node.attr("id")) : cleaned;
  std::string name = base;
  for (int k = 1; used.count(name); ++k) name = base + "_" + std::to_string(k);
  used.insert(name);
  return name;
}

void add_label(py::dict& labels, py::handle name, py::handle label) {
  if (tv::truthy(label) && !py::reinterpret_borrow<py::object>(label).equal(name)) labels[name] = label;
}

struct Generator {
  py::object spec, registry;
  py::object catalogue;
  py::dict names;  // text form of an input or output-port id -> dataset name
  py::dict labels;
  std::set<std::string> used_functions;
  std::vector<std::string> node_defs;
  std::unordered_set<std::string> used_node_names;

  py::object dataset_of(py::handle ref) {
    py::str key = tv::to_str(ref);
    if (names.contains(key)) return names[key];
    return spec.attr("get_name")(ref);
  }

  void fill_names() {
    for (auto input : spec.attr("inputs")) names[tv::to_str(input.attr("id"))] = spec.attr("get_name")(input.attr("id"));
    for (auto node : spec.attr("nodes")) {
      bool tidy = text_is(node.attr("type"), "tidy_excel_data");
      py::object ports = node.attr("output_ports");
      if (ports.is_none()) continue;
      for (auto port : ports) {
        py::object type = port.attr("type");
        std::string suffix = (tidy || text_is(type, "DICT")) ? std::string() : tv::utf8(catalog_suffix(type));
        names[tv::to_str(port.attr("id"))] = tv::text(text_of(spec.attr("get_name")(port.attr("id"))) + suffix);
      }
    }
  }

  py::dict static_kwargs(py::handle node) {
    py::object functions = catalogue.attr("get")("functions", py::dict());
    py::object function_spec = functions.attr("get")(node.attr("type"), py::dict());
    py::object ports_spec = function_spec.attr("get")("input_ports", py::dict());
    py::dict kwargs;
    for (auto port : node.attr("input_ports")) {
      py::object value = port.attr("value");
      if (value.is_none()) continue;
      py::object pname = port.attr("name");
      py::object port_spec = ports_spec.attr("get")(pname, py::dict());
      py::object port_type = global("_resolve_port_type")(port, port_spec);
      kwargs[pname] = global("parse_port_value")(value, port_type);
    }
    return kwargs;
  }

  py::dict connected_inputs(py::handle node) {
    py::dict node_inputs;
    py::dict port_counts;
    for (auto port : node.attr("input_ports")) {
      py::object ref = port.attr("source_ref");
      if (ref.is_none()) continue;
      py::object dataset = dataset_of(ref);
      py::object pname = port.attr("name");
      // A port's first connection is keyed by the port; from its second on,
      // every dataset of that port is keyed by its own name.
      if (!port_counts.contains(pname)) {
        node_inputs[pname] = dataset;
        port_counts[pname] = 0;
        continue;
      }
      py::object count = port_counts.attr("get")(pname, 0);
      if (count.equal(py::int_(0))) {
        py::object first = node_inputs.attr("pop")(pname);
        node_inputs[first] = first;
      }
      port_counts[pname] = count + py::int_(1);
      node_inputs[dataset] = dataset;
    }
    return node_inputs;
  }

  std::string outputs_of(py::handle node) {
    py::object ports_obj = node.attr("output_ports");
    py::list ports = ports_obj.is_none() ? py::list() : py::list(ports_obj);
    if (ports.size() == 0) {
      py::object label = node.attr("label");
      py::object base = tv::truthy(label) ? label : tv::text("node_" + text_of(node.attr("id")));
      return source_literal(tv::text(text_of(global("_sanitize_name")(base)) + "_out"));
    }
    std::string out;
    if (ports.size() == 1) {
      out = source_literal(names[tv::to_str(ports[0].attr("id"))]);
    } else {
      py::dict by_name;
      for (auto port : ports) by_name[port.attr("name")] = names[tv::to_str(port.attr("id"))];
      out = source_literal(by_name);
    }
    for (auto port : ports) add_label(labels, names[tv::to_str(port.attr("id"))], port.attr("label"));
    return out;
  }

  void add_node(py::handle node) {
    py::object type = node.attr("type");
    int member = PySequence_Contains(registry.ptr(), type.ptr());
    if (member < 0) throw py::error_already_set();
    if (member == 0) return;  // not a registered operation: no node
    check_operation_name(type);
    const std::string op = tv::utf8(type);
    used_functions.insert(op);

    py::dict kwargs = static_kwargs(node);
    std::string inputs = source_literal(connected_inputs(node));
    std::string outputs = outputs_of(node);
    std::string name = node_name(node, used_node_names);
    add_label(labels, tv::text(name), node.attr("label"));
    std::string func = py::len(kwargs) > 0
                           ? "update_wrapper(partial(" + op + ", **" + source_literal(kwargs) + "), " + op + ")"
                           : op;
    node_defs.push_back("    node(\n        func=" + func + ",\n        inputs=" + inputs + ",\n        outputs=" +
                        outputs + ",\n        name=" + source_literal(tv::text(name)) + "\n    )");
  }

  std::string module_text() const {
    std::string t = "\"\"\"Auto-generated Kedro pipeline registry. DO NOT EDIT MANUALLY.\"\"\"\n";
    t += "from functools import partial, update_wrapper\n";
    t += "from kedro.pipeline import Pipeline, node\n";
    if (!used_functions.empty()) {
      t += "from tarvello.library import ";
      bool first = true;
      for (const auto& f : used_functions) {  // std::set of UTF-8: code-point order
        if (!first) t += ", ";
        first = false;
        t += f;
      }
      t += "\n";
    }
    t += "\n\ndef register_pipelines() -> dict[str, Pipeline]:\n";
    t += "    \"\"\"Register the pipelines for this Kedro project.\"\"\"\n";
    if (node_defs.empty()) {
      t += "    pipeline = Pipeline([])\n";
    } else {
      t += "    pipeline = Pipeline([\n";
      for (size_t k = 0; k < node_defs.size(); ++k) t += node_defs[k] + (k + 1 < node_defs.size() ? ",\n" : "\n");
      t += "    ])\n";
    }
    t += "\n    return {\n        \"__default__\": pipeline,\n        \"tarvello\": pipeline\n    }";
    return t;
  }
};

py::object generate_pipeline_registry(tv::Args& a) {
  py::object self = a[0];
  Generator g;
  g.spec = a[1];
  g.registry = a[2];
  py::object load_catalogue = tv::sibling("tarvello.portlist").attr("load_function_catalogue_from_xsd");
  try {
    g.catalogue = load_catalogue();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::dict empty;
    empty["functions"] = py::dict();
    g.catalogue = empty;
  }
  g.fill_names();
  for (auto input : g.spec.attr("inputs")) {
    add_label(g.labels, g.spec.attr("get_name")(input.attr("id")), input.attr("label"));
  }
  for (auto node : g.spec.attr("nodes")) g.add_node(node);

  py::object root = wrapper_dir(self);
  write_if_changed(join(root, {"src", "viz_wrapper", "pipeline_registry.py"}), tv::text(g.module_text()));
  py::object json = py::module_::import("json");
  py::object label_text = json.attr("dumps")(g.labels, py::arg("indent") = 2, py::arg("ensure_ascii") = false);
  write_if_changed(join(root, {"label_mapping.json"}), label_text);
  return py::none();
}

}  // namespace

void add_registry_methods(py::dict& ns) {
  ns["_generate_pipeline_registry"] = tv::function(
      "tarvello.wrapper", "ManagedProjectBuilder._generate_pipeline_registry",
      tv::Signature({tv::arg("self"), tv::arg("spec").ann("TarvelloSpec"), tv::arg("registry").ann("Dict[str, Any]")},
                    "None"),
      generate_pipeline_registry,
      "Write src/viz_wrapper/pipeline_registry.py and label_mapping.json for the specification's nodes.");
}

}  // namespace wrapper
