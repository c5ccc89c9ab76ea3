// CacheProxy: a catalog-like view over one orchestrator.
#include "ostrane.hpp"

namespace ostrane {
namespace {
using tv::arg;

py::object proxy_init(tv::Args& a) {
  py::setattr(a["self"], "cg", a["tarvello_instance"]);
  return py::none();
}

// The orchestrator's listing, the specification's dataset names (visible
// output ports, every input) and the data cache keys, each once.
py::list names_of(py::handle self) {
  py::object cg = self.attr("cg");
  py::set names(cg.attr("list_data")());
  py::object spec = cg.attr("spec");
  py::object get_name = spec.attr("get_name");
  for (auto node : spec.attr("nodes")) {
    for (auto port : node.attr("output_ports")) {
      if (tv::truthy(port.attr("visibility"))) names.add(get_name(port.attr("id")));
    }
  }
  for (auto input : spec.attr("inputs")) names.add(get_name(input.attr("id")));
  for (auto key : cg.attr("_data_cache")) names.add(key);
  PyObject* out = PySequence_List(names.ptr());
  if (out == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(out);
}

py::object contains(tv::Args& a) { return py::bool_(tv::contains(names_of(a["self"]), a["name"])); }

// Only names that normal lookup misses come here.  `cg` itself (absent on a
// half-built proxy) and the interpreter's special names are never asked of
// the catalog.
py::object forward(tv::Args& a) {
  std::string name = tv::utf8(a["name"]);
  bool special = name.size() > 4 && name.starts_with("__") && name.ends_with("__");
  if (name == "cg" || special) {
    tv::raise(PyExc_AttributeError, "'CacheProxy' object has no attribute '{}'", name);
  }
  py::object catalog = a["self"].attr("cg").attr("_get_catalog")();
  return catalog.attr(a["name"]);
}

}  // namespace

void bind_proxy(py::module_& m) {
  py::dict ns;
  ns["__init__"] = tv::method("CacheProxy", "__init__",
                              tv::Signature({arg("self"), arg("tarvello_instance").ann("Tarvello")}), proxy_init);
  ns["load"] = tv::method(
      "CacheProxy", "load", tv::Signature({arg("self"), arg("name").ann("str")}, "Any"),
      [](tv::Args& a) -> py::object { return a["self"].attr("cg").attr("get_dataset")(a["name"]); },
      "The dataset, through the orchestrator's get_dataset.");
  ns["list"] = tv::method(
      "CacheProxy", "list", tv::Signature({arg("self")}, "List[str]"),
      [](tv::Args& a) -> py::object { return names_of(a["self"]); },
      "Every dataset name: the orchestrator's listing, the specification's names and the data "
      "cache keys, each once, in no fixed order.");
  ns["keys"] = tv::method(
      "CacheProxy", "keys", tv::Signature({arg("self")}, "List[str]"),
      [](tv::Args& a) -> py::object { return names_of(a["self"]); }, "The same as list().");
  ns["__contains__"] =
      tv::method("CacheProxy", "__contains__", tv::Signature({arg("self"), arg("name").ann("str")}, "bool"), contains);
  ns["__iter__"] = tv::method("CacheProxy", "__iter__", tv::Signature({arg("self")}, "Iterator[str]"),
                              [](tv::Args& a) -> py::object { return py::iter(names_of(a["self"])); });
  ns["__getattr__"] =
      tv::method("CacheProxy", "__getattr__", tv::Signature({arg("self"), arg("name").ann("str")}, "Any"), forward);
  m.attr("CacheProxy") =
      tv::make_class(MODULE, "CacheProxy", ns,
                     "A catalog-like view over an orchestrator: loads go through its get_dataset, listings add "
                     "the specification's names and the data cache keys, other attributes come from its catalog.");
}

}  // namespace ostrane
