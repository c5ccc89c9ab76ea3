/*
 * Follows and ends a child process through Linux system calls and /proc, and keeps its output in a
 * file without a name. A process is addressed by its pidfd where there is one and by its bare ID
 * otherwise. Group members are recognised by two /proc reads, the group field of stat and a mark
 * in environ, and the killing scan runs again until a round finds nobody or its rounds are used
 * up. The output functions share only a descriptor: one opens it, one frees the head of the file,
 * one reads its end.
 */
#include "kernels/child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace viz::kern {

namespace {

// The largest environment read from /proc/<pid>/environ; the kernel caps an
// executed program's strings far below this.
constexpr size_t kMaxEnviron = size_t{16} << 20;

// Reports like kill: 0, or -1 with errno set. Signal 0 delivers nothing and only tests that the
// process exists. Built without the system call number, it fails with ENOSYS.
int pidfd_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Closes its descriptor on every way out of a scope; a negative value owns nothing. It must not be
// copied, since both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool all_digits(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// The whole content of a small /proc file, at most `limit` bytes; false when
// it cannot be opened or read.
bool read_proc_file(const std::string& path, size_t limit, std::string& out) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return false;
  char buffer[16384];
  while (out.size() < limit) {
    ssize_t got = ::read(f.fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

std::string proc_path(const std::string& proc_root, long pid, const char* leaf) {
  return proc_root + "/" + std::to_string(pid) + "/" + leaf;
}

// Entries are separated by NUL bytes and compared whole, so the mark "A=1" does not match "A=12".
// An environment that cannot be read counts as unmarked.
bool environ_has(const std::string& proc_root, long pid, std::string_view mark) {
  std::string env;
  if (!read_proc_file(proc_path(proc_root, pid, "environ"), kMaxEnviron, env)) return false;
  std::string_view rest(env);
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    if (entry == mark) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

int open_pidfd(long pid, OsError& error) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    error = {errno, ""};
    return -1;
  }
  // pidfds are opened close-on-exec by the kernel.
  return fd;
#else
  (void)pid;
  error = {ENOSYS, ""};
  return -1;
#endif
}

ChildStatus child_status(int pidfd, long pid) {
  ChildStatus out;
  siginfo_t info;
  // With WNOHANG, waitid also returns 0 when the child has not exited. The zeroed si_pid is what
  // tells that case from a real answer.
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = pidfd >= 0
             ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT)
             : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // ECHILD means the child was already waited for, or that the ID is no child of this process.
    if (errno == ECHILD) {
      out.state = ChildStatus::collected;
    } else {
      out.error = {errno, ""};
    }
    return out;
  }
  if (info.si_pid == 0) return out;  // still running
  out.state = ChildStatus::exited;
  // An exit with status 3 gives 3; a death by SIGKILL gives -9, whether or not a core was dumped.
  out.code = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
  return out;
}

OsError kill_child(int pidfd, long pid) {
  int rc = pidfd >= 0 ? pidfd_signal(pidfd, SIGKILL) : ::kill(static_cast<pid_t>(pid), SIGKILL);
  if (rc != 0 && errno != ESRCH) return {errno, ""};
  return {};
}

OsError kill_group(long group) {
  // killpg takes group 0 as the caller's own group, so zero and the -1 of a failed lookup must
  // stop here.
  if (group <= 0) return {ESRCH, ""};
  if (::killpg(static_cast<pid_t>(group), SIGKILL) != 0) return {errno, ""};
  return {};
}

long stat_group(const std::string& proc_root, long pid) {
  std::string stat;
  if (!read_proc_file(proc_path(proc_root, pid, "stat"), 4096, stat)) return -1;
  // "<pid> (<command>) <state> <ppid> <pgrp> ...": the command may hold
  // spaces and parentheses, so the fields are counted after the last ")".
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  const char* p = stat.c_str() + close + 1;
  char* end = nullptr;
  // For "42 (a b) S 7 42 0" the loop steps over "S" and "7"; strtol then skips the blank and reads
  // 42. When no number follows, end stays at p and the result is -1.
  for (int field = 0; field < 2; ++field) {  // state, ppid
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
  }
  long group = std::strtol(p, &end, 10);
  return end == p ? -1 : group;
}

bool marked_member(const std::string& proc_root, long pid, long group, std::string_view mark, bool kill,
                   OsError& error) {
  OsError open_error;
  Fd handle{open_pidfd(pid, open_error)};
  // ENOSYS alone lets the checks go on without a handle; the kill below then goes by ID.
  if (handle.fd < 0 && open_error.code != ENOSYS) return false;  // gone
  if (stat_group(proc_root, pid) != group || !environ_has(proc_root, pid, mark)) return false;
  if (handle.fd >= 0) {
    // Still alive after the reads: they were of this very process, since
    // its ID cannot be given to another one while it lives.
    if (pidfd_signal(handle.fd, 0) != 0) return false;
    if (kill && pidfd_signal(handle.fd, SIGKILL) != 0 && errno != ESRCH) error = {errno, ""};
  } else if (kill && ::kill(static_cast<pid_t>(pid), SIGKILL) != 0 && errno != ESRCH) {
    error = {errno, ""};
  }
  return true;
}

size_t kill_marked_members(const std::string& proc_root, long group, std::string_view mark, int rounds,
                           OsError& error) {
  size_t signalled = 0;
  const long me = ::getpid();
  for (int round = 0; round < rounds; ++round) {
    std::unique_ptr<DIR, DirCloser> procs(opendir(proc_root.c_str()));
    if (!procs) {
      error = {errno, proc_root};
      return signalled;
    }
    size_t found = 0;
    while (dirent* entry = readdir(procs.get())) {
      if (!all_digits(entry->d_name)) continue;
      const long pid = std::strtol(entry->d_name, nullptr, 10);
      // The caller may belong to the group itself and must not be killed. The group test here
      // spares other processes the pidfd and environ work; marked_member repeats it once it holds
      // its handle.
      if (pid == me || stat_group(proc_root, pid) != group) continue;
      if (marked_member(proc_root, pid, group, mark, true, error)) ++found;
      if (error) return signalled + found;
    }
    signalled += found;
    if (found == 0) break;
  }
  return signalled;
}

int open_output_file(const std::string& dir, OsError& error) {
  // O_APPEND puts each write at the current end, whatever the file offset is.
  const int flags = O_RDWR | O_APPEND | O_CLOEXEC;
  int fd;
  do {
    fd = ::open(dir.c_str(), flags | O_TMPFILE, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  // These codes tell that unnamed files are not supported here, and lead to the named fallback.
  // Anything else, such as a missing directory, would fail there too.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    error = {errno, dir};
    return -1;
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = dir + "/.qorbex_kedro_viz_output_" + tvk::unpredictable_token(16);
    // O_EXCL accepts only a file made by this very call. A taken name or an interrupted open leads
    // to another attempt under a new random name.
    fd = ::open(name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::unlink(name.c_str());
      return fd;
    }
    if (errno != EEXIST && errno != EINTR) {
      error = {errno, name};
      return -1;
    }
  }
  error = {EEXIST, dir};
  return -1;
}

void trim_output(int fd, size_t keep) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  const off_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
  // st_blocks counts units of 512 bytes and leaves out holes, so this is the storage in use, not
  // the length.
  const off_t stored = static_cast<off_t>(st.st_blocks) * 512;
  // Waiting for twice `keep` plus a block avoids punching a hole for every small growth.
  if (stored <= static_cast<off_t>(2 * keep) + block || st.st_size <= static_cast<off_t>(keep)) return;
  // Rounded down to whole blocks, so at least `keep` bytes survive: size 200000, keep 65536 and
  // block 4096 give a cut of 131072, leaving 68928.
  const off_t cut = (st.st_size - static_cast<off_t>(keep)) / block * block;
  if (cut > 0) ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, cut);
}

std::string output_tail(int fd, size_t max_bytes, size_t max_lines) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) return {};
  const off_t size = st.st_size;
  const off_t start = size > static_cast<off_t>(max_bytes) ? size - static_cast<off_t>(max_bytes) : 0;
  std::string raw(static_cast<size_t>(size - start), '\0');
  size_t have = 0;
  while (have < raw.size()) {
    // pread leaves the file offset alone, which other holders of the open file share. A short read
    // goes round again; end of file or an error keeps what was read.
    ssize_t got = ::pread(fd, raw.data() + have, raw.size() - have, start + static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  raw.resize(have);
  std::string text;
  text.reserve(raw.size());
  bool cut = start > 0;
  for (char c : raw) {
    if (c == '\0') {
      cut = true;  // a freed head: what follows may begin mid-line
      text.clear();
      continue;
    }
    text.push_back(c);
  }
  size_t begin = 0;
  // The first line may be a fragment, so reading begins after the first newline; without any
  // newline nothing is returned.
  if (cut) {
    size_t newline = text.find('\n');
    begin = newline == std::string::npos ? text.size() : newline + 1;
  }
  size_t end = text.size();
  while (end > begin && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  // Walks back until max_lines newlines are met. For "a\nb\nc" and 2 it passes the newline before
  // "c", stops at the one before "b" and returns "b\nc". A limit of 0 is never met, so it returns
  // all the text.
  size_t from = end, lines = 0;
  while (from > begin) {
    if (text[from - 1] == '\n' && ++lines == max_lines) break;
    --from;
  }
  return text.substr(from, end - from);
}

}  // namespace viz::kern
