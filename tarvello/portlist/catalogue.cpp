// Reading the function catalogue from the XSD, and its module-level cache.
#include <array>
#include <string_view>
#include <utility>

#include "portlist.hpp"

namespace portlist {

namespace {

constexpr const char* kXsNs = "{http://www.w3.org/2001/XMLSchema}";
constexpr const char* kSchemaFile = "TransformGraph.xsd";

tv::LazyModule etree("lxml.etree");
tv::LazyModule re_mod("re");
tv::LazyModule pathlib("pathlib");

// lxml names a namespaced tag as "{uri}local", so a lookup of a schema element needs this prefix.
std::string xs(const char* local) { return std::string(kXsNs) + local; }

// Schema type name -> port type.  Names outside the table give STRING.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kPortTypes{{
    {"ConnectedDataFramePort", "DATAFRAME"},
    {"StaticColumnNamePort", "COLUMN_NAME"},
    {"StaticColumnNameOrListPort", "COLUMN_NAME_OR_LIST"},
    {"StaticListPort", "LIST"},
    {"StaticFloatPort", "FLOAT"},
    {"StaticIntegerPort", "INTEGER"},
    {"StaticBooleanPort", "BOOLEAN"},
    {"StaticStringPort", "STRING"},
    {"DataFrame", "DATAFRAME"},
    {"Image", "IMAGE"},
    {"String", "STRING"},
    {"Float", "FLOAT"},
    {"Integer", "INTEGER"},
    {"Boolean", "BOOLEAN"},
    {"List", "LIST"},
    {"Json", "JSON"},
    {"Dict", "JSON"},
}};

// Port types that are always described, with their fixed descriptions.
constexpr std::array<std::pair<const char*, const char*>, 9> kBuiltinTypes{{
    {"DATAFRAME", "A pandas DataFrame"},
    {"COLUMN_NAME", "A string representing a column name"},
    {"COLUMN_NAME_OR_LIST", "A column name or a list of column names"},
    {"LIST", "A list of values (comma-separated string)"},
    {"FLOAT", "A floating-point number"},
    {"INTEGER", "An integer number"},
    {"BOOLEAN", "A boolean value (true/false)"},
    {"STRING", "A string value"},
    {"JSON", "A JSON object or list"},
}};

std::string_view port_type_of(std::string_view schema_type) {
  // The match is exact and case-sensitive. The returned view points into static data and stays
  // valid after the call.
  for (const auto& [name, type] : kPortTypes) {
    if (name == schema_type) return type;
  }
  return "STRING";
}

bool connected(std::string_view schema_type) {
  // The prefix covers names that kPortTypes lacks: "ConnectedFooPort" counts as connected although
  // its port type falls back to STRING.
  return schema_type.starts_with("Connected") || schema_type == "DataFrame" || schema_type == "Image";
}

py::object semantic_marker() {
  // Compiled on first use. release() gives up ownership to the static pointer, so the pattern is
  // never freed and each caller borrows it.
  static PyObject* pattern = re_mod.attr("compile")(R"(\(Semantic:\s*(\w+)\))").release().ptr();
  return py::reinterpret_borrow<py::object>(pattern);
}

bool nonempty_text(py::handle v) { return !v.is_none() && tv::truthy(v); }

py::object get(py::handle el, const char* name) { return el.attr("get")(name); }

// A parser that never touches the network, loads no DTD and expands no
// entity; comments are kept, they carry the descriptions.
py::object xml_parser() {
  py::dict extra;
  extra["remove_comments"] = false;
  return tv::safe_xml_parser(extra);
}

// The text of the comment right before an element, stripped, or None.
py::object comment_before(py::handle element) {
  // Whitespace is not a node in lxml, so line breaks between comment and element do not matter.
  // Any other node in between hides the comment and gives None.
  py::object prev = element.attr("getprevious")();
  if (prev.is_none()) return py::none();
  if (!py::isinstance(prev, etree.attr("_Comment"))) return py::none();
  py::object text = prev.attr("text");
  if (text.is_none()) return py::str("");  // lxml gives None for <!---->
  return text.attr("strip")();
}

py::object first_descendant(py::handle element, const std::string& tag) {
  for (auto found : element.attr("iter")(tag)) {
    // iter() starts with the element itself when its tag matches, so that one is skipped. The rest
    // come in document order, at any depth.
    if (!found.is(element)) return py::reinterpret_borrow<py::object>(found);
  }
  return py::none();
}

py::dict port_entry(py::handle element, const std::string& name, const std::string& schema_type) {
  py::object min_occurs = get(element, "minOccurs");
  py::object max_occurs = get(element, "maxOccurs");
  // XSD takes both bounds as 1 when they are absent, so a plain element is required and single.
  // minOccurs="0" with maxOccurs="unbounded" gives required False and multiple True.
  std::string min_text = min_occurs.is_none() ? "1" : tv::utf8(min_occurs);
  std::string max_text = max_occurs.is_none() ? "1" : tv::utf8(max_occurs);

  py::object type = tv::text(port_type_of(schema_type));
  py::object description = comment_before(element);
  if (nonempty_text(description)) {
    // A marker in the comment overrides the type from the table: a StaticStringPort described as
    // "Key (Semantic: COLUMN_NAME)" becomes COLUMN_NAME. The word is not checked against the known
    // types, the marker stays in the description, and "connection" still follows the schema type.
    py::object match = semantic_marker().attr("search")(description);
    if (!match.is_none()) type = match.attr("group")(1);
  }
  py::dict entry;
  entry["type"] = type;
  entry["description"] = nonempty_text(description) ? description : py::str(tv::format("The {} parameter", name));
  entry["connection"] = connected(schema_type) ? "connected" : "static";
  entry["required"] = py::bool_(min_text != "0");
  // The key exists only for unbounded ports; a finite maximum such as "5" does not set it.
  if (max_text == "unbounded") entry["multiple"] = true;
  return entry;
}

// Returns a map with one entry, or None when the type carries no named function in its appinfo.
// That is how load_catalogue tells functions from the schema's other complex types.
py::object extract_function(py::handle complex_type) {
  py::object appinfo = first_descendant(complex_type, xs("appinfo"));
  if (appinfo.is_none()) return py::none();
  // Unlike the schema's own elements, "function" and "notes" are looked up without a namespace and
  // only as direct children of appinfo.
  py::object function = appinfo.attr("find")("function");
  if (function.is_none()) return py::none();
  py::object name = get(function, "name");
  if (!nonempty_text(name)) return py::none();
  const std::string func_name = tv::utf8(name);

  py::object description = comment_before(complex_type);
  py::object group = get(function, "group");
  py::object notes_el = appinfo.attr("find")("notes");
  py::object notes = py::none();
  if (!notes_el.is_none()) notes = notes_el.attr("text");

  // Ports: the sequence's own elements, then those of each of its choices.
  std::vector<py::object> elements;
  py::object sequence = complex_type.attr("find")(xs("sequence"));
  if (!sequence.is_none()) {
    for (auto el : sequence.attr("findall")(xs("element"))) {
      elements.push_back(py::reinterpret_borrow<py::object>(el));
    }
    // Ports of a choice follow all direct elements, even when the choice stands earlier in the
    // schema. Deeper nesting is not searched.
    for (auto choice : sequence.attr("findall")(xs("choice"))) {
      for (auto el : choice.attr("findall")(xs("element"))) {
        elements.push_back(py::reinterpret_borrow<py::object>(el));
      }
    }
  }
  py::dict input_ports;
  for (const auto& el : elements) {
    py::object port_name = get(el, "name");
    py::object schema_type = get(el, "type");
    // An element declared by reference or with an inline type has no name or no type attribute,
    // and is left out.
    if (!nonempty_text(port_name) || !nonempty_text(schema_type)) continue;
    // A repeated port name keeps its first position but takes the later definition.
    input_ports[port_name] = port_entry(el, tv::utf8(port_name), tv::utf8(schema_type));
  }

  // The output is fixed and not read from the schema: each function gets one DATAFRAME port called
  // "result".
  py::dict result_port;
  result_port["type"] = "DATAFRAME";
  result_port["description"] = "The resulting DataFrame";
  py::dict output_ports;
  output_ports["result"] = result_port;

  py::dict entry;
  entry["description"] = nonempty_text(description) ? description : py::str(tv::format("Function {}", func_name));
  entry["input_ports"] = input_ports;
  entry["output_ports"] = output_ports;
  // Optional keys are left out instead of being set to None, so readers of an entry must allow for
  // their absence.
  if (nonempty_text(group)) entry["group"] = group;
  if (nonempty_text(notes)) entry["notes"] = notes;

  py::dict out;
  out[name] = entry;
  return out;
}

py::dict extract_types(py::handle root) {
  py::dict types;
  for (auto simple : root.attr("findall")(xs("simpleType"))) {
    py::object name = get(simple, "name");
    if (name.is_none() || !name.equal(py::str("PortType"))) continue;
    py::object restriction = simple.attr("find")(xs("restriction"));
    if (restriction.is_none()) continue;
    for (auto enumeration : restriction.attr("findall")(xs("enumeration"))) {
      py::object value = get(enumeration, "value");
      if (!nonempty_text(value)) continue;
      // Builds a readable fallback: "SORT_ORDER" becomes "A sort order value".
      py::object readable = value.attr("lower")().attr("replace")("_", " ");
      py::dict entry;
      entry["description"] = py::str(tv::format("A {} value", tv::utf8(readable)));
      types[value] = entry;
    }
  }
  // Runs after the enumeration so that the fixed descriptions win. A type already listed keeps its
  // place and its entry is updated; a missing one is appended.
  for (const auto& [type, description] : kBuiltinTypes) {
    if (types.contains(type)) {
      types[type].attr("__setitem__")("description", description);
    } else {
      py::dict entry;
      entry["description"] = description;
      types[type] = entry;
    }
  }
  return types;
}

}  // namespace

void reset_cache() {
  py::dict g = tv::own_module().attr("__dict__");
  // A None catalogue is what marks the cache as empty; the key alone cannot, since None is also
  // the key of the built-in schema.
  g["_catalogue_cache"] = py::none();
  g["_xsd_mtime"] = py::none();
  g["_xsd_key"] = py::none();
}

py::object load_catalogue(py::handle xsd_path) {
  py::dict g = tv::own_module().attr("__dict__");
  py::object path = py::reinterpret_borrow<py::object>(xsd_path);
  if (path.is_none()) {
    path = pathlib.attr("Path")(g["__file__"]).attr("parent").attr("__truediv__")(kSchemaFile);
  }
  // The cache key names the file itself (resolved path, modification time in
  // nanoseconds, size), so another file never answers from this one's entry.
  py::object mtime = py::none();
  py::object key = py::none();
  if (path.attr("exists")().cast<bool>()) {
    py::object st = path.attr("stat")();
    mtime = st.attr("st_mtime");
    key = py::make_tuple(tv::to_str(path.attr("resolve")()), st.attr("st_mtime_ns"), st.attr("st_size"));
  }
  py::object cached = g.attr("get")("_catalogue_cache");
  py::object cached_key = g.attr("get")("_xsd_key");
  // With no file, both keys are None and match, so the built-in catalogue is served from the cache
  // too, whichever missing path was asked for. There is a single slot: alternating between two
  // files parses on each switch.
  if (!cached.is_none() && cached_key.equal(key)) return cached;

  py::object parsed;
  // The file may have vanished since the first check. The fallback then clears key and mtime, so
  // the built-in catalogue is not stored under that file's key.
  if (!key.is_none() && path.attr("exists")().cast<bool>()) {
    parsed = etree.attr("parse")(tv::to_str(path), xml_parser());
  } else {
    mtime = py::none();
    key = py::none();
    py::object text = tv::sibling("tarvello._xsd_data").attr("get_transformgraph_xsd")();
    // Encoded first because lxml refuses character strings that carry an encoding declaration.
    parsed = etree.attr("fromstring")(text.attr("encode")("utf-8"), xml_parser());
  }
  // fromstring() returns the root element, parse() a tree that must be asked for it.
  py::object root = py::isinstance(parsed, etree.attr("_Element")) ? parsed : parsed.attr("getroot")();

  py::dict functions;
  for (auto complex_type : root.attr("findall")(xs("complexType"))) {
    py::object found = extract_function(complex_type);
    if (found.is_none()) continue;
    // When two complex types name the same function, the later one replaces the earlier.
    for (auto item : py::reinterpret_borrow<py::dict>(found)) functions[item.first] = item.second;
  }
  py::dict types = extract_types(root);

  py::dict catalogue;
  catalogue["functions"] = functions;
  catalogue["types"] = types;
  // Stored only once everything has been extracted, so an exception above leaves the previous
  // cache entry as it was. The check at the top reads only the catalogue and _xsd_key; _xsd_mtime
  // plays no part in it.
  g["_catalogue_cache"] = catalogue;
  g["_xsd_mtime"] = mtime;
  g["_xsd_key"] = key;
  return catalogue;
}

void bind_catalogue(py::module_& m) {
  m.attr("XS_NS") = kXsNs;
  // Creates the three globals, so they exist in the module before the first load.
  reset_cache();

  tv::def(
      m, "load_function_catalogue_from_xsd",
      tv::Signature({tv::arg("xsd_path").ann("Optional[Path]").none()}, "Dict[str, Any]"),
      [](tv::Args& a) -> py::object { return load_catalogue(a["xsd_path"]); },
      "Return the function catalogue {\"functions\", \"types\"} read from the XSD.\n\n"
      "Without a path the schema beside this module is read, or the built-in copy when\n"
      "that file is missing.  The catalogue is cached and handed out uncopied while the\n"
      "file is unchanged.");
  // This and the functions below expose single extraction steps. They work on the element or name
  // given and neither read nor fill the cache.
  tv::def(
      m, "_extract_function_from_complex_type", tv::Signature({tv::arg("complex_type")}, "Optional[Dict[str, Any]]"),
      [](tv::Args& a) -> py::object { return extract_function(a[0]); },
      "The {name: entry} map of one function complexType, or None when it is none.");
  tv::def(
      m, "_extract_comment_before_element", tv::Signature({tv::arg("element")}, "Optional[str]"),
      [](tv::Args& a) -> py::object { return comment_before(a[0]); },
      "The stripped text of the comment right before an element, or None.");
  tv::def(
      m, "_extract_port_type_from_complex_type", tv::Signature({tv::arg("complex_type_name").ann("str")}, "str"),
      [](tv::Args& a) -> py::object { return tv::text(port_type_of(tv::utf8(a[0]))); },
      "The port type of a schema type name (STRING for unknown names).");
  tv::def(
      m, "_is_connected_port", tv::Signature({tv::arg("complex_type_name").ann("str")}, "bool"),
      [](tv::Args& a) -> py::object { return py::bool_(connected(tv::utf8(a[0]))); },
      "Whether ports of this schema type take a dataset.");
  tv::def(
      m, "_extract_types_from_xsd", tv::Signature({tv::arg("root")}, "Dict[str, Dict[str, str]]"),
      [](tv::Args& a) -> py::object { return extract_types(a[0]); },
      "The port types of the schema's PortType enumeration and the built-in ones.");
}

}  // namespace portlist
