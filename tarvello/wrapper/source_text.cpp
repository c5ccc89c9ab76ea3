// Static values written as Python source: the interpreter's repr, with the
// non-finite floats spelled so that the generated module imports.
#include <cmath>

#include "wrapper.hpp"

namespace wrapper {

namespace {

// The caller passes a depth it has already raised by one, so every item is written at that same
// level.
std::string joined(py::handle items, int depth, std::string (*one)(py::handle, int)) {
  std::string out;
  bool first = true;
  for (auto item : items) {
    if (!first) out += ", ";
    first = false;
    out += one(item, depth);
  }
  return out;
}

std::string literal_at(py::handle v, int depth) {
  // Scalars inside 64 nested lists sit at depth 64 and pass; one more list fails. A list that
  // contains itself also ends here instead of recursing forever.
  if (depth > 64) tv::value_error("Static value is nested too deeply to be written as source");
  PyObject* o = v.ptr();
  if (PyFloat_CheckExact(o)) {
    double d = PyFloat_AS_DOUBLE(o);
    // repr() would give bare nan or inf, which are undefined names in the generated module.
    if (std::isnan(d)) return "float('nan')";
    if (std::isinf(d)) return d > 0 ? "float('inf')" : "-float('inf')";
    return tv::repr(v);
  }
  // Exact checks keep out subclasses such as IntEnum members, whose repr need not be a literal.
  if (v.is_none() || PyBool_Check(o) || PyLong_CheckExact(o) || PyUnicode_CheckExact(o)) return tv::repr(v);
  if (PyList_CheckExact(o)) return "[" + joined(v, depth + 1, literal_at) + "]";
  if (PyTuple_CheckExact(o)) {
    std::string inner = joined(v, depth + 1, literal_at);
    // (1) is just an int in Python, so a one-item tuple needs the comma: (1,).
    return "(" + inner + (PyTuple_GET_SIZE(o) == 1 ? ",)" : ")");
  }
  if (PyDict_CheckExact(o)) {
    std::string out = "{";
    bool first = true;
    for (auto item : py::reinterpret_borrow<py::dict>(v)) {
      if (!first) out += ", ";
      first = false;
      out += literal_at(item.first, depth + 1) + ": " + literal_at(item.second, depth + 1);
    }
    return out + "}";
  }
  tv::type_error(tv::format("Value of type '{}' cannot be written as a Python literal",
                            tv::str(py::type::of(v).attr("__name__"))));
}

}  // namespace

std::string source_literal(py::handle value) { return literal_at(value, 0); }

}  // namespace wrapper
