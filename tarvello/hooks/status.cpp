// ExecutionStatusHook: a status per node, handed to the host's callback as
// a snapshot on every change.
#include "hooks.hpp"

namespace hooks {
namespace {
using tv::arg;

py::object status_init(tv::Args& a) {
  py::handle self = a["self"];
  py::setattr(self, "on_update", a["on_update"]);
  // None of the hooks below removes an entry, so names from an earlier run stay in later
  // snapshots.
  py::setattr(self, "node_status", py::dict());
  py::object excluded = a["excluded_nodes"];
  // None and an empty container both become a new empty set, so names added later to an empty set
  // the host passed in are not seen here.
  py::setattr(self, "excluded_nodes", tv::truthy(excluded) ? excluded : py::object(py::set()));
  // The hooks take Locked on self, so the lock has to be in place before the first of them runs.
  attach_lock(self);
  tv::bind_native_methods(self);
  return py::none();
}

py::object should_skip(tv::Args& a) {
  return py::bool_(tv::contains(a["self"].attr("excluded_nodes"), a["node_name"]));
}

// Asks through the Python attribute instead of calling should_skip directly, so a subclass that
// overrides _should_skip also decides what the hooks track.
bool skipped(py::handle self, py::handle name) { return tv::truthy(self.attr("_should_skip")(name)); }

// Hands a copy of the statuses to the callback.  Called with the lock held,
// so snapshots reach the host in the order the statuses changed.
void notify(py::handle self) {
  // Read again on every change, so a callback replaced during a run takes effect from the next
  // change; None turns reporting off.
  py::object callback = self.attr("on_update");
  // The values are strings, so a shallow copy is enough for the host to keep or alter a snapshot
  // without touching node_status. An exception from the callback leaves here after the status has
  // been stored.
  if (tv::truthy(callback)) callback(self.attr("node_status").attr("copy")());
}

py::object all_pending(tv::Args& a) {
  py::handle self = a["self"];
  // Held over the loop and the callback, so a status set from another thread cannot land between
  // the pending marks and their snapshot.
  Locked guard(self);
  py::object status = self.attr("node_status");
  for (auto node : a["pipeline"].attr("nodes")) {
    py::object name = node.attr("name");
    if (skipped(self, name)) continue;
    status[name] = py::str("pending");
  }
  // One call for the whole pipeline: nodes a, b and c with b excluded give a single snapshot, a
  // and c pending.
  notify(self);
  return py::none();
}

// Builds the body shared by the three node hooks. The lambda keeps only the pointer, so text must
// outlive the hook, as a string literal does.
tv::Impl set_status(const char* text) {
  return [text](tv::Args& a) -> py::object {
    py::handle self = a["self"];
    Locked guard(self);
    py::object name = a["node"].attr("name");
    // Returning before notify means an excluded node causes no callback at all.
    if (skipped(self, name)) return py::none();
    self.attr("node_status")[name] = py::str(text);
    notify(self);
    return py::none();
  };
}

}  // namespace

void bind_status(py::module_& m) {
  py::dict ns;
  ns["__init__"] =
      tv::method("ExecutionStatusHook", "__init__",
                 tv::Signature({arg("self"), arg("on_update").ann("Optional[Callable[[Dict[str, str]], None]]").none(),
                                arg("excluded_nodes").ann("Optional[set[str]]").none()}),
                 status_init);
  ns["_should_skip"] = tv::method("ExecutionStatusHook", "_should_skip",
                                  tv::Signature({arg("self"), arg("node_name").ann("str")}, "bool"), should_skip,
                                  "True for a node the hook does not track.");
  ns["before_pipeline_run"] = hook_method("ExecutionStatusHook.before_pipeline_run",
                                          tv::Signature({arg("self"), arg("run_params").ann("Dict[str, Any]"),
                                                         arg("pipeline").ann("Any"), arg("catalog").ann("Any")},
                                                        "None"),
                                          all_pending, "Mark every tracked node of the pipeline pending.");
  ns["before_node_run"] = hook_method(
      "ExecutionStatusHook.before_node_run",
      tv::Signature({arg("self"), arg("node").ann("Node"), arg("catalog").ann("Any"),
                     arg("inputs").ann("Dict[str, Any]"), arg("is_async").ann("bool"), arg("run_id").ann("str")},
                    "None"),
      set_status("running"), "Mark the node running.");
  ns["after_node_run"] =
      hook_method("ExecutionStatusHook.after_node_run",
                  tv::Signature({arg("self"), arg("node").ann("Node"), arg("catalog").ann("Any"),
                                 arg("inputs").ann("Dict[str, Any]"), arg("outputs").ann("Dict[str, Any]"),
                                 arg("is_async").ann("bool"), arg("run_id").ann("str")},
                                "None"),
                  set_status("completed"), "Mark the node completed.");
  // The extra error argument is accepted but not read: set_status uses only self and node, which
  // is why one body fits all three signatures.
  ns["on_node_error"] = hook_method(
      "ExecutionStatusHook.on_node_error",
      tv::Signature({arg("self"), arg("error").ann("Exception"), arg("node").ann("Node"), arg("catalog").ann("Any"),
                     arg("inputs").ann("Dict[str, Any]"), arg("is_async").ann("bool"), arg("run_id").ann("str")},
                    "None"),
      set_status("failed"), "Mark the node failed.");
  make_class(m, "ExecutionStatusHook", ns, "Keeps a status per node of a run and reports a snapshot on every change.");
}

}  // namespace hooks
