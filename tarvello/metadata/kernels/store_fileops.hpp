// File operations of the statistics store: moving an unreadable file aside.
// No Python headers; callers turn a tvk::OsError into the interpreter's
// OSError.  The file itself is rewritten through tvk::Folder (its folder held
// open, never through a link), under the exclusive lock of its sibling lock
// file.
#pragma once
#include <tvk/open_file.hpp>

#include <string>

namespace metadata::kern {

using tvk::OsError;

// Renames the regular file `name` of `folder` to `name` + ".corrupt-" + a
// local time stamp (with ".2", ".3", ... appended when that name is taken).
// `moved_to` receives the new name.  Anything but a regular file is left.
OsError move_aside(const tvk::Folder& folder, const std::string& name, std::string& moved_to);

}  // namespace metadata::kern
