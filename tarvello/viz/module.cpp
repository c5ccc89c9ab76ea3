// tarvello.viz: the Kedro-Viz server a host application shows a workspace's
// generated project with.  KedroVizServer mirrors the project into a private
// directory of its port, runs one supervised `kedro viz` child process there,
// switches projects under the running child and stops it (also at exit).
#include "viz.hpp"

namespace py = pybind11;

PYBIND11_MODULE(viz, m) {
  tv::init_shared(m);
  m.doc() = "Supervised Kedro-Viz server over a stable mirror of a generated project.";

  // Names bound at load; the operations look them up here at every call
  // (tv::own_attr).
  for (const char* name : {"subprocess", "asyncio", "os", "signal", "time", "socket", "logging"}) {
    m.attr(name) = py::module_::import(name);
  }
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  for (const char* name : {"atexit", "shutil", "tempfile"}) m.attr(name) = py::module_::import(name);
  py::module_ typing = py::module_::import("typing");
  m.attr("Optional") = typing.attr("Optional");
  m.attr("Union") = typing.attr("Union");
  m.attr("httpx") = py::module_::import("httpx");
  py::module_ security = tv::sibling("tarvello.security");
  m.attr("safe_path") = security.attr("safe_path");
  m.attr("sanitize_filename") = security.attr("sanitize_filename");
  m.attr("logger") = viz::log().get();
  m.attr("DEFAULT_KEDRO_CUSTOM_CSS") = viz::default_css();

  py::dict ns;
  ns["__init__"] = viz::m_init();
  ns["_is_port_in_use"] = viz::m_is_port_in_use();  // port ownership
  ns["_is_http_ready"] = viz::m_is_http_ready();    // readiness probes
  ns["is_ready"] = viz::m_is_ready();
  ns["wait_until_ready"] = viz::m_wait_until_ready();
  ns["get_custom_css"] = viz::m_get_custom_css();  // stylesheet
  ns["set_custom_css"] = viz::m_set_custom_css();
  ns["_find_pids_on_port"] = viz::m_find_pids_on_port();  // port ownership
  ns["_kill_process_on_port"] = viz::m_kill_process_on_port();
  ns["_ensure_stable_wrapper"] = viz::m_ensure_stable_wrapper();  // mirror
  ns["_WRAPPER_FILES"] = viz::c_wrapper_files();
  ns["_sync_wrapper"] = viz::m_sync_wrapper();
  ns["switch_project"] = viz::m_switch_project();
  ns["trigger_reload"] = viz::m_trigger_reload();
  ns["wait_for_switch"] = viz::m_wait_for_switch();
  ns["start"] = viz::m_start();  // start and stop
  ns["stop"] = viz::m_stop();
  ns["get_url"] = viz::m_get_url();
  m.attr("KedroVizServer") =
      tv::make_class(viz::MOD, "KedroVizServer", ns,
                     "One Kedro-Viz child process on one TCP port, run over a stable mirror of a\n"
                     "generated Kedro project, with readiness probes, project switching and stop.");

  viz::bind_dummy_graph(m);  // generate_dummy_graph
}
