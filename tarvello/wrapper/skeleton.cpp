// The builder's construction, the order of one build, the directory
// skeleton with its seed files, and input locations resolved against the
// workspace.
#include <tv/kedro_logging.hpp>

#include <cerrno>

#include "wrapper.hpp"

namespace wrapper {

namespace {

// Sets up the builder and runs a build: directories and seed files first, then the generators that
// write into those directories. The constructor stores wrapper_dir on the Python object, and the
// methods find their files from it. build calls each step as an attribute of self, which is how it
// reaches the methods that the other add_ functions put into the same class.
constexpr const char* kStatsSeed = "{\"datasets\": {}, \"last_pipeline_run\": \"\"}";

// An existing directory is accepted and missing parents are made; a regular file of that name
// still raises.
void make_dir(py::handle p) { p.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true); }

// A seed file is never rewritten: it is placed atomically only where
// nothing holds its name (a builder on another host may just have placed
// it).
void seed(py::handle p, const char* text) {
  if (tv::path_exists(p)) return;
  tvk::AtomicOptions only_new;
  // The existence test above is only a shortcut. Another builder may place the file between that
  // test and this write, and no_replace then keeps the other's file.
  only_new.placement = tvk::Placement::no_replace;
  // Copied to a plain string first, because Python objects must not be touched while the lock is
  // released below.
  const std::string target = tv::fs_bytes(p);
  tvk::OsError err;
  {
    py::gil_scoped_release unlocked;
    err = tvk::write_file_atomically(target, text, only_new);
  }
  // Checked after the lock is held again, since raising needs it. EEXIST means that the file is
  // there already, which is all a seed asks for.
  if (err && err.code != EEXIST) tv::raise_os_error(err);
}

py::object init(tv::Args& a) {
  py::object self = a[0];
  py::object workspace = a[1];
  self.attr("workspace_path") = workspace;
  self.attr("wrapper_dir") = tv::join(path_of(workspace), {"pipeline"});
  return py::none();
}

py::object build(tv::Args& a) {
  py::object self = a[0];
  // Comes first because settings.py, catalog.yml and pipeline_registry.py go into directories made
  // here. An exception in any step ends the build and leaves the files already written in place.
  self.attr("_ensure_directories")();
  self.attr("_generate_pyproject")();
  self.attr("_generate_settings")(a[3]);
  // The catalog and the registry must get the same specification and registry, because the
  // pipeline refers to datasets by their catalog names.
  self.attr("_generate_catalog")(a[1], a[2]);
  self.attr("_generate_pipeline_registry")(a[1], a[2]);
  return py::none();
}

py::object ensure_directories(tv::Args& a) {
  py::object root = wrapper_dir(a[0]);
  make_dir(root);
  make_dir(tv::join(path_of(root), {"conf", "base"}));
  make_dir(tv::join(path_of(root), {"conf", "local"}));
  make_dir(tv::join(path_of(root), {"cache"}));
  seed(tv::join(path_of(root), {"conf", "logging.yml"}), tv::quiet_kedro_logging);
  seed(tv::join(path_of(root), {"cache", "catalogue_stats.json"}), kStatsSeed);
  make_dir(tv::join(path_of(root), {"src", "viz_wrapper"}));
  // The empty file makes viz_wrapper a regular package; with "namespaces = false" in
  // pyproject.toml, setuptools would not find the directory without it.
  seed(tv::join(path_of(root), {"src", "viz_wrapper", "__init__.py"}), "");
  seed(tv::join(path_of(root), {"conf", "base", "parameters.yml"}), "");
  return py::none();
}

py::object resolve_input_path(tv::Args& a) { return tv::resolve_input_location(wrapper_dir(a[0]), a[1]); }

}  // namespace

void add_skeleton_methods(py::dict& ns) {
  const char* mod = "tarvello.wrapper";
  ns["__init__"] = tv::function(mod, "ManagedProjectBuilder.__init__",
                                tv::Signature({tv::arg("self"), tv::arg("workspace_path").ann("Path")}, "None"), init,
                                "Builder for the project in workspace_path / \"pipeline\".");
  // The signature's order fixes the indices that build reads: a[1] is the specification, a[2] the
  // registry and a[3] the hooks flag.
  ns["build"] = tv::function(mod, "ManagedProjectBuilder.build",
                             tv::Signature({tv::arg("self"), tv::arg("spec").ann("TarvelloSpec"),
                                            tv::arg("transform_registry").ann("Dict[str, Any]"),
                                            tv::arg("include_viz_hooks").ann("bool").def(true)},
                                           "None"),
                             build,
                             "Write the skeleton, pyproject.toml, settings.py, catalog.yml, pipeline_registry.py and "
                             "label_mapping.json, rewriting only files whose text changed.");
  ns["_ensure_directories"] =
      tv::function(mod, "ManagedProjectBuilder._ensure_directories", tv::Signature({tv::arg("self")}, "None"),
                   ensure_directories, "Create the project directories and the missing seed files.");
  ns["_resolve_input_path"] =
      tv::function(mod, "ManagedProjectBuilder._resolve_input_path",
                   tv::Signature({tv::arg("self"), tv::arg("location").ann("str")}, "str"), resolve_input_path,
                   "Absolute forward-slash path of an input location: the workspace's inputs directory, the "
                   "workspace, the project's data/inputs directory, else the workspace.");
}

}  // namespace wrapper
