// tarvello.tarvello: the orchestrator class Tarvello that a host program
// owns: loading a specification into a workspace, regenerating its Kedro
// project, running it with the run hooks and events, and reading back the
// produced datasets and their column statistics.
#include "orchestrator.hpp"

namespace py = pybind11;

PYBIND11_MODULE(tarvello, m) {
  tv::init_shared(m);
  m.doc() =
      "The orchestrator Tarvello: lifecycle, workspace, run, events, data access, graph edits, "
      "XML export and output promotion.";
  orch::bind_startup(m);  // standard names, quiet Kedro logging, Kedro, siblings, logger, pushd

  // The class body, in order.  Each entry is a native callable (or a
  // property/constant) placed in the class namespace.
  py::dict ns;
  ns["__init__"] = orch::m_init();                         // object
  ns["_datasets_metadata"] = orch::p_datasets_metadata();  // workspace paths
  ns["_data_dir"] = orch::p_data_dir();
  ns["_inputs_dir"] = orch::p_inputs_dir();
  ns["_get_project_hash"] = orch::m_get_project_hash();  // change detection
  ns["_ensure_wrapper"] = orch::m_ensure_wrapper();      // lifecycle
  ns["_get_catalog"] = orch::m_get_catalog();            // catalog
  ns["get_xsd"] = orch::m_get_xsd();
  ns["run"] = orch::m_run();                             // run
  ns["_rebuild_id_map"] = orch::m_rebuild_id_map();      // identifier map
  ns["_CATALOG_SUFFIXES"] = orch::c_catalog_suffixes();  // dataset access
  ns["get_dataset"] = orch::m_get_dataset();
  ns["list_data"] = orch::m_list_data();
  ns["get_id_for_name"] = orch::m_get_id_for_name();
  ns["get_datasets_metadata"] = orch::m_get_datasets_metadata();
  ns["update_from_spec"] = orch::m_update_from_spec();  // graph edits and export
  ns["export_to_xml"] = orch::m_export_to_xml();
  ns["add_input"] = orch::m_add_input();
  ns["add_node"] = orch::m_add_node();
  ns["remove_node"] = orch::m_remove_node();
  ns["remove_input"] = orch::m_remove_input();
  ns["subscribe"] = orch::m_subscribe();  // listeners and events
  ns["unsubscribe"] = orch::m_unsubscribe();
  ns["_emit"] = orch::m_emit();
  ns["_purge_wrapper_modules"] = orch::m_purge_wrapper_modules();
  ns["close"] = orch::m_close();
  ns["reset_spec"] = orch::m_reset_spec();
  ns["__enter__"] = orch::m_enter();
  ns["__exit__"] = orch::m_exit();
  ns["load"] = orch::m_load();
  ns["get_inputs"] = orch::m_get_inputs();  // graph queries
  ns["get_visibles"] = orch::m_get_visibles();
  ns["get_leaves"] = orch::m_get_leaves();
  ns["find_node_for_output_port"] = orch::m_find_node_for_output_port();
  ns["give_id"] = orch::m_give_id();
  ns["_find_output_file"] = orch::m_find_output_file();  // output promotion
  ns["_remove_orphaned_sources"] = orch::m_remove_orphaned_sources();
  ns["_NON_PROCESSABLE_FORMATS"] = orch::c_non_processable_formats();
  ns["_remove_non_processable_inputs"] = orch::m_remove_non_processable_inputs();
  ns["_promote_output"] = orch::m_promote_output();
  ns["convert_dataset_into_input"] = ns["_promote_output"];  // second name
  ns["_promote_partitioned"] = orch::m_promote_partitioned();
  ns["promote_leaves"] = orch::m_promote_leaves();
  ns["promote_leaves_as_inputs"] = ns["promote_leaves"];  // second name

  m.attr("Tarvello") =
      tv::make_class(orch::MOD, "Tarvello", ns,
                     "The orchestrator: one pipeline specification, at most one workspace, a data cache, a "
                     "lazily built data catalog and the listeners of its events.");
}
