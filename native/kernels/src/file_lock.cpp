/*
 * Coordinates processes through flock() on lock files. lock_exclusive() opens the file, waits for
 * the lock and, for files that are removed on release, starts over if the name no longer leads to
 * what it locked. The caller owns the returned descriptor until unlock(), and must pass the same
 * kind to both calls.
 */
#include "tvk/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace tvk {

OsError open_lock_file(const std::string& lock_path, int& fd, LockFile kind) {
  fd = -1;
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (kind == LockFile::removed ? O_NOFOLLOW : 0);
  int f;
  do {
    f = ::open(lock_path.c_str(), flags, 0666);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return {errno, lock_path};
  fd = f;
  return {};
}

int lock_descriptor(int fd, double seconds) {
  if (seconds < 0) {
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
  }
  // flock has no time-out: retry without blocking, the pause growing from
  // 1 ms to 50 ms, until the deadline.
  using clock = std::chrono::steady_clock;
  const auto deadline =
      clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    const auto now = clock::now();
    // Tested after a failed attempt, so a time-out of 0 still tries once.
    if (now >= deadline) return ETIMEDOUT;
    // The sleep is cut to the time left, so the last pause does not overrun the deadline by
    // design.
    std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Device and inode together identify a file. If either lookup fails, the name counts as lost and
// the caller locks again.
bool still_named(const std::string& lock_path, int fd) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::lstat(lock_path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

OsError lock_exclusive(const std::string& lock_path, int& fd, LockFile kind) {
  fd = -1;
  for (;;) {
    int f = -1;
    if (OsError e = open_lock_file(lock_path, f, kind)) return e;
    if (int err = lock_descriptor(f, -1)) {
      ::close(f);
      return {err, lock_path};
    }
    // A waiter may get the lock on a file its previous holder has just unlinked. Another process
    // could then create and lock a new file of that name, and both would believe they hold the
    // lock.
    if (kind == LockFile::kept || still_named(lock_path, f)) {
      fd = f;
      return {};
    }
    ::close(f);  // removed by its previous holder: lock the new one
  }
}

void unlock(int fd) {
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

void unlock(const std::string& lock_path, int fd, LockFile kind) {
  if (fd < 0) return;
  // Unlinked while the lock is still held; after the release, the name could already belong to the
  // next holder's file.
  if (kind == LockFile::removed) ::unlink(lock_path.c_str());
  unlock(fd);
}

OsError open_private_lock_file(const std::string& lock_path, int& fd) {
  do {
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {errno, lock_path};
  struct stat st;
  // The open file itself is checked: it must be a regular file owned by the effective user, or the
  // answer is EACCES.
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    err = EACCES;
  }
  if (err != 0) {
    ::close(fd);
    fd = -1;
    return {err, lock_path};
  }
  return {};
}

int try_lock(int fd, bool exclusive) {
  int rc;
  do {
    rc = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // EWOULDBLOCK here means that another holder has a conflicting lock.
  return rc == 0 ? 0 : errno;
}

}  // namespace tvk
