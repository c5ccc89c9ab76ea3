// The text encoding of a delimited file that is not UTF-8.  The file is
// checked whole (a file whose first megabyte is UTF-8 can still fail to
// load further down); the detector sees its head and the bytes around the
// first one that breaks UTF-8.
#include <cstring>

#include "kernels/text_encoding.hpp"
#include "loaders.hpp"

namespace loaders {

namespace {

tv::LazyModule detector("charset_normalizer");

constexpr size_t kHeadBytes = size_t{64} << 10;
constexpr size_t kNearBytes = size_t{64} << 10;
constexpr size_t kLeadBytes = 1024;
// Detector candidates this close to the best one in "chaos" count as ties.
constexpr double kTie = 0.05;

// Ties go to the code page most files of their kind are written in.
constexpr const char* kCommon[] = {"cp1252", "cp1250", "cp1251", "latin_1", "iso8859_15", "iso8859_2",
                                   "cp1254", "cp1253", "cp1257", "cp1256",  "cp1255"};

size_t commonness(const std::string& name) {
  size_t k = 0;
  for (const char* c : kCommon) {
    if (name == c) return k;
    ++k;
  }
  return k;
}

// A control character that text does not hold (C0 other than the tab,
// line ends and form feed, DEL, C1).
bool has_controls(const py::str& text) {
  PyObject* t = text.ptr();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
  const int kind = PyUnicode_KIND(t);
  const void* data = PyUnicode_DATA(t);
  for (Py_ssize_t k = 0; k < n; ++k) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, k);
    if ((c < 0x20 && (c < 0x09 || c > 0x0D)) || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// Whether the sample reads as text in that encoding: it decodes (the
// sample may end inside a character) into text without control characters,
// and a sample with a line-feed byte into text with a line feed.
bool reads_as_text(const py::bytes& sample, const py::object& name) {
  const Py_ssize_t size = PyBytes_GET_SIZE(sample.ptr());
  for (Py_ssize_t drop = 0; drop < 4 && drop < size; ++drop) {
    try {
      py::bytes part(PyBytes_AS_STRING(sample.ptr()), static_cast<size_t>(size - drop));
      py::str text = part.attr("decode")(name);
      if (has_controls(text)) return false;
      // The line ends of a table stay line ends.
      const bool breaks = std::memchr(PyBytes_AS_STRING(sample.ptr()), '\n', static_cast<size_t>(size)) != nullptr;
      return !breaks || tv::truthy(text.attr("__contains__")("\n"));
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
    }
  }
  return false;
}

// The detector's candidates that read the sample as text, best first; of
// those it rates about as well as the best one, the most common.
py::object detected(const py::bytes& sample) {
  py::list matches = py::list(detector.attr("from_bytes")(sample));
  py::object chosen = py::none();
  double best_chaos = 0;
  size_t chosen_rank = 0;
  for (auto m : matches) {
    py::object name = m.attr("encoding");
    const std::string n = tv::str(name);
    if (n == "utf_8" || n == "ascii") continue;  // the file is not UTF-8
    const double chaos = m.attr("chaos").cast<double>();
    if (!chosen.is_none() && chaos > best_chaos + kTie) continue;
    if (!reads_as_text(sample, name)) continue;
    const size_t rank = commonness(n);
    if (chosen.is_none()) {
      best_chaos = chaos;
    } else if (rank >= chosen_rank) {
      continue;
    }
    chosen = name;
    chosen_rank = rank;
  }
  return chosen;
}

}  // namespace

py::object file_encoding(const std::string& path) {
  bool valid = true;
  uint64_t bad_at = 0;
  std::string sample, near;
  kern::OsError err;
  {
    py::gil_scoped_release nogil;
    err = kern::check_utf8(path, valid, bad_at);
    if (!err && !valid) {
      if (bad_at <= kHeadBytes) {
        err = kern::read_range(path, 0, static_cast<size_t>(bad_at) + kNearBytes, sample);
      } else {
        err = kern::read_range(path, 0, kHeadBytes, sample);
        if (!err) err = kern::read_range(path, bad_at - kLeadBytes, kNearBytes, near);
        if (!err) {
          // The window starts after a line end where it has one.
          const size_t cut = near.find('\n');
          sample += '\n';
          sample.append(cut != std::string::npos && cut < kLeadBytes ? near.substr(cut + 1) : near);
        }
      }
    }
  }
  if (err) tv::raise_file_error(err);
  if (valid) return py::none();
  return detected(py::bytes(sample));
}

}  // namespace loaders
