// Access to the statistics file: reading and parsing, the exclusive lock of
// its writers, the atomic rewrite, and moving an unreadable file aside; and the
// small conversions the store and the file describers share.
#include <tvk/file_lock.hpp>

#include "kernels/store_fileops.hpp"
#include "store_common.hpp"

namespace metadata::store {

namespace {

tv::LazyModule json_module("json");
tv::LazyModule datetime_module("datetime");

}  // namespace

py::dict empty_catalogue() {
  py::dict doc;
  doc["datasets"] = py::dict();
  doc["last_pipeline_run"] = "";
  return doc;
}

void report(const std::string& line) { py::print(line); }

py::object now_iso() { return datetime_module.attr("datetime").attr("now")().attr("isoformat")(); }

py::object safe_path(py::handle path) { return tv::sibling("tarvello.security").attr("safe_path")(path); }

bool ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

std::string error_text(const py::error_already_set& e) { return tv::str(e.value()); }

py::object dumps(py::handle doc, bool ascii) {
  return json_module.attr("dumps")(doc, py::arg("indent") = 2, py::arg("default") = tv::builtins.attr("str"),
                                   py::arg("ensure_ascii") = ascii);
}

namespace {

// Marked noreturn so that callers can treat the error path as ended.
[[noreturn]] void raise_error(const tvk::OsError& e) { tv::raise_file_error(e); }

}  // namespace

// Splits the path from its end: for "/w/pipeline/cache/s.json" the workspace is "/w" and the file
// name "s.json". The folders are then opened one inside the other, each step only if the one
// before succeeded.
CacheFolder::CacheFolder(py::handle cache_path, bool create) {
  py::object path = tv::path_object(cache_path);
  py::object cache = path.attr("parent");
  py::object pipeline = cache.attr("parent");
  py::object workspace = pipeline.attr("parent");
  // The workspace is the caller's own path: links in it are followed.
  if (create) workspace.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  // All names are turned into plain bytes here, because the block below runs without the GIL and
  // must not touch Python objects.
  name_ = tv::fs_bytes(path.attr("name"));
  const std::string workspace_b = tv::fs_bytes(workspace);
  const std::string pipeline_n = tv::fs_bytes(pipeline.attr("name"));
  const std::string cache_n = tv::fs_bytes(cache.attr("name"));
  tvk::OsError err;
  {
    py::gil_scoped_release unlocked;
    err = workspace_.open(workspace_b);
    if (!err) err = pipeline_.open_sub(workspace_, pipeline_n, create);
    if (!err) err = cache_.open_sub(pipeline_, cache_n, create);
  }
  if (err) {
    // The object stays usable but unopened: holds_file then answers false and refuse_link does
    // nothing. Callers check opened() before reading, writing or locking.
    if (!create && err.code == ENOENT) return;
    raise_error(err);
  }
  opened_ = true;
}

// The descriptor is still -1 here when lock() never took the lock.
CacheFolder::~CacheFolder() { tvk::unlock(lock_fd_); }

bool CacheFolder::holds_file() const {
  if (!opened_) return false;
  tvk::OsError err;
  const bool held = cache_.holds(name_, err);
  if (err) raise_error(err);
  return held;
}

void CacheFolder::refuse_link() const {
  if (opened_ && cache_.is_link(name_)) raise_error({ELOOP, cache_.shown(name_)});
}

void CacheFolder::lock() {
  // One object keeps one descriptor; locking again would overwrite the one the destructor has to
  // release.
  if (lock_fd_ >= 0) return;
  tvk::OsError err;
  {
    // Waiting for another writer must not hold the interpreter.
    py::gil_scoped_release unlocked;
    err = cache_.lock(name_ + ".lock", lock_fd_);
  }
  if (err) raise_error(err);
}

py::object CacheFolder::read_document() const {
  std::string bytes;
  tvk::OsError err;
  {
    py::gil_scoped_release unlocked;
    err = cache_.read(name_, bytes);
  }
  if (err) raise_error(err);
  // Parsing runs with the GIL held again. Bytes that are not UTF-8 and text that is not JSON raise
  // Python's own ValueError kinds, distinct from the OSError of a failed read.
  return json_module.attr("loads")(py::bytes(bytes).attr("decode")("utf-8"));
}

void CacheFolder::write_text(py::handle text) const {
  // Checked first because the call below needs a str; the message follows that of Python's own
  // file write.
  if (!PyUnicode_Check(text.ptr())) {
    tv::type_error(
        tv::format("write() argument must be str, not {}", tv::str(py::type::handle_of(text).attr("__name__"))));
  }
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, so the caller must keep it alive during the write. Text
  // with lone surrogates has no UTF-8 form and raises here, before the file is touched.
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) throw py::error_already_set();
  tvk::AtomicOptions options;
  options.keep_mode = true;
  options.refuse_read_only = true;
  tvk::OsError err;
  {
    // The text is immutable: its buffer stays valid without the GIL.
    py::gil_scoped_release unlocked;
    err = cache_.write_atomically(name_, std::string_view(utf8, static_cast<size_t>(size)), options);
  }
  if (err) raise_error(err);
}

void CacheFolder::move_unreadable_aside() const {
  std::string moved_to;
  kern::OsError err = kern::move_aside(cache_, name_, moved_to);
  if (err) raise_error(err);
  // Nothing was moved because the name holds no regular file, so there is nothing to report.
  if (moved_to.empty()) return;
  // The new name is in file system bytes and has to be decoded before it can be printed.
  report("[WARNING] Unreadable statistics file kept as " + tv::utf8(tv::fs_name(moved_to)) +
         "; a new one is written in its place");
}

void CacheFolder::remove_file() const {
  if (tvk::OsError err = cache_.remove(name_)) raise_error(err);
}

}  // namespace metadata::store
