// Opening files that strangers may have placed: no Python headers.
//
// A reader given a FIFO waits in open() for a writer that may never come, and
// a device can be read for ever, so files are opened here without waiting
// (O_NONBLOCK) and refused unless the open descriptor is a regular file; the
// check is made on the descriptor itself, so nothing can be swapped in
// between.
//
// A folder that other users may write into (a shared workspace) can hold a
// symbolic link where a file or folder of ours is expected.  tvk::Folder
// holds such a folder open and reaches its entries through the descriptor,
// never through a link: what it reads, locks, writes and renames stays in
// that folder.
#pragma once
#include <fcntl.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "tvk/atomic_file.hpp"

namespace tvk {

// The errno of a name that holds neither a regular file nor a folder where a
// regular file is read (a FIFO, a socket, a device); tv::raise_file_error
// gives it the text "Not a regular file".
inline constexpr int kNotRegularFile = EINVAL;

// Opens a regular file for reading, close-on-exec, without waiting: EISDIR
// for a folder, kNotRegularFile for anything else that is not a regular
// file.  Links are followed unless `follow_links` is false (then ELOOP).
// `dirfd` may be AT_FDCWD.  Errors name `shown`.  On success `fd` is open in
// blocking mode.
OsError open_regular_at(int dirfd, const std::string& name, bool follow_links, const std::string& shown, int& fd);
inline OsError open_regular(const std::string& path, int& fd) {
  return open_regular_at(AT_FDCWD, path, true, path, fd);
}

// Reads an open file to its end.
OsError read_to_end(int fd, const std::string& shown, std::string& out);

// A folder held open; its entries are reached through the descriptor,
// never through a symbolic link.  Errors name the folder's path joined with
// the entry's name.
class Folder {
 public:
  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // Opens `path` (links in it followed: it is the caller's own path).
  OsError open(const std::string& path);
  // Opens the sub-folder `name` of `parent` into this object; a link there
  // is refused (ELOOP).  With `create` a missing one is made first (mode
  // 0777 less the umask).
  OsError open_sub(const Folder& parent, const std::string& name, bool create);

  const std::string& path() const { return path_; }
  std::string shown(const std::string& name) const;
  int fd() const { return fd_; }

  // Whether anything (a link included) holds `name`; errors other than
  // ENOENT come back in `err`.
  bool holds(const std::string& name, OsError& err) const;
  // Whether `name` is a symbolic link.
  bool is_link(const std::string& name) const;
  // Whether `name` is a regular file (not a link).
  bool is_regular(const std::string& name) const;
  // The whole regular file `name` (ELOOP for a link, EISDIR for a folder,
  // kNotRegularFile for a FIFO, a socket or a device).
  OsError read(const std::string& name, std::string& out) const;
  // Writes `data` as `name` atomically: a new temporary file in this folder
  // (exclusive, unpredictable name), flushed, renamed onto `name` and the
  // folder flushed.  A link at `name` is refused (ELOOP), never written
  // through or replaced.  `options.placement` must be replace.
  OsError write_atomically(const std::string& name, std::string_view data, const AtomicOptions& options = {}) const;
  // Holds LOCK_EX on the lock file `name` (created when missing, kept
  // afterwards), waiting as long as another holder keeps it; a link, or
  // anything but a regular file, is refused.  Release with tvk::unlock(fd).
  OsError lock(const std::string& name, int& fd) const;
  // Removes `name` (a link itself, never its target).
  OsError remove(const std::string& name) const;
  // Renames `from` to `to` within the folder, `to` only when it is free.
  OsError rename_free(const std::string& from, const std::string& to) const;

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace tvk
