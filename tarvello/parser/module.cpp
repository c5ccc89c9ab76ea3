// tarvello.parser: the pipeline specification records, their dataset naming
// and queries, and the XML specification reader.
#include "parser.hpp"

namespace py = pybind11;

PYBIND11_MODULE(parser, m) {
  tv::init_shared(m);
  m.doc() = "Pipeline specification records, dataset naming and the XML reader.";
  // Bound at load, as other modules expect to find them here.
  m.attr("unicodedata") = py::module_::import("unicodedata");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("etree") = py::module_::import("lxml.etree");

  parser::bind_sanitize(m);  // _sanitize_name
  py::dict spec_methods;
  parser::add_naming_methods(spec_methods);  // TarvelloSpec.get_name
  parser::add_query_methods(spec_methods);   // TarvelloSpec selections and lookups
  parser::bind_records(m, spec_methods);     // InputSpec ... TarvelloSpec
  parser::bind_reader(m);                    // TarvelloSpecParser
}
