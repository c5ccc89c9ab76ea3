// Construction, start and stop of the Kedro-Viz child.
#include <memory>

#include "kernels/child.hpp"
#include "viz.hpp"

namespace viz {

namespace {

using namespace pybind11::literals;

void set(py::handle self, const char* name, py::handle value) { py::setattr(self, name, value); }

py::object none() { return py::none(); }

// Launches the child over the mirror.  Its output goes to a file of the
// server's own (a pipe nobody reads would stall it once full); the mirror's
// lock descriptor goes with it, so the lock is held as long as it lives.
py::object launch(py::handle self, py::handle stable, const MirrorLock& lock) {
  py::object subprocess = tv::own_attr("subprocess");
  py::list command;
  for (const char* word : {"kedro", "viz", "run", "--port"}) command.append(word);
  command.append(tv::to_str(self.attr("port")));
  // Loopback only: the viewer has no login, so it is not offered to the network.
  for (const char* word : {"--no-browser", "--host", "127.0.0.1", "--include-hooks", "--autoreload"}) {
    command.append(word);
  }
  auto record = std::make_unique<Launch>();
  record->mark = std::string(kLaunchMarkName) + "=" + tvk::unpredictable_token(32);
  py::dict env = child_environment();
  env[kLaunchMarkName] = record->mark.substr(record->mark.find('=') + 1);
  kern::OsError error;
  std::string temp = tv::fs_bytes(tv::own_attr("tempfile").attr("gettempdir")());
  record->output = kern::open_output_file(temp, error);
  if (error) tv::raise_os_error(error);
  py::object process = subprocess.attr("Popen")(command, "cwd"_a = tv::to_str(stable), "stdout"_a = record->output,
                                                "stderr"_a = subprocess.attr("STDOUT"), "start_new_session"_a = true,
                                                "env"_a = env, "pass_fds"_a = py::make_tuple(lock.fd()));
  // Nothing has collected the child yet, so the ID is still its own.
  kern::OsError no_pidfd;
  record->pidfd = kern::open_pidfd(process.attr("pid").cast<long>(), no_pidfd);
  record_launch(process, std::move(record));
  return process;
}

// The recorded child goes down with its group; the server forgets it.
void drop_child(py::handle self, py::handle process) {
  end_child(process);
  forget_launch(process);
  set(self, "process", none());
}

// Mirrors the project and returns the stable wrapper path.
py::object sync(py::handle self, py::handle project_path) {
  self.attr("_sync_wrapper")(project_path);
  return self.attr("_ensure_stable_wrapper")();
}

py::object start(py::object self, py::object project_path) {
  project_path = tv::own_attr("safe_path")(project_path);
  py::object port = self.attr("port");
  py::object stable = py::none();

  Own earlier;
  py::object process = self.attr("process");
  if (!process.is_none()) {
    if (child_state(process).life == Life::running) {
      // A child of its own runs: the mirror is refreshed under it.
      stable = sync(self, project_path);
      if (py::object(self.attr("_project_path")).equal(stable)) {
        set(self, "_ready", py::bool_(true));
        return py::bool_(true);
      }
    }
    // The recorded child has ended: its group goes the way stop takes it,
    // and a new child is launched.
    earlier = own_child(self);
    drop_child(self, process);
    set(self, "_ready", py::bool_(false));
  }

  // No child of its own runs: the port and the mirror are checked before
  // anything is written, so a server that declines leaves a running one
  // (of another server of the port) untouched.
  if (tv::truthy(self.attr("_is_port_in_use")(port))) {
    if (!only_group_holds_port(self, port, earlier)) {
      log().warning("Port {} is in use by another process; not starting Kedro Viz.", tv::str(port));
      return py::bool_(false);
    }
    log().warning("Port {} occupied, killing orphan processes...", tv::str(port));
    kill_group_on_port(self, port, earlier);
    tv::own_attr("time").attr("sleep")(0.3);
  }
  py::object mirror = stable.is_none() ? stable_wrapper_path(self) : stable;
  MirrorLock lock(mirror);
  if (!lock.exclusive() || !lock.shared()) {
    log().warning("Kedro Viz mirror {} is in use by another server's child; not starting Kedro Viz.", tv::str(mirror));
    return py::bool_(false);
  }
  if (stable.is_none()) stable = sync(self, project_path);

  if (tv::own_attr("shutil").attr("which")("kedro").is_none()) {
    py::print("Kedro CLI not found. Cannot start Kedro Viz.");
    return py::bool_(false);
  }
  if (!tv::truthy(stable.attr("exists")())) {
    py::print("Stable wrapper path " + tv::str(stable) + " does not exist.");
    return py::bool_(false);
  }
  set(self, "_project_path", stable);
  try {
    set(self, "process", launch(self, stable, lock));
    if (!tv::truthy(self.attr("_atexit_registered"))) {
      tv::own_attr("atexit").attr("register")(self.attr("stop"));
      set(self, "_atexit_registered", py::bool_(true));
    }
    return py::bool_(true);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log().error("Failed to start Kedro Viz: {}", tv::str(e.value()));
  }
  set(self, "process", none());
  return py::bool_(false);
}

// Deletes the mirror unless a running child (of another server of the
// port) holds its lock; `waited` gives a child of this server, just killed,
// a moment to let go of it.
void remove_mirror(py::handle stable, bool waited) {
  MirrorLock lock(stable);
  bool free = lock.exclusive();
  py::object sleep = tv::own_attr("time").attr("sleep");
  for (int round = 0; !free && waited && round < 50; ++round) {
    sleep(0.02);
    free = lock.exclusive();
  }
  if (!free) return;
  // The links go first: the project's own directories stay untouched.
  for (const char* name : {"cache", ".viz"}) {
    py::object entry = stable.attr("joinpath")(name);
    if (tv::truthy(entry.attr("is_symlink")())) entry.attr("unlink")();
  }
  tv::own_attr("shutil").attr("rmtree")(stable);
}

void stop(py::object self) {
  py::object process = self.attr("process");
  Own own;
  if (!process.is_none()) {
    log().info("Stopping Kedro Viz server...");
    set(self, "_ready", py::bool_(false));
    own = own_child(self);
    drop_child(self, process);
  }
  py::object port = self.attr("port");
  if (tv::truthy(self.attr("_is_port_in_use")(port))) kill_group_on_port(self, port, own);
  set(self, "_project_path", none());

  py::object stable = self.attr("_stable_wrapper");
  if (!stable.is_none() && tv::truthy(stable.attr("exists")())) {
    try {
      remove_mirror(stable, !process.is_none());
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
    set(self, "_stable_wrapper", none());
  }

  if (tv::truthy(self.attr("_atexit_registered"))) {
    try {
      tv::own_attr("atexit").attr("unregister")(self.attr("stop"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
    set(self, "_atexit_registered", py::bool_(false));
  }
}

}  // namespace

py::object m_init() {
  return tv::function(MOD, "KedroVizServer.__init__",
                      tv::Signature({tv::arg("self"), tv::arg("port").ann("int").def(4141),
                                     tv::arg("custom_css").ann("Optional[str]").none()},
                                    "None"),
                      [](tv::Args& a) {
                        py::object self = a["self"];
                        py::object css = a["custom_css"];
                        set(self, "port", a["port"]);
                        set(self, "process", none());
                        set(self, "_atexit_registered", py::bool_(false));
                        set(self, "_ready", py::bool_(false));
                        set(self, "_custom_css", tv::truthy(css) ? css : tv::own_attr("DEFAULT_KEDRO_CUSTOM_CSS"));
                        set(self, "_project_path", none());
                        set(self, "_stable_wrapper", none());
                        set(self, "_client", new_probe_client());
                        return none();
                      });
}

py::object m_start() {
  return tv::function(
      MOD, "KedroVizServer.start",
      tv::Signature({tv::arg("self"), tv::arg("project_path").ann("Union[str, Path]")}, "bool"),
      [](tv::Args& a) { return start(a["self"], a["project_path"]); },
      "Mirrors the project and launches the child over the mirror (True), or finds this\n"
      "server's child running (True, mirror refreshed).  False, with nothing launched, when\n"
      "another process holds the port or another server's child runs over the mirror (both\n"
      "checked before the mirror is touched), when there is no kedro command, or when the\n"
      "launch fails.  It does not wait for the child to serve.");
}

py::object m_stop() {
  return tv::function(
      MOD, "KedroVizServer.stop", tv::Signature({tv::arg("self")}, "None"),
      [](tv::Args& a) {
        stop(a["self"]);
        return none();
      },
      "Kills the child's process group, deletes the mirror (never the project's own cache\n"
      "and .viz, nor a mirror another server's running child uses) and drops the exit\n"
      "handler.  Safe to call at any time, any number of times.");
}

py::object m_get_url() {
  return tv::function(
      MOD, "KedroVizServer.get_url", tv::Signature({tv::arg("self")}, "str"),
      [](tv::Args& a) {
        return py::object(tv::text("http://localhost:" + tv::str(py::object(a["self"]).attr("port"))));
      },
      "The viewer's address, http://localhost:<port>.");
}

}  // namespace viz
