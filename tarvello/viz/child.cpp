// The launched child: what the server keeps of it (pidfd, launch mark,
// output file), its state without collecting it, ending it with its group,
// its exit report and its environment.
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "kernels/child.hpp"
#include "viz.hpp"

namespace viz {

namespace {

using namespace pybind11::literals;

// The tail of the child's output that is kept, and what a report of its
// exit shows of it.
constexpr size_t kOutputKept = 64 * 1024;
constexpr size_t kReportedLines = 20;

tv::LazyModule weakref_module("weakref");

// Popen object -> capsule owning its Launch, for as long as the object lives.
py::object launches() {
  static PyObject* records = py::object(weakref_module.attr("WeakKeyDictionary")()).release().ptr();
  return py::reinterpret_borrow<py::object>(records);
}

// Host variables that carry credentials and are not passed to the viewer,
// besides every name ending in one of the suffixes below (both compared in
// upper case).
constexpr std::string_view kCredentialNames[] = {
    "GOOGLE_API_KEY",
    "GOOGLE_APPLICATION_CREDENTIALS",
    "GOOGLE_CREDENTIALS",
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
    "AZURE_CLIENT_SECRET",
    "AZURE_STORAGE_KEY",
    "AZURE_STORAGE_ACCOUNT_KEY",
    "AZURE_STORAGE_CONNECTION_STRING",
};
constexpr std::string_view kCredentialSuffixes[] = {"_API_KEY", "_TOKEN", "_SECRET", "_PASSWORD", "_SECRET_ACCESS_KEY"};

bool is_credential(std::string name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string_view upper(name);
  for (std::string_view listed : kCredentialNames) {
    if (upper == listed) return true;
  }
  for (std::string_view suffix : kCredentialSuffixes) {
    if (upper.size() >= suffix.size() && upper.substr(upper.size() - suffix.size()) == suffix) return true;
  }
  return false;
}

// The lock Popen collects the child under: held, no poll() or wait() of
// the object can collect it meanwhile.  Taken without waiting; a lock that
// another thread holds (it is waiting for the child) is not taken.
class WaitLock {
 public:
  explicit WaitLock(py::handle process) : lock_(tv::attr_or_none(process, "_waitpid_lock")) {
    if (!lock_.is_none()) held_ = tv::truthy(lock_.attr("acquire")(false));
  }
  WaitLock(const WaitLock&) = delete;
  WaitLock& operator=(const WaitLock&) = delete;
  ~WaitLock() {
    if (!held_) return;
    try {
      lock_.attr("release")();
    } catch (py::error_already_set&) {
    }
  }
  bool held() const { return held_; }
  void release() {
    if (held_) lock_.attr("release")();
    held_ = false;
  }

 private:
  py::object lock_;
  bool held_ = false;
};

void ignore_errors(const std::function<void()>& step) {
  try {
    step();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

}  // namespace

Launch::~Launch() {
  if (pidfd >= 0) ::close(pidfd);
  if (output >= 0) ::close(output);
}

void record_launch(py::handle process, std::unique_ptr<Launch> launch) {
  py::capsule owner(launch.get(), [](void* p) { delete static_cast<Launch*>(p); });
  launch.release();
  launches()[process] = owner;
}

Launch* launch_of(py::handle process) {
  py::object owner = launches().attr("get")(process);
  if (owner.is_none()) return nullptr;
  return owner.cast<py::capsule>().get_pointer<Launch>();
}

void forget_launch(py::handle process) { launches().attr("pop")(process, py::none()); }

ChildState child_state(py::handle process) {
  py::object code = process.attr("returncode");
  if (!code.is_none()) return {Life::collected, code};
  Launch* launch = launch_of(process);
  const long pid = process.attr("pid").cast<long>();
  kern::ChildStatus status = kern::child_status(launch ? launch->pidfd : -1, pid);
  // A kernel that has pidfds but cannot wait on them (before 5.4).
  if (status.error && launch && launch->pidfd >= 0) status = kern::child_status(-1, pid);
  switch (status.state) {
    case kern::ChildStatus::exited:
      return {Life::exited, py::int_(status.code)};
    case kern::ChildStatus::collected:
      return {Life::collected, py::none()};
    default:
      return {Life::running, py::none()};
  }
}

void end_child(py::handle process) {
  Launch* launch = launch_of(process);
  const long pid = process.attr("pid").cast<long>();
  bool group_signalled = false;
  {
    WaitLock lock(process);
    if (lock.held() && process.attr("returncode").is_none() && child_state(process).life != Life::collected) {
      // Not collected, and nothing can collect it while the lock is held:
      // the child (perhaps a zombie) still owns its ID as its group's ID.
      group_signalled = !kern::kill_group(pid);
    }
    lock.release();
  }
  if (!group_signalled) {
    // The child may have been collected: its IDs may be someone else's by
    // now.  The child itself is reached through its pidfd (or by Popen,
    // which signals only a child it has not collected), its group through
    // the processes that carry this launch's mark.
    if (launch && launch->pidfd >= 0) {
      kern::kill_child(launch->pidfd, pid);
    } else {
      ignore_errors([&] { process.attr("kill")(); });
    }
    if (launch && !launch->mark.empty()) {
      kern::OsError ignored;
      py::gil_scoped_release unlocked;
      kern::kill_marked_members("/proc", pid, launch->mark, 3, ignored);
    }
  }
  ignore_errors([&] { process.attr("wait")("timeout"_a = 2); });
}

void trim_output(py::handle process) {
  if (Launch* launch = launch_of(process)) kern::trim_output(launch->output, kOutputKept);
}

void log_exit(py::handle process, const ChildState& state) {
  Launch* launch = launch_of(process);
  std::string tail = launch ? kern::output_tail(launch->output, kOutputKept, kReportedLines) : std::string();
  std::string code = state.code.is_none() ? std::string("unknown") : tv::str(state.code);
  if (tail.empty()) {
    log().error("Kedro Viz exited with code {} without output.", code);
    return;
  }
  // The child's bytes need not be UTF-8.
  tail = tv::utf8(py::bytes(tail).attr("decode")("utf-8", "replace"));
  log().error("Kedro Viz exited with code {}; its last output:\n{}", code, tail);
}

py::dict child_environment() {
  py::dict env;
  py::object environ = tv::own_attr("os").attr("environ");
  for (auto item : environ.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (!is_credential(tv::fs_bytes(pair[0]))) env[pair[0]] = pair[1];
  }
  // Kedro's telemetry plug-in would send a usage event on every launch, and
  // its consent notice goes to the output nobody reads while the child runs.
  env["KEDRO_DISABLE_TELEMETRY"] = "1";
  return env;
}

}  // namespace viz
