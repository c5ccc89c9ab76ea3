// Removing a directory tree: no Python headers.
//
// The walk holds two descriptors at most, whatever the depth: it goes down
// with openat() (never following a link, never into another file system)
// and back up through "..", checked against the device and inode it came
// from, unlinking each entry with unlinkat().  Nothing recurses, so no depth
// of nesting exhausts a stack or the descriptor table.  A link is removed,
// never followed.  The first failure ends the walk and is returned.
#pragma once
#include <string>

#include "tvk/atomic_file.hpp"

namespace tvk {

// Removes `path` and everything below it.  A missing path is no error; a
// path that is not a directory is unlinked.
OsError remove_tree(const std::string& path);

}  // namespace tvk
