// Locks of lock files from binding code (`#include <tv/locks.hpp>`): the
// exclusive flock of the tvk::file_lock kernel, waited for with the GIL
// released.
//
//   tv::FileLock lock(tv::fs_bytes(path) + ".lock");   // one writer at a time
//   tv::WorkspaceLock held(workspace, timeout, true);    // re-entrant per thread
#pragma once
#include <pybind11/pybind11.h>

#include <sys/types.h>

#include <string>

#include "tvk/file_lock.hpp"

namespace tv {
namespace py = pybind11;

// Holds LOCK_EX on a lock file (file-system bytes, created when missing)
// while it lives, waiting as long as another holder keeps it, following the
// protocol of the file's kind (tvk/file_lock.hpp).  Raises OSError naming the
// lock file.  Not re-entrant: a second FileLock on the same file in the same
// process waits for the first.
class FileLock {
 public:
  explicit FileLock(std::string lock_path, tvk::LockFile kind = tvk::LockFile::kept);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::string path_;
  tvk::LockFile kind_;
  int fd_ = -1;
};

// A hold of a removed-kind lock file that belongs to the thread that took
// it and nests within that thread: its first hold opens the file and takes
// LOCK_EX, its further holds (from any of the package's modules) only count,
// and its last release unlocks.  So code that holds the lock may call code
// that takes it again.  Another thread of the process waits for the last
// release as another process waits for the file lock; a forked child holds
// nothing of its parent's holds.  The counts live in the interpreter, shared
// by every module.
class HeldLock {
 public:
  HeldLock() = default;
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // Takes a hold of `lock_path` (file-system bytes), waiting at most
  // `seconds` (negative: as long as it takes) for another thread or process.  Returns
  // false when the time ran out (nothing held); raises OSError for other
  // failures, and the pending error when a signal handler raises meanwhile.
  bool acquire(const std::string& lock_path, double seconds);
  void release();
  bool held() const { return !path_.empty(); }

 private:
  std::string path_;
  void* table_ = nullptr;  // the process's table of holds
  pid_t pid_ = 0;          // the process that took the hold
};

// The lock of a workspace: a HeldLock on "<workspace>/.tarvello.lock" (the
// workspace's real path, so every spelling of it shares one count; the file
// is removed on the last release), taken by every step that regenerates the
// workspace's project or runs it.  Nothing a holder runs on other threads
// (Kedro's dataset loads and the hooks they call) takes it.
// `timeout` is a number of seconds (a setting's value); past it, TimeoutError
// names the workspace and the setting `setting`.  With `create`, a missing
// workspace directory is made first; without it, a missing workspace is not
// locked.
class WorkspaceLock {
 public:
  WorkspaceLock(py::handle workspace, py::handle timeout, bool create, const char* setting = "WORKSPACE_LOCK_TIMEOUT");
  WorkspaceLock(const WorkspaceLock&) = delete;
  WorkspaceLock& operator=(const WorkspaceLock&) = delete;

 private:
  HeldLock hold_;
};

// The lock file's name in a workspace.
inline constexpr const char* workspace_lock_name = ".tarvello.lock";

}  // namespace tv
