// Helpers shared by the statistics store, the file describers and the file
// statistics: the module's own records, report lines, time stamps, the
// locked and atomic file access of the statistics file.
#pragma once
#include <tv/open_file.hpp>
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

// json.dumps with two-space indentation, unencodable values as their text
// form, and non-ASCII characters escaped or written as themselves.
py::object dumps(py::handle doc, bool ascii);

// The folder of the statistics file, <workspace>/pipeline/cache, held open.
// It is reached from the workspace without following a link at "pipeline"
// or "cache", and the file, its lock file "<file>.lock" and the temporary
// file of a rewrite are reached through it, never through a link: anyone
// who may write into a shared workspace could otherwise make the store
// read or write any file.  A link found there is refused with OSError
// (ELOOP) naming its path.
class CacheFolder {
 public:
  // With `create`, missing folders are made (the workspace with its
  // parents); without, a missing folder leaves the object unopened.  Other
  // failures raise OSError naming the path.
  CacheFolder(py::handle cache_path, bool create);
  ~CacheFolder();
  CacheFolder(const CacheFolder&) = delete;
  CacheFolder& operator=(const CacheFolder&) = delete;

  bool opened() const { return opened_; }
  // Whether anything, a link included, holds the file's name.
  bool holds_file() const;
  // Raises OSError (ELOOP) when the file's name holds a link.
  void refuse_link() const;
  // Holds the exclusive lock of the file's writers until destroyed.
  void lock();
  // The file, parsed (UTF-8 text, JSON).
  py::object read_document() const;
  // Writes `text` (a str) over the file atomically; an existing file keeps
  // its permission bits, and one we may not write is refused.
  void write_text(py::handle text) const;
  // Moves an unreadable file aside (regular files only) and says so with a
  // "[WARNING]" line.  Raises OSError when the move fails.
  void move_unreadable_aside() const;
  // Removes the file (a link itself, never its target).
  void remove_file() const;

 private:
  tvk::Folder workspace_, pipeline_, cache_;
  std::string name_;
  bool opened_ = false;
  int lock_fd_ = -1;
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
