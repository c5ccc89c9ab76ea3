// The jail of the code operation: the kernel's own isolation, set up between
// clone() and the snippet's first instruction without any helper binary.
//
//   host ── clone(new user, PID, mount, network, IPC, UTS namespaces)
//            └─ supervisor (PID 1 of the new namespace): maps the caller's
//               ids, builds the mount view, mounts a fresh /proc, then forks
//                └─ snippet process: limits, no capabilities, no_new_privs,
//                   seccomp filter, then either execve(argv) or, for a
//                   resumed plan, a return from start() in a copy of the
//                   caller (as fork() returns 0)
//
// The supervisor waits for the snippet process, reports its status and CPU
// time through a pipe and exits; the kernel then kills every process left in
// the PID namespace, so nothing outlives it.  Without namespaces (refused by
// the kernel) the same supervisor runs as a plain child in its own session.
//
// The code operation runs two kinds of jail: a long-lived one around the
// template interpreter (an exec'd plan whose filter still lets it build
// jails), and, inside it, one per snippet (a resumed plan: the snippet runs in
// a fresh copy of the warm template, in namespaces nested in the template's).
//
// Everything the children need is prepared here, before the clone: after it,
// the children only make system calls on these buffers (the caller may be
// multi-threaded, so nothing that allocates or locks runs there).
// No Python headers.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace library::kern {

struct JailPlan {
  bool namespaces = true;
  // The snippet process returns from start() instead of exec'ing argv; the
  // caller must be single-threaded.
  bool resume = false;
  // The snippet's filter still allows what building a nested jail takes
  // (mounts and clones into new namespaces); everything else stays denied.
  bool builds_jails = false;
  std::string exchange_dir;         // read-write at its own path inside
  std::vector<std::string> hidden;  // host directories covered by an empty tmpfs
  std::vector<std::string> needed;  // paths inside hidden ones, bound back read-only
  uid_t outside_uid = 0;
  gid_t outside_gid = 0;
  uid_t inside_uid = 0;  // never 0: the snippet holds no capability
  gid_t inside_gid = 0;
  std::string workdir;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  int stderr_fd = -1;           // the snippet's standard error
  int channel_fd = -1;          // kept as the snippet's descriptor 3
  uint64_t max_processes = 64;  // RLIMIT_NPROC
  uint64_t max_file_bytes = 0;  // RLIMIT_FSIZE
};

// What the supervisor reports once the snippet process has ended.
struct JailReport {
  bool received = false;   // false: the supervisor died before reporting
  int setup_errno = 0;     // non-zero: the jail could not be built
  int setup_step = 0;      // which step failed (see setup_step_name)
  int wait_status = 0;     // the snippet process's wait status
  int64_t cpu_micros = 0;  // its user + system CPU time
};

const char* setup_step_name(int step);

// Unmaps every shared writable mapping of this process, so that no copy of
// it shares writable memory with it; false when its map cannot be read.
bool unmap_shared_writable();

class Jail {
 public:
  explicit Jail(const JailPlan& plan);
  Jail(const Jail&) = delete;
  Jail& operator=(const Jail&) = delete;
  ~Jail();

  // Starts the supervisor and returns its id; -1 with errno set when the
  // kernel refuses.  A resumed plan also returns 0, in the snippet process.
  pid_t start();
  // Waits up to `seconds` for the supervisor's report (true: it reported or
  // died), else kills it and waits for it (false).  The report is read
  // either way; stop() (or the destructor) reaps a supervisor that reported.
  bool wait(double seconds, JailReport& report);
  // True while the supervisor has not ended.
  bool running() const;
  // Kills the supervisor (and, without namespaces, its group), waits for it
  // and reads its report when not read yet.
  void stop(JailReport& report);

 private:
  // Returns only in the snippet process of a resumed plan.
  void supervise();
  void snippet();
  void fail(int step);
  bool build_view();
  void read_report(JailReport& report);

  const JailPlan& plan_;
  // Prebuilt strings and arrays for the children.
  std::vector<const char*> argv_, env_;
  std::string uid_map_, gid_map_;
  std::vector<std::string> mkdirs_;  // directories to create inside tmpfs views
  int report_pipe_[2] = {-1, -1};
  std::vector<int> needed_fds_;
  std::vector<char> hidden_mounted_;
  int exchange_fd_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool report_read_ = false;
};

}  // namespace library::kern
