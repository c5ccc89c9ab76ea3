// The jail of the code operation: the kernel's own isolation, set up between
// clone() and the snippet's first instruction without any helper binary.
//
//   host ── clone(new user, PID, mount, network, IPC, UTS namespaces)
//            └─ supervisor (PID 1 of the new namespace): gets its ids mapped
//               (by the caller when it holds CAP_SETUID, else by itself),
//               takes the unprivileged identity, builds a root of its own
//               from an allow list and pivots into it, then forks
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
//
// The view: an empty tmpfs root holding, read-only, nodev and nosuid, only
// the allow-listed host paths (each at its own place; a link is made as a
// link), a /dev of null, zero, full, random and urandom with a private shm,
// a fresh /proc, a private /tmp, and the exchange directory.  Everything
// writable but the exchange directory lies in that root tmpfs, so its size
// bounds all the snippet writes.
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
  // Without it the supervisor is not killed with the thread that started
  // it; the caller must end it another way (the template leaves when the
  // host's end of its control socket closes).
  bool dies_with_parent = true;
  std::string exchange_dir;         // read-write at its own path inside
  std::vector<std::string> needed;  // host paths bound read-only (absolute, none below another)
  // Bytes of the root tmpfs, which also holds /tmp and /dev/shm.
  uint64_t root_bytes = uint64_t{256} << 20;
  // Non-empty: the exchange directory is made inside the root tmpfs
  // instead of bound from the host, with these files of the host's one
  // bound into it read-only; the supervisor hands a descriptor of it to
  // the caller with its report (take_exchange()).
  bool private_exchange = false;
  std::vector<std::string> inputs;
  // The caller writes the supervisor's id maps (it holds CAP_SETUID when
  // the outside ids are not its own); the supervisor then drops its
  // supplementary groups and takes the inside ids.
  bool caller_maps_ids = false;
  uid_t outside_uid = 0;
  gid_t outside_gid = 0;
  uid_t inside_uid = 0;  // never 0: the snippet holds no capability
  gid_t inside_gid = 0;
  std::string workdir;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  // A memory cgroup's "cgroup.procs", opened by the host: the caller moves
  // the supervisor into it before the snippet process starts, so the whole
  // call is counted there.
  int cgroup_procs_fd = -1;
  int stderr_fd = -1;           // the snippet's standard error
  int channel_fd = -1;          // kept as the snippet's descriptor 3
  uint64_t max_processes = 64;  // RLIMIT_NPROC
  uint64_t max_file_bytes = 0;  // RLIMIT_FSIZE
};

// An allow-listed path as the view makes it.
struct ViewPath {
  enum Kind { directory, file, link } kind = directory;
  std::string target;  // of a link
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
  // The descriptor of a private exchange directory that came with the
  // report (the caller owns it), or -1.
  int take_exchange();

 private:
  // Returns only in the snippet process of a resumed plan.
  void supervise();
  void snippet();
  void fail(int step);
  bool build_view();
  void report(const JailReport& r, int handed);
  bool await_go();
  void read_report(JailReport& report);
  bool map_ids(pid_t pid);

  const JailPlan& plan_;
  // Prebuilt strings and arrays for the children.
  std::vector<const char*> argv_, env_;
  std::string uid_map_, gid_map_, proc_dir_;
  // Under the staging mount point: the view's directories (outermost
  // first), its links, and where each allow-listed path, device node and
  // input goes.
  std::vector<std::string> mkdirs_, files_, links_, link_targets_, needed_at_, inputs_at_;
  std::vector<ViewPath> kinds_;
  std::string exchange_at_, tmp_at_, shm_at_, proc_at_, dev_at_, root_options_;
  std::vector<std::string> devices_at_;
  int report_sock_[2] = {-1, -1};
  int go_pipe_[2] = {-1, -1};
  std::vector<int> needed_fds_, device_fds_, input_fds_;
  int exchange_fd_ = -1;
  int handed_fd_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool report_read_ = false;
};

// Sends `size` bytes over a Unix socket in one message, with the descriptor
// `passed` attached when it is not -1; retries after EINTR.  Returns 0 or the
// errno.  Allocates nothing, so it may run between clone and exec.
int send_with_descriptor(int sock, const void* data, size_t size, int passed = -1);

// Receives one message of at most `size` bytes from a Unix socket (retrying
// after EINTR); the first descriptor attached to it goes to `passed` (-1 when
// none; further ones are closed, all arrive close-on-exec).  Returns what
// recvmsg returns.
ssize_t receive_with_descriptor(int sock, void* data, size_t size, int flags, int& passed);

}  // namespace library::kern
