// Module start-up: the names the orchestrator binds at load, the quiet
// default logging configuration for Kedro, and the directory change `pushd`.
#include <sys/stat.h>
#include <unistd.h>
#include <tv/kedro_logging.hpp>

#include <cerrno>
#include <string>

#include "orchestrator.hpp"

namespace orch {

Bound& bound() {
  static Bound* b = new Bound();  // lives as long as the interpreter
  return *b;
}

const tv::Logger& log() {
  static tv::Logger logger(MOD);
  return logger;
}

namespace {

// A file we may trust: a regular file (not a link) of ours that nobody else
// can write.
bool trusted(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The shared quiet configuration in the temporary directory: written
// owner-only and only where nothing holds the name, reused only when
// trusted; otherwise a private copy next to it.  Returns the path used.
std::string quiet_logging_file(const std::string& tmpdir) {
  tvk::AtomicOptions only_new;
  only_new.placement = tvk::Placement::no_replace;
  only_new.mode = 0600;
  const std::string path = tmpdir + "/kedro_silent_logging.yml";
  tvk::OsError err = tvk::write_file_atomically(path, tv::quiet_kedro_logging, only_new);
  if (!err) return path;
  if (err.code != EEXIST) tv::raise_os_error(err);
  if (trusted(path)) return path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string own = tmpdir + "/kedro_silent_logging." + tvk::unpredictable_token(6);
    err = tvk::write_file_atomically(own, tv::quiet_kedro_logging, only_new);
    if (!err) return own;
    if (err.code != EEXIST) break;
  }
  tv::raise_os_error(err);
}

void bind_quiet_logging(py::module_& m) {
  Bound& b = bound();
  py::object environ = b.os.attr("environ");
  if (environ.contains("KEDRO_LOGGING_CONFIG")) return;  // present, even when empty
  std::string tmpdir = tv::utf8(py::module_::import("tempfile").attr("gettempdir")());
  m.attr("_log_cfg") = tv::join(b.Path(tmpdir), {"kedro_silent_logging.yml"});
  std::string used = quiet_logging_file(tmpdir);
  if (used != tmpdir + "/kedro_silent_logging.yml") m.attr("_log_cfg") = b.Path(used);
  environ["KEDRO_LOGGING_CONFIG"] = tv::str(m.attr("_log_cfg"));
}

// pushd(new_dir): changes into safe_path(new_dir) on entry and back to the
// previous working directory on every way out; never suppresses an error.
void bind_pushd(py::module_& m) {
  py::module_ builtins = tv::builtins.get();
  py::dict ns;
  ns["__init__"] = tv::function(MOD, "_DirectoryChange.__init__", tv::Signature({tv::arg("self"), tv::arg("new_dir")}),
                                [](tv::Args& a) -> py::object {
                                  a[0].attr("_new_dir") = a[1];
                                  a[0].attr("_previous_dir") = py::none();
                                  return py::none();
                                });
  ns["__enter__"] =
      tv::function(MOD, "_DirectoryChange.__enter__", tv::Signature({tv::arg("self")}), [](tv::Args& a) -> py::object {
        Bound& b = bound();
        py::object previous = b.os.attr("getcwd")();
        b.os.attr("chdir")(b.safe_path(a[0].attr("_new_dir")));
        a[0].attr("_previous_dir") = previous;
        return py::none();
      });
  ns["__exit__"] =
      tv::function(MOD, "_DirectoryChange.__exit__",
                   tv::Signature({tv::arg("self"), tv::arg("exc_type"), tv::arg("exc_val"), tv::arg("exc_tb")}),
                   [](tv::Args& a) -> py::object {
                     bound().os.attr("chdir")(a[0].attr("_previous_dir"));
                     return py::bool_(false);
                   });
  py::object cls = tv::make_class(MOD, "_DirectoryChange", ns, "The context manager that pushd returns.");
  m.attr("_DirectoryChange") = cls;
  bound().pushd = tv::def(
      m, "pushd", tv::Signature({tv::arg("new_dir").ann("Union[str, Path]")}),
      [cls](tv::Args& a) -> py::object { return cls(a[0]); },
      "Change into a directory for the duration of a with block.");
}

void bind_cache_proxy(py::module_& m) {
  py::module_ connectors = tv::sibling("tarvello.connectors");
  if (py::hasattr(connectors, "CacheProxy")) {
    m.attr("_CacheProxy") = connectors.attr("CacheProxy");
    return;
  }
  // The viewer connector is not installed in this package: resolve the
  // name when it is first asked for instead of failing the whole module.
  m.attr("__getattr__") =
      tv::function(MOD, "__getattr__", tv::Signature({tv::arg("name")}), [](tv::Args& a) -> py::object {
        if (tv::utf8(a[0]) == "_CacheProxy") {
          return tv::sibling("tarvello.connectors").attr("CacheProxy");
        }
        tv::raise(PyExc_AttributeError, "module '{}' has no attribute '{}'", MOD, tv::utf8(a[0]));
      });
}

}  // namespace

void bind_startup(py::module_& m) {
  Bound& b = bound();
  // Standard names and pandas, lxml.
  for (const char* name : {"os", "contextlib", "logging", "hashlib", "sys", "json"}) {
    m.attr(name) = py::module_::import(name);
  }
  b.os = m.attr("os");
  b.sys = m.attr("sys");
  b.json = m.attr("json");
  b.hashlib = m.attr("hashlib");
  b.Path = py::module_::import("pathlib").attr("Path");
  m.attr("Path") = b.Path;
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"Any", "Callable", "Dict", "List", "Literal", "Optional", "Tuple", "Union"}) {
    m.attr(name) = typing.attr(name);
  }
  m.attr("pd") = tv::pandas.get();
  m.attr("etree") = py::module_::import("lxml.etree");

  // Before anything of Kedro is imported: Kedro reads this at its logging set-up.
  bind_quiet_logging(m);

  b.DataCatalog = py::module_::import("kedro.io").attr("DataCatalog");
  b.KedroSession = py::module_::import("kedro.framework.session").attr("KedroSession");
  b.SequentialRunner = py::module_::import("kedro.runner").attr("SequentialRunner");
  b.bootstrap_project = py::module_::import("kedro.framework.startup").attr("bootstrap_project");
  m.attr("DataCatalog") = b.DataCatalog;
  m.attr("KedroSession") = b.KedroSession;
  m.attr("SequentialRunner") = b.SequentialRunner;
  m.attr("bootstrap_project") = b.bootstrap_project;

  py::module_ parser = tv::sibling("tarvello.parser");
  b.TarvelloSpec = parser.attr("TarvelloSpec");
  b.TarvelloSpecParser = parser.attr("TarvelloSpecParser");
  b.InputSpec = parser.attr("InputSpec");
  b.NodeSpec = parser.attr("NodeSpec");
  b.InputPortSpec = parser.attr("InputPortSpec");
  b.OutputPortSpec = parser.attr("OutputPortSpec");
  b.OutputSpec = parser.attr("OutputSpec");
  for (const char* name : {"TarvelloSpec", "TarvelloSpecParser", "InputSpec", "NodeSpec", "InputPortSpec",
                           "OutputPortSpec", "OutputSpec"}) {
    m.attr(name) = parser.attr(name);
  }
  b.ManagedProjectBuilder = tv::sibling("tarvello.wrapper").attr("ManagedProjectBuilder");
  m.attr("ManagedProjectBuilder") = b.ManagedProjectBuilder;
  b.TRANSFORM_REGISTRY = tv::sibling("tarvello.library").attr("TRANSFORM_REGISTRY");
  m.attr("TRANSFORM_REGISTRY") = b.TRANSFORM_REGISTRY;
  b.Metadata = tv::sibling("tarvello.metadata").attr("Metadata");
  m.attr("Metadata") = b.Metadata;
  py::module_ security = tv::sibling("tarvello.security");
  b.safe_path = security.attr("safe_path");
  b.sanitize_filename = security.attr("sanitize_filename");
  m.attr("safe_path") = b.safe_path;

  m.attr("WORKSPACE_LOCK_TIMEOUT") = py::int_(static_cast<int>(kWorkspaceLockTimeout));
  m.attr("logger") = log().get();
  bind_pushd(m);
  bind_cache_proxy(m);
}

}  // namespace orch
