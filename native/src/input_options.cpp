/*
 * Rewrites the options dictionary in place into the keywords pandas readers expect, renaming some
 * keys and converting texts to numbers or None. Texts it cannot interpret under skiprows or header
 * stay as they are.
 */
#include "tv/input_options.hpp"

#include <optional>

#include "tv/convert.hpp"

namespace tv {

namespace {

bool is_digit_text(py::handle v) {
  // Accepts "12" but not "" or "-1"; isascii() keeps out decimal digits of other scripts.
  return is_text(v) && truthy(v) && v.attr("isdecimal")().cast<bool>() && v.attr("isascii")().cast<bool>();
}

// int(v); nullopt when the value does not convert.
std::optional<py::object> to_int(py::handle v) {
  PyObject* r = PyNumber_Long(v.ptr());
  if (r == nullptr) {
    // Other errors, such as OverflowError for an infinite float, go on to the caller.
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return std::nullopt;
    }
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace

void translate_input_options(py::dict& opts) {
  if (opts.contains("fieldSeparator")) {
    py::object v = opts.attr("pop")("fieldSeparator");
    opts["sep"] = v;
  }
  if (opts.contains("skipLines")) {
    py::object v = opts.attr("pop")("skipLines");
    // An unconvertible skipLines is dropped, and a skiprows given beside it survives.
    if (auto n = to_int(v)) opts["skiprows"] = *n;
  }
  if (opts.contains("skiprows")) {
    py::object v = opts["skiprows"];
    if (is_text(v)) {
      if (auto n = to_int(v)) opts["skiprows"] = *n;
    }
  }
  if (opts.contains("header")) {
    py::object v = opts["header"];
    if (PyBool_Check(v.ptr())) {
      // A Python boolean says what the texts "True" and "False" say.
      opts["header"] = v.is(py::bool_(true)) ? py::object(py::int_(0)) : py::object(py::none());
    } else if (is_text(v)) {
      // For instance "TRUE" becomes 0, "None" becomes None and "2" becomes 2; other texts are
      // kept.
      py::object low = v.attr("lower")();
      if (low.equal(py::str("true"))) {
        opts["header"] = 0;
      } else if (low.equal(py::str("false")) || low.equal(py::str("none"))) {
        opts["header"] = py::none();
      } else if (is_digit_text(low)) {
        opts["header"] = *to_int(low);
      }
    }
  }
  if (opts.contains("recordSeparator")) {
    py::object v = opts.attr("pop")("recordSeparator");
    opts["lineterminator"] = v;
  }
}

}  // namespace tv
