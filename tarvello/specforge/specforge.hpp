// Internal interface of tarvello.specforge.
#pragma once
#include <tv/tv.hpp>

#include <functional>
#include <string>

namespace specforge {
namespace py = pybind11;

// The module logger, "tarvello.specforge".
const tv::Logger& log();
// Logs a Python text as it stands (file names may carry surrogate escapes
// that have no UTF-8 form).
void log_text(int level, py::handle message);
inline constexpr int kInfo = 20, kWarning = 30, kError = 40;  // the logging levels

// A file at the workspace root: the resolved workspace directory joined
// with `name`, the name itself left unresolved so that a link there is
// replaced by a write, never written through.
py::object workspace_file(py::handle workspace_path, const char* name);

// Path(text).name: the last real component ("b" for "a/b/").
py::object base_name(py::handle path_text);
// Path(text).stem.
py::object stem_of(py::handle path);

// Is `e` an ordinary error (Exception, not an interruption or exit)?
bool is_ordinary(const py::error_already_set& e);

// The stable identifier text of a stem.
py::str stable_input_id(py::handle stem);

// Runs `edits` on an orchestrator opened for one call, then, when `edits`
// returns true, saves its specification to `spec_path` and loads it back,
// so the workspace's project is generated from the specification as saved;
// the orchestrator is closed on every path.  While the edits run, the
// regenerations they ask for are put off (no listener is ever subscribed to
// these orchestrators, so nobody sees the project in between); after a
// failed edit the project is regenerated once for the edits made so far.
// A failure of an edit reaches the caller, and nothing is saved then.
void edit_and_save(py::handle orchestrator, const std::function<bool()>& edits, py::handle spec_path);

// The result of characterizing a CSV file on a copy.
struct CsvCharacterization {
  py::object result;                 // the characterization map
  py::object location = py::none();  // the cut copy, or None for the user's file
};

// characterize_csv on a copy of `resolved` placed in `inputs_dir`, so the
// user's file is never written.  A cut copy is kept as
// <inputs_dir>/<cleaned name>; for a file of a time-partitioned group
// (`grouped`), whose companions are read from the file's own directory, the
// copy goes and the number of cut lines becomes the skip count instead.
CsvCharacterization characterize_on_copy(py::handle characterize_csv, py::handle resolved, py::handle inputs_dir,
                                         bool grouped);

// Exports an orchestrator's specification to `target` through a temporary
// sibling and an atomic replace (a link at `target` is replaced).
void export_specification(py::handle orchestrator, py::handle target);

void bind_ids(py::module_& m);        // _stable_input_id
void bind_build(py::module_& m);      // build_tarvello_inputs
void bind_inventory(py::module_& m);  // count_tarvello_inputs, remove_tarvello_inputs
void bind_viewer(py::module_& m);     // create_specifications_xml, _indent, extract_datasets_metadata

}  // namespace specforge
