/*
 * Deletes a directory tree through open directory descriptors, so that links are unlinked instead
 * of followed. clear_files unlinks plain entries and stops at the first subdirectory it meets;
 * remove_tree descends into that one, empties it the same way, climbs back through "..", removes
 * it by name and scans the parent again. The stack remembers the device and inode of each level
 * above, which the climb checks before anything more is deleted.
 */
#include "tvk/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tvk {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Level {
  dev_t dev;
  ino_t ino;
  std::string name;  // its name in the level above
};

// The first subdirectory of `fd` after every other entry of it is unlinked:
// true with its name, false when the directory is empty now.  0 or an errno.
int clear_files(int fd, dev_t dev, std::string& subdir, bool& found) {
  found = false;
  // closedir closes the descriptor it was given, so the listing gets a duplicate and the caller's
  // `fd` stays open for the *at calls.
  const int listing = ::dup(fd);
  if (listing < 0) return errno;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    const int err = errno;
    ::close(listing);
    return err;
  }
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report a type. The entry itself is examined, not its target, so a
    // link to a directory counts as a file.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        err = errno;
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
      if (is_dir && st.st_dev != dev) {
        err = EXDEV;
        break;
      }
    }
    if (is_dir) {
      subdir = name;
      found = true;
      // Entries listed after this one stay for the next scan, once the subdirectory is gone.
      break;
    }
    if (::unlinkat(fd, name, 0) != 0 && errno != ENOENT) {
      err = errno;
      break;
    }
  }
  ::closedir(d);
  return err;
}

}  // namespace

OsError remove_tree(const std::string& path) {
  if (path.empty()) return {ENOENT, path};
  const std::string parent = parent_directory(path);
  std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty() || base == "." || base == "..") return {EINVAL, path};
  // Links are followed in the parent part of the path; only the last component must not be one.
  const int top = ::open(parent.c_str(), kDirFlags & ~O_NOFOLLOW);
  // Without a parent there is nothing to remove, which counts as success.
  if (top < 0) return {errno == ENOENT ? 0 : errno, path};
  int fd = ::openat(top, base.c_str(), kDirFlags);
  if (fd < 0) {
    int err = errno;
    // `path` is a file or a link: it is unlinked itself, and a link's target stays untouched.
    if (err == ENOTDIR || err == ELOOP) err = ::unlinkat(top, base.c_str(), 0) == 0 ? 0 : errno;
    ::close(top);
    return {err == ENOENT ? 0 : err, path};
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    ::close(top);
    return {err, path};
  }
  const dev_t dev = st.st_dev;
  std::vector<Level> stack;  // the directories above the current one, below `path`
  Level current{st.st_dev, st.st_ino, base};
  int err = 0;
  for (;;) {
    std::string subdir;
    bool found = false;
    err = clear_files(fd, dev, subdir, found);
    if (err) break;
    if (found) {
      const int child = ::openat(fd, subdir.c_str(), kDirFlags);
      if (child < 0) {
        // Replaced by something that is no directory: unlinked as one.
        if ((errno == ENOTDIR || errno == ELOOP) && ::unlinkat(fd, subdir.c_str(), 0) == 0) continue;
        err = errno;
        break;
      }
      if (::fstat(child, &st) != 0 || st.st_dev != dev) {
        err = st.st_dev != dev ? EXDEV : errno;
        ::close(child);
        break;
      }
      stack.push_back(current);
      current = Level{st.st_dev, st.st_ino, subdir};
      ::close(fd);
      fd = child;
      continue;
    }
    if (stack.empty()) break;  // `path` itself is empty now
    // Up through "..", which must still be the directory we came down from.
    const int up = ::openat(fd, "..", kDirFlags);
    if (up < 0) {
      err = errno;
      break;
    }
    if (::fstat(up, &st) != 0) {
      err = errno;
      ::close(up);
      break;
    }
    // If the directory was moved meanwhile, ".." leads elsewhere, and going on would delete
    // entries outside the tree.
    if (st.st_dev != stack.back().dev || st.st_ino != stack.back().ino) {
      err = ESTALE;
      ::close(up);
      break;
    }
    ::close(fd);
    fd = up;
    // `fd` is the parent by now, so the emptied directory's name resolves in the right place.
    if (::unlinkat(fd, current.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      err = errno;
      break;
    }
    current = stack.back();
    stack.pop_back();
  }
  ::close(fd);
  if (!err && ::unlinkat(top, base.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) err = errno;
  ::close(top);
  return {err, err ? path : std::string()};
}

}  // namespace tvk
