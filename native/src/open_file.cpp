#include "tv/open_file.hpp"

#include "tv/files.hpp"

namespace tv {

void raise_file_error(const tvk::OsError& error) {
  if (error.code != tvk::kNotRegularFile) raise_os_error(error);
  py::object exc =
      py::reinterpret_borrow<py::object>(PyExc_OSError)(error.code, "Not a regular file", fs_name(error.path));
  PyErr_SetObject(PyExc_OSError, exc.ptr());
  throw py::error_already_set();
}

}  // namespace tv
