// execute_code: a user's snippet screened here, then run on tables in a
// separate, limited process inside a jail.
//
// The screen (_validate_code_safety) refuses the obvious escapes early with
// fixed messages.  It is no sandbox on its own, so the snippet never runs in
// this process.  On first use a template interpreter is started in new user,
// PID, mount, network, IPC and UTS namespaces (kernels/jail.cpp) with a
// root of its own built from an allow list, as CODE_USER when the host is
// root, a seccomp filter (kernels/jail_filter.cpp) and an environment without
// secrets; it imports pandas and pyarrow once and never runs a snippet
// itself.  Each call forks it into a nested jail of the call's own
// (kernels/fork_server.cpp): new namespaces, a
// private /tmp, the call's empty working directory, no capabilities, the
// snippet's filter, a time limit and CPU, address-space, process and
// file-size limits, and builtins that carry no import back doors.  No state
// passes from one snippet to the next; a template that died is started
// again.  Tables go to the child as Arrow IPC files, other values as tagged
// JSON; the result comes back as an Arrow IPC file and a JSON status, both
// read defensively.  Nothing the child writes is ever unpickled.
//
// The operation's own pieces, shared by its sources: screen.cpp (the
// screen), exchange.cpp (values between the two processes), host.cpp (the
// host's settings, the jail's view and identity), template.cpp (the warm
// template), cgroup.cpp (a memory cgroup per call), execute.cpp (a call,
// step by step), child.cpp (the snippet and template processes) and
// code_ops.cpp (the bindings).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "code/kernels/fork_server.hpp"
#include "code/kernels/jail.hpp"
#include "json_common.hpp"

namespace library::sandbox {

extern tv::LazyModule pa_feather;
extern tv::LazyModule pa_module;
extern tv::LazyModule tempfile_module;
extern tv::LazyModule sys_module;
extern tv::LazyModule os_module;
tv::Logger& sandbox_log();

inline constexpr size_t kResponseLimit = size_t{1} << 20;    // bytes of the JSON status
inline constexpr size_t kArgumentElements = 65536;           // values in a reported error's arguments
inline constexpr size_t kStderrTail = 64 * 1024;             // bytes of stderr ever read
inline constexpr uint64_t kWriteMargin = uint64_t{1} << 20;  // bytes a call may write past CODE_RESULT_LIMIT
inline constexpr const char* kExchangePrefix = "tarvello-code-";

// ---------------------------------------------------------------------------
// The screen (screen.cpp)

inline constexpr const char* const kBlockedModules[] = {
    "os",       "sys",       "subprocess", "shutil",          "socket",    "http",   "urllib",     "requests", "ftplib",
    "smtplib",  "telnetlib", "ctypes",     "multiprocessing", "threading", "signal", "importlib",  "pkgutil",  "code",
    "codeop",   "builtins",  "gc",         "inspect",         "pickle",    "shelve", "webbrowser", "pathlib",  "io",
    "tempfile", "glob"};
inline constexpr const char* const kBlockedNames[] = {"exec",    "eval",    "compile",    "__import__", "open",
                                                      "getattr", "setattr", "delattr",    "globals",    "locals",
                                                      "vars",    "dir",     "breakpoint", "exit",       "quit"};
inline constexpr const char* const kBlockedAttrs[] = {"__builtins__", "__import__", "__class__", "__subclasses__",
                                                      "__globals__",  "__code__",   "__func__"};

struct Screen {
  py::set modules, names, attrs;
};
Screen& screen();

// The first part of a dotted module name.
py::object root_of(py::handle dotted);
// _validate_code_safety: ValueError for code the screen refuses.
void validate_code(py::handle code);

// ---------------------------------------------------------------------------
// Values between the two processes (exchange.cpp)

struct Unsendable {
  std::string type_name;
};

// Tagged JSON of a value; tables go to Arrow IPC files in `dir`.
class Encoder {
 public:
  explicit Encoder(std::string dir) : dir_(std::move(dir)) {}
  py::object encode(py::handle v);
  py::object write_table(py::handle df);

 private:
  std::string dir_;
  size_t count_ = 0;
  static py::object tagged(const char* tag, py::handle payload);
};

[[noreturn]] void malformed_response();

// `threads`: the host reads with pyarrow's pools; a snippet process (one
// CPU thread anyway) reads without starting them.
py::object table_from(py::handle source, bool threads = true);

// A file the child left in the exchange directory, opened without following
// a link and without blocking on a FIFO; only a regular file is accepted.
class ChildFile {
 public:
  enum State { ok, missing, refused };
  ChildFile(const std::string& dir, const std::string& name);
  // In the directory `dfd` (which stays open).
  ChildFile(int dfd, const std::string& name);
  ~ChildFile();
  ChildFile(const ChildFile&) = delete;
  ChildFile& operator=(const ChildFile&) = delete;
  State state() const { return state_; }
  uint64_t size() const { return size_; }
  int fd() const { return fd_; }
  // Up to `cap` bytes from `offset`.
  std::string read(uint64_t offset, size_t cap) const;

 private:
  void open_in(int dfd, const std::string& name);

  int fd_ = -1;
  uint64_t size_ = 0;
  State state_ = refused;
};

// The exchange directory of one call (and, when the jail handed it over, a
// descriptor of the directory the child wrote in), the largest table file
// it may hold and what reading all its tables may take in memory.
// `elements` counts down the values of a reported error's arguments,
// `taken` adds up what the tables read so far take, `tables` holds them by
// name, and `refused` says a table was refused for a limit.
struct Exchange {
  std::string dir;
  uint64_t limit;
  uint64_t memory;
  int dir_fd = -1;
  mutable size_t elements = kArgumentElements;
  mutable uint64_t taken = 0;
  mutable std::map<std::string, py::object> tables{};
  mutable bool refused = false;
};

// A table file named by the child: a plain name inside the exchange
// directory, a regular file, within CODE_RESULT_LIMIT, and with every table
// of the response within CODE_MEMORY_LIMIT; each name is read once.
py::object exchange_table(const Exchange& ex, const std::string& name);
// Values from the host (the child's arguments), or from the child when
// `confine` names the exchange directory their tables must lie in.
py::object decode(py::handle v, const Exchange* confine);
std::string read_text(const std::string& path, bool* found);
void write_text(const std::string& path, const std::string& text);
std::string dumps(py::handle v);

// ---------------------------------------------------------------------------
// Host side (host.cpp)

// A positive, finite number setting of the module.
double setting(py::module_& m, const char* name);
// The child's error record: {"module", "qualname", "message": text, "args"}.
bool error_record_shape(py::handle error);
// Raises the error the child reported.
[[noreturn]] void raise_reported(py::dict error, const Exchange& ex);
// Removes a directory the operation made, whatever the child left in it;
// one that cannot be removed is reported (it would stay for good).
void remove_directory(const std::string& path);

// A directory removed when it goes.
struct TempDir {
  py::object path;
  ~TempDir();
};

// Removes the exchange directories of hosts that died; never fails.
void remove_stale_exchanges(const std::string& temp_dir, uid_t handed);
std::string real_path(py::handle p);
// The allow list of the jail's view.
std::vector<std::string> needed_paths(py::module_& m);

// The account the snippet runs as outside when the host is root: the
// CODE_USER setting, a name or a number.
struct Identity {
  uid_t uid;
  gid_t gid;
};
Identity code_user(py::module_& m);
// The ids a jail maps: the host's own, or CODE_USER's when the host is root.
void choose_ids(py::module_& m, kern::JailPlan& plan);
// Hands what the host made for a jail to the account the jail runs as.
void hand_over(const std::string& path, const kern::JailPlan& plan);

enum class Isolation { automatic, strict };
Isolation isolation_setting(py::module_& m);
// The kernel refused the namespaces: "strict" refuses to run, "auto" runs
// with process isolation only and says so once per process.
void jail_refused(Isolation mode, const std::string& why);
bool namespace_refusal(int err);

// ---------------------------------------------------------------------------
// The template (template.cpp)

inline constexpr double kReplyGrace = 10.0;  // seconds past the time limit before the template is given up
// Seconds the template has to take a call on (it answers at once, before
// its copy for the call starts): past them it is stopped or hangs.
inline constexpr double kTakeLimit = 10.0;

// A started template: the supervisor around it, the host's end of the
// control socket and its exchange directory.  Ended (the whole jail killed,
// the directory removed) when the last call using it lets go, with the GIL.
struct Template {
  kern::JailPlan plan;
  std::unique_ptr<kern::Jail> jail;
  int control = -1;
  std::string base;
  bool jailed = false;

  Template() = default;
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;
  ~Template();
};

// A forked copy of the host leaves its parent's template alone (never
// killing it) and starts its own on first use.
void forget_template_in_child();
// The last 2000 characters of the stderr a process left in `dir`.
std::string stderr_tail(const std::string& dir);
[[noreturn]] void sandbox_ended(int status, const std::string& log);
int exit_status(const kern::JailReport& report);
// The template a call runs in: the current one while it lives (a
// process-isolation one only while CODE_ISOLATION allows it), else a new one.
// `refused_now` names a refusal a call just met: the new one runs without
// namespaces.
std::shared_ptr<Template> acquire_template(py::module_& m, Isolation mode, const std::string& temp_dir,
                                           const std::optional<std::string>& refused_now);
// Forgets `t` when it is still the current template (it died, or timed out).
void retire_template(const std::shared_ptr<Template>& t);

// ---------------------------------------------------------------------------
// A memory cgroup per call (cgroup.cpp)

// The memory cgroup of one call: made before it, given up after it (removed
// at once when its processes are gone, else at a later call).
class CallGroup {
 public:
  explicit CallGroup(uint64_t bytes);
  ~CallGroup();
  CallGroup(const CallGroup&) = delete;
  CallGroup& operator=(const CallGroup&) = delete;
  int procs() const { return procs_; }
  // True when the group's counters show that its limit ended one of its
  // processes (the kernel's OOM killer ran inside it).
  bool limit_killed() const;

 private:
  std::string dir_;
  bool v2_ = false;
  int procs_ = -1;
};

// At exit: the groups still busy get a moment to empty.
void remove_pending_groups();

// ---------------------------------------------------------------------------
// execute_code (execute.cpp) and the child side (child.cpp)

py::object execute_code(py::module_& m, py::handle code, py::dict kwargs);
// The template interpreter's entry point.
[[noreturn]] void run_template(py::module_& m, const std::string& base, bool jailed);

}  // namespace library::sandbox
