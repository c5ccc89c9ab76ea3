// tarvello.metadata: statistics records, the column extractor, the store
// over a workspace's statistics file, result views and file describers.
#include "metadata.hpp"
#include "store.hpp"

namespace py = pybind11;

PYBIND11_MODULE(metadata, m) {
  tv::init_shared(m);
  m.doc() = "Dataset statistics: records, column extractor, store, views and file describers.";
  // Bound at load, as the rest of the module and its users find them here.
  m.attr("dataclass") = py::module_::import("dataclasses").attr("dataclass");
  m.attr("asdict") = py::module_::import("dataclasses").attr("asdict");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("datetime") = py::module_::import("datetime").attr("datetime");
  m.attr("UserDict") = py::module_::import("collections").attr("UserDict");
  m.attr("pd") = tv::pandas.get();
  m.attr("np") = tv::numpy.get();
  m.attr("json") = py::module_::import("json");
  m.attr("re") = py::module_::import("re");
  m.attr("safe_path") = tv::sibling("tarvello.security").attr("safe_path");

  metadata::bind_records(m);    // FieldMetadata, DatasetStats, _NS_MULT, _timestamp_to_ns
  metadata::bind_extractor(m);  // MetadataExtractor

  metadata::bind_store(m);       // Metadata
  metadata::bind_result(m);      // MetadataResult
  metadata::bind_file_stats(m);  // _describe_edf, _read_tabular, compute_file_stats
}
