/*
 * Small bridges between Python objects and C++ values, mostly over the C API. Where a call reports
 * failure by null or a negative number, the helpers that check it throw the pending Python error
 * as a C++ exception. Callers must hold the GIL.
 */
#include "tv/convert.hpp"

#include "tv/imports.hpp"

namespace tv {

// The bytes are copied because the buffer belongs to the str. A lone surrogate has no strict UTF-8
// form and raises here; utf8_lossless accepts it.
std::string utf8(py::handle t) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(t.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

py::str text(std::string_view s) { return py::str(s.data(), s.size()); }

std::string utf8_lossless(py::handle t) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(t.ptr(), &size)) {
    return std::string(data, static_cast<size_t>(size));
  }
  // Only the encoding failure is retried; an object that is no str, for example, still raises.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  auto bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(t.ptr(), "utf-8", "surrogatepass"));
  if (!bytes) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// The inverse of utf8_lossless: ed a0 80 becomes the lone surrogate 0xd800 again.
py::str text_lossless(std::string_view s) {
  auto made = py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
  if (!made) throw py::error_already_set();
  return made;
}

bool is_text(py::handle obj) { return PyUnicode_Check(obj.ptr()); }
bool is_path(py::handle obj) {
  static PyObject* purepath = nullptr;
  if (purepath == nullptr) {
    // Released into a raw pointer, so no static destructor drops the reference after the
    // interpreter has shut down.
    purepath = py::object(py::module_::import("pathlib").attr("PurePath")).release().ptr();
  }
  return PyObject_IsInstance(obj.ptr(), purepath) == 1;
}

py::str to_str(py::handle obj) { return py::str(obj); }

py::object path_object(py::handle pathlike) { return py::module_::import("pathlib").attr("Path")(pathlike); }

bool truthy(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object attr_or_none(py::handle obj, const char* name) { return py::getattr(obj, name, py::none()); }

// Uses Python's "/" operator, so the type of `base` decides the result's type; without parts
// `base` itself comes back.
py::object join(py::handle base, std::initializer_list<const char*> parts) {
  py::object out = py::reinterpret_borrow<py::object>(base);
  for (const char* part : parts) {
    py::str piece(part);
    PyObject* next = PyNumber_TrueDivide(out.ptr(), piece.ptr());
    if (next == nullptr) throw py::error_already_set();
    out = py::reinterpret_steal<py::object>(next);
  }
  return out;
}

bool path_exists(py::handle p) {
  static LazyModule os_path("os.path");
  return truthy(os_path.attr("exists")(p));
}

// `op` is a constant such as Py_EQ. Identical objects count as equal without being asked, so a NaN
// object equals itself.
bool compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool is_instance(py::handle obj, py::handle type) {
  int r = PyObject_IsInstance(obj.ptr(), type.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Like int(value): the result stays a Python object, so large numbers do not overflow.
py::object int_of(py::handle value) {
  PyObject* n = PyNumber_Long(value.ptr());
  if (n == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(n);
}

py::object float_of(py::handle value) {
  PyObject* f = PyNumber_Float(value.ptr());
  if (f == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(f);
}

}  // namespace tv
