#include "tv/errors.hpp"

namespace tv {

void raise(py::handle exc_type, const std::string& message) {
  PyErr_SetString(exc_type.ptr(), message.c_str());
  throw py::error_already_set();
}

std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }
std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }

}  // namespace tv
