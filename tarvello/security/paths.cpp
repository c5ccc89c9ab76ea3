// Path resolution, confinement to a base directory, and file-name cleaning.
#include "security.hpp"

namespace security {

namespace {

tv::LazyModule pathlib("pathlib");
tv::LazyModule posixpath("posixpath");
tv::LazyModule re("re");

py::object make_path(py::handle value) {
  static PyObject* path_type = py::object(pathlib.attr("Path")).release().ptr();
  return py::reinterpret_borrow<py::object>(path_type)(value);
}

// Path(value).resolve(): absolute, with ".", ".." and symbolic links
// resolved; missing components stay as written.
py::object resolved(py::handle value) { return make_path(value).attr("resolve")(); }

py::object safe_path(py::handle path_or_base, py::handle user_input) {
  if (user_input.is_none()) return resolved(path_or_base);

  py::object base_dir = resolved(path_or_base);
  py::object user_path = make_path(user_input);
  py::object full_path = tv::truthy(user_path.attr("is_absolute")())
                             ? user_path.attr("resolve")()
                             : base_dir.attr("joinpath")(user_path).attr("resolve")();
  // Whole components are compared, so /srv/work2 is not inside /srv/work.
  if (!tv::truthy(full_path.attr("is_relative_to")(base_dir))) {
    tv::value_error(tv::format("Path {} is outside the allowed directory {}", tv::str(user_input), tv::str(base_dir)));
  }
  return full_path;
}

py::object sanitize_filename(py::handle filename) {
  // The base name by the POSIX rule (a backslash separates nothing), then
  // only letters, digits (in the interpreter's alphanumeric sense), ".", "-"
  // and "_" are kept: \w is exactly str.isalnum() plus "_".
  static PyObject* unsafe = py::object(re.attr("compile")(R"([^\w.\-])")).release().ptr();
  py::object base = posixpath.attr("basename")(filename);
  return py::reinterpret_borrow<py::object>(unsafe).attr("sub")("", base);
}

}  // namespace

void bind_paths(py::module_& m) {
  tv::def(
      m, "safe_path",
      tv::Signature({tv::arg("path_or_base").ann("Union[str, Path]"),
                     tv::arg("user_input").ann("Optional[Union[str, Path]]").none()},
                    "Path"),
      [](tv::Args& a) -> py::object { return safe_path(a[0], a[1]); },
      "Resolve a path to an absolute path (symbolic links, '.' and '..' resolved).\n\n"
      "With `user_input`, `path_or_base` is a base directory: the user path is\n"
      "resolved against it and must stay inside it, else ValueError.");
  tv::def(
      m, "sanitize_filename", tv::Signature({tv::arg("filename").ann("str")}, "str"),
      [](tv::Args& a) -> py::object { return sanitize_filename(a[0]); },
      "Reduce a name to a bare file name of letters, digits, '.', '-' and '_'.");
}

}  // namespace security
