// src/viz_wrapper/pipeline_registry.py, the Kedro pipeline of the
// specification's nodes over the library's operations, and
// label_mapping.json, generated names back to their labels.
#include <set>
#include <utility>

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

void add_label(py::dict& labels, py::handle name, py::handle label) {
  if (tv::truthy(label) && !py::reinterpret_borrow<py::object>(label).equal(name)) labels[name] = label;
}

struct Generator {
  explicit Generator(tv::ProjectLayout places) : layout(std::move(places)) {}
  tv::ProjectLayout layout;
  py::object spec;
  py::dict labels;
  std::set<std::string> used_functions;
  std::vector<std::string> node_defs;

  // One planned node as a node(...) call of the generated module.
  void add_node(py::handle plan) {
    py::object node = plan.attr("node");
    py::object type = node.attr("type");
    check_operation_name(type);
    const std::string op = tv::utf8(type);
    used_functions.insert(op);

    for (const auto& place : layout.outputs_of(node)) {
      if (!place.record.is_none()) add_label(labels, place.catalog_name, place.record.attr("label"));
    }
    py::object name = plan.attr("name");
    add_label(labels, name, node.attr("label"));

    py::object kwargs = plan.attr("kwargs");
    std::string func =
        py::len(kwargs) > 0 ? "update_wrapper(partial(" + op + ", **" + source_literal(kwargs) + "), " + op + ")" : op;
    node_defs.push_back("    node(\n        func=" + func + ",\n        inputs=" + source_literal(plan.attr("inputs")) +
                        ",\n        outputs=" + source_literal(plan.attr("outputs")) +
                        ",\n        name=" + source_literal(name) + "\n    )");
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
  Generator g(tv::ProjectLayout::of_project(a[1], wrapper_dir(self), a[2]));
  g.spec = a[1];
  py::object load_catalogue = tv::sibling("tarvello.portlist").attr("load_function_catalogue_from_xsd");
  py::object plans = tv::sibling("tarvello.builder")
                         .attr("_plan_nodes")(g.spec, a[2], py::arg("load_catalogue") = load_catalogue,
                                              py::arg("catalog_names") = true);
  for (auto input : g.spec.attr("inputs")) {
    add_label(g.labels, g.spec.attr("get_name")(input.attr("id")), input.attr("label"));
  }
  for (auto plan : plans) g.add_node(plan);

  py::object root = wrapper_dir(self);
  write_if_changed(tv::join(path_of(root), {"src", "viz_wrapper", "pipeline_registry.py"}), tv::text(g.module_text()));
  py::object json = py::module_::import("json");
  py::object label_text = json.attr("dumps")(g.labels, py::arg("indent") = 2, py::arg("ensure_ascii") = false);
  write_if_changed(tv::join(path_of(root), {"label_mapping.json"}), label_text);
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
