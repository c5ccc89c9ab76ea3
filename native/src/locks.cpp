#include "tv/locks.hpp"

#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "tv/convert.hpp"
#include "tv/errors.hpp"
#include "tv/files.hpp"
#include "tvk/file_lock.hpp"

namespace tv {

namespace {

// Waits are cut into slices so that a signal (Ctrl-C) is seen meanwhile.
constexpr double kSlice = 0.2;

// The holds of this process, one entry per lock file.  A hold belongs to
// the thread that took it: that thread's further holds only count, while
// any other thread waits for the last release, as another process waits
// for the file lock.  Only one thread of the process opens and locks the
// file at a time, so the exclusion between threads never rests on how the
// file system implements flock.  Every module links its own copy of this
// library, so the table is kept once, in the interpreter's dictionary, and
// found there by each copy.
struct LockTable {
  struct Entry {
    int fd = -1;
    long holds = 0;
    std::thread::id owner;  // the holding thread, or the one taking the file lock
    bool taking = false;    // `owner` waits for the file lock
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Entry> entries;
  pid_t pid = ::getpid();  // the process the entries belong to
};

constexpr const char* kTableKey = "tarvello.lock_table.v2";

// A forked child has none of its parent's threads: its copy of the mutex
// and the condition is made new (the fork waits until no thread is inside
// the table), and its copy of the entries is dropped at the next use
// (forget_inherited), since the holds are the parent's.
LockTable* forked_table = nullptr;
void table_before_fork() { forked_table->mutex.lock(); }
void table_after_fork_parent() { forked_table->mutex.unlock(); }
void table_after_fork_child() {
  new (&forked_table->mutex) std::mutex();
  new (&forked_table->changed) std::condition_variable();
}

// Called with the GIL held, so two first calls cannot both create it.
LockTable& lock_table() {
  PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (dict == nullptr) runtime_error("No interpreter state for the lock table");
  PyObject* found = PyDict_GetItemString(dict, kTableKey);  // borrowed
  if (found != nullptr) {
    void* table = PyCapsule_GetPointer(found, kTableKey);
    if (table == nullptr) throw py::error_already_set();
    return *static_cast<LockTable*>(table);
  }
  // Lives as long as the process: holds may outlast any one module.
  auto* table = new LockTable();
  auto capsule = py::reinterpret_steal<py::object>(PyCapsule_New(table, kTableKey, nullptr));
  if (!capsule || PyDict_SetItemString(dict, kTableKey, capsule.ptr()) != 0) throw py::error_already_set();
  // One table per process (the modules declare no support for several
  // interpreters), so one registration suffices.
  if (forked_table == nullptr) {
    forked_table = table;
    ::pthread_atfork(table_before_fork, table_after_fork_parent, table_after_fork_child);
  }
  return *table;
}

// Called with the table's mutex held.  In a forked child the entries are
// the parent's holds, not this process's: their descriptors are closed
// without unlocking (which would release the parent's lock, as the open
// file is shared) and without removing the file.
void forget_inherited(LockTable& table) {
  const pid_t pid = ::getpid();
  if (table.pid == pid) return;
  for (auto& [path, entry] : table.entries) {
    if (entry.fd >= 0) ::close(entry.fd);
  }
  table.entries.clear();
  table.pid = pid;
}

using Clock = std::chrono::steady_clock;

double remaining(double seconds, Clock::time_point start) {
  if (seconds < 0) return kSlice;
  double left = seconds - std::chrono::duration<double>(Clock::now() - start).count();
  return left < 0 ? 0 : std::min(left, kSlice);
}

}  // namespace

FileLock::FileLock(std::string lock_path, tvk::LockFile kind) : path_(std::move(lock_path)), kind_(kind) {
  tvk::OsError err;
  {
    // Waiting for another writer must not hold the interpreter.
    py::gil_scoped_release unlocked;
    err = tvk::lock_exclusive(path_, fd_, kind_);
  }
  if (err) raise_os_error(err);
}

FileLock::~FileLock() { tvk::unlock(path_, fd_, kind_); }

bool HeldLock::acquire(const std::string& lock_path, double seconds) {
  if (held()) runtime_error("The lock is already held by this object");
  LockTable& table = lock_table();
  table_ = &table;
  const std::thread::id self = std::this_thread::get_id();
  const auto start = Clock::now();
  // First: count one more hold of this thread, or become the thread that
  // takes the file lock, or wait while another thread holds or takes it.
  for (;;) {
    enum { joined, taking, waiting } state;
    {
      py::gil_scoped_release unlocked;
      std::unique_lock<std::mutex> guard(table.mutex);
      forget_inherited(table);
      LockTable::Entry& entry = table.entries[lock_path];
      if (entry.holds > 0 && entry.owner == self) {
        ++entry.holds;
        state = joined;
      } else if (entry.holds == 0 && !entry.taking) {
        entry.taking = true;
        entry.owner = self;
        state = taking;
      } else {
        table.changed.wait_for(guard, std::chrono::duration<double>(remaining(seconds, start)));
        state = waiting;
      }
    }
    if (state == joined) {
      path_ = lock_path;
      pid_ = ::getpid();
      return true;
    }
    if (state == taking) break;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (seconds >= 0 && remaining(seconds, start) <= 0) return false;
  }

  // This thread takes the file lock; whatever happens, the others learn
  // the outcome.
  int fd = -1;
  auto settle = [&](bool locked) {
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> guard(table.mutex);
    LockTable::Entry& entry = table.entries[lock_path];
    entry.taking = false;
    if (locked) {
      entry.fd = fd;
      entry.holds = 1;
    } else {
      table.entries.erase(lock_path);
    }
    table.changed.notify_all();
  };
  constexpr tvk::LockFile kind = tvk::LockFile::removed;
  for (;;) {
    tvk::OsError err = tvk::open_lock_file(lock_path, fd, kind);
    if (err) {
      settle(false);
      raise_os_error(err);
    }
    int code;
    for (;;) {
      const double slice = remaining(seconds, start);
      {
        py::gil_scoped_release unlocked;
        code = tvk::lock_descriptor(fd, slice);
      }
      if (code != ETIMEDOUT || (seconds >= 0 && remaining(seconds, start) <= 0)) break;
      if (PyErr_CheckSignals() != 0) {
        tvk::unlock(fd);
        settle(false);
        throw py::error_already_set();
      }
    }
    if (code != 0) {
      tvk::unlock(fd);
      settle(false);
      if (code == ETIMEDOUT) return false;
      raise_os_error(code, lock_path);
    }
    if (tvk::still_named(lock_path, fd)) break;
    tvk::unlock(fd);  // removed by its previous holder: lock the new one
  }
  settle(true);
  path_ = lock_path;
  pid_ = ::getpid();
  return true;
}

void HeldLock::release() {
  if (!held()) return;
  auto& table = *static_cast<LockTable*>(table_);
  {
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> guard(table.mutex);
    forget_inherited(table);
    auto it = table.entries.find(path_);
    // A hold taken before this process was forked is the parent's.
    if (pid_ == table.pid && it != table.entries.end() && --it->second.holds == 0) {
      tvk::unlock(path_, it->second.fd, tvk::LockFile::removed);
      table.entries.erase(it);
      table.changed.notify_all();
    }
  }
  path_.clear();
}

WorkspaceLock::WorkspaceLock(py::handle workspace, py::handle timeout, bool create, const char* setting) {
  double seconds = -1;
  try {
    seconds = PyFloat_AsDouble(float_of(timeout).ptr());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
  }
  if (!(seconds >= 0) || std::isinf(seconds)) {
    value_error(format("{} must be a finite, non-negative number of seconds, not {}", setting, tv::repr(timeout)));
  }
  py::object dir = path_object(workspace);
  if (create) {
    dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  } else if (!truthy(dir.attr("is_dir")())) {
    return;
  }
  const std::string bytes = fs_bytes(dir);
  char resolved[PATH_MAX];
  if (::realpath(bytes.c_str(), resolved) == nullptr) raise_os_error(errno, bytes);
  std::string lock_path(resolved);
  if (lock_path != "/") lock_path += '/';
  lock_path += workspace_lock_name;
  if (!hold_.acquire(lock_path, seconds)) {
    raise(PyExc_TimeoutError,
          format("Workspace '{}' is in use by another process or thread: its lock '{}' was not free within {} s "
                 "(raise {} to wait longer)",
                 tv::str(dir), utf8(fs_name(lock_path)), tv::str(timeout), setting));
  }
}

}  // namespace tv
