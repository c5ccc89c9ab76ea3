/*
 * Turns C++ failures into Python exceptions: the raise helpers set the interpreter's error
 * indicator first, then throw error_already_set, which takes it over, so the GIL must be held.
 */
#include "tv/errors.hpp"

namespace tv {

void raise(py::handle exc_type, const std::string& message) {
  PyErr_SetString(exc_type.ptr(), message.c_str());
  throw py::error_already_set();
}

void raise_in_context(py::handle exc_type, const std::string& message, py::handle context) {
  py::object exc = exc_type(message);
  // SetContext and Restore both steal references, hence release().
  PyException_SetContext(exc.ptr(), py::reinterpret_borrow<py::object>(context).release().ptr());
  // Restore, unlike SetObject, leaves the context set above in place.
  PyErr_Restore(py::reinterpret_borrow<py::object>(exc_type).release().ptr(), exc.release().ptr(), nullptr);
  throw py::error_already_set();
}

std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }
std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }

}  // namespace tv
