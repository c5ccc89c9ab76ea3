// MetadataStatsHook: column statistics of the specification's inputs and of
// visible outputs, recorded in the workspace's statistics store during a run.
#include <tv/layout.hpp>

#include "hooks.hpp"

namespace hooks {
namespace {
using tv::arg;

const tv::Logger log(MODULE);

std::string rows(py::handle frame) { return std::to_string(py::len(frame)); }

py::object stats_init(tv::Args& a) {
  py::handle self = a["self"];
  py::setattr(self, "manager", a["metadata_manager"]);
  py::setattr(self, "spec", a["spec"]);
  // Holds the names already recorded, shared by both hooks. Nothing here clears it, so it spans
  // the life of the instance and not just one run.
  py::setattr(self, "_processed_datasets", py::set());
  // Both hooks take this lock first, so it has to exist before the instance is handed to the
  // plugin manager.
  attach_lock(self);
  tv::bind_native_methods(self);
  return py::none();
}

// The first input whose dataset name is the clean name, or an empty handle.
py::object matching_input(py::handle self, py::handle name) {
  // The catalog name is cut before its first "#": "sales#raw" becomes "sales" and matches an input
  // whose id get_name turns into "sales".
  py::object clean = tv::dataset_name(name);
  py::object spec = self.attr("spec");
  for (auto input : spec.attr("inputs")) {
    if (spec.attr("get_name")(input.attr("id")).equal(clean)) return py::reinterpret_borrow<py::object>(input);
  }
  // An empty object tests false as a C++ condition, which the callers rely on; None would be a
  // valid object and test true.
  return py::object();
}

// The first output port, in node order then port order, whose dataset name
// is the clean name, or None.
py::object matching_port(py::handle self, py::handle name) {
  py::object clean = tv::dataset_name(name);
  py::object spec = self.attr("spec");
  for (auto node : spec.attr("nodes")) {
    for (auto port : node.attr("output_ports")) {
      if (spec.attr("get_name")(port.attr("id")).equal(clean)) return py::reinterpret_borrow<py::object>(port);
    }
  }
  return py::none();
}

py::object resolve_id(py::handle self, py::handle name) {
  // Inputs are searched before output ports, so a name that both share gets the identifier of the
  // input.
  if (py::object input = matching_input(self, name)) return tv::to_str(input.attr("id"));
  py::object port = matching_port(self, name);
  if (!port.is_none()) return tv::to_str(port.attr("id"));
  return py::none();
}

// Both hooks hold the instance lock when they get here, so update_stats calls made by one instance
// from different threads do not overlap.
void record(py::handle self, py::handle name, py::handle frame, py::handle id, const char* type) {
  py::dict kw;
  kw["dataset_id"] = id;
  kw["dataset_type"] = type;
  self.attr("manager").attr("update_stats")(name, frame, **kw);
}

void record_inputs(py::handle self, py::handle inputs, py::handle processed) {
  for (auto item : inputs.attr("items")()) {
    py::object name = item[py::int_(0)], value = item[py::int_(1)];
    py::object clean = tv::dataset_name(name);
    // The clean name is the key, so "t#a" and "t#b" count as one dataset, and whichever is
    // recorded first stands for both.
    if (tv::contains(processed, clean)) continue;
    if (!tv::is_frame(value)) {
      log.debug("Skipping non-DataFrame input: {} (type={})", tv::str(name), type_name(value));
      continue;
    }
    // Looked up as a Python attribute and not called as a C++ function, so a replacement set on
    // the instance is used.
    if (tv::truthy(self.attr("_is_input_dataset")(name))) {
      log.debug("Processing INPUT: {} (rows={})", tv::str(clean), rows(value));
      record(self, clean, value, self.attr("_resolve_dataset_id")(name), "input");
      // Added only after update_stats has returned. If recording raises, the name stays open and
      // is tried again when another node reads the dataset.
      processed.attr("add")(clean);
    } else {
      log.debug("Skipping intermediate input: {}", tv::str(name));
    }
  }
}

void record_outputs(py::handle self, py::handle outputs, py::handle processed) {
  for (auto item : outputs.attr("items")()) {
    py::object name = item[py::int_(0)], value = item[py::int_(1)];
    py::object clean = tv::dataset_name(name);
    if (tv::contains(processed, clean)) continue;
    py::object port = self.attr("_get_output_port_info")(name);
    // A name without a port, or with a hidden one, is not marked as processed, so it can still be
    // recorded as an input later.
    if (port.is_none() || !tv::truthy(port.attr("visibility"))) continue;
    py::object port_id = tv::to_str(port.attr("id"));
    if (tv::is_frame(value)) {
      log.debug("Processing visible OUTPUT: {} (rows={})", tv::str(clean), rows(value));
      record(self, clean, value, port_id, "output");
      // A later node that reads this output finds the name here and does not record it a second
      // time.
      processed.attr("add")(clean);
    } else if (py::isinstance<py::dict>(value)) {
      // Each partition carries its own identifier (port, ":", key), so the
      // store keeps every partition's entry instead of only the last one.
      for (auto part : value.attr("items")()) {
        py::object key = part[py::int_(0)], table = part[py::int_(1)];
        // A partition that is not a frame is passed over without a log line, and the others are
        // still recorded.
        if (!tv::is_frame(table)) continue;
        py::str table_name = tv::to_str(key);
        log.debug("Processing visible DICT OUTPUT partition: {} (rows={})", tv::utf8(table_name), rows(table));
        // Port "p1" and key "north" give the identifier "p1:north"; a key that is not a string is
        // turned into text first.
        py::str part_id = tv::text(tv::utf8(port_id) + ":" + tv::utf8(table_name));
        record(self, table_name, table, part_id, "input");
      }
      // Marked once for the whole dict, under the port's clean name and not the partition names,
      // even when no partition held a frame.
      processed.attr("add")(clean);
    } else {
      log.debug("Skipping non-DataFrame output: {} (type={})", tv::str(name), type_name(value));
    }
  }
}

py::object after_node_run(tv::Args& a) {
  py::handle self = a["self"];
  // Taken before the set is read and held through both passes, so checking a name and adding it
  // are one step. Without it, two threads could both find a dataset missing and record it twice.
  Locked guard(self);
  py::object processed = self.attr("_processed_datasets");
  // Inputs go first, so a frame that is both a specification input and an output of this node is
  // recorded as an input, and the second pass skips it.
  record_inputs(self, a["inputs"], processed);
  record_outputs(self, a["outputs"], processed);
  return py::none();
}

// The text of an exception derived from Exception; anything else is rethrown.
std::string exception_text(py::error_already_set& e) {
  // A bare throw needs an exception that is being handled, so this function may be called only
  // from inside a catch block.
  if (!e.matches(PyExc_Exception)) throw;
  return tv::str(e.value());
}

// Goes through Python's sys.stdout, so output that a host has redirected there is captured too.
void say(const std::string& line) { py::print(py::str(line)); }

py::object after_pipeline_run(tv::Args& a) {
  py::handle self = a["self"];
  py::object catalog = a["catalog"];
  // Two levels of handlers: the inner one reports a single input that fails and lets the loop go
  // on, while the outer one covers the rest, such as listing the keys, and ends the pass. Either
  // way an ordinary error is printed and does not fail a run whose nodes have finished.
  try {
    Locked guard(self);
    py::object processed = self.attr("_processed_datasets");
    for (auto name : catalog.attr("keys")()) {
      if (tv::contains(processed, name)) continue;
      // Tested before the load, so that only specification inputs are read from storage here.
      if (!tv::truthy(self.attr("_is_input_dataset")(name))) continue;
      try {
        py::object value = catalog.attr("load")(name);
        if (!tv::is_frame(value)) continue;
        say("[DEBUG]   Processing remaining INPUT: " + tv::str(name) + " (rows=" + rows(value) + ")");
        record(self, name, value, self.attr("_resolve_dataset_id")(name), "input");
        processed.attr("add")(name);
      } catch (py::error_already_set& e) {
        // An interruption during a load is rethrown from here, reaches the outer handler, is
        // rethrown there as well and so leaves the hook.
        say("[DEBUG] Warning: could not load unused input '" + tv::str(name) + "': " + exception_text(e));
      } catch (std::exception& e) {
        // This handler has to stay second: error_already_set is itself a std::exception, and an
        // interruption caught here would be swallowed.
        say("[DEBUG] Warning: could not load unused input '" + tv::str(name) + "': " + e.what());
      }
    }
  } catch (py::error_already_set& e) {
    say("[DEBUG] Error processing unused inputs: " + exception_text(e));
  } catch (std::exception& e) {
    say(std::string("[DEBUG] Error processing unused inputs: ") + e.what());
  }
  return py::none();
}

}  // namespace

void bind_stats(py::module_& m) {
  py::dict ns;
  ns["__init__"] =
      tv::method("MetadataStatsHook", "__init__",
                 tv::Signature({arg("self"), arg("metadata_manager").ann("Metadata"), arg("spec").ann("TarvelloSpec")}),
                 stats_init);
  // Wrapped as a static method because it takes only the name; without the wrapper, a call through
  // an instance would pass self as well.
  ns["_strip_catalog_suffix"] = tv::builtins.attr("staticmethod")(tv::method(
      "MetadataStatsHook", "_strip_catalog_suffix", tv::Signature({arg("name").ann("str")}, "str"),
      [](tv::Args& a) { return tv::dataset_name(a["name"]); }, "The catalog name cut before its first '#'."));
  ns["_get_output_port_info"] = tv::method(
      "MetadataStatsHook", "_get_output_port_info", tv::Signature({arg("self"), arg("name").ann("str")}),
      [](tv::Args& a) { return matching_port(a["self"], a["name"]); },
      "The first output port whose dataset name is the name without its suffix, or None.");
  ns["_is_input_dataset"] = tv::method(
      "MetadataStatsHook", "_is_input_dataset", tv::Signature({arg("self"), arg("name").ann("str")}, "bool"),
      [](tv::Args& a) -> py::object { return py::bool_(static_cast<bool>(matching_input(a["self"], a["name"]))); },
      "True when the name without its suffix is the dataset name of a specification input.");
  ns["_resolve_dataset_id"] = tv::method(
      "MetadataStatsHook", "_resolve_dataset_id", tv::Signature({arg("self"), arg("name").ann("str")}, "Optional[str]"),
      [](tv::Args& a) { return resolve_id(a["self"], a["name"]); },
      "The identifier of the input, else of the output port, with that dataset name; None otherwise.");
  ns["after_node_run"] =
      hook_method("MetadataStatsHook.after_node_run",
                  tv::Signature({arg("self"), arg("node").ann("Node"), arg("catalog").ann("Any"),
                                 arg("inputs").ann("Dict[str, Any]"), arg("outputs").ann("Dict[str, Any]"),
                                 arg("is_async").ann("bool"), arg("run_id").ann("str")},
                                "None"),
                  after_node_run, "Record the node's specification inputs and visible outputs not yet recorded.");
  // Kedro calls this hook only after a run that succeeded, so a failed run keeps just what
  // after_node_run recorded up to then.
  ns["after_pipeline_run"] =
      hook_method("MetadataStatsHook.after_pipeline_run",
                  tv::Signature({arg("self"), arg("run_params").ann("Dict[str, Any]"), arg("run_result").ann("Any"),
                                 arg("pipeline").ann("Any"), arg("catalog").ann("Any")},
                                "None"),
                  after_pipeline_run, "Record the specification inputs that no node read.");
  make_class(m, "MetadataStatsHook", ns,
             "Records column statistics of a run's inputs and visible outputs in the statistics store.");
}

}  // namespace hooks
