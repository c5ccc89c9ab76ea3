// tarvello.specforge: the inputs specification builder.  A list of files and
// folders becomes the inputs of a workspace's pipeline specification (with an
// Excel tidying node per workbook); inputs are counted and removed by file
// name; the viewer document "specifications.xml" gets its template and its
// dataset metadata read back.
#include "specforge.hpp"

namespace py = pybind11;

PYBIND11_MODULE(specforge, m) {
  tv::init_shared(m);
  m.doc() = "Specification inputs from files, input counting and removal, and the viewer document.";

  // Bound at load and looked up here at each use (tv::own_attr), so a
  // rebound path guard or cleaner applies to later calls; the orchestrator, the CSV and JSON characterizations and
  // the port records are bound at each call that needs them.
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  py::module_ security = tv::sibling("tarvello.security");
  m.attr("safe_path") = security.attr("safe_path");
  m.attr("sanitize_filename") = security.attr("sanitize_filename");
  m.attr("logger") = specforge::log().get();

  specforge::bind_ids(m);        // _stable_input_id
  specforge::bind_build(m);      // build_tarvello_inputs
  specforge::bind_inventory(m);  // count_tarvello_inputs, remove_tarvello_inputs
  specforge::bind_viewer(m);     // create_specifications_xml, _indent, extract_datasets_metadata
}
