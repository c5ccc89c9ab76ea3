// Files from binding code: file-system names, OSError, and atomic writes
// through the tvk::AtomicFile kernel with the GIL released.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "tvk/atomic_file.hpp"
#include "tvk/remove_tree.hpp"

namespace tv {
namespace py = pybind11;

// os.fsencode(path) of a str, bytes or path-like: the bytes the system sees.
std::string fs_bytes(py::handle path);
// os.fsdecode() of file-system bytes.
py::str fs_name(std::string_view bytes);

// Raises OSError(code, strerror(code), filename), as the subclass the errno
// selects (FileNotFoundError, PermissionError, ...).
[[noreturn]] void raise_os_error(int code, py::handle filename);
// The same with a file-system name in bytes (decoded as os.fsdecode does).
[[noreturn]] void raise_os_error(int code, std::string_view fs_path);
[[noreturn]] void raise_os_error(const tvk::OsError& error);

// Writes `data` to `path` (str or path-like) atomically, the GIL released
// while the bytes are written.  Raises OSError naming the path.
void write_atomically(py::handle path, std::string_view data, const tvk::AtomicOptions& options = {});
// The same for a str (written as UTF-8) or bytes object.
void write_atomically(py::handle path, py::handle data, const tvk::AtomicOptions& options = {});

// Removes the directory tree at `path` (str or path-like) with the GIL
// released, without recursion or a depth limit and never following a link
// (tvk::remove_tree).  Returns the failure instead of raising, for clean-ups
// that must go on; raise_os_error() turns it into OSError.
tvk::OsError remove_tree(py::handle path);

}  // namespace tv
