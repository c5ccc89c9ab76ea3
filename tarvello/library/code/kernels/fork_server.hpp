// The code operation's fork server: a template interpreter that has already
// imported what snippets use, running inside its own jail, makes one fresh
// process per snippet by forking itself into a nested jail.
//
//   host ── control socket ──> template (never runs a snippet)
//                                 └─ warden, one per call (a fork of the template)
//                                     └─ nested jail: supervisor ── snippet process
//
// The host sends each call as one message with two or three descriptors:
// the socket the warden answers on, the snippet's standard error and the
// call's memory cgroup.  The template
// acknowledges the call on that socket before it forks the warden, which runs
// the call's jail with the call's time limit and answers with the jail's
// report; the template itself goes on serving.  The template reports that it
// is ready once a probe jail has been built, and leaves when the host's end
// of the control socket closes.  No Python headers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "code/kernels/jail.hpp"

namespace library::kern {

// One snippet: its directory (a plain name inside the template's exchange
// directory) and what the host says of it now.
struct SnippetCall {
  std::string name;
  double time_limit = 60;       // wall-clock seconds
  uint64_t max_file_bytes = 0;  // RLIMIT_FSIZE of the snippet process
  uint64_t root_bytes = 0;      // the jail's root tmpfs: all it may write
};

// The answer on a call (and the template's readiness: its probe's answer).
struct SnippetOutcome {
  int start_errno = 0;    // non-zero: the kernel refused the jail's namespaces
  bool finished = false;  // false: stopped at its time limit
  JailReport report;
  // The call's directory as the snippet left it (the receiver owns it), or
  // -1; set by wait_outcome(), never taken from the bytes sent.
  int dir_fd = -1;
};

// Host side.  0 or an errno.  `cgroup_procs`: the "cgroup.procs" of the
// call's memory cgroup, or -1.
int send_call(int control, const SnippetCall& call, int reply, int stderr_fd, int cgroup_procs = -1);

// `lost`: the template closed the reply socket without taking the call on
// (it died before reading it); `ended`: the call was taken on and ended
// without an answer (the jail died with the template); `untaken`: the
// template neither took the call on nor let it go within its bound (it is
// stopped or hangs), so the snippet never started.
enum class Answer { received, lost, ended, timed_out, untaken };
// Waits for one outcome on `fd` (with the descriptor of the call's
// directory when its jail handed one over).  With `take_seconds` >= 0 the
// template must take the call on within that bound, and `seconds` counts
// from then; otherwise `seconds` counts from now.
Answer wait_outcome(int fd, double seconds, SnippetOutcome& out, double take_seconds = -1);

// Template side.
struct ServerHooks {
  void (*before_fork)();
  void (*after_fork_parent)();
  // In the snippet process of a call: runs the snippet in `call_dir` and
  // never returns.
  void (*run_snippet)(const std::string& call_dir);
};

// Builds a probe jail for `<exchange_dir>/probe`, reports readiness, then
// serves calls until the host's end closes.  `common` holds what every
// call's jail shares (namespaces, bound paths, ids, environment).
void serve(int control, const JailPlan& common, const std::string& exchange_dir, const ServerHooks& hooks);

}  // namespace library::kern
