// Internal interface of tarvello.viz.  The operations read the names the
// module binds (os, subprocess, time, safe_path, ...) through tv::own_attr,
// as they stand at each use.
#pragma once
#include <tv/tv.hpp>

#include <memory>

#include <string>

namespace viz {
namespace py = pybind11;

inline constexpr const char* MOD = "tarvello.viz";

// The module logger, "tarvello.viz".
const tv::Logger& log();

// time.time(), the wall clock the waits measure with.
double wall_clock();

// --- the launched child (child.cpp) ---

// The environment variable every launch sets to a fresh random value: the
// processes of a child's group that carry it are that launch's, also after
// the child has been collected and its IDs may have gone to others.
inline constexpr const char* kLaunchMarkName = "TARVELLO_VIZ_LAUNCH";

// What the server keeps of a child it launched, beside the Popen object.
struct Launch {
  int pidfd = -1;    // names the child and no later process of its ID
  int output = -1;   // the file its standard output and error go to
  std::string mark;  // "TARVELLO_VIZ_LAUNCH=<value>"
  Launch() = default;
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;
  ~Launch();
};

// Records `launch` for the Popen object `process` (kept as long as it).
void record_launch(py::handle process, std::unique_ptr<Launch> launch);
// The record of `process`, or nullptr for a child this module did not launch.
Launch* launch_of(py::handle process);
// Drops the record (its descriptors are closed).
void forget_launch(py::handle process);

// The state of the recorded child, asked without collecting it.
enum class Life { running, exited, collected };
struct ChildState {
  Life life = Life::running;
  py::object code;  // the exit code once known (int), else None
};
ChildState child_state(py::handle process);

// Ends the child and its whole group, then waits up to two seconds for it.
// The group is signalled with killpg only while the child is known to be
// uncollected (so its group ID cannot have been given to anyone else);
// otherwise only the processes of the group that carry the launch's mark
// are.  Every failure is absorbed.
void end_child(py::handle process);

// Logs the exit code and the last lines of the output of a child that has
// exited.
void log_exit(py::handle process, const ChildState& state);

// Frees the storage of all but the tail of the child's output file.
void trim_output(py::handle process);

// The environment of a launch: the host's own, without its credentials.
py::dict child_environment();

// --- port ownership (ports.cpp) ---

// The recorded child's group and launch mark; `known()` is false without a
// child of this module's launch.
struct Own {
  long group = -1;
  std::string mark;
  bool known() const { return group > 0 && !mark.empty(); }
};
Own own_child(py::handle self);

// Whether the port has holders and every one of them is a process of
// `own`'s group carrying its mark.  A holder outside it, the caller
// included, or a port whose holder cannot be found, is someone else's.
bool only_group_holds_port(py::handle self, py::handle port, const Own& own);

// Sends SIGKILL to the processes on the port that are `own`'s (group and
// mark); the calling process and every other process are left alone.
void kill_group_on_port(py::handle self, py::handle port, const Own& own);

// --- the mirror (mirror.cpp) ---

// The stable wrapper's path, `_stable_wrapper` or the path it will take;
// nothing is created.
py::object stable_wrapper_path(py::handle self);

// The lock on the mirror's sibling "<mirror>.lock": a child holds it shared
// for its whole life (the descriptor is passed to it), so a mirror whose
// lock cannot be taken exclusively is in use by a running child.
class MirrorLock {
 public:
  explicit MirrorLock(py::handle stable);
  MirrorLock(const MirrorLock&) = delete;
  MirrorLock& operator=(const MirrorLock&) = delete;
  ~MirrorLock();
  // Without waiting; false while another open file holds it.
  bool exclusive();
  // Turns the exclusive lock into a shared one.
  bool shared();
  int fd() const { return fd_; }

 private:
  bool take(bool exclusive);
  int fd_ = -1;
  std::string path_;
};

// A new HTTP client for the readiness probes (at most 200 connections, 20
// of them kept alive).
py::object new_probe_client();

// The class body, in order.
py::object m_init();
py::object m_is_port_in_use();
py::object m_is_http_ready();
py::object m_is_ready();
py::object m_wait_until_ready();
py::object m_get_custom_css();
py::object m_set_custom_css();
py::object m_find_pids_on_port();
py::object m_kill_process_on_port();
py::object m_ensure_stable_wrapper();
py::object c_wrapper_files();
py::object m_sync_wrapper();
py::object m_switch_project();
py::object m_trigger_reload();
py::object m_wait_for_switch();
py::object m_start();
py::object m_stop();
py::object m_get_url();

// Module-level names.
py::str default_css();
void bind_dummy_graph(py::module_& m);

}  // namespace viz
