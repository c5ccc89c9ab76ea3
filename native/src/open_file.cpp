/*
 * Opens a path natively, then wraps the descriptor in a Python file object, with failures raised
 * as OSError.
 */
#include "tv/open_file.hpp"

#include <unistd.h>

#include "tv/files.hpp"
#include "tv/imports.hpp"
#include "tv/scope_exit.hpp"

namespace tv {

void raise_file_error(const tvk::OsError& error) {
  if (error.code != tvk::kNotRegularFile) raise_os_error(error);
  py::object exc =
      py::reinterpret_borrow<py::object>(PyExc_OSError)(error.code, "Not a regular file", fs_name(error.path));
  PyErr_SetObject(PyExc_OSError, exc.ptr());
  throw py::error_already_set();
}

py::object open_regular_file(py::handle path, const char* mode, const py::dict& options) {
  static LazyModule io_module("io");
  // The path is converted while the GIL is still held; the open may block, so it runs without it.
  const std::string bytes = fs_bytes(path);
  int fd = -1;
  tvk::OsError err;
  {
    py::gil_scoped_release unlocked;
    err = tvk::open_regular(bytes, fd);
  }
  if (err) raise_file_error(err);
  // Until io.open succeeds nothing else owns fd: if it rejects the mode, this guard closes it.
  auto close = on_exit([&] { ::close(fd); });
  py::object file = io_module.attr("open")(fd, mode, **options);
  close.release();  // the file object owns the descriptor now
  return file;
}

}  // namespace tv
