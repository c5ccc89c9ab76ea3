// Locks of lock files from binding code (`#include <tv/locks.hpp>`): the
// exclusive flock of the tvk::file_lock kernel, waited for with the GIL
// released.
//
//   tv::FileLock lock(tv::fs_bytes(path) + ".lock");   // one writer at a time
//   tv::WorkspaceLock held(workspace, timeout, true);    // re-entrant per process
#pragma once
#include <pybind11/pybind11.h>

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

// A hold of a removed-kind lock file that nests within the process: the
// first hold opens the file and takes LOCK_EX, further holds (from any thread and any of the
// package's modules) only count, and the last release unlocks.  So code that
// holds the lock may call code that takes it again.  The count lives in the
// interpreter, shared by every module.
class HeldLock {
 public:
  HeldLock() = default;
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // Takes a hold of `lock_path` (file-system bytes), waiting at most
  // `seconds` (negative: as long as it takes) for another process.  Returns
  // false when the time ran out (nothing held); raises OSError for other
  // failures, and the pending error when a signal handler raises meanwhile.
  bool acquire(const std::string& lock_path, double seconds);
  void release();
  bool held() const { return !path_.empty(); }

 private:
  std::string path_;
  void* table_ = nullptr;  // the process's table of holds
};

// The lock of a workspace: a HeldLock on "<workspace>/.tarvello.lock" (the
// workspace's real path, so every spelling of it shares one count; the file
// is removed on the last release), taken by every step that regenerates the
// workspace's project or runs it.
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
