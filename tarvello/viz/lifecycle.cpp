// Construction, start and stop of the Kedro-Viz child.
#include "viz.hpp"

namespace viz {

namespace {

using namespace pybind11::literals;

void set(py::handle self, const char* name, py::handle value) { py::setattr(self, name, value); }

py::object none() { return py::none(); }

py::object launch(py::handle self, py::handle stable) {
  py::object subprocess = global("subprocess");
  py::object os = global("os");
  py::list command;
  for (const char* word : {"kedro", "viz", "run", "--port"}) command.append(word);
  command.append(tv::to_str(self.attr("port")));
  // Loopback only: the viewer has no login, so it is not offered to the network.
  for (const char* word : {"--no-browser", "--host", "127.0.0.1", "--include-hooks", "--autoreload"}) {
    command.append(word);
  }
  // Kedro's telemetry plug-in would send a usage event on every launch, and
  // its consent notice goes to the discarded output.
  py::dict env = os.attr("environ").attr("copy")();
  env["KEDRO_DISABLE_TELEMETRY"] = "1";
  py::object devnull = subprocess.attr("DEVNULL");
  return subprocess.attr("Popen")(command, "cwd"_a = tv::to_str(stable), "stdout"_a = devnull, "stderr"_a = devnull,
                                  "start_new_session"_a = true, "env"_a = env);
}

py::object start(py::object self, py::object project_path) {
  project_path = global("safe_path")(project_path);
  self.attr("_sync_wrapper")(project_path);
  py::object stable = self.attr("_ensure_stable_wrapper")();
  py::object port = self.attr("port");

  long earlier_group = -1;
  py::object process = self.attr("process");
  if (!process.is_none()) {
    if (process.attr("poll")().is_none() && py::object(self.attr("_project_path")).equal(stable)) {
      set(self, "_ready", py::bool_(true));
      return py::bool_(true);
    }
    // The recorded child has ended: its group goes the way stop takes it,
    // and a new child is launched.
    earlier_group = child_group(self);
    end_child(process);
    set(self, "process", none());
    set(self, "_ready", py::bool_(false));
  }

  if (tv::truthy(self.attr("_is_port_in_use")(port))) {
    if (!only_group_holds_port(self, port, earlier_group)) {
      log().warning("Port {} is in use by another process; not starting Kedro Viz.", tv::str(port));
      return py::bool_(false);
    }
    log().warning("Port {} occupied, killing orphan processes...", tv::str(port));
    kill_group_on_port(self, port, earlier_group);
    global("time").attr("sleep")(0.3);
  }

  if (global("shutil").attr("which")("kedro").is_none()) {
    py::print("Kedro CLI not found. Cannot start Kedro Viz.");
    return py::bool_(false);
  }
  if (!tv::truthy(stable.attr("exists")())) {
    py::print("Stable wrapper path " + tv::str(stable) + " does not exist.");
    return py::bool_(false);
  }
  set(self, "_project_path", stable);
  try {
    set(self, "process", launch(self, stable));
    if (!tv::truthy(self.attr("_atexit_registered"))) {
      global("atexit").attr("register")(self.attr("stop"));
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

void stop(py::object self) {
  py::object process = self.attr("process");
  long group = -1;
  if (!process.is_none()) {
    log().info("Stopping Kedro Viz server...");
    set(self, "_ready", py::bool_(false));
    group = child_group(self);
    end_child(process);
    set(self, "process", none());
  }
  py::object port = self.attr("port");
  if (tv::truthy(self.attr("_is_port_in_use")(port))) kill_group_on_port(self, port, group);
  set(self, "_project_path", none());

  py::object stable = self.attr("_stable_wrapper");
  if (!stable.is_none() && tv::truthy(stable.attr("exists")())) {
    try {
      // The links go first: the project's own directories stay untouched.
      for (const char* name : {"cache", ".viz"}) {
        py::object entry = stable.attr("joinpath")(name);
        if (tv::truthy(entry.attr("is_symlink")())) entry.attr("unlink")();
      }
      global("shutil").attr("rmtree")(stable);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
    set(self, "_stable_wrapper", none());
  }

  if (tv::truthy(self.attr("_atexit_registered"))) {
    try {
      global("atexit").attr("unregister")(self.attr("stop"));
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
                        set(self, "_custom_css", tv::truthy(css) ? css : global("DEFAULT_KEDRO_CUSTOM_CSS"));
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
      "another process holds the port, when there is no kedro command, or when the launch\n"
      "fails.  It does not wait for the child to serve.");
}

py::object m_stop() {
  return tv::function(
      MOD, "KedroVizServer.stop", tv::Signature({tv::arg("self")}, "None"),
      [](tv::Args& a) {
        stop(a["self"]);
        return none();
      },
      "Kills the child's process group, deletes the mirror (never the project's own cache\n"
      "and .viz) and drops the exit handler.  Safe to call at any time, any number of times.");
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
