// File operations of the statistics store: moving an unreadable file aside.
// No Python headers; callers turn a tvk::OsError into the interpreter's
// OSError.  The file itself is rewritten through tvk::AtomicFile, under the
// exclusive lock of its sibling lock file (tv::FileLock).
#pragma once
#include <tvk/atomic_file.hpp>

#include <string>

namespace metadata::kern {

using tvk::OsError;

// True when `path` names a regular file (symbolic links followed).
bool is_regular_file(const std::string& path);

// Renames `path` to `path` + ".corrupt-" + a local time stamp (with ".2",
// ".3", ... appended when that name is taken).  `moved_to` receives the new
// name.
OsError move_aside(const std::string& path, std::string& moved_to);

}  // namespace metadata::kern
