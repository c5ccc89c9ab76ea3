// Helpers shared by the areas of tarvello.loaders.
#include "loaders.hpp"

namespace loaders {

namespace {
tv::Logger module_logger("tarvello.loaders");
tv::LazyModule csv_mod("csv");
}  // namespace

py::object logger() { return module_logger.get(); }

void log_text(int level, const std::string& message) {
  // Tested first so that a disabled level costs no call into the logger; the message itself is
  // already built by the caller.
  if (module_logger.enabled(level)) module_logger.log(level, message);
}

py::object safe_path(py::handle path) {
  // Looked up at each call: the module attribute is the one guard in use.
  return tv::own_attr("safe_path")(path);
}

// KeyboardInterrupt and SystemExit derive from BaseException alone, so they do not match, and
// handlers that swallow ordinary errors rethrow them.
bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::module_ csv_module() { return csv_mod.get(); }

bool reader_accepts(py::handle delimiter) {
  try {
    // Building a reader over an empty list checks the delimiter without parsing any row.
    csv_mod.attr("reader")(py::list(), py::arg("delimiter") = delimiter, py::arg("quotechar") = "\"");
    return true;
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return false;
  }
}

int64_t field_limit() { return csv_mod.attr("field_size_limit")().cast<int64_t>(); }

// The macros check no types, so `text` must be a str; lines_from tests that before it calls here.
void append_codepoints(py::handle text, std::vector<uint32_t>& out) {
  PyObject* s = text.ptr();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  out.reserve(out.size() + static_cast<size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) out.push_back(PyUnicode_READ(kind, data, k));
}

py::str from_codepoints(const uint32_t* cps, size_t n) {
  PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps, static_cast<Py_ssize_t>(n));
  // A code point above 0x10FFFF ends here as a Python error.
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// False means an item is not a str, and `out` then still holds the lines before it; a non-iterable
// raises instead.
bool lines_from(py::handle seq, kern::Lines& out) {
  // `items` must outlive the loop: it owns the reference that keeps the borrowed `elems` pointers
  // valid.
  py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(seq.ptr(), "lines must be iterable"));
  if (!items) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** elems = PySequence_Fast_ITEMS(items.ptr());
  for (Py_ssize_t k = 0; k < n; ++k) {
    if (!PyUnicode_Check(elems[k])) return false;
    append_codepoints(elems[k], out.cps);
    out.close_line();
  }
  return true;
}

std::optional<std::vector<kern::Row>> read_rows(const kern::Lines& lines, py::handle delimiter) {
  if (!reader_accepts(delimiter)) return std::nullopt;
  // The reader took it, so it is one character.
  const uint32_t d = PyUnicode_READ_CHAR(delimiter.ptr(), 0);
  // Fetched while the GIL is still held; the block below works on C++ buffers alone.
  const int64_t limit = field_limit();
  std::vector<kern::Row> rows;
  bool ok;
  {
    py::gil_scoped_release nogil;
    ok = kern::read_rows(lines, d, '"', limit, rows);
  }
  if (!ok) return std::nullopt;
  return rows;
}

}  // namespace loaders
