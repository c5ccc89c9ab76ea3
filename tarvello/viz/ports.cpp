// Port ownership: who accepts connections on the port and which processes
// hold a socket on it, from the kernel's IPv4 and IPv6 socket tables and
// the descriptor links under /proc.  Only processes of the server's own
// launch (its child's group, carrying the launch's mark) are ever signalled.
#include <unistd.h>

#include <cerrno>

#include "kernels/child.hpp"
#include "kernels/proc_sockets.hpp"
#include "viz.hpp"

namespace viz {

namespace {

using namespace pybind11::literals;

tv::Signature port_sig(const char* returns) {
  return tv::Signature({tv::arg("self"), tv::arg("port").ann("int")}, returns);
}

std::string port_suffix(py::handle port) { return ":" + tv::utf8(tv::builtins.attr("format")(port, "04X")); }

std::vector<long> pids_on_port(py::handle self, py::handle port) {
  py::list found = self.attr("_find_pids_on_port")(port);
  std::vector<long> pids;
  for (auto pid : found) pids.push_back(pid.cast<long>());
  return pids;
}

// A table that is missing or may not be read counts as empty.
bool unreadable(const kern::OsError& error) {
  return error.code == ENOENT || error.code == EACCES || error.code == EPERM;
}

// Whether `pid` is one of `own`'s processes; with `kill`, it is signalled
// when it is.
bool own_process(long pid, const Own& own, bool kill) {
  kern::OsError error;
  bool member;
  {
    py::gil_scoped_release unlocked;
    member = kern::marked_member("/proc", pid, own.group, own.mark, kill, error);
  }
  if (error && error.code != EPERM) tv::raise_os_error(error);
  return member;
}

}  // namespace

Own own_child(py::handle self) {
  py::object process = self.attr("process");
  if (process.is_none()) return {};
  Launch* launch = launch_of(process);
  if (launch == nullptr) return {};
  return {process.attr("pid").cast<long>(), launch->mark};
}

bool only_group_holds_port(py::handle self, py::handle port, const Own& own) {
  if (!own.known()) return false;
  const long me = ::getpid();
  std::vector<long> pids = pids_on_port(self, port);
  for (long pid : pids) {
    if (pid == me || !own_process(pid, own, false)) return false;
  }
  return !pids.empty();
}

void kill_group_on_port(py::handle self, py::handle port, const Own& own) {
  if (!own.known()) return;
  const long me = ::getpid();
  auto holders = [&] {
    std::vector<long> found;
    for (long pid : pids_on_port(self, port)) {
      if (pid != me && own_process(pid, own, false)) found.push_back(pid);
    }
    return found;
  };
  std::vector<long> killed;
  for (long pid : pids_on_port(self, port)) {
    if (pid != me && own_process(pid, own, true)) killed.push_back(pid);
  }
  // A killed process keeps its sockets until the kernel has torn it down:
  // wait (briefly) for that, so the port is free when the caller goes on.
  py::object sleep = tv::own_attr("time").attr("sleep");
  for (int round = 0; !killed.empty() && round < 100; ++round) {
    sleep(0.02);
    killed = holders();
  }
}

py::object m_is_port_in_use() {
  return tv::function(
      MOD, "KedroVizServer._is_port_in_use", port_sig("bool"),
      [](tv::Args& a) {
        py::object socket = tv::own_attr("socket");
        py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
        py::object result;
        {
          auto close = tv::on_exit([&] { sock.attr("close")(); });
          result = sock.attr("connect_ex")(py::make_tuple("localhost", a["port"]));
        }
        if (result.equal(py::int_(0))) return py::object(py::bool_(true));
        // A listener on an IPv6 address of the port ([::1] is "localhost"
        // too) is found in the IPv6 table.
        kern::Listening six;
        {
          std::string suffix = port_suffix(a["port"]);
          py::gil_scoped_release unlocked;
          six = kern::listening_socket(kern::kTcp6Table, suffix);
        }
        if (six.error && !unreadable(six.error)) tv::raise_os_error(six.error);
        return py::object(py::bool_(six.found));
      },
      "Whether a TCP connection to the port on localhost (IPv4) is accepted, or a socket\n"
      "listens on the port through IPv6.");
}

py::object m_find_pids_on_port() {
  return tv::function(
      MOD, "KedroVizServer._find_pids_on_port", port_sig("list"),
      [](tv::Args& a) {
        std::string suffix = port_suffix(a["port"]);
        std::unordered_set<std::string> inodes;
        for (const char* table : {kern::kTcpTable, kern::kTcp6Table}) {
          kern::SocketInodes found;
          {
            py::gil_scoped_release unlocked;
            found = kern::socket_inodes(table, suffix);
          }
          if (found.error && !unreadable(found.error)) tv::raise_os_error(found.error);
          inodes.merge(found.inodes);
        }
        std::vector<long> pids;
        {
          py::gil_scoped_release unlocked;
          pids = kern::socket_holders("/proc", inodes);
        }
        py::list out;
        for (long pid : pids) out.append(pid);
        return py::object(out);
      },
      "The IDs of the processes holding a TCP socket (IPv4 or IPv6) whose local port is\n"
      "`port`, one entry per matching descriptor (the calling process included).");
}

py::object m_kill_process_on_port() {
  return tv::function(
      MOD, "KedroVizServer._kill_process_on_port", port_sig("None"),
      [](tv::Args& a) {
        kill_group_on_port(a["self"], a["port"], own_child(a["self"]));
        return py::object(py::none());
      },
      "Kills the processes of this server's own child group that hold a socket on the port;\n"
      "no other process, and never the caller, is signalled.");
}

}  // namespace viz
