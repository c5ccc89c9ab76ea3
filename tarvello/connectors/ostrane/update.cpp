// The update of an existing viewer document: its first root-level `datas`
// is swapped for a fresh section, the rest of the document kept.
#include "ostrane.hpp"

#include <tv/files.hpp>

namespace ostrane {
namespace {

// Parses, swaps and writes back.  The document is parsed without entities,
// DTDs or network access; the new document is written whole to a temporary
// sibling and renamed over the old one, so a failure at any step leaves the
// old file as it was (and a link at the path is replaced, not written
// through).
void swap_section(py::handle path, py::handle section) {
  py::object etree = bound().etree;
  py::dict options;
  options["remove_blank_text"] = true;
  py::object document = path.attr("read_bytes")();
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
  py::object bytes = etree.attr("tostring")(tree, py::arg("pretty_print") = true, py::arg("xml_declaration") = true,
                                            py::arg("encoding") = "utf-8");
  tv::write_atomically(path, bytes);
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
