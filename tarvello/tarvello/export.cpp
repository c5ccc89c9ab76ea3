// The XML export of the specification: the document the specification
// reader reads back, every value in an attribute, written in one atomic
// replace of the target file.
#include "orchestrator.hpp"

namespace orch {

namespace {

tv::LazyModule etree("lxml.etree");

// The interpreter's str(), without a call for values that are text already.
py::object text_of(py::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  return tv::to_str(value);
}

// Builds the attribute maps and elements of one document.  Attributes are
// set in insertion order, which lxml keeps.
class Document {
 public:
  Document() : sub_element_(etree.attr("SubElement")) {}

  py::object element(py::handle parent, const py::str& tag, const py::dict& attrs) {
    PyObject* args[] = {parent.ptr(), tag.ptr(), attrs.ptr()};
    PyObject* el = PyObject_Vectorcall(sub_element_.ptr(), args, 3, nullptr);
    if (el == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(el);
  }

  static void set(const py::dict& attrs, const py::str& key, py::handle value) {
    if (PyDict_SetItem(attrs.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
  }
  // The text form, with the empty text for None.
  void text_or_empty(const py::dict& attrs, const py::str& key, py::handle value) {
    set(attrs, key, value.is_none() ? py::object(empty_) : text_of(value));
  }
  // Written only when the value is not None.
  static void present(const py::dict& attrs, const py::str& key, py::handle value) {
    if (!value.is_none()) set(attrs, key, text_of(value));
  }
  // Written only when the value is neither None nor of empty text.
  static void non_empty(const py::dict& attrs, const py::str& key, py::handle value) {
    if (value.is_none()) return;
    py::object text = text_of(value);
    if (PyUnicode_GET_LENGTH(text.ptr()) > 0) set(attrs, key, text);
  }
  void flag(const py::dict& attrs, const py::str& key, py::handle value) {
    set(attrs, key, tv::truthy(value) ? true_ : false_);
  }

  const py::str empty_{""}, true_{"true"}, false_{"false"};
  const py::str input_{"input"}, node_{"node"}, input_port_{"inputPort"},
      output_port_{"outputPort"};
  const py::str id_{"id"}, label_{"label"}, location_{"location"}, format_{"format"},
      visibility_{"visibility"}, url_{"url"}, type_{"type"}, name_{"name"},
      source_ref_{"sourceRef"}, value_{"value"};

 private:
  py::object sub_element_;
};

void add_input(Document& d, py::handle parent, py::handle input) {
  py::dict attrs;
  d.set(attrs, d.id_, text_of(input.attr("id")));
  d.text_or_empty(attrs, d.label_, input.attr("label"));
  d.text_or_empty(attrs, d.location_, input.attr("location"));
  d.text_or_empty(attrs, d.format_, input.attr("format"));
  d.flag(attrs, d.visibility_, input.attr("visibility"));
  py::object url = input.attr("url");
  if (tv::truthy(url)) d.set(attrs, d.url_, text_of(url));
  // An option named like a fixed attribute takes that attribute's place.
  for (auto item : input.attr("options").attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    d.set(attrs, py::str(text_of(pair[0])), text_of(pair[1]));
  }
  d.element(parent, d.input_, attrs);
}

void add_node(Document& d, py::handle parent, py::handle node) {
  py::dict attrs;
  d.set(attrs, d.id_, text_of(node.attr("id")));
  d.text_or_empty(attrs, d.label_, node.attr("label"));
  d.text_or_empty(attrs, d.type_, node.attr("type"));
  py::object el = d.element(parent, d.node_, attrs);
  for (auto port : node.attr("input_ports")) {
    py::dict p;
    d.text_or_empty(p, d.name_, port.attr("name"));
    d.present(p, d.source_ref_, port.attr("source_ref"));
    d.present(p, d.value_, port.attr("value"));
    d.non_empty(p, d.type_, port.attr("type"));
    d.element(el, d.input_port_, p);
  }
  for (auto port : node.attr("output_ports")) {
    py::dict p;
    d.set(p, d.id_, text_of(port.attr("id")));
    d.text_or_empty(p, d.name_, port.attr("name"));
    d.flag(p, d.visibility_, port.attr("visibility"));
    d.non_empty(p, d.type_, port.attr("type"));
    d.non_empty(p, d.label_, port.attr("label"));
    d.element(el, d.output_port_, p);
  }
}

}  // namespace

py::object specification_xml(py::handle spec) {
  py::object version = tv::sibling("tarvello.versions").attr("TRANSFORMGRAPH_SCHEMA_VERSION");
  Document d;
  py::dict root_attrs;
  d.set(root_attrs, py::str("schemaVersion"), version);
  py::object root = etree.attr("Element")("tarvello", root_attrs);
  py::object inputs = d.element(root, py::str("inputs"), py::dict());
  py::object pipeline = d.element(root, py::str("pipeline"), py::dict());
  for (auto input : spec.attr("inputs")) add_input(d, inputs, input);
  for (auto node : spec.attr("nodes")) add_node(d, pipeline, node);
  return etree.attr("tostring")(root, py::arg("pretty_print") = true,
                                py::arg("xml_declaration") = true, py::arg("encoding") = "utf-8");
}

py::object m_export_to_xml() {
  return method(
      "export_to_xml",
      tv::Signature({tv::arg("self"), tv::arg("save_to_path").ann("Union[str, Path]")}),
      [](tv::Args& a) -> py::object {
        // The whole document is built before the file is touched.
        py::object document = specification_xml(a[0].attr("spec"));
        write_document(tv::to_str(a[1]), document);
        return py::none();
      },
      "Write the specification as an XML pipeline specification file, replacing it.");
}

}  // namespace orch

namespace orch {

// Placeholder until the shared atomic writer is available.
void write_document(py::handle path, py::handle data) {
  py::object f = py::module_::import("builtins").attr("open")(path, "wb");
  f.attr("write")(data);
  f.attr("close")();
}

}  // namespace orch
