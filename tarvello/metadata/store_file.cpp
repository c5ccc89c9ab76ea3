// Access to the statistics file: reading and parsing, the exclusive lock of
// its writers, the atomic rewrite, and moving an unreadable file aside; and the
// small conversions the store and the file describers share.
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

void make_cache_dir(py::handle cache_path) {
  cache_path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
}

py::object read_document(py::handle path) {
  py::object text = path.attr("read_text")(py::arg("encoding") = "utf-8");
  return json_module.attr("loads")(text);
}

py::object dumps(py::handle doc, bool ascii) {
  return json_module.attr("dumps")(doc, py::arg("indent") = 2, py::arg("default") = tv::builtins.attr("str"),
                                   py::arg("ensure_ascii") = ascii);
}

void write_text(py::handle resolved, py::handle text) {
  if (!PyUnicode_Check(text.ptr())) {
    tv::type_error(
        tv::format("write() argument must be str, not {}", tv::str(py::type::handle_of(text).attr("__name__"))));
  }
  // An existing file keeps its permission bits, and one we may not write is
  // refused.
  tvk::AtomicOptions options;
  options.keep_mode = true;
  options.refuse_read_only = true;
  tv::write_atomically(resolved, text, options);
}

void move_unreadable_aside(py::handle resolved) {
  const std::string path = tv::fs_bytes(resolved);
  if (!kern::is_regular_file(path)) return;
  std::string moved_to;
  kern::OsError err = kern::move_aside(path, moved_to);
  if (err) tv::raise_os_error(err);
  report("[WARNING] Unreadable statistics file kept as " + tv::utf8(tv::fs_name(moved_to)) +
         "; a new one is written in its place");
}

namespace {

// The lock file of the statistics file: "<resolved file>.lock".
std::string lock_path_of(py::handle cache_path) {
  py::object file;
  try {
    file = safe_path(cache_path);
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    file = py::reinterpret_borrow<py::object>(cache_path);
  }
  return tv::fs_bytes(file) + ".lock";
}

}  // namespace

CacheLock::CacheLock(py::handle cache_path) : lock_(lock_path_of(cache_path)) {}

}  // namespace metadata::store
