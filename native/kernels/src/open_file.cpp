/*
 * Reads, locks, writes and renames files in places where others may have put a link, a FIFO or a
 * device. The free functions open without waiting and then judge the open descriptor; Folder
 * reaches its entries relative to fd_, so a later change to the folder's path does not redirect
 * it, and path_ serves only for error texts. A Folder must be opened before its entry methods are
 * used. Names must be plain entry names, since the no-follow flags look only at the last part of a
 * path.
 */
#include "tvk/open_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tvk/file_lock.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace tvk {

namespace {

// The refusal of what an open descriptor holds when a regular file is
// wanted, or 0.
int not_regular(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISREG(st.st_mode)) return 0;
  return S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
}

// The mode counts only when the flags include O_CREAT. A call broken off by a signal is repeated,
// and the errno of a failure is left for the caller.
int open_at(int dirfd, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

OsError open_regular_at(int dirfd, const std::string& name, bool follow_links, const std::string& shown, int& fd) {
  fd = -1;
  // O_NONBLOCK: a FIFO without a writer, or a device, must not hold the open.
  const int f = open_at(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW), 0);
  if (f < 0) return {errno, shown};
  int err = not_regular(f);
  if (err == 0) {
    // F_SETFL replaces the status flags as a set, so they are read first and only the one bit is
    // cleared.
    const int flags = ::fcntl(f, F_GETFL);
    if (flags < 0 || ::fcntl(f, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err != 0) {
    ::close(f);
    return {err, shown};
  }
  // Handed over only after each check has passed; on failure the caller sees -1 and has nothing to
  // close.
  fd = f;
  return {};
}

OsError read_to_end(int fd, const std::string& shown, std::string& out) {
  out.clear();
  char block[65536];
  for (;;) {
    ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {errno, shown};
    }
    // Only a read of 0 bytes marks the end; a short read just adds its part. After an error, `out`
    // keeps what was read so far.
    if (got == 0) return {};
    out.append(block, static_cast<size_t>(got));
  }
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Folder::shown(const std::string& name) const {
  // Avoids a doubled slash: "/" and "a" give "/a", "/d" and "a" give "/d/a".
  if (path_.empty() || path_.back() == '/') return path_ + name;
  return path_ + "/" + name;
}

OsError Folder::open(const std::string& path) {
  if (fd_ >= 0) ::close(fd_);
  path_ = path;
  fd_ = open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY, 0);
  if (fd_ < 0) return {errno, path};
  return {};
}

OsError Folder::open_sub(const Folder& parent, const std::string& name, bool create) {
  if (fd_ >= 0) ::close(fd_);
  path_ = parent.shown(name);
  if (create && ::mkdirat(parent.fd(), name.c_str(), 0777) != 0 && errno != EEXIST) return {errno, path_};
  // The name may have existed before, so it is judged here: only a real folder opens.
  fd_ = open_at(parent.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (fd_ < 0) {
    // Saved before is_link(), whose own system call may change errno.
    int err = errno;
    // A link to a folder fails as "not a folder" with O_DIRECTORY: say what
    // it is.
    if (err == ENOTDIR && parent.is_link(name)) err = ELOOP;
    return {err, path_};
  }
  return {};
}

bool Folder::holds(const std::string& name, OsError& err) const {
  struct stat st{};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // `err` is written only for a real failure, so a caller must look at it before reading false as
  // a free name.
  if (errno != ENOENT) err = {errno, shown(name)};
  return false;
}

bool Folder::is_link(const std::string& name) const {
  struct stat st{};
  return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

bool Folder::is_regular(const std::string& name) const {
  struct stat st{};
  return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

OsError Folder::read(const std::string& name, std::string& out) const {
  int fd = -1;
  if (OsError e = open_regular_at(fd_, name, false, shown(name), fd)) return e;
  // The result is held so that the descriptor is closed on success and failure alike.
  OsError e = read_to_end(fd, shown(name), out);
  ::close(fd);
  return e;
}

OsError Folder::write_atomically(const std::string& name, std::string_view data, const AtomicOptions& options) const {
  const std::string target = shown(name);
  // The final renameat() replaces whatever holds the name, so a request for no-replace placement
  // is refused before anything is created.
  if (options.placement != Placement::replace) return {EINVAL, target};
  int mode = options.mode;
  struct stat st{};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return {ELOOP, target};
    // Other kinds pass with the mode from the options. A folder at `name` makes the rename at the
    // end fail, and the temporary file is then removed.
    if (S_ISREG(st.st_mode)) {
      if (options.refuse_read_only && ::faccessat(fd_, name.c_str(), W_OK, AT_SYMLINK_NOFOLLOW) != 0) {
        return {errno, target};
      }
      if (options.keep_mode) mode = static_cast<int>(st.st_mode & 07777);
    }
  }
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The name has the same layout as AtomicFile's, but it is opened relative to the held folder
    // instead of by path.
    temp.assign(1, '.');
    temp.append(name, 0, 200).append(1, '.').append(unpredictable_token(12)).append(".tmp");
    // Until a chosen mode is set, only we may open the file.
    fd = open_at(fd_, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode < 0 ? 0666 : 0600);
    if (fd < 0 && errno != EEXIST) return {errno, target};
  }
  if (fd < 0) return {EEXIST, target};
  // The errno comes in by value, read before close() and unlinkat() can change it.
  auto fail = [&](int err) -> OsError {
    if (fd >= 0) ::close(fd);
    ::unlinkat(fd_, temp.c_str(), 0);
    return {err, target};
  };
  // fchmod() is not subject to the umask, so the file gets exactly the chosen bits. It runs before
  // any data is written.
  if (mode >= 0 && mode != 0600 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno);
  const char* at = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return fail(EIO);
    at += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 && errno != EINVAL) return fail(errno);
  const int closing = ::close(fd);
  // Tells fail() that the descriptor is gone, so a failed close or rename does not close it twice.
  fd = -1;
  if (closing != 0 && errno != EINTR) return fail(errno);
  // renameat replaces whatever holds the name, a link that appeared
  // meanwhile included; it never writes through one.
  if (::renameat(fd_, temp.c_str(), fd_, name.c_str()) != 0) return fail(errno);
  // The temporary name no longer exists after the rename, so this returns directly instead of
  // through fail(); on an error here the new contents are already in place.
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EBADF) return {errno, target};
  return {};
}

OsError Folder::lock(const std::string& name, int& fd) const {
  fd = -1;
  // O_NONBLOCK only keeps the open from waiting. It can stay set, because flock() waits unless
  // LOCK_NB is given.
  const int f = open_at(fd_, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
  if (f < 0) return {errno, shown(name)};
  int err = not_regular(f);
  // -1 waits without a limit. No still_named() check follows, as this lock file is meant to stay
  // after release.
  if (err == 0) err = lock_descriptor(f, -1);
  if (err != 0) {
    ::close(f);
    return {err, shown(name)};
  }
  fd = f;
  return {};
}

OsError Folder::remove(const std::string& name) const {
  // With flags of 0 a folder is refused, not removed.
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return {errno, shown(name)};
  ::fsync(fd_);
  return {};
}

OsError Folder::rename_free(const std::string& from, const std::string& to) const {
  if (::syscall(SYS_renameat2, fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) != 0) {
    // EEXIST for a taken `to` returns here, though the error names `from`. In the fallback, flags
    // of 0 make linkat() link a symbolic link itself, not its target.
    if (errno != EINVAL && errno != ENOSYS) return {errno, shown(from)};
    // File systems without the no-replace rename: a hard link is made only
    // where nothing exists, then the old name is dropped.
    if (::linkat(fd_, from.c_str(), fd_, to.c_str(), 0) != 0) return {errno, shown(from)};
    // If this fails, the file keeps both names and the caller gets the error.
    if (::unlinkat(fd_, from.c_str(), 0) != 0) return {errno, shown(from)};
  }
  ::fsync(fd_);
  return {};
}

}  // namespace tvk
