// tarvello.connectors.ostrane: the connector of the ostrane viewer.  It
// writes the `datas` section of a workspace's viewer document from an
// orchestrator's specification, data and statistics, and offers a
// catalog-like view over an orchestrator.
#include "ostrane.hpp"

namespace py = pybind11;

PYBIND11_MODULE(ostrane, m) {
  tv::init_shared(m);
  m.doc() = "Connector of the ostrane viewer: the Lumaplan document's data section.";
  auto typing = py::module_::import("typing");
  for (const char* name : {"Any", "Dict", "List", "Optional", "Union", "TYPE_CHECKING"}) {
    m.attr(name) = typing.attr(name);
  }
  auto& b = ostrane::bound();
  m.attr("logging") = py::module_::import("logging");
  m.attr("Path") = b.Path = py::module_::import("pathlib").attr("Path");
  m.attr("pd") = tv::pandas.get();
  m.attr("etree") = b.etree = py::module_::import("lxml.etree");
  m.attr("DataCatalog") = py::module_::import("kedro.io").attr("DataCatalog");
  py::module_ metadata = tv::sibling("tarvello.metadata");
  m.attr("MetadataExtractor") = b.MetadataExtractor = metadata.attr("MetadataExtractor");
  m.attr("FieldMetadata") = b.FieldMetadata = metadata.attr("FieldMetadata");

  m.attr("logger") = py::module_::import("logging").attr("getLogger")(ostrane::MODULE);
  ostrane::bind_mapping(m);    // TRANSFORM_TYPE_MAPPING, _map_transform_type
  ostrane::bind_proxy(m);      // CacheProxy
  ostrane::bind_connector(m);  // OstraneConnector
}
