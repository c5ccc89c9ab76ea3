#include "viz.hpp"

namespace viz {

namespace {
PyObject* g_module = nullptr;
}

void set_module(py::handle m) { g_module = py::reinterpret_borrow<py::object>(m).release().ptr(); }

py::object global(const char* name) { return py::reinterpret_borrow<py::object>(g_module).attr(name); }

double wall_clock() { return global("time").attr("time")().cast<double>(); }

const tv::Logger& log() {
  static const tv::Logger logger(MOD);
  return logger;
}

}  // namespace viz
