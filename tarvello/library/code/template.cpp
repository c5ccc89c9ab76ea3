// The template: one warm interpreter per host process, in its own jail,
// started on first use and again when it has died.
#include "code/sandbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace library::sandbox {

namespace {

tv::LazyModule atexit_module("atexit");

constexpr double kStartLimit = 60.0;  // seconds a template may take to start, at least
constexpr uint64_t kTemplateProcesses = 1024;

struct TemplateSlot {
  std::mutex lock;
  std::shared_ptr<Template> current;
  bool exit_hook = false;
};
TemplateSlot* template_slot = new TemplateSlot;

}  // namespace

Template::~Template() {
  jail.reset();
  if (control >= 0) ::close(control);
  if (!base.empty()) {
    try {
      remove_directory(base);
    } catch (...) {
    }
  }
}

void forget_template_in_child() {
  TemplateSlot* inherited = template_slot;
  auto* fresh = new TemplateSlot;
  fresh->exit_hook = inherited->exit_hook;  // the copied atexit list already holds it
  if (inherited->current) {
    if (inherited->current->control >= 0) ::close(inherited->current->control);
    inherited->current->control = -1;
    new std::shared_ptr<Template>(std::move(inherited->current));  // never ended here
  }
  template_slot = fresh;  // the inherited lock may be held by a thread this copy lacks
}

namespace {

// With the GIL held: taking the lock releases it first, so a thread that
// waits for the template never holds the GIL meanwhile.
std::unique_lock<std::mutex> lock_templates() {
  py::gil_scoped_release nogil;
  return std::unique_lock<std::mutex>(template_slot->lock);
}

void end_templates_at_exit() {
  {
    std::unique_lock<std::mutex> held(template_slot->lock, std::try_to_lock);
    if (!held) return;  // a call is starting one right now: the kernel ends it with this process
    std::shared_ptr<Template> last = std::move(template_slot->current);
  }
  remove_pending_groups();
}

}  // namespace

std::string stderr_tail(const std::string& dir) {
  std::string log;
  ChildFile err(dir, "stderr.txt");
  if (err.state() == ChildFile::ok) {
    const uint64_t from = err.size() > kStderrTail ? err.size() - kStderrTail : 0;
    log = err.read(from, kStderrTail);
  }
  if (log.size() > 2000) log = log.substr(log.size() - 2000);
  return log;
}

[[noreturn]] void sandbox_ended(int status, const std::string& log) {
  tv::runtime_error(tv::format("Code execution failed: the sandbox process ended with status {}{}{}", status,
                               log.empty() ? "" : ": ", log));
}

int exit_status(const kern::JailReport& report) {
  const int ws = report.wait_status;
  return !report.received ? -SIGKILL : WIFSIGNALED(ws) ? -WTERMSIG(ws) : WEXITSTATUS(ws);
}

namespace {

// Starts a template with or without namespaces.  A kernel refusal of the
// namespaces fills `refused` and returns nothing.
std::shared_ptr<Template> start_template(py::module_& m, bool namespaces, const std::string& temp_dir,
                                         std::optional<std::string>& refused) {
  std::string executable = tv::utf8(sys_module.attr("executable"));
  if (executable.empty()) tv::runtime_error("Code execution needs the interpreter's executable path");
  auto t = std::make_shared<Template>();
  const std::string prefix = std::string(kExchangePrefix) + std::to_string(::getpid()) + "-";
  t->base = tv::utf8(tempfile_module.attr("mkdtemp")(py::arg("prefix") = prefix, py::arg("dir") = temp_dir));
  os_module.attr("mkdir")(t->base + "/probe", 0700);

  // The template is the standard pickle runner on a payload that only names
  // this module's template entry point, its exchange directory and whether
  // it is jailed.
  std::string boot =
      "\x80\x02"
      "ctarvello.library\n_run_code_template\nX";
  const uint32_t len = static_cast<uint32_t>(t->base.size());
  for (int b = 0; b < 4; ++b) boot.push_back(static_cast<char>((len >> (8 * b)) & 0xff));
  boot += t->base;
  boot += namespaces ? "\x88" : "\x89";
  boot += "\x86R.";
  write_text(t->base + "/boot.pickle", boot);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) tv::raise_os_error(errno, t->base);
  t->control = pair[0];
  const std::string stderr_path = t->base + "/stderr.txt";
  const int err_fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (err_fd < 0) {
    const int err = errno;
    ::close(pair[1]);
    tv::raise_os_error(err, stderr_path);
  }

  kern::JailPlan& plan = t->plan;
  plan.namespaces = namespaces;
  plan.builds_jails = namespaces;  // without namespaces it builds none
  plan.exchange_dir = t->base;
  plan.needed = needed_paths(m);
  // Never root inside: the template keeps no capability past its exec.
  // Outside, a root host's template runs as CODE_USER.
  if (namespaces) {
    choose_ids(m, plan);
  } else {
    plan.outside_uid = plan.inside_uid = ::geteuid();
    plan.outside_gid = plan.inside_gid = ::getegid();
  }
  // It ends when the host's end of its control socket closes, not with
  // the thread that started it.
  plan.dies_with_parent = false;
  if (namespaces) {
    for (const std::string& p : {t->base, t->base + "/probe", t->base + "/boot.pickle"}) hand_over(p, plan);
  }
  plan.workdir = t->base + "/probe";
  plan.argv = {executable, "-I", "-m", "pickle", t->base + "/boot.pickle"};
  plan.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C.UTF-8", "HOME=" + plan.workdir, "TMPDIR=" + plan.workdir,
              "OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1",
              // no allocator thread in the template: each copy starts its own threads
              "JE_ARROW_MALLOC_CONF=background_thread:false"};
  plan.stderr_fd = err_fd;
  plan.channel_fd = pair[1];
  plan.max_processes = kTemplateProcesses;
  t->jailed = namespaces;
  t->jail = std::make_unique<kern::Jail>(plan);

  const double start_limit = std::max(kStartLimit, setting(m, "CODE_TIME_LIMIT"));
  int start_errno = 0;
  kern::SnippetOutcome ready;
  kern::Answer answer = kern::Answer::lost;
  {
    py::gil_scoped_release nogil;
    if (t->jail->start() < 0) start_errno = errno;
    ::close(pair[1]);
    ::close(err_fd);
    if (!start_errno) answer = kern::wait_outcome(t->control, start_limit, ready);
    if (ready.dir_fd >= 0) ::close(ready.dir_fd);
  }
  if (start_errno) {
    if (!namespaces || !namespace_refusal(start_errno)) tv::raise_os_error(start_errno, executable);
    refused = std::string("new namespaces: ") + std::strerror(start_errno);
    return nullptr;
  }
  if (answer == kern::Answer::received) {
    const kern::JailReport& probe = ready.report;
    if (namespaces && ready.start_errno && namespace_refusal(ready.start_errno)) {
      refused = std::string("nested namespaces: ") + std::strerror(ready.start_errno);
      return nullptr;
    }
    if (namespaces && probe.received && probe.setup_errno) {
      refused = std::string(kern::setup_step_name(probe.setup_step)) + ": " + std::strerror(probe.setup_errno);
      return nullptr;
    }
    if (!ready.start_errno && probe.received && !probe.setup_errno && ready.finished && probe.wait_status == 0)
      return t;
    if (ready.start_errno) tv::raise_os_error(ready.start_errno, executable);
    sandbox_ended(exit_status(probe), stderr_tail(t->base));
  }
  kern::JailReport report;
  {
    py::gil_scoped_release nogil;
    t->jail->stop(report);
  }
  if (namespaces && report.received && report.setup_errno) {
    refused = std::string(kern::setup_step_name(report.setup_step)) + ": " + std::strerror(report.setup_errno);
    return nullptr;
  }
  if (answer == kern::Answer::timed_out)
    tv::raise(PyExc_TimeoutError, "Code execution stopped: the sandbox did not start within {} seconds", start_limit);
  sandbox_ended(exit_status(report), stderr_tail(t->base));
}

}  // namespace

std::shared_ptr<Template> acquire_template(py::module_& m, Isolation mode, const std::string& temp_dir,
                                           const std::optional<std::string>& refused_now) {
  std::unique_lock<std::mutex> held = lock_templates();
  TemplateSlot& slot = *template_slot;
  if (!slot.exit_hook) {
    atexit_module.attr("register")(py::cpp_function([] { end_templates_at_exit(); }));
    slot.exit_hook = true;
  }
  std::shared_ptr<Template>& current = slot.current;
  if (current && (!current->jail->running() || refused_now)) current.reset();
  if (current && (current->jailed || mode == Isolation::automatic)) return current;
  std::optional<std::string> refused = refused_now;
  if (!refused) {
    std::shared_ptr<Template> jailed = start_template(m, true, temp_dir, refused);
    if (jailed) {
      current = jailed;
      return current;
    }
  }
  jail_refused(mode, *refused);  // "strict" refuses here
  if (current) return current;
  std::optional<std::string> again;
  current = start_template(m, false, temp_dir, again);
  if (!current) tv::runtime_error("Code execution failed: the sandbox could not start");
  return current;
}

void retire_template(const std::shared_ptr<Template>& t) {
  std::unique_lock<std::mutex> held = lock_templates();
  if (template_slot->current == t) template_slot->current.reset();
}

}  // namespace library::sandbox
