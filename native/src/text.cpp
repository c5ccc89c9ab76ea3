/*
 * Turns a value's text into a name of equal length, replacing each character that is not
 * alphanumeric, '-', '_' or '.' with '_'.
 */
#include "tv/text.hpp"

#include <vector>

#include "tv/convert.hpp"

namespace tv {

py::str node_name_text(py::handle value) {
  py::str s = to_str(value);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
  const int kind = PyUnicode_KIND(s.ptr());
  const void* data = PyUnicode_DATA(s.ptr());
  std::vector<Py_UCS4> out(static_cast<size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    Py_UCS4 cp = PyUnicode_READ(kind, data, k);
    // The test covers all of Unicode, not just ASCII: "é 1/b" becomes "é_1_b".
    bool keep = Py_UNICODE_ISALNUM(cp) || cp == '-' || cp == '_' || cp == '.';
    out[static_cast<size_t>(k)] = keep ? cp : static_cast<Py_UCS4>('_');
  }
  auto made = py::reinterpret_steal<py::str>(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), n));
  if (!made) throw py::error_already_set();
  return made;
}

}  // namespace tv
