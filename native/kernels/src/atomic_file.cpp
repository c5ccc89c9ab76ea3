/*
 * Replaces a file by writing the new contents under a temporary name in the target's own folder
 * and then moving them onto the target in one step, so a reader meets either the old contents or
 * the new. The calls run in order: open(), any number of write() calls, then commit(), which
 * flushes, renames and syncs the folder. Until the rename succeeds the object owns the temporary
 * file, and discard(), also run by the destructor and by a new open(), closes and unlinks it.
 */
#include "tvk/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace tvk {

namespace {

// Room left in a file name for the temporary name's additions.
constexpr size_t kMaxBaseInTempName = 200;

std::string name_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int rename_no_replace(const std::string& from, const std::string& to) {
  long r = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (r == 0) return 0;
  // EINVAL and ENOSYS say that the flag or the call itself is unsupported; other errors, such as
  // EEXIST for a taken name, are final.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the no-replace rename: a hard link is made only
  // where nothing exists, then the temporary name is dropped.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::string parent_directory(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/x" the slash is at 0, and the cut below would give an empty path instead of the root.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  // EINVAL marks a folder that cannot be synchronised and counts as done. The errno is taken
  // before close() can change it.
  int err = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return err;
}

std::string unpredictable_token(size_t length) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
      static thread_local std::mt19937_64 fallback{std::random_device{}()};
      r = fallback();
    }
    // 36^12 is below 2^64, so one 64-bit draw is enough for twelve digits; a length of 20 takes a
    // second draw for the other eight.
    for (int k = 0; k < 12 && out.size() < length; ++k, r /= 36) out.push_back(digits[r % 36]);
  }
  return out;
}

AtomicFile::~AtomicFile() { discard(); }

OsError AtomicFile::open(const std::string& target, const AtomicOptions& options) {
  discard();
  target_ = target;
  options_ = options;
  flushed_ = placed_ = false;
  int mode = options.mode;
  struct stat st;
  // lstat() judges the name itself, so a link at the target brings neither its read-only state nor
  // its mode into play.
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (options.refuse_read_only && ::access(target.c_str(), W_OK) != 0) return {errno, target};
    if (options.keep_mode) mode = static_cast<int>(st.st_mode & 07777);
  }
  const std::string dir = parent_directory(target);
  // The cut leaves room for two dots, twelve token characters and ".tmp": at most 218 bytes, under
  // the usual limit of 255.
  std::string base = name_of(target).substr(0, kMaxBaseInTempName);
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = dir + "/." + base + "." + unpredictable_token(12) + ".tmp";
    // A chosen mode is set once the file is ours; until then only we may
    // open it.
    int fd;
    do {
      // A negative mode means that none was chosen, so the umask decides, as for an ordinary new
      // file.
      fd = ::open(candidate.c_str(), flags, mode < 0 ? 0666 : 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      if (mode >= 0 && mode != 0600) ::fchmod(fd, static_cast<mode_t>(mode));
      fd_ = fd;
      temp_ = std::move(candidate);
      return {};
    }
    // Only a name collision is worth another token; a missing folder or a full disk would fail the
    // same way each time.
    if (errno != EEXIST) return {errno, target};
  }
  return {EEXIST, target};
}

OsError AtomicFile::write(std::string_view data) {
  if (fd_ < 0) return {EBADF, target_};
  const char* at = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, target_};
    }
    // Without progress the loop would never end, so a zero-byte write is reported as an I/O error.
    if (n == 0) return {EIO, target_};
    at += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

OsError AtomicFile::flush() {
  if (flushed_) return {};
  if (fd_ < 0) return {EBADF, target_};
  // EINVAL: a file that cannot be synchronised at all.
  if (::fsync(fd_) != 0 && errno != EINVAL) return {errno, target_};
  int fd = fd_;
  // Cleared before the close is judged: after a failed close() the number may already belong to
  // another file, and discard() must not close it again.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return {errno, target_};
  flushed_ = true;
  return {};
}

OsError AtomicFile::commit() { return commit(target_, options_.placement); }

OsError AtomicFile::commit(const std::string& target, Placement placement) {
  if (placed_ || temp_.empty()) return {EBADF, target};
  if (OsError e = flush()) return e;
  int err = 0;
  if (placement == Placement::replace) {
    if (::rename(temp_.c_str(), target.c_str()) != 0) err = errno;
  } else {
    err = rename_no_replace(temp_, target);
  }
  if (err) return {err, target};
  // Set before the folder is synced: if that sync fails, the caller gets an error although the new
  // file is already in place, and discard() has nothing left to unlink.
  placed_ = true;
  temp_.clear();
  if (int e = sync_directory(parent_directory(target))) return {e, target};
  return {};
}

void AtomicFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!placed_ && !temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

OsError write_file_atomically(const std::string& target, std::string_view data, const AtomicOptions& options) {
  AtomicFile file;
  // On each early return the destructor of `file` removes the temporary file.
  if (OsError e = file.open(target, options)) return e;
  if (OsError e = file.write(data)) return e;
  return file.commit();
}

}  // namespace tvk
