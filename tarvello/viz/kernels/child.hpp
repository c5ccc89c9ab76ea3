// The supervised child as the kernel sees it: a process handle that no later
// process can take over (pidfd), its state without collecting it, the
// members of its group that carry its launch mark, the file its output goes
// to, and the lock its mirror is held by.  No Python here.
#pragma once
#include <tvk/atomic_file.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace viz::kern {

using tvk::OsError;

// A pidfd of `pid`: a descriptor naming that process and never a later one
// that gets the same ID.  -1 with the error when the kernel has none
// (ENOSYS before Linux 5.3) or the process is gone (ESRCH).
int open_pidfd(long pid, OsError& error);

// The child's state, asked without collecting it: an exited child stays a
// zombie, so neither its ID nor its group ID can go to another process
// until it is collected.  With `pidfd` < 0 the ID itself is asked (waitid
// answers only for children of this process).
struct ChildStatus {
  enum State { running, exited, collected } state = running;
  int code = 0;  // exited: the exit status, or minus the signal that ended it
  OsError error;
};
ChildStatus child_status(int pidfd, long pid);

// SIGKILL to the child alone, through its pidfd when there is one; a child
// that is already gone is no error.
OsError kill_child(int pidfd, long pid);

// SIGKILL to the whole process group `group` (killpg).
OsError kill_group(long group);

// The group ID of `pid` as /proc/<pid>/stat gives it, or -1.
long stat_group(const std::string& proc_root, long pid);

// Whether `pid` is a member of `group` whose environment holds the entry
// `mark` ("NAME=value").  When it is and `kill` is set, SIGKILL is sent
// through a pidfd opened before the checks, and only if that process still
// lives after them: a process that took the ID meanwhile is never signalled.
bool marked_member(const std::string& proc_root, long pid, long group, std::string_view mark, bool kill,
                   OsError& error);

// Kills every process of `group` that carries `mark` (see marked_member),
// scanning /proc again while the previous round found any (processes forked
// meanwhile), at most `rounds` times.  Returns how many were signalled.
size_t kill_marked_members(const std::string& proc_root, long group, std::string_view mark, int rounds, OsError& error);

// A file of this process's own for the child's output: unnamed in `dir`
// (O_TMPFILE) or, where the file system has no unnamed files, made under a
// random name and unlinked at once.  Opened for reading and appending.
int open_output_file(const std::string& dir, OsError& error);

// Frees the storage of the file before its last `keep` bytes (whole blocks;
// the length stays, the freed head reads as zeros), so the output takes about
// `keep` bytes of storage however much the child writes.  A file system that
// cannot punch holes keeps the whole file.
void trim_output(int fd, size_t keep);

// The last `max_lines` lines within the file's last `max_bytes` bytes, NUL
// bytes (a freed head) left out; a line cut by the start of the read is
// dropped.
std::string output_tail(int fd, size_t max_bytes, size_t max_lines);

}  // namespace viz::kern
