// OstraneConnector: its construction and operations.
#include "ostrane.hpp"

namespace ostrane {
namespace {
using tv::arg;

// Assembles the Python class OstraneConnector from free functions at binding time. An instance
// carries two attributes, catalog and metadata, set here; the allow list and the `datas` section
// are worked out from them anew at each call. The orchestrator is not stored but reached through
// the catalog by orchestrator_of.
py::object connector_init(tv::Args& a) {
  py::handle self = a["self"];
  py::setattr(self, "catalog", a["catalog"]);
  py::setattr(self, "metadata", a["metadata"]);
  return py::none();
}

// The proxy first, then the orchestrator's store; the class it is called
// on builds the connector, so subclasses get instances of their own.
py::object from_tarvello(tv::Args& a) {
  py::object proxy = tv::own_attr("CacheProxy")(a["cg"]);
  py::object store = a["cg"].attr("_datasets_metadata");
  return a["cls"](proxy, py::arg("metadata") = store);
}

}  // namespace

// A catalog without a `cg` attribute is allowed: the allow list then sets no limit and the section
// is written from the catalog alone.
py::object orchestrator_of(py::handle connector) { return tv::attr_or_none(connector.attr("catalog"), "cg"); }

void bind_connector(py::module_& m) {
  auto classmethod = tv::builtins.attr("classmethod");
  // The dictionary has to be complete before make_class receives it at the end.
  py::dict ns;
  ns["__init__"] = tv::method(
      "OstraneConnector", "__init__",
      tv::Signature({arg("self"), arg("catalog").ann("DataCatalog"), arg("metadata").ann("Optional[Metadata]").none()}),
      connector_init);
  // The classmethod wrapper makes Python pass the class as `cls`, which from_tarvello then calls.
  ns["from_tarvello"] = classmethod(tv::method(
      "OstraneConnector", "from_tarvello", tv::Signature({arg("cls"), arg("cg").ann("Tarvello")}, "OstraneConnector"),
      from_tarvello, "A connector over the orchestrator's catalog view and its workspace's statistics store."));
  // generate_datas calls this through the Python attribute, so an override in a subclass takes
  // effect there.
  ns["_compute_allow_list"] = tv::method(
      "OstraneConnector", "_compute_allow_list", tv::Signature({arg("self")}, "Optional[List[str]]"),
      [](tv::Args& a) -> py::object { return compute_allow_list(a["self"]); },
      "The dataset names the viewer may show, or None for no limit.");
  // Leaving out allow_list means "use the computed list", not "no limit".
  ns["generate_lumaplan_xml"] = tv::method(
      "OstraneConnector", "generate_lumaplan_xml",
      tv::Signature({arg("self"), arg("allow_list").ann("Optional[List[str]]").none()}, "str"),
      [](tv::Args& a) -> py::object { return generate_datas(a["self"], a["allow_list"]); },
      "The `datas` section of the viewer document, as text.");
  ns["update_lumaplan_xml"] = tv::method(
      "OstraneConnector", "update_lumaplan_xml",
      tv::Signature({arg("self"), arg("save_to_path").ann("Union[str, Path]"),
                     arg("allow_list").ann("Optional[List[str]]").none()},
                    "str"),
      [](tv::Args& a) -> py::object { return update_document(a["self"], a["save_to_path"], a["allow_list"]); },
      "Replace the `datas` section of an existing viewer document with a fresh one; returns the "
      "section.");
  m.attr("OstraneConnector") = tv::make_class(
      MODULE, "OstraneConnector", ns, "Writes the ostrane viewer's Lumaplan data section from an orchestrator.");
}

}  // namespace ostrane
