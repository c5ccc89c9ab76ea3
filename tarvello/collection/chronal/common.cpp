// The frame every table operation of the module shares.
#include "chronal.hpp"

namespace chronal {

bool missing_or_empty(py::handle df) { return df.is_none() || tv::truthy(df.attr("empty")); }

py::object empty_frame() { return tv::pandas.attr("DataFrame")(); }

bool has_column(py::handle frame, py::handle label) {
  return frame.attr("columns").attr("__contains__")(label).cast<bool>();
}

void set_column(py::handle frame, py::handle name, py::handle value) { frame.attr("__setitem__")(name, value); }

void column_not_found(py::handle column) {
  tv::value_error(tv::format("Column '{}' not found in DataFrame", tv::str(column)));
}

py::object copy_with_column(py::handle df, py::handle column) {
  py::object copy = df.attr("copy")();
  if (!has_column(copy, column)) column_not_found(column);
  return copy;
}

py::int_ to_int(py::handle value) {
  // PyNumber_Long converts as Python's int() does, so 3.7 becomes 3 and the text '12' becomes 12.
  // Null means a Python exception is already set; otherwise the result is a new reference, which
  // the steal below takes over without another increment.
  PyObject* r = PyNumber_Long(value.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(r);
}

py::object result_name(py::handle output_column, const std::string& fallback) {
  if (tv::truthy(output_column)) return py::reinterpret_borrow<py::object>(output_column);
  return tv::text(fallback);
}

std::string lower_ascii(std::string s) {
  // Bytes outside A to Z pass unchanged, so multi-byte UTF-8 text keeps its encoding whatever the
  // locale.
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The names sum and mean give ['sum', 'mean'], and an empty list gives [].
std::string choices(std::initializer_list<const char*> names) {
  std::string out = "[";
  bool first = true;
  for (const char* n : names) {
    if (!first) out += ", ";
    out += "'";
    out += n;
    out += "'";
    first = false;
  }
  return out + "]";
}

}  // namespace chronal
