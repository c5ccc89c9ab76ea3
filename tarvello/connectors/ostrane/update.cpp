// The update of an existing viewer document: its first root-level `datas`
// is swapped for a fresh section, the rest of the document kept.
#include "ostrane.hpp"

#include <sys/stat.h>
#include <tv/files.hpp>
#include <tv/locks.hpp>

#include <string>

namespace ostrane {
namespace {

// What identifies one version of the document: its inode, size and
// modification time.  A replace gives a new inode, an edit in place a new
// size or time.
struct Version {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {};

  static Version of(const std::string& path) {
    Version v;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return v;
    v.present = true;
    v.dev = st.st_dev;
    v.ino = st.st_ino;
    v.size = st.st_size;
    v.mtime = st.st_mtim;
    return v;
  }
  bool operator==(const Version& o) const {
    return present == o.present && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// A writer that ignores the lock keeps changing the document: give up after
// this many swaps.
constexpr int kMaxSwaps = 5;

// The document with the section swapped in, as the bytes to write.  The
// document is parsed without entities, DTDs or network access.
py::object swapped(py::handle document, py::handle section) {
  py::object etree = bound().etree;
  py::dict options;
  options["remove_blank_text"] = true;
  py::object root = etree.attr("fromstring")(document, tv::safe_xml_parser(options));
  py::object tree = root.attr("getroottree")();
  py::object fresh = etree.attr("fromstring")(section, tv::safe_xml_parser());
  py::object old = py::none();
  for (auto child : root) {
    py::object tag = child.attr("tag");
    if (tv::is_text(tag) && tv::utf8(tag) == "datas") {
      old = py::reinterpret_borrow<py::object>(child);
      break;
    }
  }
  if (old.is_none()) {
    root.attr("insert")(0, fresh);
  } else {
    root.attr("replace")(old, fresh);
  }
  return etree.attr("tostring")(tree, py::arg("pretty_print") = true, py::arg("xml_declaration") = true,
                                py::arg("encoding") = "utf-8");
}

// Reads, swaps and writes back under the document's lock "<document>.lock"
// (removed again on release; README names it for the viewer and any other
// writer).  Before the replace the document must still be the version that
// was read; when it is not, the swap is redone on the new content.  The new
// document is written whole to a temporary sibling and renamed over the old
// one, so a failure at any step leaves the old file as it was (and a link at
// the path is replaced, not written through).
void swap_section(py::handle path, py::handle section) {
  const std::string target = tv::fs_bytes(path);
  tv::FileLock lock(target + ".lock", tvk::LockFile::removed);
  for (int attempt = 1;; ++attempt) {
    const Version read = Version::of(target);
    py::object bytes = swapped(path.attr("read_bytes")(), section);
    if (Version::of(target) == read) {
      tv::write_atomically(path, bytes);
      return;
    }
    if (attempt == kMaxSwaps) {
      tv::raise(PyExc_RuntimeError,
                tv::format("{} kept changing while it was updated ({} tries); another writer does not take its "
                           "lock {}.lock",
                           tv::str(path), kMaxSwaps, tv::str(path)));
    }
  }
}

}  // namespace

py::object update_document(py::handle self, py::handle save_to_path, py::handle allow_list) {
  py::object allow = py::reinterpret_borrow<py::object>(allow_list);
  if (allow.is_none()) allow = self.attr("_compute_allow_list")();
  py::object section = self.attr("generate_lumaplan_xml")(py::arg("allow_list") = allow);
  if (save_to_path.is_none() || !tv::truthy(save_to_path)) return section;
  try {
    py::object path = bound().Path(save_to_path);
    std::string shown = tv::str(path);
    if (!tv::truthy(path.attr("exists")())) {
      log().warning("Lumaplan file does not exist: {}", shown);
      return section;
    }
    swap_section(path, section);
    log().info("Updated Lumaplan at {}", shown);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log().error("Failed to update Lumaplan: {}", tv::str(e.value()));
    py::module_::import("traceback").attr("print_exception")(e.value());
    throw;
  }
  return section;
}

}  // namespace ostrane
