// TarvelloSpecParser: the XML pipeline specification reader.
#include <tv/input_options.hpp>

#include "parser.hpp"

namespace parser {

namespace {

tv::LazyModule etree("lxml.etree");

// Parsers that never touch the network, load no DTD and resolve no
// external entity.  `utf8` overrides a document's declared encoding for
// text that we encoded ourselves.
py::object xml_parser(bool utf8) {
  py::dict extra;
  if (utf8) extra["encoding"] = "utf-8";
  return tv::safe_xml_parser(extra);
}

py::object root_of(py::handle arg) {
  // The file test comes first, so a string that names an existing file is opened, and only other
  // strings are parsed as XML text. A misspelt file name therefore fails as malformed XML, not as
  // a missing file.
  if ((tv::is_path(arg) || tv::is_text(arg)) && tv::path_exists(arg)) {
    return etree.attr("parse")(tv::to_str(arg), xml_parser(false)).attr("getroot")();
  }
  // Bytes skip this branch and reach the last return, where lxml applies the encoding they
  // declare.
  if (tv::is_text(arg)) {
    // Character strings may carry an encoding declaration, which lxml
    // refuses on text: parse their UTF-8 bytes with the encoding fixed.
    py::object data = arg.attr("encode")("utf-8");
    return etree.attr("fromstring")(data, xml_parser(true));
  }
  return etree.attr("fromstring")(arg, xml_parser(false));
}

// An element's direct children that are elements with this exact tag.
std::vector<py::object> children(py::handle element, const char* tag) {
  std::vector<py::object> out;
  py::str wanted(tag);
  for (auto child : element) {
    py::object t = child.attr("tag");
    // Iterating an lxml element also yields comments and processing instructions, whose tag is a
    // function and not a string, hence the text test before the comparison. A namespaced tag reads
    // "{uri}input" and does not match plain "input".
    if (tv::is_text(t) && t.equal(wanted)) out.push_back(py::reinterpret_borrow<py::object>(child));
  }
  return out;
}

// Like children(), but stops at the first match: a second element with the same tag is ignored,
// and nullopt lets the caller skip the section.
std::optional<py::object> first_child(py::handle element, const char* tag) {
  py::str wanted(tag);
  for (auto child : element) {
    py::object t = child.attr("tag");
    if (tv::is_text(t) && t.equal(wanted)) return py::reinterpret_borrow<py::object>(child);
  }
  return std::nullopt;
}

py::object get(py::handle el, const char* name) { return el.attr("get")(name); }

// An absent attribute (None) and an empty one count alike, so both trigger the caller's fallback.
bool present_nonempty(py::handle v) { return !v.is_none() && tv::truthy(v); }

// Case is ignored, but "1", "yes" and " true " are false. The value must not be None, so callers
// replace or test None first.
bool is_true_text(py::handle v) { return v.attr("lower")().equal(py::str("true")); }

// Digit text: one or more decimal digits and nothing else.
bool is_digit_text(py::handle v) {
  // isdecimal() alone would accept digits of other scripts; isascii() narrows it to 0-9. "12"
  // passes, while "", "-3" and "1.5" do not.
  return tv::is_text(v) && tv::truthy(v) && v.attr("isdecimal")().cast<bool>() && v.attr("isascii")().cast<bool>();
}

// int(text): the interpreter's base-10 conversion; nullopt when it fails.
std::optional<py::object> to_int(py::handle v) {
  PyObject* r = PyNumber_Long(v.ptr());
  if (r == nullptr) {
    // Only ValueError means "not a number"; other exceptions go on to the caller. The error must
    // be cleared before a normal return, or it would surface in a later Python call.
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      return std::nullopt;
    }
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(r);
}

// Final path component, stem and extension of a location, splitting at "/"
// and ignoring empty and "." components.
struct LocationParts {
  std::string stem;
  std::string extension;  // with its dot, or empty
};

LocationParts location_parts(const std::string& loc) {
  std::string last;
  size_t start = 0;
  // The bound is inclusive so that a trailing slash yields one last empty part, which is skipped:
  // "data/./in/" leaves last as "in".
  while (start <= loc.size()) {
    size_t cut = loc.find('/', start);
    std::string part = loc.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
    if (!part.empty() && part != ".") last = part;
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  LocationParts out;
  size_t dot = last.rfind('.');
  // A dot at the start or the end does not begin an extension. "a.tar.gz" splits into "a.tar" and
  // ".gz", while ".hidden" and "file." stay whole as stems.
  if (dot != std::string::npos && dot != 0 && dot + 1 != last.size()) {
    out.extension = last.substr(dot);
    out.stem = last.substr(0, dot);
  } else {
    out.stem = last;
  }
  return out;
}

// Attributes that read_input handles by name. Any other attribute on an input becomes a reader
// option, so a new metadata attribute must be added here or it will also show up in options.
const char* const kMetadataKeys[] = {"id", "location", "format", "name", "output", "visibility", "label", "url"};

bool is_metadata_key(const std::string& k) {
  for (const char* m : kMetadataKeys) {
    if (k == m) return true;
  }
  return false;
}

py::dict input_options(py::handle el) {
  py::dict opts;
  // The attribute mapping's items() (and values()) looks every value up
  // again from the first attribute, which is quadratic in the attribute
  // count; the names and one XPath pass over the values are linear, both in
  // document order.
  py::list names = el.attr("keys")();
  // Names and values are paired by position. Turning smart_strings off gives plain strings, which
  // hold no reference back to the element and so do not keep the tree alive.
  py::list values = el.attr("xpath")("@*", py::arg("smart_strings") = false);
  const size_t count = std::min(py::len(names), py::len(values));
  for (size_t k = 0; k < count; ++k) {
    if (!is_metadata_key(tv::utf8(names[k]))) opts[names[k]] = values[k];
  }
  tv::translate_input_options(opts);
  return opts;
}

py::object read_input(py::handle el) {
  auto& r = records();
  py::dict options = input_options(el);

  py::object vis = get(el, "visibility");
  // A non-empty "visibility" wins and "output" is consulted only without it: visibility="" with
  // output="true" gives a visible input.
  if (!present_nonempty(vis)) vis = get(el, "output");
  if (vis.is_none()) vis = py::str("false");
  bool visible = is_true_text(vis);

  py::object id = get(el, "id");
  // Inputs without an id all share the text "None", so parse() lists at most one output for them.
  if (id.is_none()) id = py::str("None");

  py::object location = get(el, "location");
  std::optional<LocationParts> parts;
  // The location supplies defaults for label and format: "data/Sales.csv" gives "Sales" and "CSV".
  // Without a location they are "Input" and "CSV".
  if (present_nonempty(location)) parts = location_parts(tv::utf8(location));

  py::object label = get(el, "label");
  if (!present_nonempty(label)) {
    label = parts ? py::object(tv::text(parts->stem)) : py::object(py::str("Input"));
  }
  py::object format = get(el, "format");
  if (present_nonempty(format)) {
    format = format.attr("upper")();
  } else if (parts && !parts->extension.empty()) {
    format = tv::text(parts->extension.substr(1)).attr("upper")();
  } else {
    format = py::str("CSV");
  }
  // Arguments go by position and must follow the field order set in bind_records. Location and url
  // are passed as read, None when absent.
  return r.InputSpec(id, label, location, format, options, visible, get(el, "url"));
}

void read_input_ports(py::handle node_el, py::list& ports) {
  auto& r = records();
  for (auto& el : children(node_el, "inputPort")) {
    py::object ref = get(el, "sourceRef");
    py::object name = get(el, "name");
    py::object type = get(el, "type");
    // A comma list makes one port per numeric piece, all with the same name and type and no value:
    // "3, x,5" gives ports for 3 and 5 and drops "x". If no piece is numeric, no port is added.
    if (!ref.is_none() && tv::truthy(ref) && tv::truthy(ref.attr("__contains__")(","))) {
      for (auto piece : ref.attr("split")(",")) {
        py::object trimmed = piece.attr("strip")();
        if (is_digit_text(trimmed)) {
          ports.append(r.InputPortSpec(name, py::none(), *to_int(trimmed), type));
        }
      }
      continue;
    }
    py::object source_ref = py::none();
    // A reference that is not digit text leaves source_ref None, but the port is still added.
    if (!ref.is_none() && is_digit_text(ref)) source_ref = *to_int(ref);
    py::object value = get(el, "value");
    // The element's text is used only when the value attribute is absent; value="" stays an empty
    // string. Text of only whitespace leaves the value None.
    if (value.is_none()) {
      py::object txt = el.attr("text");
      if (!txt.is_none()) {
        py::object trimmed = txt.attr("strip")();
        if (tv::truthy(trimmed)) value = trimmed;
      }
    }
    ports.append(r.InputPortSpec(name, value, source_ref, type));
  }
}

void read_output_ports(py::handle node_el, py::list& ports) {
  auto& r = records();
  for (auto& el : children(node_el, "outputPort")) {
    py::object vis = get(el, "visibility");
    bool visible = !vis.is_none() && is_true_text(vis);
    py::object raw = get(el, "id");
    py::object id = py::int_(0);
    // This follows int() and not is_digit_text, so "-1" and " 7 " are accepted. A missing or empty
    // id keeps 0.
    if (present_nonempty(raw)) id = py::reinterpret_steal<py::object>(PyNumber_Long(raw.ptr()));
    if (!id) throw py::error_already_set();  // not an integer: the parse fails
    ports.append(r.OutputPortSpec(id, get(el, "name"), get(el, "label"), get(el, "type"), visible));
  }
}

py::object parse(tv::Args& a) {
  auto& r = records();
  py::object root = root_of(a[0]);
  py::object spec = r.TarvelloSpec();
  // py::list wraps an existing list without copying it, so the appends below land in the spec's
  // own lists. This relies on the record's defaults being real lists.
  py::list inputs = spec.attr("inputs");
  py::list outputs = spec.attr("outputs");
  py::list nodes = spec.attr("nodes");

  // The root's own tag is not checked, and a missing section simply leaves its list empty.
  if (auto inputs_el = first_child(root, "inputs")) {
    for (auto& el : children(*inputs_el, "input")) {
      py::object input = read_input(el);
      inputs.append(input);
      // A visible input is also an output, listed once per id: two visible inputs with id "7" add
      // one OutputSpec.
      if (tv::truthy(input.attr("visibility"))) {
        py::object id = input.attr("id");
        bool known = false;
        for (auto o : outputs) {
          if (py::object(o.attr("id")).equal(id)) {
            known = true;
            break;
          }
        }
        if (!known) outputs.append(r.OutputSpec(id));
      }
    }
  }
  if (auto pipeline_el = first_child(root, "pipeline")) {
    for (auto& el : children(*pipeline_el, "node")) {
      py::object id = get(el, "id");
      if (id.is_none()) id = py::str("None");
      py::object type = get(el, "type");
      py::object label = get(el, "label");
      if (!present_nonempty(label)) label = type;
      // New lists for each node, because NodeSpec receives them directly and nodes must not share
      // ports.
      py::list in_ports, out_ports;
      read_input_ports(el, in_ports);
      read_output_ports(el, out_ports);
      nodes.append(r.NodeSpec(id, label, type, in_ports, out_ports));
    }
  }
  return spec;
}

}  // namespace

void bind_reader(py::module_& m) {
  py::object ns = py::dict();
  py::object fn = tv::function("tarvello.parser", "TarvelloSpecParser.parse",
                               tv::Signature({tv::arg("xml_spec").ann("Union[str, Path]")}, "TarvelloSpec"), parse,
                               "Parse a specification from a path, a file name, XML text or XML bytes.");
  // As a static method, parse receives no instance, so a[0] is the specification itself.
  ns["parse"] = tv::builtins.attr("staticmethod")(fn);
  py::object cls = tv::make_class(m.attr("__name__"), "TarvelloSpecParser", ns,
                                  "Reads an XML pipeline specification into a TarvelloSpec.");
  m.attr("TarvelloSpecParser") = cls;
}

}  // namespace parser
