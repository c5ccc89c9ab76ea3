// Internal interface of tarvello.tarvello: the orchestrator class Tarvello.
//
// The class is a plain Python class whose members are native callables
// placed in its namespace, in the order module.cpp lists them.  Each area
// file offers one maker per member; adding members means adding makers and
// listing them in module.cpp.
#pragma once
#include <tv/layout.hpp>
#include <tv/locks.hpp>
#include <tv/tv.hpp>

namespace orch {
namespace py = pybind11;

inline constexpr const char* MOD = "tarvello.tarvello";

// Names bound once at module load (standard library, Kedro, siblings).
struct Bound {
  py::object os, sys, json, hashlib, Path;
  py::object DataCatalog, KedroSession, SequentialRunner, bootstrap_project;
  py::object TarvelloSpec, TarvelloSpecParser, InputSpec, NodeSpec, InputPortSpec, OutputPortSpec, OutputSpec;
  py::object ManagedProjectBuilder, TRANSFORM_REGISTRY, Metadata;
  py::object safe_path, sanitize_filename;
  py::object pushd;  // the module's directory-change context manager
};
Bound& bound();

// The module logger "tarvello.tarvello".
const tv::Logger& log();

// Module start-up: standard names, the quiet Kedro logging default, Kedro,
// the sibling modules, `logger`, `pushd`, `_CacheProxy`.
void bind_startup(py::module_& m);

// A read-only property over a native getter.
py::object property(const char* name, tv::Impl getter, const char* doc);

// ---- small helpers shared by the areas --------------------------------
// The setting WORKSPACE_LOCK_TIMEOUT: seconds a regeneration or run waits for
// another process's hold of the workspace.
inline constexpr double kWorkspaceLockTimeout = 600;
// The workspace lock (tv::WorkspaceLock) for one regeneration or run, waiting
// as long as the module's WORKSPACE_LOCK_TIMEOUT says (read at each call).
// With `create` a missing workspace directory is made first; without it a
// missing workspace is not locked.
tv::WorkspaceLock workspace_lock(py::handle workspace, bool create = true);
bool has_workspace(py::handle self);
// self._emit(event_type, payload) through the instance, so a subclass or an
// instance override is honoured.
void emit(py::handle self, const char* event_type, py::handle payload);
// Format of an input, upper-cased ("" when it has none).
std::string input_format(py::handle input);
// Drops the cached catalog and empties the identifier map (in place).
void drop_catalog_and_ids(py::handle self);
// The identifier map, rebuilt through self._rebuild_id_map() when empty.
py::dict id_map(py::handle self);
// input.options.get(key) when the options are a dict, else None.
py::object option(py::handle input, const char* key);
// The SHA-256 hex digest of a text's UTF-8 bytes.
py::object sha256_hex(py::handle text);
// FileNotFoundError naming `xml_spec` when it is a path object, or a text
// without "<", that names no existing file: such a value is a file name,
// never a document.
void refuse_missing_spec_file(py::handle xml_spec);

// ---- members, in class-body order (see module.cpp) --------------------
py::object m_init();
py::object p_datasets_metadata();
py::object p_data_dir();
py::object p_inputs_dir();
py::object m_get_project_hash();
py::object m_ensure_wrapper();
py::object m_get_catalog();
py::object m_get_xsd();
py::object m_run();
py::object m_rebuild_id_map();
py::object c_catalog_suffixes();
py::object m_get_dataset();
py::object m_list_data();
py::object m_get_id_for_name();
py::object m_get_datasets_metadata();
py::object m_update_from_spec();  // graph edits and export
py::object m_export_to_xml();
py::object m_add_input();
py::object m_add_node();
py::object m_remove_node();
py::object m_remove_input();
py::object m_subscribe();
py::object m_unsubscribe();
py::object m_emit();
py::object m_purge_wrapper_modules();
py::object m_close();
py::object m_reset_spec();
py::object m_enter();
py::object m_exit();
py::object m_load();
py::object m_get_inputs();  // graph queries
py::object m_get_visibles();
py::object m_get_leaves();
py::object m_find_node_for_output_port();
py::object m_give_id();
py::object m_find_output_file();  // output promotion
py::object m_remove_orphaned_sources();
py::object c_non_processable_formats();
py::object m_remove_non_processable_inputs();
py::object m_promote_output();
py::object m_promote_partitioned();
py::object m_promote_leaves();

// Where the orchestrator's datasets lie: its specification in its workspace,
// its registry's result types.
tv::ProjectLayout layout_of(py::handle self);
// The run of a specification without nodes (statistics of its inputs).
py::object run_without_nodes(py::handle self, py::handle current_hash);
// The dataset access of get_dataset, also used by the run without nodes.
py::object get_dataset(py::handle self, py::handle data_id, py::handle time);
// The catalog's entries when the specification has a workbook input (whose
// datasets read whole workbooks), else None; and the encoder's size check of
// the files of the entry `name` of such a catalog (no entry, or one that
// reads no workbook: nothing to check).
py::object workbook_catalog(py::handle self, py::handle spec);
void check_workbook_dataset(py::handle self, py::handle config, py::handle name);
// The project's catalog (built once, cached on the instance).
py::object get_catalog(py::handle self);
// The entries of the generated conf/base/catalog.yml, as Kedro's config
// loader reads them.
py::object catalog_config(py::handle self);
// The first node owning an output port with this identifier (text forms
// compared), or None.
py::object find_node_for_output_port(py::handle self, py::handle output_port_id);
// The specification as the bytes of an XML pipeline specification document.
py::object specification_xml(py::handle spec);
// What Kedro's partitioned dataset loads: a non-empty dict of callables.
bool is_partitioned(py::handle value);

}  // namespace orch
