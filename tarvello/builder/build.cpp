// build_pipeline_from_spec: a parsed specification as an in-memory Kedro
// pipeline of registered operations.
#include <unordered_set>

#include "builder.hpp"

namespace builder {

namespace {

std::string text_of(py::handle v) { return tv::utf8(tv::to_str(v)); }

// Dataset name -> parameter wiring of one node's connected ports.  A port
// with one connection feeds the parameter of its name; once it has two or
// more, each of its datasets is passed under its own dataset name.
py::dict wire_inputs(py::handle spec, py::handle input_ports) {
  py::dict node_inputs;
  py::dict first_dataset;  // port name -> its first dataset
  std::unordered_set<std::string> multiple;
  for (auto port : input_ports) {
    py::object ref = port.attr("source_ref");
    if (ref.is_none()) continue;
    py::object dataset = spec.attr("get_name")(ref);
    py::object port_name = port.attr("name");
    const std::string key = text_of(port_name);
    if (multiple.count(key)) {
      node_inputs[dataset] = dataset;
    } else if (first_dataset.contains(port_name)) {
      py::object first = first_dataset[port_name];
      node_inputs.attr("pop")(port_name, py::none());
      node_inputs[first] = first;
      node_inputs[dataset] = dataset;
      multiple.insert(key);
    } else {
      node_inputs[port_name] = dataset;
      first_dataset[port_name] = dataset;
    }
  }
  return node_inputs;
}

py::object name_outputs(py::handle spec, py::handle n) {
  py::list ports(n.attr("output_ports"));
  py::object final_output;
  if (ports.size() == 1) {
    final_output = spec.attr("get_name")(ports[0].attr("id"));
  } else if (ports.size() >= 2) {
    py::dict outputs;
    for (auto port : ports) outputs[port.attr("name")] = spec.attr("get_name")(port.attr("id"));
    final_output = outputs;
  } else {
    py::object label = n.attr("label");
    py::object label_text = tv::truthy(label) ? label : py::str("node_" + text_of(n.attr("id")));
    final_output = py::str(text_of(global("_sanitize_name")(label_text)) + "_out");
  }
  py::object type = n.attr("type");
  if (type.equal(py::str("tidy_excel_data"))) {
    // The workbook's tables form one partitioned dataset.
    if (ports.size() > 0) {
      final_output = spec.attr("get_name")(ports[0].attr("id"));
    } else {
      final_output = py::str("excel_" + text_of(n.attr("id")));
    }
    logger.info("tidy_excel_data will output to PartitionedDataset: {}", text_of(final_output));
  }
  return final_output;
}

py::object build(py::handle spec) {
  py::object registry = global("TRANSFORM_REGISTRY");
  py::object partial = global("partial");
  py::object make_node = global("node");
  py::object parse_ports = global("parse_ports_to_kwargs");

  py::list nodes;
  py::set used_names;
  py::dict label_mapping;
  for (auto n : spec.attr("nodes")) {
    py::object type = n.attr("type");
    if (!registry.contains(type)) continue;
    py::object base_func = registry[type]["func"];
    py::object input_ports = n.attr("input_ports");

    py::dict kwargs = parse_ports(input_ports, type);
    py::object node_func = base_func;
    if (!kwargs.empty()) {
      node_func = partial(base_func, **kwargs);
      node_func.attr("__name__") =
          py::str(text_of(base_func.attr("__name__")) + "_" + text_of(n.attr("id")));
    }

    py::dict node_inputs = wire_inputs(spec, input_ports);
    py::object outputs = name_outputs(spec, n);

    py::object label = n.attr("label");
    py::object base_name = tv::truthy(label) ? label : type;
    py::str cleaned = tv::node_name_text(base_name);
    py::str base_pretty = cleaned;
    if (used_names.contains(cleaned)) base_pretty = py::str(text_of(cleaned) + "_" + text_of(n.attr("id")));
    py::str pretty = base_pretty;
    for (long counter = 1; used_names.contains(pretty); ++counter) {
      pretty = py::str(text_of(base_pretty) + "_" + std::to_string(counter));
    }
    used_names.add(pretty);
    label_mapping[pretty] = base_name;

    nodes.append(make_node(py::arg("func") = node_func, py::arg("inputs") = node_inputs,
                           py::arg("outputs") = outputs, py::arg("name") = pretty));
  }
  return py::make_tuple(global("Pipeline")(nodes), label_mapping);
}

}  // namespace

void bind_build(py::module_& m) {
  tv::def(m, "build_pipeline_from_spec",
          tv::Signature({tv::arg("spec").ann("TarvelloSpec")}, "Tuple[Pipeline, Dict[str, str]]"),
          [](tv::Args& a) -> py::object { return build(a[0]); },
          "Build an in-memory Kedro pipeline from a parsed specification.\n\n"
          "Returns the pipeline and the map from each Kedro node name to its node's label\n"
          "(or type, for a node without label).  Nodes whose type is not a registered\n"
          "operation are left out.");
}

}  // namespace builder
