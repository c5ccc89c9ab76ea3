// Console lines, level prefixes and small frame queries.
#include "sheetkit.hpp"

namespace sheetkit {

namespace {

// Writes progress and error lines to Python's sys.stdout and reads a frame's size and emptiness
// for the other parts of the module.
tv::LazyModule sys_mod("sys");

}  // namespace

void say(const std::string& line) { sys_mod.attr("stdout").attr("write")(tv::text_lossless(line + "\n")); }

// level is the name of a module attribute, not the printed prefix, so bind_console must have set
// it before the first call.
void say_level(const char* level, const std::string& message) { say(text_of(tv::own_attr(level)) + " " + message); }

std::string text_of(py::handle obj) { return tv::utf8_lossless(tv::to_str(obj)); }

int64_t row_count(py::handle df) {
  py::tuple shape = df.attr("shape");
  return shape[0].cast<int64_t>();
}

int64_t column_count(py::handle df) {
  py::tuple shape = df.attr("shape");
  return shape[1].cast<int64_t>();
}

bool is_empty_frame(py::handle df) { return tv::truthy(df.attr("empty")); }

void bind_console(py::module_& m) {
  m.attr("WARNING") = "[WARNING]";
  m.attr("ERROR") = "[ERROR]";
  m.attr("DEBUG") = "[DEBUG]";
  m.attr("INFO") = "[INFO]";
}

}  // namespace sheetkit
