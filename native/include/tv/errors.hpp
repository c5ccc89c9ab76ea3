#pragma once
#include <pybind11/pybind11.h>

#include <sstream>
#include <string>
#include <string_view>

namespace tv {
namespace py = pybind11;

namespace detail {
inline void format_into(std::ostringstream& out, std::string_view fmt) { out << fmt; }

template <class T, class... Rest>
void format_into(std::ostringstream& out, std::string_view fmt, const T& value, const Rest&... rest) {
  auto at = fmt.find("{}");
  if (at == std::string_view::npos) {
    out << fmt;
    return;
  }
  out << fmt.substr(0, at) << value;
  format_into(out, fmt.substr(at + 2), rest...);
}
}  // namespace detail

// format("Column '{}' not found", name): each "{}" takes the next argument.
template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  std::ostringstream out;
  detail::format_into(out, fmt, args...);
  return out.str();
}

// Raise a Python exception of the given type with a fixed message.
[[noreturn]] void raise(py::handle exc_type, const std::string& message);

template <class... Args>
[[noreturn]] void raise(py::handle exc_type, std::string_view fmt, const Args&... args) {
  raise(exc_type, format(fmt, args...));
}

[[noreturn]] inline void value_error(const std::string& m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void type_error(const std::string& m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void runtime_error(const std::string& m) { raise(PyExc_RuntimeError, m); }
[[noreturn]] inline void import_error(const std::string& m) { raise(PyExc_ImportError, m); }

// Raise exc_type(message) with `context` as its __context__, as a raise
// inside an except block of that exception does (no __cause__).
[[noreturn]] void raise_in_context(py::handle exc_type, const std::string& message, py::handle context);

// Python's repr()/str() as std::string.
std::string repr(py::handle obj);
std::string str(py::handle obj);

}  // namespace tv
