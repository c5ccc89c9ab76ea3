// The screen of execute_code: the obvious escapes refused early, with
// fixed messages.  It is no sandbox on its own.
#include "code/sandbox.hpp"

namespace library::sandbox {

namespace {

tv::LazyModule ast_module("ast");

// N is deduced from the array itself, so a name added to a list needs no count changed.
template <size_t N>
py::set make_set(const char* const (&names)[N]) {
  py::set s;
  for (const char* n : names) s.add(py::str(n));
  return s;
}

}  // namespace

// Built on the first call and deliberately not freed: destroying the sets at process exit could
// touch Python objects after the interpreter is gone.
Screen& screen() {
  static Screen* s = new Screen{make_set(kBlockedModules), make_set(kBlockedNames), make_set(kBlockedAttrs)};
  return *s;
}

// Keeps what precedes the first dot, so "os.path" gives "os" and a submodule is matched by its
// top-level package.
py::object root_of(py::handle dotted) { return dotted.attr("split")(".")[py::int_(0)]; }

void validate_code(py::handle code) {
  const Py_ssize_t length = PyObject_Length(code.ptr());
  // A negative length means the object has none and a Python exception is already set; it is
  // passed on as it is.
  if (length < 0) throw py::error_already_set();
  if (length > 4000) tv::value_error(tv::format("Code exceeds maximum length (4000 chars, got {})", length));
  py::object tree;
  try {
    tree = ast_module.attr("parse")(code);
  } catch (py::error_already_set& e) {
    // Only syntax errors become the fixed message; other exceptions from the parser reach the
    // caller unchanged.
    if (!e.matches(PyExc_SyntaxError)) throw;
    tv::value_error("Invalid Python syntax: " + tv::str(e.value()));
  }
  py::module_ ast = ast_module.get();
  py::object Import = ast.attr("Import"), ImportFrom = ast.attr("ImportFrom"), Call = ast.attr("Call"),
             Name = ast.attr("Name"), Attribute = ast.attr("Attribute");
  const Screen& s = screen();
  for (py::handle node : ast.attr("walk")(tree)) {
    if (py::isinstance(node, Import)) {
      for (py::handle alias : node.attr("names")) {
        py::object name = alias.attr("name");
        if (tv::contains(s.modules, root_of(name))) tv::value_error("Import of '" + tv::str(name) + "' is not allowed");
      }
    } else if (py::isinstance(node, ImportFrom)) {
      py::object module = node.attr("module");
      // "from . import x" has None as its module and is skipped here, while "from .os import x"
      // has "os" and is refused, since the level is not looked at.
      if (PyUnicode_Check(module.ptr()) && PyUnicode_GET_LENGTH(module.ptr()) > 0 &&
          tv::contains(s.modules, root_of(module)))
        tv::value_error("Import from '" + tv::str(module) + "' is not allowed");
    } else if (py::isinstance(node, Call)) {
      py::object func = node.attr("func");
      // Only calls through a bare name match: in df.eval(...) the function is an Attribute node,
      // so this test passes it.
      if (py::isinstance(func, Name) && tv::contains(s.names, func.attr("id")))
        tv::value_error("Call to '" + tv::str(func.attr("id")) + "' is not allowed");
    } else if (py::isinstance(node, Attribute)) {
      py::object attr = node.attr("attr");
      if (tv::contains(s.attrs, attr)) tv::value_error("Access to '" + tv::str(attr) + "' is not allowed");
    }
  }
}

}  // namespace library::sandbox
