// tarvello.tarvello: the orchestrator class Tarvello that a host program
// owns: loading a specification into a workspace, regenerating its Kedro
// project, running it with the run hooks and events, and reading back the
// produced datasets and their column statistics.
#include "orchestrator.hpp"

namespace py = pybind11;

PYBIND11_MODULE(tarvello, m) {
  tv::init_shared(m);
  m.doc() = "The orchestrator Tarvello: lifecycle, workspace, run, events and data access.";
  orch::bind_startup(m);  // standard names, quiet Kedro logging, Kedro, siblings, logger, pushd

  // The class body, in order.  Each entry is a native callable (or a
  // property/constant) placed in the class namespace.
  py::dict ns;
  ns["__init__"] = orch::m_init();                        // object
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
  // (graph edits and export go here)
  ns["subscribe"] = orch::m_subscribe();                 // listeners and events
  ns["unsubscribe"] = orch::m_unsubscribe();
  ns["_emit"] = orch::m_emit();
  ns["_purge_wrapper_modules"] = orch::m_purge_wrapper_modules();
  ns["close"] = orch::m_close();
  ns["reset_spec"] = orch::m_reset_spec();
  ns["__enter__"] = orch::m_enter();
  ns["__exit__"] = orch::m_exit();
  ns["load"] = orch::m_load();
  // (graph queries and output promotion go here)
  ns["_NON_PROCESSABLE_FORMATS"] = orch::c_non_processable_formats();

  m.attr("Tarvello") = tv::make_class(orch::MOD, "Tarvello", ns,
      "The orchestrator: one pipeline specification, at most one workspace, a data cache, a "
      "lazily built data catalog and the listeners of its events.");
}
