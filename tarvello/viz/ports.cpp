// Port ownership: who accepts connections on the port and which processes
// hold a socket on it, from the kernel's socket table and the descriptor
// links under /proc.  Only processes of the server's own child group are
// ever signalled.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "kernels/proc_sockets.hpp"
#include "viz.hpp"

namespace viz {

namespace {

using namespace pybind11::literals;

tv::Signature port_sig(const char* returns) {
  return tv::Signature({tv::arg("self"), tv::arg("port").ann("int")}, returns);
}

std::vector<long> pids_on_port(py::handle self, py::handle port) {
  py::list found = self.attr("_find_pids_on_port")(port);
  std::vector<long> pids;
  for (auto pid : found) pids.push_back(pid.cast<long>());
  return pids;
}

// The group of `pid`, or -1 when the process is gone or may not be asked.
long group_of(long pid) {
  pid_t group = ::getpgid(static_cast<pid_t>(pid));
  return group < 0 ? -1 : static_cast<long>(group);
}

}  // namespace

long child_group(py::handle self) {
  py::object process = self.attr("process");
  if (process.is_none()) return -1;
  return process.attr("pid").cast<long>();
}

bool group_holds_port(py::handle self, py::handle port, long group) {
  if (group <= 0) return false;
  const long me = ::getpid();
  for (long pid : pids_on_port(self, port)) {
    if (pid != me && group_of(pid) == group) return true;
  }
  return false;
}

bool only_group_holds_port(py::handle self, py::handle port, long group) {
  if (group <= 0) return false;
  const long me = ::getpid();
  std::vector<long> pids = pids_on_port(self, port);
  for (long pid : pids) {
    if (pid == me || group_of(pid) != group) return false;
  }
  return !pids.empty();
}

void kill_group_on_port(py::handle self, py::handle port, long group) {
  if (group <= 0) return;
  const long me = ::getpid();
  auto holders = [&] {
    std::vector<long> found;
    for (long pid : pids_on_port(self, port)) {
      if (pid != me && group_of(pid) == group) found.push_back(pid);
    }
    return found;
  };
  std::vector<long> killed = holders();
  for (long pid : killed) {
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0 && errno != ESRCH && errno != EPERM) {
      tv::raise_os_error(errno, py::handle());
    }
  }
  // A killed process keeps its sockets until the kernel has torn it down:
  // wait (briefly) for that, so the port is free when the caller goes on.
  py::object sleep = global("time").attr("sleep");
  for (int round = 0; !killed.empty() && round < 100; ++round) {
    sleep(0.02);
    killed = holders();
  }
}

void end_child(py::handle process) {
  py::object os = global("os");
  py::object signal = global("signal");
  py::object sigkill = signal.attr("SIGKILL");
  py::object pid = process.attr("pid");
  try {
    // A child that was already reaped has no group to ask for; its ID
    // still names the group its descendants may hold the port in.
    py::object group = process.attr("returncode").is_none() ? os.attr("getpgid")(pid) : pid;
    os.attr("killpg")(group, sigkill);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    try {
      process.attr("kill")();
    } catch (py::error_already_set& e2) {
      if (!e2.matches(PyExc_Exception)) throw;
    }
  }
  try {
    process.attr("wait")("timeout"_a = 2);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

py::object m_is_port_in_use() {
  return tv::function(
      MOD, "KedroVizServer._is_port_in_use", port_sig("bool"),
      [](tv::Args& a) {
        py::object socket = global("socket");
        py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
        py::object result;
        try {
          result = sock.attr("connect_ex")(py::make_tuple("localhost", a["port"]));
        } catch (...) {
          sock.attr("close")();
          throw;
        }
        sock.attr("close")();
        return py::object(py::bool_(result.equal(py::int_(0))));
      },
      "Whether a TCP connection to the port on localhost is accepted.");
}

py::object m_find_pids_on_port() {
  return tv::function(
      MOD, "KedroVizServer._find_pids_on_port", port_sig("list"),
      [](tv::Args& a) {
        std::string suffix = ":" + tv::utf8(tv::builtins.attr("format")(a["port"], "04X"));
        kern::SocketInodes table;
        std::vector<long> pids;
        {
          py::gil_scoped_release unlocked;
          table = kern::socket_inodes("/proc/net/tcp", suffix);
        }
        if (table.error == ENOENT || table.error == EACCES || table.error == EPERM) return py::object(py::list());
        if (table.error != 0) tv::raise_os_error(table.error, std::string_view("/proc/net/tcp"));
        {
          py::gil_scoped_release unlocked;
          pids = kern::socket_holders("/proc", table.inodes);
        }
        py::list out;
        for (long pid : pids) out.append(pid);
        return py::object(out);
      },
      "The IDs of the processes holding a TCP socket whose local port is `port`, one entry\n"
      "per matching descriptor (the calling process included).");
}

py::object m_kill_process_on_port() {
  return tv::function(
      MOD, "KedroVizServer._kill_process_on_port", port_sig("None"),
      [](tv::Args& a) {
        kill_group_on_port(a["self"], a["port"], child_group(a["self"]));
        return py::object(py::none());
      },
      "Kills the processes of this server's own child group that hold a socket on the port;\n"
      "no other process, and never the caller, is signalled.");
}

}  // namespace viz
