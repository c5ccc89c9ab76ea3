// tarvello.hooks: the Kedro run hooks.  In-memory inputs are injected into
// the run's catalog, every loaded table is retyped, column statistics of
// inputs and visible outputs are recorded, and node statuses are reported
// to a host's callback.
#include "hooks.hpp"

namespace py = pybind11;

PYBIND11_MODULE(hooks, m) {
  tv::init_shared(m);
  m.doc() = "Kedro run hooks: input injection, type inference, statistics and node status.";
  // Bound at load, as the hook classes and their annotations name them.
  auto typing = py::module_::import("typing");
  m.attr("logging") = py::module_::import("logging");
  for (const char* name : {"Any", "Dict", "Callable", "Optional", "TYPE_CHECKING"}) {
    m.attr(name) = typing.attr(name);
  }
  auto& b = hooks::bound();
  b.hook_impl = py::module_::import("kedro.framework.hooks").attr("hook_impl");
  b.RLock = py::module_::import("threading").attr("RLock");
  m.attr("hook_impl") = b.hook_impl;
  m.attr("Node") = py::module_::import("kedro.pipeline.node").attr("Node");
  m.attr("pd") = tv::pandas.get();
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(hooks::MODULE);

  hooks::bind_injection(m);  // DataInjectionHook, DtypeInferenceHook
  hooks::bind_status(m);     // ExecutionStatusHook
  hooks::bind_stats(m);      // MetadataStatsHook
}
