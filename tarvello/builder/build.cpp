// build_pipeline_from_spec: a parsed specification as an in-memory Kedro
// pipeline of registered operations, made from the node plan.
#include <tv/layout.hpp>

#include "builder.hpp"

namespace builder {

namespace {

// The Excel tidying operation returns a map of tables, which the in-memory
// pipeline keeps as one dataset: the first output port's, else "excel_<id>".
py::object partitioned_output(const tv::ProjectLayout& layout, py::handle node) {
  py::object output = layout.first_output_of(node)->name;
  logger.info("tidy_excel_data will output to PartitionedDataset: {}", tv::str(output));
  return output;
}

// Turns each plan into one Kedro node and files its label under the same name, so the keys of the
// returned map match the names of the pipeline's nodes.
py::object build(py::handle spec) {
  py::object registry = tv::own_attr("TRANSFORM_REGISTRY");
  py::object partial = tv::own_attr("partial");
  py::object make_node = tv::own_attr("node");

  tv::ProjectLayout layout = tv::ProjectLayout::of_project(spec, py::none(), registry);
  py::list nodes;
  py::dict label_mapping;
  for (auto plan : plan_nodes(spec, registry, tv::own_attr("load_function_catalogue_from_xsd"), false)) {
    py::object n = plan.attr("node");
    py::object type = n.attr("type");
    // The lookup relies on plan_nodes yielding only nodes whose type is in this registry.
    py::object base_func = registry[type]["func"];
    py::dict kwargs = plan.attr("kwargs");
    py::object node_func = base_func;
    // Without arguments to bind, the registered function is used as it is. A partial object has no
    // __name__, so it gets one from the function and the node id: "scale" on node "7" becomes
    // "scale_7", which also tells apart two nodes sharing a function.
    if (!kwargs.empty()) {
      node_func = partial(base_func, **kwargs);
      node_func.attr("__name__") = py::str(tv::str(base_func.attr("__name__")) + "_" + tv::str(n.attr("id")));
    }
    py::object outputs = tv::partitions_results(n) ? partitioned_output(layout, n) : plan.attr("outputs");
    py::object label = n.attr("label");
    py::object name = plan.attr("name");
    // An empty label counts as missing: type "filter" with label "" maps to "filter", with label
    // "Adults" to "Adults".
    label_mapping[name] = tv::truthy(label) ? label : type;
    nodes.append(make_node(py::arg("func") = node_func, py::arg("inputs") = plan.attr("inputs"),
                           py::arg("outputs") = outputs, py::arg("name") = name));
  }
  // Built once the list is complete. Kedro orders the nodes by the datasets they read and write,
  // so their order in the list does not decide the order of execution.
  return py::make_tuple(tv::own_attr("Pipeline")(nodes), label_mapping);
}

}  // namespace

void bind_build(py::module_& m) {
  tv::def(
      m, "build_pipeline_from_spec",
      tv::Signature({tv::arg("spec").ann("TarvelloSpec")}, "Tuple[Pipeline, Dict[str, str]]"),
      [](tv::Args& a) -> py::object { return build(a[0]); },
      "Build an in-memory Kedro pipeline from a parsed specification.\n\n"
      "Returns the pipeline and the map from each Kedro node name to its node's label\n"
      "(or type, for a node without label).  Nodes whose type is not a registered\n"
      "operation are left out.");
}

}  // namespace builder
