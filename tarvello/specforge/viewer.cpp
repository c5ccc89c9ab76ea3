// The viewer document "specifications.xml" at the workspace root: its
// template, and the dataset metadata read back from its datas section.
#include <string>

#include "specforge.hpp"

namespace specforge {

namespace {

tv::LazyModule etree("lxml.etree");

// None is tested first because it has no strip(); lxml gives None for absent text or tail.
bool blank(py::handle value) { return value.is_none() || !tv::truthy(value.attr("strip")()); }

// Level 2 gives a line break and four spaces.
py::str line_break(long level) { return tv::text("\n" + std::string(static_cast<size_t>(level) * 2, ' ')); }

// Line breaks and two-space indentation for a subtree at depth `level`;
// text and tails that hold more than whitespace are left alone.
void indent(py::handle elem, long level) {
  // An element's text places its first child, and its tail places whatever follows it. So a parent
  // sets its own text one level deeper, and each child sets its own tail.
  const Py_ssize_t children = py::len(elem);
  if (children == 0) {
    // A childless element at level 0 has no sibling or parent tag to line up, so its tail stays
    // unset.
    if (level != 0 && blank(elem.attr("tail"))) elem.attr("tail") = line_break(level);
    return;
  }
  if (blank(elem.attr("text"))) elem.attr("text") = line_break(level + 1);
  if (blank(elem.attr("tail"))) elem.attr("tail") = line_break(level);
  for (py::handle child : elem) indent(child, level + 1);
  // The recursion gave the last child a tail at the children's depth, but what follows it is the
  // parent's closing tag. For a parent at level 0 this turns "\n" plus two spaces into a bare
  // "\n". It must come after the loop, which would otherwise set the tail again.
  py::object last = elem[py::int_(children - 1)];
  if (blank(last.attr("tail"))) last.attr("tail") = line_break(level);
}

// Appends a new element to `parent` and returns it, so calls can nest to build a path downwards. A
// null `text` leaves the element without text.
py::object child(py::handle parent, const char* tag,
                 std::initializer_list<std::pair<const char*, const char*>> attributes = {},
                 const char* text = nullptr) {
  py::object elem = etree.attr("SubElement")(parent, tag);
  for (const auto& [key, value] : attributes) elem.attr("set")(key, value);
  if (text != nullptr) elem.attr("text") = text;
  return elem;
}

py::object template_document() {
  py::object root = etree.attr("Element")("lumaplan");
  root.attr("set")("name", "UserFile");
  child(root, "coordinates", {}, "CARTESIAN");
  // Left empty: read_datasets finds no rawData in a fresh template and returns an empty list.
  child(root, "datas");
  child(child(root, "colorPalettes"), "colorPalette", {{"id", "1"}, {"name", "UNDEFINED"}});
  child(child(child(root, "shapePalettes"), "shapePalette", {{"id", "1"}}), "shape", {}, "POINT");
  py::object channels = child(root, "channels");
  for (const char* tag : {"undefinedChannels", "numericChannels", "colorChannels", "shapeChannels"}) {
    child(channels, tag);
  }
  child(root, "marks");
  child(
      root, "space",
      {{"xSpatialScaling", "-1"}, {"ySpatialScaling", "-1"}, {"zSpatialScaling", "-1"}, {"sizeSpatialScaling", "-1"}});
  // Runs once the tree is complete, since the line breaks depend on which child is last.
  indent(root, 0);
  // The root's tail, a line break, ends the file.
  return etree.attr("tostring")(root, py::arg("encoding") = "utf-8", py::arg("xml_declaration") = true);
}

// An absent attribute becomes None here, and numbers stay text as written in the document.
py::dict field_map(py::handle field) {
  py::dict f;
  f["field_id"] = field.attr("get")("id");
  f["name"] = field.attr("get")("name");
  f["data_type"] = field.attr("get")("dataType");
  f["field_min"] = field.attr("get")("fieldMin");
  f["field_max"] = field.attr("get")("fieldMax");
  f["distinct_count"] = field.attr("get")("distinctCount");
  return f;
}

py::dict dataset_map(py::handle raw) {
  py::object filename = py::str("");
  // Only a direct child named file is looked at. Without one, or with an empty location, the file
  // name stays "".
  py::object file = raw.attr("find")("file");
  if (!file.is_none()) {
    py::object location = file.attr("get")("location", "");
    // "data/in/a.csv" gives "a.csv"; a location without "/" is kept whole.
    if (tv::truthy(location)) filename = location.attr("rsplit")("/", 1)[py::int_(-1)];
  }
  py::list fields;
  // Fields are taken at any depth below the entry, in document order.
  for (py::handle field : raw.attr("iterdescendants")("field")) fields.append(field_map(field));
  py::dict d;
  d["data_id"] = raw.attr("get")("id");
  d["name"] = raw.attr("get")("name", "");
  // The default is the text "0", so the value is a string whether or not the attribute is there.
  d["rows"] = raw.attr("get")("rows", "0");
  d["filename"] = filename;
  d["fields"] = fields;
  return d;
}

py::list read_datasets(py::handle workspace_path) {
  py::object path = workspace_file(workspace_path, "specifications.xml");
  py::list datasets;
  if (!tv::truthy(path.attr("is_file")())) return datasets;
  try {
    py::object root = etree.attr("parse")(tv::to_str(path), tv::safe_xml_parser()).attr("getroot")();
    // Maps are appended one at a time, so an error partway leaves those already built in the
    // returned list; a document that does not parse gives an empty one.
    for (py::handle raw : root.attr("iterdescendants")("rawData")) datasets.append(dataset_map(raw));
  } catch (py::error_already_set& e) {
    // Interruptions and exits pass through; ordinary errors are logged and do not reach the
    // caller.
    if (!is_ordinary(e)) throw;
    log_text(kError, py::str("extract_datasets_metadata error: ") + tv::to_str(e.value()));
  }
  return datasets;
}

}  // namespace

void bind_viewer(py::module_& m) {
  tv::def(
      m, "create_specifications_xml", tv::Signature({tv::arg("workspace_path").ann("str")}, "None"),
      [](tv::Args& a) -> py::object {
        py::object target = workspace_file(a[0], "specifications.xml");
        // The template is complete before the write starts, so a failure while building it leaves
        // an existing file as it was.
        tv::write_atomically(target, template_document());
        return py::none();
      },
      "Write the viewer document template to <workspace>/specifications.xml, replacing\n"
      "the file (and any datasets it listed).");
  tv::def(
      m, "_indent", tv::Signature({tv::arg("elem"), tv::arg("level").ann("int").def(0)}, "None"),
      [](tv::Args& a) -> py::object {
        // Converted as Python's int() would; a number too large for a C long is refused by the
        // cast.
        indent(a[0], py::int_(a[1]).cast<long>());
        return py::none();
      },
      "Set line breaks and two-space indentation on an element tree in place; `level` is\n"
      "the element's depth.  Text and tails with more than whitespace are kept.");
  tv::def(
      m, "extract_datasets_metadata", tv::Signature({tv::arg("workspace_path").ann("str")}, "list[dict]"),
      [](tv::Args& a) -> py::object { return read_datasets(a[0]); },
      "The datasets listed in <workspace>/specifications.xml: one map per rawData entry with\n"
      "data_id, name, rows, filename and fields, every value the document's own text.");
}

}  // namespace specforge
