// Helpers shared by the builder, the inventory and the viewer document.
#include <memory>

#include "kernels/scratch.hpp"
#include "specforge.hpp"

namespace specforge {

const tv::Logger& log() {
  static const tv::Logger logger("tarvello.specforge");
  return logger;
}

void log_text(int level, py::handle message) {
  if (log().enabled(level)) log().get().attr("log")(level, "%s", message);
}

py::object workspace_file(py::handle workspace_path, const char* name) {
  return tv::own_attr("safe_path")(workspace_path).attr("joinpath")(name);
}

py::object base_name(py::handle path_text) { return tv::own_attr("Path")(path_text).attr("name"); }

py::object stem_of(py::handle path) { return tv::own_attr("Path")(path).attr("stem"); }

bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

namespace {

// While alive, an orchestrator's `_ensure_wrapper` only notes that a
// regeneration is due; finish() restores the method and regenerates once.
class DeferredRegeneration {
 public:
  explicit DeferredRegeneration(py::handle orchestrator)
      : orchestrator_(py::reinterpret_borrow<py::object>(orchestrator)), requested_(std::make_shared<bool>(false)) {
    std::shared_ptr<bool> requested = requested_;
    py::object later = tv::function(
        "tarvello.specforge", "_regenerate_later", tv::Signature({}),
        [requested](tv::Args&) -> py::object {
          *requested = true;
          return py::none();
        },
        "Note that the project is to be regenerated once the edits are done.");
    // An instance attribute wins over the class's method for every edit
    // that reaches the regeneration through the orchestrator.
    orchestrator_.attr("__dict__")["_ensure_wrapper"] = later;
    active_ = true;
  }
  DeferredRegeneration(const DeferredRegeneration&) = delete;
  DeferredRegeneration& operator=(const DeferredRegeneration&) = delete;
  ~DeferredRegeneration() {
    try {
      restore();
    } catch (py::error_already_set&) {
    }
  }

  void finish() {
    restore();
    if (!*requested_) return;
    *requested_ = false;
    orchestrator_.attr("_ensure_wrapper")();
  }

 private:
  void restore() {
    if (!active_) return;
    active_ = false;
    orchestrator_.attr("__dict__").attr("pop")("_ensure_wrapper", py::none());
  }
  py::object orchestrator_;
  std::shared_ptr<bool> requested_;
  bool active_ = false;
};

// Runs `step` after a failure: its own ordinary error gives way to the
// first one, which the caller is about to see.
template <class F>
void after_failure(F&& step) {
  try {
    step();
  } catch (py::error_already_set& again) {
    if (!is_ordinary(again)) throw;
  }
}

}  // namespace

void edit_and_save(py::handle orchestrator, const std::function<bool()>& edits, py::handle spec_path) {
  try {
    bool save = false;
    {
      DeferredRegeneration deferred(orchestrator);
      try {
        save = edits();
      } catch (py::error_already_set&) {
        after_failure([&] { deferred.finish(); });
        throw;
      }
      if (!save) deferred.finish();
    }
    if (save) {
      export_specification(orchestrator, spec_path);
      // The project is generated from the specification as saved, the way
      // every later orchestrator on the workspace reads it (the reader
      // turns the option names of the file into reader arguments).  The
      // forgotten specification hash makes the load regenerate even when
      // the saved text is the one the orchestrator was opened on.
      orchestrator.attr("_spec_hash") = py::none();
      orchestrator.attr("load")(py::arg("xml_spec") = spec_path);
    }
  } catch (py::error_already_set&) {
    after_failure([&] { orchestrator.attr("close")(); });
    throw;
  }
  orchestrator.attr("close")();
}

void export_specification(py::handle orchestrator, py::handle target) {
  // The orchestrator writes to the path it is given; it is given one in a
  // private directory beside the target, whose bytes then replace the
  // target atomically.
  py::object directory = target.attr("parent");
  kern::ScratchDir scratch;
  kern::OsError err;
  {
    std::string dir = tv::fs_bytes(directory);
    py::gil_scoped_release unlocked;
    err = scratch.create(dir, ".export-");
  }
  if (err) tv::raise_os_error(err);
  py::object draft = tv::own_attr("Path")(tv::fs_name(scratch.path() + "/" + tv::fs_bytes(target.attr("name"))));
  orchestrator.attr("export_to_xml")(draft);
  tv::write_atomically(target, draft.attr("read_bytes")());
}

}  // namespace specforge
