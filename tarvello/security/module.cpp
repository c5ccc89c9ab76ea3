// tarvello.security: the path guard every module resolves the paths it opens
// through, and the cleaner for file names that come from outside.
#include "security.hpp"

namespace py = pybind11;

PYBIND11_MODULE(security, m) {
  tv::init_shared(m);
  m.doc() = "Path guard (resolution, confinement to a base directory) and file-name cleaning.";
  m.attr("Path") = py::module_::import("pathlib").attr("Path");

  security::bind_paths(m);  // safe_path, sanitize_filename
}
