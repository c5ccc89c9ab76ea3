// The XML export of the specification: the document the specification
// reader reads back, every value in an attribute, written in one atomic
// replace of the target file.
#include <optional>

#include "orchestrator.hpp"

namespace orch {

namespace {

tv::LazyModule etree("lxml.etree");

// The interpreter's str(), without a call for values that are text already.
py::object text_of(py::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  return tv::to_str(value);
}

// getattr(obj, name) with a prepared name.
py::object field(py::handle obj, const py::str& name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (v == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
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
  const py::str input_{"input"}, node_{"node"}, input_port_{"inputPort"}, output_port_{"outputPort"};
  const py::str id_{"id"}, label_{"label"}, location_{"location"}, format_{"format"}, visibility_{"visibility"},
      url_{"url"}, type_{"type"}, name_{"name"}, source_ref_{"sourceRef"}, value_{"value"};
  // Record field names.
  const py::str options_{"options"}, source_ref_field_{"source_ref"}, input_ports_{"input_ports"},
      output_ports_{"output_ports"};

 private:
  py::object sub_element_;
};

void add_input(Document& d, py::handle parent, py::handle input) {
  py::dict attrs;
  d.set(attrs, d.id_, text_of(field(input, d.id_)));
  d.text_or_empty(attrs, d.label_, field(input, d.label_));
  d.text_or_empty(attrs, d.location_, field(input, d.location_));
  d.text_or_empty(attrs, d.format_, field(input, d.format_));
  d.flag(attrs, d.visibility_, field(input, d.visibility_));
  py::object url = field(input, d.url_);
  if (tv::truthy(url)) d.set(attrs, d.url_, text_of(url));
  // An option named like a fixed attribute takes that attribute's place.
  py::object options = field(input, d.options_);
  if (PyDict_CheckExact(options.ptr())) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(options.ptr(), &pos, &key, &value)) {
      d.set(attrs, py::str(text_of(key)), text_of(value));
    }
  } else {
    for (auto item : options.attr("items")()) {
      d.set(attrs, py::str(text_of(item[py::int_(0)])), text_of(item[py::int_(1)]));
    }
  }
  d.element(parent, d.input_, attrs);
}

void add_node(Document& d, py::handle parent, py::handle node) {
  py::dict attrs;
  d.set(attrs, d.id_, text_of(field(node, d.id_)));
  d.text_or_empty(attrs, d.label_, field(node, d.label_));
  d.text_or_empty(attrs, d.type_, field(node, d.type_));
  py::object el = d.element(parent, d.node_, attrs);
  for (auto port : field(node, d.input_ports_)) {
    py::dict p;
    d.text_or_empty(p, d.name_, field(port, d.name_));
    d.present(p, d.source_ref_, field(port, d.source_ref_field_));
    d.present(p, d.value_, field(port, d.value_));
    d.non_empty(p, d.type_, field(port, d.type_));
    d.element(el, d.input_port_, p);
  }
  for (auto port : field(node, d.output_ports_)) {
    py::dict p;
    d.set(p, d.id_, text_of(field(port, d.id_)));
    d.text_or_empty(p, d.name_, field(port, d.name_));
    d.flag(p, d.visibility_, field(port, d.visibility_));
    d.non_empty(p, d.type_, field(port, d.type_));
    d.non_empty(p, d.label_, field(port, d.label_));
    d.element(el, d.output_port_, p);
  }
}

// The cycle collector paused for the build: the document is a tree of new
// objects without cycles, and collections over the live specification
// would otherwise run many times per thousand elements.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable()) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  int was_enabled_;
};

}  // namespace

py::object specification_xml(py::handle spec) {
  py::object version = tv::sibling("tarvello.versions").attr("TRANSFORMGRAPH_SCHEMA_VERSION");
  CollectorPause pause;
  Document d;
  py::dict root_attrs;
  d.set(root_attrs, py::str("schemaVersion"), version);
  py::object root = etree.attr("Element")("tarvello", root_attrs);
  py::object inputs = d.element(root, py::str("inputs"), py::dict());
  py::object pipeline = d.element(root, py::str("pipeline"), py::dict());
  for (auto input : spec.attr("inputs")) add_input(d, inputs, input);
  for (auto node : spec.attr("nodes")) add_node(d, pipeline, node);
  return etree.attr("tostring")(root, py::arg("pretty_print") = true, py::arg("xml_declaration") = true,
                                py::arg("encoding") = "UTF-8");
}

py::object m_export_to_xml() {
  return tv::method(
      "Tarvello", "export_to_xml", tv::Signature({tv::arg("self"), tv::arg("save_to_path").ann("Union[str, Path]")}),
      [](tv::Args& a) -> py::object {
        // The whole document is built before the file is touched, and
        // written while no other process regenerates the workspace.
        py::object document = specification_xml(a[0].attr("spec"));
        std::optional<tv::WorkspaceLock> held;
        if (has_workspace(a[0])) {
          held.emplace(a[0].attr("workspace_path"), tv::own_attr("WORKSPACE_LOCK_TIMEOUT"), false);
        }
        // A temporary sibling renamed into place: readers see the old file
        // or the new one, a failure leaves the old one, and a symbolic link
        // at the path is replaced rather than written through.  A file we
        // may not write is refused, as writing it in place would be.
        tvk::AtomicOptions options;
        options.keep_mode = true;
        options.refuse_read_only = true;
        tv::write_atomically(tv::to_str(a[1]), document, options);
        return py::none();
      },
      "Write the specification as an XML pipeline specification file, replacing it.");
}

}  // namespace orch
