#include "tv/convert.hpp"

namespace tv {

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
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  auto bytes = py::reinterpret_steal<py::object>(
      PyUnicode_AsEncodedString(t.ptr(), "utf-8", "surrogatepass"));
  if (!bytes) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::str text_lossless(std::string_view s) {
  auto made = py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
  if (!made) throw py::error_already_set();
  return made;
}

bool is_text(py::handle obj) { return PyUnicode_Check(obj.ptr()); }
bool is_bytes(py::handle obj) { return PyBytes_Check(obj.ptr()); }
bool is_path(py::handle obj) {
  static PyObject* purepath = nullptr;
  if (purepath == nullptr) {
    purepath = py::object(py::module_::import("pathlib").attr("PurePath")).release().ptr();
  }
  return PyObject_IsInstance(obj.ptr(), purepath) == 1;
}

py::str to_str(py::handle obj) { return py::str(obj); }

std::filesystem::path fs_path(py::handle pathlike) {
  py::object p = py::module_::import("os").attr("fspath")(pathlike);
  if (PyBytes_Check(p.ptr())) return std::filesystem::path(p.cast<std::string>());
  return std::filesystem::path(utf8(p));
}

py::object path_object(const std::filesystem::path& p) {
  return py::module_::import("pathlib").attr("Path")(p.string());
}

py::object path_object(py::handle pathlike) {
  return py::module_::import("pathlib").attr("Path")(pathlike);
}

bool truthy(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object attr_or_none(py::handle obj, const char* name) {
  return py::getattr(obj, name, py::none());
}

}  // namespace tv
