// File operations of the statistics store: an exclusive lock on a sibling
// lock file and moving an unreadable file aside.  No Python headers; callers
// turn a tvk::OsError into the interpreter's OSError.  The file itself is
// rewritten through tvk::AtomicFile.
#pragma once
#include <tvk/atomic_file.hpp>

#include <string>

namespace metadata::kern {

using tvk::OsError;

// Opens (creating it when missing) the lock file and takes an exclusive
// advisory lock on it, waiting as long as another holder keeps it.  On
// success `fd` holds the locked descriptor.
OsError lock_exclusive(const std::string& lock_path, int& fd);

// Releases the lock and closes the descriptor.
void unlock(int fd);

// True when `path` names a regular file (symbolic links followed).
bool is_regular_file(const std::string& path);

// Renames `path` to `path` + ".corrupt-" + a local time stamp (with ".2",
// ".3", ... appended when that name is taken).  `moved_to` receives the new
// name.
OsError move_aside(const std::string& path, std::string& moved_to);

}  // namespace metadata::kern
