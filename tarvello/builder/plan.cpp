// The node plan: how each node of a specification becomes a pipeline node
// (typed static arguments, wiring of connected inputs, output names and a
// unique node name).  The in-memory pipeline and the generated project's
// pipeline registry are both made from it.
#include <tv/layout.hpp>

#include <string>
#include <unordered_set>

#include "builder.hpp"

namespace builder {

namespace {

py::object& node_plan_class() {
  static auto* cls = new py::object();
  return *cls;
}

py::list ports_of(py::handle node, const char* field) {
  py::object ports = node.attr(field);
  return ports.is_none() ? py::list() : py::list(ports);
}

struct Planner {
  py::handle spec;
  py::object catalogue;
  bool catalog_names = false;
  py::dict output_names;  // catalog names: text of an output port's id -> its catalog name
  std::unordered_set<std::string> used_names;

  void collect_output_names(py::handle registry) {
    tv::ProjectLayout layout = tv::ProjectLayout::of_project(spec, py::none(), registry);
    for (const auto& place : layout.datasets()) {
      if (!place.is_input() && !place.id.is_none()) output_names[place.id] = place.catalog_name;
    }
  }

  py::object dataset_of(py::handle ref) {
    if (catalog_names) {
      py::str key = tv::to_str(ref);
      if (output_names.contains(key)) return output_names[key];
    }
    return spec.attr("get_name")(ref);
  }

  // Dataset wiring of the connected ports.  A port with one connection feeds
  // the parameter of its name; once it has two or more, each of its datasets
  // is passed under its own dataset name.
  py::dict wire_inputs(py::handle input_ports) {
    py::dict inputs;
    py::dict first_dataset;  // port name -> its first dataset
    std::unordered_set<std::string> multiple;
    for (auto port : input_ports) {
      py::object ref = port.attr("source_ref");
      if (ref.is_none()) continue;
      py::object dataset = dataset_of(ref);
      py::object port_name = port.attr("name");
      const std::string key = tv::str(port_name);
      if (multiple.count(key)) {
        inputs[dataset] = dataset;
      } else if (first_dataset.contains(port_name)) {
        py::object first = first_dataset[port_name];
        inputs.attr("pop")(port_name, py::none());
        inputs[first] = first;
        inputs[dataset] = dataset;
        multiple.insert(key);
      } else {
        inputs[port_name] = dataset;
        first_dataset[port_name] = dataset;
      }
    }
    return inputs;
  }

  // One output port: its dataset; several: port name -> dataset; none: a
  // name made from the node's label (or identifier).
  py::object outputs_of(py::handle node) {
    py::list ports = ports_of(node, "output_ports");
    if (ports.size() == 1) return dataset_of(ports[0].attr("id"));
    if (ports.size() >= 2) {
      py::dict outputs;
      for (auto port : ports) outputs[port.attr("name")] = dataset_of(port.attr("id"));
      return outputs;
    }
    py::object label = node.attr("label");
    py::object base = tv::truthy(label) ? label : tv::text("node_" + tv::str(node.attr("id")));
    return tv::text(tv::str(tv::own_attr("_sanitize_name")(base)) + "_out");
  }

  // The node's label (its type when unlabelled) as a node name, made unique
  // with the node's identifier and then a counter.
  py::str unique_name(py::handle node) {
    py::object label = node.attr("label");
    std::string cleaned = tv::utf8(tv::node_name_text(tv::truthy(label) ? label : node.attr("type")));
    std::string base = used_names.count(cleaned) ? cleaned + "_" + tv::str(node.attr("id")) : cleaned;
    std::string name = base;
    for (long k = 1; used_names.count(name); ++k) name = base + "_" + std::to_string(k);
    used_names.insert(name);
    return tv::text(name);
  }

  py::object plan(py::handle node) {
    py::object input_ports = node.attr("input_ports");
    py::dict kwargs = typed_kwargs(input_ports, node.attr("type"), catalogue);
    py::dict inputs = wire_inputs(input_ports);
    py::object outputs = outputs_of(node);
    py::str name = unique_name(node);
    return node_plan_class()(py::arg("node") = node, py::arg("name") = name, py::arg("kwargs") = kwargs,
                             py::arg("inputs") = inputs, py::arg("outputs") = outputs);
  }
};

}  // namespace

py::object read_catalogue(py::handle load) {
  try {
    return py::reinterpret_borrow<py::object>(load)();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // Without the catalogue each port is still typed by its own type.
    logger.warning("Function catalogue unavailable, typing ports by their own types: {}", tv::str(e.value()));
    py::dict empty;
    empty["functions"] = py::dict();
    return empty;
  }
}

py::list plan_nodes(py::handle spec, py::handle registry, py::handle load_catalogue, bool catalog_names) {
  Planner planner;
  planner.spec = spec;
  planner.catalogue = read_catalogue(load_catalogue.is_none() ? tv::own_attr("load_function_catalogue_from_xsd")
                                                              : py::reinterpret_borrow<py::object>(load_catalogue));
  planner.catalog_names = catalog_names;
  if (catalog_names) planner.collect_output_names(registry);
  py::list plans;
  for (auto node : spec.attr("nodes")) {
    if (tv::contains(registry, node.attr("type"))) {
      plans.append(planner.plan(node));
    } else if (catalog_names) {
      // Said where a run's project is planned; the in-memory pipeline leaves
      // the node out silently.
      logger.warning("Node '{}' (label '{}') has the type '{}', which is no registered operation; it is left out",
                     tv::str(node.attr("id")), tv::str(node.attr("label")), tv::str(node.attr("type")));
    }
  }
  return plans;
}

void bind_plan(py::module_& m) {
  node_plan_class() = tv::make_record(m, "_NodePlan",
                                      {
                                          tv::Field::required("node", "NodeSpec"),
                                          tv::Field::required("name", "str"),
                                          tv::Field::required("kwargs", "Dict[str, Any]"),
                                          tv::Field::required("inputs", "Dict[str, str]"),
                                          tv::Field::required("outputs", "Union[str, Dict[str, str]]"),
                                      });
  m.attr("_NodePlan") = node_plan_class();
  tv::def(
      m, "_plan_nodes",
      tv::Signature({tv::arg("spec").ann("TarvelloSpec"), tv::arg("registry").ann("Dict[str, Any]"),
                     tv::arg("load_catalogue").ann("Optional[Callable[[], Dict[str, Any]]]").none(),
                     tv::arg("catalog_names").ann("bool").def(false)},
                    "List[_NodePlan]"),
      [](tv::Args& a) -> py::object { return plan_nodes(a[0], a[1], a[2], tv::truthy(a[3])); },
      "The plan of every node whose type is a registered operation, in specification order.\n\n"
      "The function catalogue is read once, with `load_catalogue` (the module's\n"
      "load_function_catalogue_from_xsd by default).  With `catalog_names` (the generated\n"
      "project's plan), node outputs and the inputs they feed carry their catalog names, and\n"
      "each node left out is warned about.");
}

}  // namespace builder
