// Change detection: one digest over the saved (or in-memory) specification
// and the modification times of the input files.
#include <string>

#include "orchestrator.hpp"

namespace orch {

namespace {

// The saved specification with universal line endings, or None when it is
// missing or cannot be read as UTF-8 text.
py::object saved_spec_text(py::handle workspace) {
  py::object saved = tv::join(workspace, {"tarvello.xml"});
  if (!tv::truthy(saved.attr("exists")())) return py::none();
  try {
    return saved.attr("read_text")(py::arg("encoding") = "utf-8");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

}  // namespace

py::object m_get_project_hash() {
  return tv::method(
      "Tarvello", "_get_project_hash", tv::Signature({tv::arg("self")}, "str"),
      [](tv::Args& a) -> py::object {
        Bound& b = bound();
        py::object self = a[0];
        py::object spec = self.attr("spec");
        py::object workspace = self.attr("workspace_path");
        bool with_workspace = tv::truthy(workspace);

        py::list pieces;
        py::object saved = with_workspace ? saved_spec_text(workspace) : py::none();
        pieces.append(saved.is_none() ? py::repr(spec) : saved);

        for (auto input : spec.attr("inputs")) {
          py::object location = input.attr("location");
          if (!tv::truthy(location)) continue;
          py::object path = b.Path(location);
          if (with_workspace && !tv::truthy(path.attr("is_absolute")())) {
            path = workspace.attr("__truediv__")(path);
          }
          // pathlib counts a missing path, or one under a non-directory, as
          // absent and lets any other failure through.
          if (!tv::truthy(path.attr("is_file")())) continue;
          pieces.append(tv::to_str(path.attr("stat")().attr("st_mtime_ns")));
        }
        return sha256_hex(py::str("").attr("join")(pieces));
      },
      "The change digest of the specification and its input files.");
}

}  // namespace orch
