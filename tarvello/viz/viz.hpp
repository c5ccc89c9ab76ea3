// Internal interface of tarvello.viz.
#pragma once
#include <tv/tv.hpp>

namespace viz {
namespace py = pybind11;

inline constexpr const char* MOD = "tarvello.viz";

// The module object, kept at load: the operations read the names it binds
// (os, subprocess, time, safe_path, ...) as they stand at each use.
void set_module(py::handle m);
py::object global(const char* name);

// The module logger, "tarvello.viz".
const tv::Logger& log();

// time.time(), the wall clock the waits measure with.
double wall_clock();

// The process group of the recorded child, or -1 without one.  The child
// leads a session of its own, so its group ID is its process ID; the kernel
// does not hand that ID to a new process while any member of the group
// lives.
long child_group(py::handle self);

// Whether a process of `group` holds a socket on the port (the calling
// process never counts).
bool group_holds_port(py::handle self, py::handle port, long group);

// Whether the port's holders all belong to `group` (processes of an earlier
// child of this server, still going down).  A holder outside it, the caller
// included, or a port whose holder cannot be found, is someone else's.
bool only_group_holds_port(py::handle self, py::handle port, long group);

// Sends SIGKILL to the processes on the port that belong to `group`; the
// calling process and every other process are left alone.
void kill_group_on_port(py::handle self, py::handle port, long group);

// Kills the recorded child's whole group and waits up to two seconds for
// the child; every failure is absorbed.
void end_child(py::handle process);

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
