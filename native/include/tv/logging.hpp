/*
 * Hands Python's numeric levels (10, 20, 30, 40) from the four message templates to one private
 * path, which asks enabled() first and only then builds the text and calls log().
 */
#pragma once
#include <pybind11/pybind11.h>

#include <string>

#include "tv/errors.hpp"

namespace tv {
namespace py = pybind11;

// The module logger: logging.getLogger(<module path>), resolved lazily.
// Messages are only formatted when the level is enabled.
class Logger {
 public:
  explicit Logger(const char* name) : name_(name) {}

  py::object get() const;
  bool enabled(int level) const;
  void log(int level, const std::string& message) const;

  template <class... A>
  void debug(std::string_view f, const A&... a) const {
    emit(10, f, a...);
  }
  template <class... A>
  void info(std::string_view f, const A&... a) const {
    emit(20, f, a...);
  }
  template <class... A>
  void warning(std::string_view f, const A&... a) const {
    emit(30, f, a...);
  }
  template <class... A>
  void error(std::string_view f, const A&... a) const {
    emit(40, f, a...);
  }

 private:
  template <class... A>
  void emit(int level, std::string_view f, const A&... a) const {
    if (enabled(level)) log(level, format(f, a...));
  }
  // Only the pointer is kept, so the text must outlive the logger, as a string literal does.
  const char* name_;
  // Null at first; mutable lets the const methods fill it in.
  mutable PyObject* logger_ = nullptr;
};

}  // namespace tv
