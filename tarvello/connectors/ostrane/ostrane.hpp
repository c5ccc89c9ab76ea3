// Internal interface of tarvello.connectors.ostrane.
#pragma once
#include <tv/tv.hpp>

namespace ostrane {
namespace py = pybind11;

inline constexpr const char* MODULE = "tarvello.connectors.ostrane";

// The module logger "tarvello.connectors.ostrane".
const tv::Logger& log();

// Names bound at module load.
struct Bound {
  py::object etree;              // lxml.etree
  py::object MetadataExtractor;  // tarvello.metadata.MetadataExtractor
  py::object FieldMetadata;      // tarvello.metadata.FieldMetadata
  py::object Path;               // pathlib.Path
};
Bound& bound();

// The orchestrator behind a connector's catalog (its attribute `cg`), or None.
py::object orchestrator_of(py::handle connector);

// Connector operations (each takes the connector as `self`).
py::object compute_allow_list(py::handle self);
py::object generate_datas(py::handle self, py::handle allow_list);
py::object update_document(py::handle self, py::handle save_to_path, py::handle allow_list);

void bind_mapping(py::module_& m);    // TRANSFORM_TYPE_MAPPING, _map_transform_type
void bind_proxy(py::module_& m);      // CacheProxy
void bind_connector(py::module_& m);  // OstraneConnector

}  // namespace ostrane
