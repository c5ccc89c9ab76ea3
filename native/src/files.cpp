/*
 * Connects Python paths and data to the tvk file routines, which take filesystem bytes. Paths are
 * encoded while the GIL is held, the file work runs without it, and a write error becomes an
 * OSError once the lock is back.
 */
#include "tv/files.hpp"

#include <cerrno>

#include "tv/errors.hpp"
#include "tv/imports.hpp"

namespace tv {

namespace {
LazyModule os_module("os");
}  // namespace

std::string fs_bytes(py::handle path) {
  py::object b = os_module.attr("fsencode")(path);
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(b.ptr(), &data, &size) != 0) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

py::str fs_name(std::string_view bytes) {
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

void raise_os_error(int code, py::handle filename) {
  // The next call reads the C errno, so the code has to be stored right before it; Python picks
  // the subclass from it, so ENOENT gives FileNotFoundError.
  errno = code;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
  throw py::error_already_set();
}

void raise_os_error(int code, std::string_view fs_path) { raise_os_error(code, fs_name(fs_path)); }

void raise_os_error(const tvk::OsError& error) { raise_os_error(error.code, error.path); }

void write_atomically(py::handle path, std::string_view data, const tvk::AtomicOptions& options) {
  const std::string target = fs_bytes(path);
  tvk::OsError err;
  {
    py::gil_scoped_release unlocked;
    err = tvk::write_file_atomically(target, data, options);
  }
  // Building the exception needs the GIL, so this waits until the block above has ended.
  if (err) raise_os_error(err);
}

void write_atomically(py::handle path, py::handle data, const tvk::AtomicOptions& options) {
  // str and bytes are immutable: their buffers stay valid without the GIL.
  if (PyUnicode_Check(data.ptr())) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(data.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    write_atomically(path, std::string_view(utf8, static_cast<size_t>(size)), options);
  } else if (PyBytes_Check(data.ptr())) {
    write_atomically(path,
                     std::string_view(PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()))),
                     options);
  } else {
    raise(PyExc_TypeError, format("data must be str or bytes, not {}", Py_TYPE(data.ptr())->tp_name));
  }
}

// Returns the error instead of raising it, so the caller has to check it; the lock is retaken
// before the caller continues.
tvk::OsError remove_tree(py::handle path) {
  const std::string target = fs_bytes(path);
  py::gil_scoped_release unlocked;
  return tvk::remove_tree(target);
}

}  // namespace tv
