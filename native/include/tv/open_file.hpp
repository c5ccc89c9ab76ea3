// Files strangers may have placed, from binding code (`#include
// <tv/open_file.hpp>`): the OSError of a refused open (tvk/open_file.hpp).
#pragma once
#include <pybind11/pybind11.h>

#include "tvk/open_file.hpp"

namespace tv {

// Raises the OSError of `error` as tv::raise_os_error does; a name refused
// for holding a FIFO, a socket or a device (tvk::kNotRegularFile) gets the
// text "Not a regular file".
[[noreturn]] void raise_file_error(const tvk::OsError& error);

// `io.open(fd, mode, **options)` over `path` opened by tvk::open_regular:
// without waiting, so a FIFO or a device fails here (OSError) instead of
// blocking the open, and the file object reads the very file that was
// checked; it owns the descriptor.
pybind11::object open_regular_file(pybind11::handle path, const char* mode, const pybind11::dict& options = {});

}  // namespace tv
