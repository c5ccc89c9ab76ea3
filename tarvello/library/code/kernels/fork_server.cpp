/*
 * Carries snippet calls from a host process to a template process and brings the outcomes back,
 * over sockets that also pass descriptors. send_call() packs a call into one message; serve()
 * unpacks it, writes a one-byte acknowledgement to the reply socket and forks a warden, which runs
 * the jail and sends a SnippetOutcome there. wait_outcome() tells the two replies apart by size
 * alone, so the byte has to come first. Before any call, serve() runs a probe jail whose outcome
 * travels on the control socket itself.
 */
#include "code/kernels/fork_server.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

namespace library::kern {

namespace {

// send_call() refuses longer bodies and serve() receives into a buffer of this size, so an
// accepted call is never cut short.
constexpr size_t kMessageLimit = size_t{1} << 16;  // bytes of one call message
constexpr int kCallDescriptors = 2;                // the reply socket and the snippet's stderr (and a cgroup's procs)

// A call travels as NUL-terminated fields: name, time limit, file limit,
// root size.
std::string encode(const SnippetCall& call) {
  // Name "a1", limit 60 and two zeros become "a1", "60", "0", "0", each with its NUL: 3 + 3 + 2 +
  // 2 = 10 bytes.
  std::string out;
  auto field = [&](std::string_view v) {
    out.append(v);
    out.push_back('\0');
  };
  char num[64];
  field(call.name);
  auto r = std::to_chars(num, num + sizeof num, call.time_limit);
  field(std::string_view(num, static_cast<size_t>(r.ptr - num)));
  r = std::to_chars(num, num + sizeof num, call.max_file_bytes);
  field(std::string_view(num, static_cast<size_t>(r.ptr - num)));
  r = std::to_chars(num, num + sizeof num, call.root_bytes);
  field(std::string_view(num, static_cast<size_t>(r.ptr - num)));
  return out;
}

// The name is appended to the exchange directory's path, so a slash or ".." would lead out of it.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool decode(const char* data, size_t size, SnippetCall& call) {
  // Without a final NUL the strlen() below would run past the message.
  if (size == 0 || data[size - 1] != '\0') return false;
  std::vector<std::string_view> fields;
  for (size_t at = 0; at < size;) {
    const size_t end = std::strlen(data + at);
    fields.emplace_back(data + at, end);
    at += end + 1;
  }
  if (fields.size() != 4) return false;
  call.name = std::string(fields[0]);
  const auto t = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), call.time_limit);
  const auto f = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), call.max_file_bytes);
  const auto b = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), call.root_bytes);
  if (b.ec != std::errc() || b.ptr != fields[3].data() + fields[3].size()) return false;
  // from_chars() stops at the first character it cannot use, so the end pointer must match too:
  // "60s" is rejected. It also parses "inf" and "nan", which the range checks turn away.
  if (t.ec != std::errc() || t.ptr != fields[1].data() + fields[1].size() || !(call.time_limit > 0) ||
      !std::isfinite(call.time_limit) || f.ec != std::errc() || f.ptr != fields[2].data() + fields[2].size())
    return false;
  // serve() uses the directory "probe" for its readiness jail.
  return plain_name(call.name) && call.name != "probe";
}

// The regular files the host put in a call's directory, bound into the
// call's own one.
std::vector<std::string> input_files(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_type == DT_REG) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

// The warden of one call (a fork of the template): runs the call's jail
// and answers; the snippet process returns from start() into the hook.
[[noreturn]] void warden(int control, const JailPlan& plan, int reply, const std::string& call_dir, double seconds,
                         const ServerHooks& hooks, pid_t server) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after the prctl(); one already gone shows as a
  // changed parent id.
  if (::getppid() != server) _exit(0);
  // The probe answers on the control socket itself, which must then stay open.
  if (control != reply) ::close(control);
  SnippetOutcome out;
  {
    // The inner block makes the Jail's destructor stop and reap the supervisor; _exit() alone
    // would skip it.
    Jail jail(plan);
    const pid_t pid = jail.start();
    // Zero arrives in the snippet process, and only when plan.resume is set; otherwise
    // Jail::snippet() ends in execve() or an exit.
    if (pid == 0) {
      if (call_dir.empty()) _exit(0);  // the probe
      hooks.run_snippet(call_dir);
      _exit(1);
    }
    if (pid < 0)
      out.start_errno = errno ? errno : EPERM;
    else
      out.finished = jail.wait(seconds, out.report);
    // The answer goes before the supervisor is reaped: the namespaces'
    // teardown is no part of the call.
    const int handed = jail.take_exchange();
    send_with_descriptor(reply, &out, sizeof out, handed);
    if (handed >= 0) ::close(handed);
  }
  _exit(0);
}

pid_t fork_warden(int control, const JailPlan& plan, int reply, const std::string& call_dir, double seconds,
                  const ServerHooks& hooks) {
  const pid_t server = ::getpid();
  hooks.before_fork();
  const pid_t pid = ::fork();
  if (pid == 0) warden(control, plan, reply, call_dir, seconds, hooks, server);
  // Runs only in the template, since warden() never returns, and also after a failed fork, so the
  // two hooks stay paired.
  hooks.after_fork_parent();
  return pid;
}

void reap_wardens() {
  int status = 0;
  // Stops at 0 (children still running) or -1 (none left), so it never blocks the serving loop.
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

}  // namespace

// The caller keeps its own descriptors. While it holds its copy of `reply` open, wait_outcome()
// cannot see that socket close.
int send_call(int control, const SnippetCall& call, int reply, int stderr_fd, int cgroup_procs) {
  const std::string body = encode(call);
  if (body.size() > kMessageLimit) return E2BIG;
  iovec iov{const_cast<char*>(body.data()), body.size()};
  const size_t count = cgroup_procs >= 0 ? kCallDescriptors + 1 : kCallDescriptors;
  alignas(cmsghdr) char control_buf[CMSG_SPACE(sizeof(int) * (kCallDescriptors + 1))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control_buf;
  // CMSG_SPACE includes trailing padding, CMSG_LEN does not: on 64-bit Linux three descriptors
  // take 32 and 28 bytes.
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * count);
  const int fds[kCallDescriptors + 1] = {reply, stderr_fd, cgroup_procs};
  // Copies `count` entries only, so a cgroup_procs of -1 is never sent as a descriptor.
  std::memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
  while (::sendmsg(control, &msg, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

Answer wait_outcome(int fd, double seconds, SnippetOutcome& out, double take_seconds) {
  using clock = std::chrono::steady_clock;
  const bool bounded_take = take_seconds >= 0;
  bool taken = false;
  auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                     std::chrono::duration<double>(bounded_take ? take_seconds : seconds));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() < 0) return bounded_take && !taken ? Answer::untaken : Answer::timed_out;
    pollfd p{fd, POLLIN, 0};
    // The extra millisecond avoids spinning on a remainder rounded down to 0; the cap keeps the
    // value within an int. A 150-second wait polls for 60, 60 and about 30 seconds.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    if (ready < 0 && errno != EINTR) return taken ? Answer::ended : Answer::lost;
    if (ready <= 0) continue;
    SnippetOutcome got;
    int passed = -1;
    const ssize_t n = receive_with_descriptor(fd, &got, sizeof got, MSG_DONTWAIT, passed);
    if (n < 0 && errno == EAGAIN) continue;
    // A descriptor on a message of the wrong size has no receiver, so it is closed here.
    if (passed >= 0 && n != static_cast<ssize_t>(sizeof got)) {
      ::close(passed);
      passed = -1;
    }
    if (n == 1 && !taken) {
      taken = true;
      // With a take bound of 5 and `seconds` of 60, a call taken on at second 2 may run until
      // second 62.
      if (bounded_take)
        deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
      continue;
    }
    // Covers a closed socket, a receive error and an odd size; `out` stays untouched on every path
    // but the one below.
    if (n != static_cast<ssize_t>(sizeof got)) return taken ? Answer::ended : Answer::lost;
    out = got;
    out.dir_fd = passed;
    return Answer::received;
  }
}

void serve(int control, const JailPlan& common, const std::string& exchange_dir, const ServerHooks& hooks) {
  // Snippets are copies of this process: none may share its memory.
  if (!unmap_shared_writable()) return;
  // Readiness: a probe jail, built and left at once, shows that the kernel
  // allows the nested namespaces every call needs.
  {
    JailPlan probe = common;
    probe.exchange_dir = exchange_dir + "/probe";
    probe.workdir = probe.exchange_dir;
    probe.private_exchange = common.namespaces;
    // Passing the control socket as the reply sends the probe's outcome to the host there, with no
    // acknowledgement byte before it. The wait below keeps calls from being served until it has
    // ended.
    const pid_t pid = fork_warden(control, probe, control, "", 30.0, hooks);
    if (pid < 0) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::vector<char> buf(kMessageLimit);
  for (;;) {
    reap_wardens();
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control_buf[CMSG_SPACE(sizeof(int) * (kCallDescriptors + 1))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control_buf;
    // recvmsg() overwrites this length, so the header is rebuilt on each round.
    msg.msg_controllen = sizeof control_buf;
    // One receive is taken as one call, so the control socket has to keep message boundaries.
    const ssize_t n = ::recvmsg(control, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the host's end is closed
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t k = 0; k < count; ++k) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
        fds.push_back(fd);
      }
    }
    SnippetCall call;
    const bool whole = !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) &&
                       (fds.size() == kCallDescriptors || fds.size() == kCallDescriptors + 1);
    if (whole && decode(buf.data(), static_cast<size_t>(n), call)) {
      JailPlan plan = common;
      plan.exchange_dir = exchange_dir + "/" + call.name;
      plan.workdir = plan.exchange_dir + "/work";
      plan.private_exchange = common.namespaces;
      if (plan.private_exchange) plan.inputs = input_files(plan.exchange_dir);
      // Zero keeps the common size, whereas a zero max_file_bytes is copied and leaves the snippet
      // without that limit.
      if (call.root_bytes) plan.root_bytes = call.root_bytes;
      plan.max_file_bytes = call.max_file_bytes;
      plan.stderr_fd = fds[1];
      plan.cgroup_procs_fd = fds.size() > kCallDescriptors ? fds[kCallDescriptors] : -1;
      // A failed fork leaves the reply socket without a writer: the host
      // reads the end of the conversation.
      const char taken = 1;
      send_with_descriptor(fds[0], &taken, 1);
      fork_warden(control, plan, fds[0], plan.exchange_dir, call.time_limit, hooks);
    }
    // The warden has its own copies from the fork. Were the template to keep these, the host would
    // not see the reply socket close when a warden dies, nor after a rejected message.
    for (int fd : fds) ::close(fd);
  }
}

}  // namespace library::kern
