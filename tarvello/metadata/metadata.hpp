// Internal interface of tarvello.metadata: the statistics records, the column
// extractor, the value describers, the result type and its report.
#pragma once
#include <tv/tv.hpp>

namespace metadata {
namespace py = pybind11;

// The classes created at module load; they live as long as the interpreter.
struct Classes {
  py::object module;  // the tarvello.metadata module object
  py::object FieldMetadata;
  py::object DatasetStats;
  py::object ns_mult;  // _NS_MULT
};
Classes& classes();

// Bind the module's names, in the module's public order.
void bind_records(py::module_& m);    // FieldMetadata, DatasetStats, _NS_MULT, _timestamp_to_ns
void bind_extractor(py::module_& m);  // MetadataExtractor
void bind_result(py::module_& m);     // MetadataResult (with its report text)

// The value describers, as static methods for the store class `Metadata`.
py::object describe_json_structure_method();
py::object describe_image_method();

// MetadataResult._to_markdown, placed in the result's class namespace.
py::object markdown_method();

// _timestamp_to_ns on a pandas Timestamp.
py::object timestamp_to_ns(py::handle ts);

// The value itself when it is a str, else str(value).
py::object as_text(py::handle v);

// print(text) through the interpreter, so it goes to the current sys.stdout.
void say(const std::string& line);

}  // namespace metadata
