// The stable mirror: a private directory of the port under the temporary
// directory, in which the child runs.  A synchronisation copies the project
// files into it with fresh modification times (the child's automatic reload
// sees them) and links the project's "cache" and ".viz" directories.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kernels/child.hpp"
#include "tvk/file_lock.hpp"
#include "viz.hpp"

namespace viz {

namespace {

using namespace pybind11::literals;

constexpr const char* kWrapperFiles[] = {
    "pyproject.toml",
    "conf/base/catalog.yml",
    "conf/base/parameters.yml",
    "src/viz_wrapper/__init__.py",
    "src/viz_wrapper/settings.py",
    "src/viz_wrapper/pipeline_registry.py",
    "label_mapping.json",
};

// Creates the mirror directory (mode 0700) or accepts an existing one only
// when it is a real directory of this user that no one else may write:
// the path is predictable, so anything else may have been planted.
void make_private_dir(py::handle path) {
  path.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
  std::string native = tv::own_attr("os").attr("fsencode")(path).cast<std::string>();
  if (::mkdir(native.c_str(), 0700) != 0 && errno != EEXIST) tv::raise_os_error(errno, tv::to_str(path));
  struct stat st;
  if (::lstat(native.c_str(), &st) != 0) tv::raise_os_error(errno, tv::to_str(path));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_PermissionError)(
        EACCES, "Kedro Viz mirror is not a private directory of this user", tv::to_str(path));
    PyErr_SetObject(PyExc_PermissionError, error.ptr());
    throw py::error_already_set();
  }
}

// Points the mirror's entry `name` at the source project's directory of the
// same name (created there when missing); a link that already resolves to
// it stays as it is.
void link_directory(py::handle stable, py::handle source, const char* name) {
  py::object os = tv::own_attr("os");
  py::object realpath = os.attr("path").attr("realpath");
  py::object target = source.attr("joinpath")(name);
  target.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
  py::object entry = stable.attr("joinpath")(name);
  bool keep = false;
  if (tv::truthy(entry.attr("is_symlink")())) {
    try {
      keep = realpath(entry).equal(realpath(target));
      if (!keep) entry.attr("unlink")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
      entry.attr("unlink")("missing_ok"_a = true);
    }
  } else if (tv::truthy(os.attr("path").attr("lexists")(entry))) {
    if (tv::truthy(entry.attr("is_dir")())) {
      tv::own_attr("shutil").attr("rmtree")(entry);
    } else {
      entry.attr("unlink")();
    }
  }
  if (!keep) os.attr("symlink")(realpath(target), entry, "target_is_directory"_a = true);
}

py::object ensure_stable_wrapper(py::handle self) {
  py::object current = self.attr("_stable_wrapper");
  if (!current.is_none()) return current;
  py::object path = stable_wrapper_path(self);
  make_private_dir(path);
  py::setattr(self, "_stable_wrapper", path);
  return path;
}

void sync_wrapper(py::handle self, py::handle source) {
  py::object stable = self.attr("_ensure_stable_wrapper")();
  // The directory may have been removed since (another server of the port
  // stopped): it is made again, private, before anything is written into it.
  make_private_dir(stable);
  for (const char* dir : {"conf/base", "conf/local", "src/viz_wrapper"}) {
    stable.attr("joinpath")(dir).attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
  }
  link_directory(stable, source, "cache");
  link_directory(stable, source, ".viz");
  py::object copy = tv::own_attr("shutil").attr("copy");
  py::object utime = tv::own_attr("os").attr("utime");
  for (auto rel : self.attr("_WRAPPER_FILES")) {
    py::object from = source.attr("joinpath")(rel);
    if (!tv::truthy(from.attr("exists")())) continue;
    py::object to = stable.attr("joinpath")(rel);
    copy(from, to);
    utime(to, py::none());
  }
}

tv::Async wait_for_switch(py::object self, py::object timeout) {
  const double start = wall_clock();
  for (int attempt = 0; attempt < 6; ++attempt) {
    co_await tv::own_attr("asyncio").attr("sleep")(0.3);
    if (!tv::truthy(self.attr("_is_port_in_use")(self.attr("port")))) break;
  }
  py::object remaining = timeout - py::float_(wall_clock() - start);
  if (remaining < py::float_(5.0)) remaining = py::float_(5.0);
  co_return co_await self.attr("wait_until_ready")("timeout"_a = remaining, "poll_interval"_a = 0.3);
}

}  // namespace

py::object stable_wrapper_path(py::handle self) {
  py::object current = self.attr("_stable_wrapper");
  if (!current.is_none()) return current;
  std::string name = "qorbex_kedro_viz_" + tv::str(self.attr("port"));
  return tv::own_attr("Path")(tv::own_attr("tempfile").attr("gettempdir")()).attr("joinpath")(name);
}

MirrorLock::MirrorLock(py::handle stable) : path_(tv::fs_bytes(stable) + ".lock") {
  if (tvk::OsError error = tvk::open_private_lock_file(path_, fd_)) tv::raise_os_error(error);
}

MirrorLock::~MirrorLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Without waiting: true when taken, false while another open file holds a
// conflicting lock.
bool MirrorLock::take(bool exclusive) {
  const int err = tvk::try_lock(fd_, exclusive);
  if (err != 0 && err != EWOULDBLOCK) tv::raise_os_error(err, path_);
  return err == 0;
}

bool MirrorLock::exclusive() { return take(true); }

bool MirrorLock::shared() { return take(false); }

py::object m_ensure_stable_wrapper() {
  return tv::function(
      MOD, "KedroVizServer._ensure_stable_wrapper", tv::Signature({tv::arg("self")}, "Path"),
      [](tv::Args& a) { return ensure_stable_wrapper(a["self"]); },
      "The mirror directory of the port, <temporary directory>/qorbex_kedro_viz_<port>,\n"
      "created private (mode 0700) on first use; an existing entry that is not a private\n"
      "directory of this user raises PermissionError.");
}

py::object c_wrapper_files() {
  py::list files;
  for (const char* rel : kWrapperFiles) files.append(rel);
  return files;
}

py::object m_sync_wrapper() {
  return tv::function(
      MOD, "KedroVizServer._sync_wrapper",
      tv::Signature({tv::arg("self"), tv::arg("source_wrapper").ann("Path")}, "None"),
      [](tv::Args& a) {
        sync_wrapper(a["self"], a["source_wrapper"]);
        return py::object(py::none());
      },
      "Mirrors a generated project: copies its project files (fresh modification times)\n"
      "and links its cache and .viz directories; copies of files the project lacks stay.");
}

py::object m_switch_project() {
  return tv::function(
      MOD, "KedroVizServer.switch_project",
      tv::Signature({tv::arg("self"), tv::arg("new_wrapper_path").ann("Union[str, Path]")}, "None"),
      [](tv::Args& a) {
        py::object self = a["self"];
        py::object path = tv::own_attr("safe_path")(a["new_wrapper_path"]);
        self.attr("_sync_wrapper")(path);
        py::setattr(self, "_ready", py::bool_(false));
        return py::object(py::none());
      },
      "Mirrors another project under the running child, which reloads it; the server is\n"
      "no longer known to serve until a wait succeeds.");
}

py::object m_trigger_reload() {
  return tv::function(
      MOD, "KedroVizServer.trigger_reload", tv::Signature({tv::arg("self")}, "None"),
      [](tv::Args& a) {
        py::object stable = py::object(a["self"]).attr("_stable_wrapper");
        if (stable.is_none() || !tv::truthy(stable.attr("exists")())) return py::object(py::none());
        py::object catalog = stable.attr("joinpath")("conf/base/catalog.yml");
        if (tv::truthy(catalog.attr("exists")())) tv::own_attr("os").attr("utime")(catalog, py::none());
        return py::object(py::none());
      },
      "Renews the modification time of the mirrored catalog, so the child reloads.");
}

py::object m_wait_for_switch() {
  return tv::async_function(
      MOD, "KedroVizServer.wait_for_switch",
      tv::Signature({tv::arg("self"), tv::arg("timeout").ann("float").def(20.0)}, "bool"),
      [](tv::Args& a) { return wait_for_switch(a["self"], a["timeout"]); },
      "Waits for the reloaded server: up to six pauses of 0.3 s for the port to be released,\n"
      "then the readiness wait for the time left (at least 5 s).");
}

}  // namespace viz
