// Internal interface of tarvello.wrapper.
#pragma once
#include <tv/layout.hpp>
#include <tv/tv.hpp>

#include <string>

namespace wrapper {
namespace py = pybind11;

extern tv::Logger logger;

// Shared file helpers (also public under their module names).
bool write_if_changed(py::handle path, py::handle content);
py::dict kedro_viz_metadata(py::handle layer);

py::object path_of(py::handle p);  // pathlib.Path(p)
bool text_is(py::handle v, const char* s);
py::object wrapper_dir(py::handle self);

// Python source text of a static value: repr() for every value, except
// non-finite floats, which are written as float('nan'), float('inf') and
// -float('inf').  Only plain literal values are accepted.
std::string source_literal(py::handle value);

// A copy of a catalog value made only of new dicts and lists over plain
// scalars, so the YAML text has no tags, anchors or aliases.
py::object plain_copy(py::handle value);

// Link directory of a time-partitioned input: links for the listed files
// of shared_dir, stale links removed.  Returns nothing.
void reconcile_group_links(py::handle group_dir, py::handle shared_dir, const std::vector<std::string>& names);

void bind_imports(py::module_& m);
void bind_files(py::module_& m);
void add_skeleton_methods(py::dict& ns);
void add_settings_methods(py::dict& ns);
void add_catalog_methods(py::dict& ns);
void add_registry_methods(py::dict& ns);
void bind_builder_class(py::module_& m, py::dict ns);

}  // namespace wrapper
