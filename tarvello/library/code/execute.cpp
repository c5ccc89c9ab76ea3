// execute_code, step by step: the call's limits, its directory and request,
// handing it to the template, how it ended, and its response.
#include "code/sandbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace library::sandbox {

tv::LazyModule pa_feather("pyarrow.feather");
tv::LazyModule pa_module("pyarrow");
tv::LazyModule tempfile_module("tempfile");
tv::LazyModule sys_module("sys");
tv::LazyModule os_module("os");
tv::Logger& sandbox_log() {
  static tv::Logger* log = new tv::Logger("tarvello.library");
  return *log;
}

namespace {

// Free bytes below which the call's tmpfs counts as full: a write that met
// its end leaves less than one buffer.
constexpr uint64_t kFullSlack = 64 * 1024;

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The limits of one call, as the module's settings give them.
struct CallLimits {
  double time;
  double cpu;
  double memory;
  uint64_t file;
  Isolation mode;
  // All a jailed call may write lies in its root tmpfs, which is memory:
  // it takes its share of CODE_MEMORY_LIMIT, the snippet process the rest.
  uint64_t root_bytes;
};

uint64_t result_limit(py::module_& m) {
  const double x = py::float_(m.attr("CODE_RESULT_LIMIT")).cast<double>();
  if (!(x > 0) || !std::isfinite(x)) tv::value_error("CODE_RESULT_LIMIT must be a positive number");
  return static_cast<uint64_t>(x);
}

CallLimits read_limits(py::module_& m) {
  CallLimits l{};
  l.time = setting(m, "CODE_TIME_LIMIT");
  l.cpu = setting(m, "CODE_CPU_LIMIT");
  l.memory = setting(m, "CODE_MEMORY_LIMIT");
  l.file = result_limit(m);
  l.mode = isolation_setting(m);
  l.root_bytes = static_cast<uint64_t>(
      std::min(static_cast<double>(l.file) + static_cast<double>(kWriteMargin), std::floor(l.memory / 2)));
  return l;
}

// What a call holds from one attempt to the next.  Declared in this order,
// it ends in the reverse one: the call's directory before the template it
// lies in, the descriptor of the written directory last.
struct CallState {
  kern::SnippetOutcome outcome;
  Descriptor written;           // the call's directory as the jailed snippet left it
  std::shared_ptr<Template> t;  // outlives the call's directory inside its own
  std::optional<TempDir> call_dir;
  std::string root;
  bool memory_killed = false;  // the call's memory cgroup ended one of its processes
};

// A fresh directory for the attempt, inside the template's.
void open_call_dir(CallState& c) {
  c.call_dir.reset();
  c.call_dir.emplace();
  c.call_dir->path = tempfile_module.attr("mkdtemp")(py::arg("prefix") = "call-", py::arg("dir") = c.t->base);
  c.root = tv::utf8(c.call_dir->path);
  os_module.attr("mkdir")(c.root + "/work", 0700);
}

// The arguments (tables as Arrow IPC files) and limits, as request.json.
void write_request(const CallState& c, py::handle code, py::dict kwargs, const CallLimits& l) {
  Encoder encoder(c.root);
  py::list sent;
  for (auto item : kwargs) {
    try {
      sent.append(py::make_tuple(item.first, encoder.encode(item.second)));
    } catch (Unsendable& u) {
      tv::type_error(tv::format("Argument '{}' cannot be passed to the code sandbox: {} values are not supported",
                                tv::str(item.first), u.type_name));
    }
  }
  py::dict request;
  request["code"] = code;
  request["kwargs"] = sent;
  request["cpu_limit"] = l.cpu;
  request["memory_limit"] = c.t->jailed ? l.memory - static_cast<double>(l.root_bytes) : l.memory;
  write_text(c.root + "/request.json", dumps(request));
}

// Hands the call to the template and waits for its outcome.  Answer::lost:
// the template died before it took the call on (once more with a new one);
// otherwise Answer::received or Answer::ended.  A template that does not
// take the call on at once is given up: the snippet never ran.
kern::Answer hand_call(CallState& c, const CallLimits& l) {
  const std::string stderr_path = c.root + "/stderr.txt";
  Descriptor err;
  err.fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (err.fd < 0) tv::raise_os_error(errno, stderr_path);
  if (c.t->jailed) {
    hand_over(c.root, c.t->plan);
    hand_over(c.root + "/work", c.t->plan);
    for (py::handle name : os_module.attr("listdir")(c.root)) hand_over(c.root + "/" + tv::utf8(name), c.t->plan);
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) tv::raise_os_error(errno, c.root);
  Descriptor reply{pair[0]}, theirs{pair[1]};

  kern::SnippetCall call;
  call.name = tv::utf8(os_module.attr("path").attr("basename")(c.root));
  call.time_limit = l.time;
  call.max_file_bytes = l.file + kWriteMargin;
  call.root_bytes = l.root_bytes;
  kern::Answer answer;
  int sent_errno;
  {
    py::gil_scoped_release nogil;
    std::optional<CallGroup> group;
    if (c.t->jailed) group.emplace(static_cast<uint64_t>(l.memory));
    sent_errno = kern::send_call(c.t->control, call, theirs.fd, err.fd, group ? group->procs() : -1);
    ::close(theirs.fd);
    theirs.fd = -1;
    answer =
        sent_errno ? kern::Answer::lost : kern::wait_outcome(reply.fd, l.time + kReplyGrace, c.outcome, kTakeLimit);
    c.memory_killed = group && answer == kern::Answer::received && group->limit_killed();
  }
  if (c.written.fd >= 0) ::close(c.written.fd);
  c.written.fd = answer == kern::Answer::received ? c.outcome.dir_fd : -1;
  if (sent_errno == EPIPE || sent_errno == ECONNRESET || sent_errno == ENOTCONN ||
      (!sent_errno && answer == kern::Answer::lost)) {
    retire_template(c.t);
    return kern::Answer::lost;
  }
  if (sent_errno) tv::raise_os_error(sent_errno, c.root);
  if (answer == kern::Answer::untaken) {
    retire_template(c.t);  // ended with this call; the next one starts a new template
    tv::raise(PyExc_TimeoutError,
              "Code execution stopped: the sandbox did not take the call on within {} seconds, so the snippet never "
              "ran; the next call starts a new sandbox",
              kTakeLimit);
  }
  if (answer == kern::Answer::timed_out) {
    retire_template(c.t);
    tv::raise(PyExc_TimeoutError, "Code execution stopped: time limit of {} seconds exceeded", l.time);
  }
  return answer;
}

// How a call the template took on ended: the refusal it met, when the
// kernel refused its nested jail; nothing when it ran.
std::optional<std::string> settle(CallState& c, kern::Answer answer) {
  kern::SnippetOutcome& outcome = c.outcome;
  std::optional<std::string> refused;
  if (answer == kern::Answer::ended) {
    // The template (or the call's warden) died with the snippet.
    if (!c.t->jail->running()) retire_template(c.t);
    outcome = kern::SnippetOutcome{};
    outcome.finished = true;
  } else if (c.t->jailed && outcome.start_errno && namespace_refusal(outcome.start_errno)) {
    refused = std::string("nested namespaces: ") + std::strerror(outcome.start_errno);
  } else if (c.t->jailed && outcome.report.received && outcome.report.setup_errno) {
    refused = std::string(kern::setup_step_name(outcome.report.setup_step)) + ": " +
              std::strerror(outcome.report.setup_errno);
  } else if (outcome.start_errno) {
    tv::raise_os_error(outcome.start_errno, tv::utf8(sys_module.attr("executable")));
  }
  return refused;
}

// Up to three attempts: a template that died before it took the call on is
// replaced, and a refused nested jail runs the call again without
// namespaces ("strict" refuses instead).
void run_call(py::module_& m, py::handle code, py::dict kwargs, const CallLimits& l, const std::string& temp_dir,
              CallState& c) {
  std::optional<std::string> refused;
  for (int attempt = 0; attempt < 3; ++attempt) {
    c.t = acquire_template(m, l.mode, temp_dir, refused);
    refused.reset();
    open_call_dir(c);
    write_request(c, code, kwargs, l);
    const kern::Answer answer = hand_call(c, l);
    if (answer == kern::Answer::lost) continue;
    refused = settle(c, answer);
    if (!refused) return;
    jail_refused(l.mode, *refused);  // "strict" refuses; "auto" runs on without namespaces
  }
  tv::runtime_error("Code execution failed: the sandbox could not start");
}

// The time, CPU and memory limits, as the call's end shows them.
void check_limits(const CallState& c, const CallLimits& l) {
  if (!c.outcome.finished)
    tv::raise(PyExc_TimeoutError, "Code execution stopped: time limit of {} seconds exceeded", l.time);
  const kern::JailReport& report = c.outcome.report;
  const int ws = report.wait_status;
  const bool signaled = report.received && WIFSIGNALED(ws);
  // Killed by its CPU limit, whatever the snippet did with SIGXCPU.
  if (signaled &&
      (WTERMSIG(ws) == SIGXCPU || (WTERMSIG(ws) == SIGKILL && report.cpu_micros >= static_cast<int64_t>(l.cpu * 1e6))))
    tv::raise(PyExc_TimeoutError, "Code execution stopped: CPU limit of {} seconds exceeded", l.cpu);
  // Killed by the memory cgroup of the call.
  if (c.memory_killed && (!report.received || (signaled && WTERMSIG(ws) == SIGKILL)))
    tv::runtime_error(
        tv::format("Code execution stopped: the snippet's processes together exceeded "
                   "CODE_MEMORY_LIMIT ({} bytes)",
                   static_cast<uint64_t>(l.memory)));
}

// A response the child could not write because everything it may write
// (the jail's root tmpfs, where its directory lies) is full.
void check_space(const CallState& c, const CallLimits& l) {
  struct statvfs st{};
  if (c.written.fd < 0 || ::fstatvfs(c.written.fd, &st) != 0) return;
  const bool no_blocks = static_cast<uint64_t>(st.f_bavail) * st.f_frsize < kFullSlack;
  const bool no_inodes = st.f_files > 0 && st.f_favail == 0;
  if (!no_blocks && !no_inodes) return;
  const bool by_result = l.root_bytes == l.file + kWriteMargin;
  tv::runtime_error(tv::format(
      "Code execution failed: the snippet filled its writable space of {} bytes ({}), so "
      "its response could not be written",
      l.root_bytes,
      by_result ? "CODE_RESULT_LIMIT plus 1 MiB" : "half of CODE_MEMORY_LIMIT, below CODE_RESULT_LIMIT plus 1 MiB"));
}

// The child's JSON status, read defensively: its result table, or the error
// it reported raised here.
py::object read_response(const CallState& c, const CallLimits& l) {
  const Exchange exchange{c.root, l.file, static_cast<uint64_t>(l.memory), c.written.fd};
  std::optional<ChildFile> opened;
  if (c.written.fd >= 0)
    opened.emplace(c.written.fd, "response.json");
  else
    opened.emplace(c.root, "response.json");
  const ChildFile& answer = *opened;
  if (answer.state() == ChildFile::missing) {
    check_space(c, l);
    sandbox_ended(exit_status(c.outcome.report), stderr_tail(c.root));
  }
  if (answer.state() != ChildFile::ok || answer.size() > kResponseLimit) malformed_response();
  py::object response;
  try {
    response = json_module.attr("loads")(py::bytes(answer.read(0, kResponseLimit)));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    check_space(c, l);  // cut short
    malformed_response();
  }
  if (!PyDict_Check(response.ptr()) || py::len(response) != 1) malformed_response();
  py::dict r = py::reinterpret_borrow<py::dict>(response);
  if (r.contains("error")) {
    if (!error_record_shape(r["error"])) malformed_response();
    raise_reported(r["error"], exchange);
  }
  if (!r.contains("result") || !py::str("result.arrow").equal(r["result"])) malformed_response();
  return exchange_table(exchange, "result.arrow");
}

}  // namespace

py::object execute_code(py::module_& m, py::handle code, py::dict kwargs) {
  validate_code(code);
  const CallLimits limits = read_limits(m);
  const std::string temp_dir = real_path(tempfile_module.attr("gettempdir")());
  remove_stale_exchanges(temp_dir, ::geteuid() == 0 ? code_user(m).uid : ::geteuid());
  CallState call;
  run_call(m, code, kwargs, limits, temp_dir, call);
  check_limits(call, limits);
  return read_response(call, limits);
}

}  // namespace library::sandbox
