// Preamble detection and removal.
#include <limits>

#include "kernels/file_cut.hpp"
#include "loaders.hpp"

namespace loaders {

namespace {

// Turns an ordinary conversion failure into nullopt, which detect_table_start hands on to the
// scan, so a tolerance that is not a number does not raise here.
std::optional<double> number_or_none(py::handle v) {
  double d = PyFloat_AsDouble(v.ptr());
  // -1.0 is both a valid value and the error mark of PyFloat_AsDouble; only a pending exception
  // tells them apart.
  if (d == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  return d;
}

// The lines joined into one text, a line feed added after every line that
// does not end with a line break of its own.
std::vector<uint32_t> joined_text(py::handle lines) {
  std::vector<uint32_t> text;
  size_t k = 0;
  bool prev_breaks = true;  // nothing goes before the first line
  for (auto line : lines) {
    if (!PyUnicode_Check(line.ptr())) {
      tv::type_error(tv::format("sequence item {}: expected str instance, {} found", k, Py_TYPE(line.ptr())->tp_name));
    }
    if (!prev_breaks) text.push_back('\n');
    const size_t before = text.size();
    append_codepoints(line, text);
    // The size comparison keeps an empty element from being credited with the previous line's
    // break. For "a\n", "", "b" the text becomes "a\n\nb", so the empty element still counts as a
    // line and later line numbers stay right.
    prev_breaks = text.size() > before && (text.back() == '\n' || text.back() == '\r');
    ++k;
  }
  return text;
}

// The line as text mode reads it: its line end turned into "\n".
py::str as_text_line(const std::string& raw, py::handle encoding) {
  // Undecodable bytes become replacement characters instead of raising, so such a line can still
  // be compared.
  py::str text = py::bytes(raw).attr("decode")(encoding.is_none() ? py::str("utf-8") : encoding, "replace");
  std::string_view v(raw);
  if (v.ends_with("\r\n") || v.ends_with("\r")) {
    py::str body = text.attr("rstrip")("\r\n");
    return py::str(body.attr("__add__")("\n"));
  }
  return text;
}

}  // namespace

// Joins and splits the lines once, then tries the delimiters in the order given; the first one
// whose scan finds a table decides, even if a later one would fit better. A result of 0 also
// stands for no table found, so callers cannot tell that from a table at the very top.
size_t detect_table_start(py::handle lines, py::handle delimiters, py::handle tolerance, py::handle min_ok) {
  std::vector<uint32_t> text = joined_text(lines);
  kern::Lines split;
  {
    // The split works on C++ data alone and can run without the GIL; the conversions and read_rows
    // below handle Python objects and need it back.
    py::gil_scoped_release nogil;
    kern::split_lines(text.data(), text.size(), false, std::numeric_limits<size_t>::max(), split);
  }
  const auto tol = number_or_none(tolerance);
  const auto need = number_or_none(min_ok);
  for (auto delimiter : delimiters) {
    auto rows = read_rows(split, delimiter);
    // A delimiter the reader refuses, or fails with, only drops out; the remaining ones are still
    // tried.
    if (!rows) continue;
    size_t line = 0;
    kern::Scan outcome;
    {
      py::gil_scoped_release nogil;
      outcome = kern::scan_table_start(*rows, tol, need, line);
    }
    if (outcome == kern::Scan::found) return line;
  }
  return 0;
}

// The checks for enough lines and for the expected line come before copy_rest and commit, because
// a mismatch must leave the file unchanged.
bool remove_lines(py::handle filepath, py::handle skip, py::handle buffer_size, const py::object* expected,
                  py::handle encoding) {
  const bool le = tv::compare(skip, py::int_(0), Py_LE);
  if (le == 1) return false;
  try {
    const uint64_t count = py::reinterpret_steal<py::int_>(PyNumber_Index(skip.ptr())).cast<uint64_t>();
    int64_t chunk = py::reinterpret_steal<py::int_>(PyNumber_Index(buffer_size.ptr())).cast<int64_t>();
    if (chunk <= 0) chunk = 8192;  // a read of nothing would copy nothing
    // The name as given is replaced (its temporary sibling goes beside it);
    // the bytes are read from where it resolves.
    const std::string target_b = tv::fs_bytes(filepath);
    const std::string source_b = tv::fs_bytes(safe_path(filepath));

    // One cutter carries the position through all the steps: past the lines to cut, then a look at
    // the first kept line, then the copy from there. The order of the calls therefore matters.
    kern::LineCutter cut;
    bool enough = false;
    kern::OsError err;
    {
      py::gil_scoped_release nogil;
      err = cut.open(source_b);
      if (!err) err = cut.skip(count, enough);
    }
    // Raised only after the block above has taken the GIL back, since creating a Python exception
    // needs it.
    if (err) tv::raise_file_error(err);
    if (!enough) return false;
    if (expected != nullptr) {
      Py_ssize_t n = 0;
      // Only the length is used, as the basis of the limit below. For "a,b\n" it is 4, giving a
      // limit of 5, just enough for "a,b\r\n"; with another encoding the limit is 20.
      if (PyUnicode_AsUTF8AndSize(expected->ptr(), &n) == nullptr) throw py::error_already_set();
      std::string raw;
      bool whole = false;
      // Another encoding may take up to four bytes where UTF-8 takes one.
      const size_t limit = encoding.is_none() ? static_cast<size_t>(n) + 1 : 4 * static_cast<size_t>(n) + 4;
      {
        py::gil_scoped_release nogil;
        err = cut.peek_line(limit, raw, whole);
      }
      if (err) tv::raise_file_error(err);
      // A line that does not come back whole within the limit counts as a mismatch, just like one
      // with different text.
      if (!whole || !as_text_line(raw, encoding).equal(*expected)) {
        log_text(kError, "Error removing skip lines: " + tv::str(filepath) +
                             " no longer holds the sampled line after the lines to cut");
        return false;
      }
    }
    {
      py::gil_scoped_release nogil;
      err = cut.copy_rest(target_b, static_cast<size_t>(chunk));
      if (!err) err = cut.commit();
    }
    if (err) tv::raise_file_error(err);
    return true;
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    log_text(kError, "Error removing skip lines: " + tv::str(e.value()));
    return false;
  }
}

void bind_preamble(py::module_& m) {
  tv::def(
      m, "detect_skip_lines_smart",
      tv::Signature({tv::arg("lines").ann("List[str]"), tv::arg("delimiter_list").ann("List[str]"),
                     tv::arg("tolerance").ann("int").def(1), tv::arg("min_ok_lines").ann("int").def(2)},
                    "int"),
      [](tv::Args& a) -> py::object { return py::int_(detect_table_start(a[0], a[1], a[2], a[3])); },
      "Number of preamble lines before the first line that starts a run of rows "
      "with a stable field count.");
  // This binding passes no expected line, so the cut goes ahead without comparing the first kept
  // line to a sample.
  tv::def(
      m, "remove_skiplines",
      tv::Signature({tv::arg("filepath").ann("Union[str, Path]"), tv::arg("skip_lines").ann("int"),
                     tv::arg("buffer_size").ann("int").def(8192)},
                    "bool"),
      [](tv::Args& a) -> py::object { return py::bool_(remove_lines(a[0], a[1], a[2], nullptr)); },
      "Rewrite a file without its first lines, through a temporary file and an atomic "
      "replace.");
}

}  // namespace loaders
