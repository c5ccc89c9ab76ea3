// Helpers shared by the statistics store, the file describers and the file
// statistics: the module's own records, report lines, time stamps, the
// locked and atomic file access of the statistics file.
#pragma once
#include <tv/locks.hpp>
#include <tv/tv.hpp>

#include <optional>
#include <string>

namespace metadata::store {
namespace py = pybind11;

// The class `Metadata`, created on first use in `m`.
py::object metadata_class(py::module_& m);

// The statistics file of no dataset: {"datasets": {}, "last_pipeline_run": ""}.
py::dict empty_catalogue();

// One report line on the interpreter's standard output.
void report(const std::string& line);

// datetime.now().isoformat(): local wall-clock time without zone.
py::object now_iso();

// safe_path(path) of tarvello.security.
py::object safe_path(py::handle path);

// The pending error is an ordinary Exception (not an interrupt or an exit).
bool ordinary(const py::error_already_set& e);

// str(exc) of a caught error.
std::string error_text(const py::error_already_set& e);

// Path.parent.mkdir(parents=True, exist_ok=True) of the statistics file.
void make_cache_dir(py::handle cache_path);

// The statistics file, parsed (UTF-8 text, JSON).
py::object read_document(py::handle path);

// json.dumps with two-space indentation, unencodable values as their text
// form, and non-ASCII characters escaped or written as themselves.
py::object dumps(py::handle doc, bool ascii);

// Writes `text` (a str) over the file at `resolved` atomically.
void write_text(py::handle resolved, py::handle text);

// Moves an unreadable statistics file aside (regular files only) and says so
// with a "[WARNING]" line.  Raises OSError when the move fails.
void move_unreadable_aside(py::handle resolved);

// Holds the exclusive lock of the statistics file while it lives.  The lock
// file is the sibling "<file>.lock" of the resolved statistics file (of the
// file itself when it cannot be resolved).
class CacheLock {
 public:
  explicit CacheLock(py::handle cache_path);

 private:
  tv::FileLock lock_;
};

// The field map of one FieldMetadata record, as the statistics file holds it.
py::dict field_entry(py::handle record);

// The five fields of a voxel table (DICOM and MetaImage volumes).
py::list voxel_table(py::object w, py::object h, py::object d, py::object color_max);

// Parts of the class, bound by the store and by the file describers.
void add_store_methods(py::dict& ns);
void add_maintenance_methods(py::dict& ns);
py::object dicom_describer();
py::object mhd_describer();
void bind_edf(py::module_& m);
void bind_files(py::module_& m);

}  // namespace metadata::store
