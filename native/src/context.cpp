#include "tv/context.hpp"

#include <exception>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include "tv/convert.hpp"
#include "tv/errors.hpp"
#include "tv/scope_exit.hpp"

namespace tv {

namespace {

py::object or_none(const py::object& o) { return o ? o : py::object(py::none()); }

// The with statement's lookup: on the type, bound to the manager, the
// interpreter's error when it is missing.
py::object special(py::handle manager, const char* name, const char* missing) {
  PyTypeObject* type = Py_TYPE(manager.ptr());
  PyObject* found = _PyType_Lookup(type, py::str(name).ptr());
  if (found == nullptr) {
    raise(PyExc_TypeError,
          format("'{}' object does not support the context manager protocol{}", type->tp_name, missing));
  }
  py::object held = py::reinterpret_borrow<py::object>(found);
  descrgetfunc get = Py_TYPE(found)->tp_descr_get;
  if (get == nullptr) return held;
  PyObject* bound = get(found, manager.ptr(), reinterpret_cast<PyObject*>(type));
  if (bound == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(bound);
}

}  // namespace

ContextScope::ContextScope(py::handle manager) : manager_(py::reinterpret_borrow<py::object>(manager)) {
  py::object enter = special(manager, "__enter__", "");
  exit_ = special(manager, "__exit__", " (missed __exit__ method)");
  value_ = enter();
  open_ = true;
}

ContextScope::~ContextScope() {
  if (!open_) return;
  try {
    leave();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("leaving a context");
  }
}

void ContextScope::leave() {
  if (!open_) return;
  open_ = false;
  exit_(py::none(), py::none(), py::none());
}

bool ContextScope::leave(py::error_already_set& error) {
  if (!open_) return false;
  open_ = false;
  py::object type = or_none(error.type()), value = or_none(error.value()), trace = or_none(error.trace());
  // While __exit__ runs the error counts as being handled, as inside an
  // except clause.
  PyObject* previous = PyErr_GetHandledException();
  PyErr_SetHandledException(value.ptr());
  py::object suppressed;
  {
    auto restore = on_exit([previous] {
      PyErr_SetHandledException(previous);
      Py_XDECREF(previous);
    });
    suppressed = exit_(type, value, trace);
  }
  return truthy(suppressed);
}

bool ContextScope::run(const std::function<void()>& body) {
  try {
    body();
  } catch (py::error_already_set& e) {
    if (leave(e)) return false;
    throw;
#ifdef __GLIBCXX__
  } catch (abi::__forced_unwind&) {
    open_ = false;  // a cancelled thread: no Python code runs on the way out
    throw;
#endif
  } catch (...) {
    // A C++ error: __exit__ sees it as the interpreter would, and unless it
    // is suppressed the C++ caller gets the original exception back.
    std::exception_ptr original = std::current_exception();
    py::detail::try_translate_exceptions();
    py::error_already_set error;
    if (leave(error)) return false;
    std::rethrow_exception(original);
  }
  leave();
  return true;
}

}  // namespace tv
