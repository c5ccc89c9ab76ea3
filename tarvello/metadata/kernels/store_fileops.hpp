// File operations of the statistics store: an exclusive lock on a sibling
// lock file, the atomic replacement of a file through a flushed temporary
// sibling, and moving an unreadable file aside.  No Python headers; callers
// turn an IoError into the interpreter's OSError.
#pragma once
#include <string>
#include <string_view>

namespace metadata::kern {

// An operating-system failure: errno and the path it concerns.
struct IoError {
  int err = 0;
  std::string path;
  explicit operator bool() const { return err != 0; }
};

// Opens (creating it when missing) the lock file and takes an exclusive
// advisory lock on it, waiting as long as another holder keeps it.  On
// success `fd` holds the locked descriptor.
IoError lock_exclusive(const std::string& lock_path, int& fd);

// Releases the lock and closes the descriptor.
void unlock(int fd);

// Replaces `target` with `data`: the bytes go to a new temporary file in the
// same directory, which is flushed to disk and then renamed over `target`,
// so readers see either the previous file or the new one, never a part.
// An existing target keeps its permission bits; a target that exists but is
// not writable, or that is a directory, is refused.  On failure the
// temporary file is removed and `target` is untouched.
IoError replace_atomically(const std::string& target, std::string_view data);

// True when `path` names a regular file (symbolic links followed).
bool is_regular_file(const std::string& path);

// Renames `path` to `path` + ".corrupt-" + a local time stamp (with ".2",
// ".3", ... appended when that name is taken).  `moved_to` receives the new
// name.
IoError move_aside(const std::string& path, std::string& moved_to);

}  // namespace metadata::kern
