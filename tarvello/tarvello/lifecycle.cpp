// Specification lifecycle: load, reset, project regeneration, the purge of
// the generated project's modules, and the function catalogue schema.
#include <string>
#include <vector>

#include "orchestrator.hpp"

namespace orch {

namespace {

// The text that decides whether a load changes anything: the file's text
// for an existing file, the text form of any other value, "" for none.
py::object spec_text(py::handle xml_spec) {
  if (!tv::truthy(xml_spec)) return py::str("");
  Bound& b = bound();
  if ((tv::is_text(xml_spec) || tv::is_path(xml_spec)) && tv::path_exists(xml_spec)) {
    return b.safe_path(xml_spec).attr("read_text")();
  }
  return tv::to_str(xml_spec);
}

// Writes the generated project for `spec` into `workspace`.
void build_project(py::handle self, py::handle workspace, py::handle spec) {
  py::object builder = bound().ManagedProjectBuilder(workspace);
  builder.attr("build")(spec, self.attr("transform_registry"), py::arg("include_viz_hooks") = self.attr("kedro_viz"));
}

// A module search path entry that belongs to a generated project: it lies
// under a "pipeline" directory and holds the project's package (the source
// directory) or its source directory (the project directory).
bool generated_project_entry(py::handle entry, const std::vector<std::string>& package_dirs) {
  if (!tv::is_text(entry)) return false;
  std::string text = tv::utf8(entry);
  if (text.find("pipeline") == std::string::npos) return false;
  for (const auto& dir : package_dirs) {
    if (dir == text) return true;
  }
  py::object path = bound().Path(entry);
  try {
    return tv::truthy(tv::join(path, {"viz_wrapper"}).attr("is_dir")()) ||
           tv::truthy(tv::join(path, {"src", "viz_wrapper"}).attr("is_dir")());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return false;
  }
}

}  // namespace

tv::WorkspaceLock workspace_lock(py::handle workspace, bool create) {
  return tv::WorkspaceLock(workspace, tv::own_attr("WORKSPACE_LOCK_TIMEOUT"), create);
}

py::object m_ensure_wrapper() {
  return tv::method(
      "Tarvello", "_ensure_wrapper", tv::Signature({tv::arg("self")}),
      [](tv::Args& a) -> py::object {
        py::object self = a[0];
        if (!has_workspace(self)) return py::none();
        py::object workspace = self.attr("workspace_path");
        auto held = workspace_lock(workspace);  // nests inside a run's hold
        build_project(self, workspace, self.attr("spec"));
        // What the catalog and the identifier map describe may have changed.
        drop_catalog_and_ids(self);
        return py::none();
      },
      "Bring the workspace's generated Kedro project in line with the specification.");
}

namespace {

// Drops the generated project's modules from sys.modules and returns the
// directories its package was imported from.
std::vector<std::string> unload_generated_modules(py::dict modules) {
  std::vector<py::object> names;
  std::vector<std::string> package_dirs;
  for (auto item : modules) {
    py::object name = py::reinterpret_borrow<py::object>(item.first);
    if (!tv::is_text(name) || !tv::truthy(name.attr("startswith")("viz_wrapper"))) continue;
    names.push_back(name);
    // Where the generated package was imported from: its source directory.
    if (tv::utf8(name) == "viz_wrapper") {
      py::object paths = py::getattr(item.second, "__path__", py::none());
      if (!paths.is_none()) {
        for (auto p : paths) {
          package_dirs.push_back(tv::str(bound().Path(p).attr("parent")));
        }
      }
    }
  }
  for (auto& name : names) {
    if (modules.contains(name)) modules.attr("pop")(name);
  }
  return package_dirs;
}

// Removes the generated project's entries from sys.path, in place.
void drop_generated_paths(py::list path, const std::vector<std::string>& package_dirs) {
  py::list keep;
  bool dropped = false;
  for (auto entry : path) {
    if (generated_project_entry(entry, package_dirs)) {
      dropped = true;
    } else {
      keep.append(entry);
    }
  }
  if (dropped) path[py::slice(0, py::len(path), 1)] = keep;  // same list object
}

}  // namespace

py::object m_purge_wrapper_modules() {
  py::object fn = tv::method(
      "Tarvello", "_purge_wrapper_modules", tv::Signature({}),
      [](tv::Args&) -> py::object {
        Bound& b = bound();
        drop_generated_paths(b.sys.attr("path"), unload_generated_modules(b.sys.attr("modules")));
        return py::none();
      },
      "Unload the generated project's modules and its directories on the module search path.");
  return tv::builtins.attr("staticmethod")(fn);
}

namespace {

// Parses the new specification and regenerates the workspace's project
// first: everything that can fail happens before the orchestrator changes,
// so a failed load leaves it as it was.
void replace_spec(py::handle self, py::handle xml_spec, py::object workspace, py::object digest) {
  Bound& b = bound();
  py::object spec = tv::truthy(xml_spec) ? b.TarvelloSpecParser.attr("parse")(xml_spec) : b.TarvelloSpec();
  self.attr("_purge_wrapper_modules")();
  if (!workspace.is_none()) {
    auto held = workspace_lock(workspace);
    build_project(self, workspace, spec);
  }
  self.attr("workspace_path") = workspace;
  self.attr("_spec_hash") = digest;
  self.attr("spec") = spec;
  self.attr("_data_cache").attr("clear")();
  self.attr("_last_run_hash") = py::none();
  drop_catalog_and_ids(self);
}

// Reloads only when the specification text or the workspace changed.
py::object load(py::object self, py::object xml_spec, py::object external_inputs, py::object workspace_arg) {
  py::object previous = self.attr("workspace_path");
  py::object workspace = tv::truthy(workspace_arg) ? bound().Path(workspace_arg) : previous;
  const bool workspace_changed =
      previous.is_none() != workspace.is_none() || (!workspace.is_none() && !previous.equal(workspace));
  refuse_missing_spec_file(xml_spec);
  py::object digest = sha256_hex(spec_text(xml_spec));
  py::object old_digest = py::getattr(self, "_spec_hash", py::none());
  const bool reload = old_digest.is_none() || !digest.equal(old_digest) || workspace_changed;
  if (reload) {
    replace_spec(self, xml_spec, workspace, digest);
  } else {
    log().info("Tarvello spec unchanged.");
  }
  if (tv::truthy(external_inputs)) self.attr("external_inputs") = external_inputs;
  if (reload) emit(self, "graph", py::dict());
  return py::none();
}

}  // namespace

py::object m_load() {
  return tv::method(
      "Tarvello", "load",
      tv::Signature({tv::arg("self"), tv::arg("xml_spec").ann("Union[str, Path]").none(),
                     tv::arg("external_inputs").ann("Dict[str, Any]").none(),
                     tv::arg("workspace_path").ann("Union[str, Path]").none()}),
      [](tv::Args& a) -> py::object { return load(a[0], a["xml_spec"], a["external_inputs"], a["workspace_path"]); },
      "Load a specification (XML text or file) and optionally a new workspace; reload only "
      "when the specification text or the workspace changed.");
}

py::object m_reset_spec() {
  return tv::method(
      "Tarvello", "reset_spec", tv::Signature({tv::arg("self")}),
      [](tv::Args& a) -> py::object {
        py::object self = a[0];
        self.attr("spec") = bound().TarvelloSpec();
        self.attr("_data_cache").attr("clear")();
        py::object store = self.attr("_datasets_metadata");
        if (!store.is_none()) store.attr("clear")();
        self.attr("_catalog_instance") = py::none();
        self.attr("_last_run_hash") = py::none();
        self.attr("_spec_hash") = py::none();
        if (has_workspace(self)) self.attr("_ensure_wrapper")();
        emit(self, "graph", py::dict());
        return py::none();
      },
      "Start again from an empty specification and wipe the workspace's column statistics.");
}

py::object m_get_xsd() {
  return tv::method(
      "Tarvello", "get_xsd", tv::Signature({tv::arg("self")}, "str"),
      [](tv::Args&) -> py::object {
        py::object here = bound().Path(tv::own_module().attr("__file__")).attr("parent");
        py::object xsd = tv::join(here, {"TransformGraph.xsd"});
        if (tv::truthy(xsd.attr("exists")())) {
          return xsd.attr("read_text")(py::arg("encoding") = "utf-8");
        }
        return tv::sibling("tarvello._xsd_data").attr("get_transformgraph_xsd")();
      },
      "The text of the function catalogue schema TransformGraph.xsd.");
}

}  // namespace orch
