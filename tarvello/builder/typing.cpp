// Static port values (text in the specification) turned into the typed
// keyword arguments of a node's operation.
#include <kernels/list_text.hpp>

#include "builder.hpp"

namespace builder {

tv::Logger logger("tarvello.builder");

// Publishes the Python names this module works with. load_function_catalogue_from_xsd is looked up
// by name when a catalogue is needed, so it must be set before the first such call.
void bind_imports(py::module_& m) {
  m.attr("partial") = py::module_::import("functools").attr("partial");
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"Dict", "List", "Any", "Tuple"}) m.attr(name) = typing.attr(name);
  py::module_ kedro_pipeline = py::module_::import("kedro.pipeline");
  m.attr("Pipeline") = kedro_pipeline.attr("Pipeline");
  m.attr("node") = kedro_pipeline.attr("node");
  m.attr("TRANSFORM_REGISTRY") = tv::sibling("tarvello.library").attr("TRANSFORM_REGISTRY");
  py::module_ parser = tv::sibling("tarvello.parser");
  for (const char* name : {"TarvelloSpec", "InputPortSpec", "_sanitize_name"}) m.attr(name) = parser.attr(name);
  m.attr("load_function_catalogue_from_xsd") =
      tv::sibling("tarvello.portlist").attr("load_function_catalogue_from_xsd");
  py::module_ logging = py::module_::import("logging");
  m.attr("logging") = logging;
  m.attr("logger") = logging.attr("getLogger")("tarvello.builder");
}

namespace {

// A port typed INTEGER keeps that type whatever the catalogue says. An untyped or DATAFRAME port
// takes the catalogue's type, or STRING when its entry is an empty dict.
py::object resolve_port_type(py::handle port, py::handle catalogue_port_spec) {
  py::object own = port.attr("type");
  if (tv::truthy(own) && !own.equal(py::str("DATAFRAME"))) return own;
  return catalogue_port_spec.attr("get")("type", "STRING");
}

py::list parse_list_value(py::handle raw) {
  if (!PyUnicode_Check(raw.ptr())) {
    // An int or a list has no strip, so this raises AttributeError, which parse_port_value answers
    // with the raw value. Bytes do have strip and reach the TypeError below, which
    // parse_port_value lets through.
    py::getattr(raw, "strip");  // the AttributeError of a value without text operations
    tv::type_error(tv::format("list value must be text, not {}", tv::str(py::type::of(raw).attr("__name__"))));
  }
  std::vector<std::string> items = kern::split_list_text(tv::utf8(raw));
  py::list out(items.size());
  for (size_t k = 0; k < items.size(); ++k) out[k] = tv::text(items[k]);
  return out;
}

bool is(py::handle port_type, const char* name) { return port_type.equal(py::str(name)); }

// Failure comes in two forms: the PyNumber calls return a null object with the Python error
// pending, while attribute calls and parse_list_value throw. parse_port_value handles both.
py::object typed_value(py::handle raw, py::handle port_type) {
  if (is(port_type, "FLOAT")) {
    return py::reinterpret_steal<py::object>(PyNumber_Float(raw.ptr()));
  }
  if (is(port_type, "INTEGER")) {
    // int(): text in base 10, floats truncated toward zero.
    return py::reinterpret_steal<py::object>(PyNumber_Long(raw.ptr()));
  }
  if (is(port_type, "BOOLEAN")) {
    py::object lowered = raw.attr("lower")();
    // Text other than these three words is False, not a failed conversion: "maybe" gives False,
    // whereas "abc" as INTEGER stays text.
    return py::bool_(lowered.equal(py::str("true")) || lowered.equal(py::str("1")) || lowered.equal(py::str("yes")));
  }
  if (is(port_type, "LIST") || is(port_type, "COLUMN_NAME_OR_LIST")) return parse_list_value(raw);
  return py::reinterpret_borrow<py::object>(raw);
}

py::object parse_port_value(py::handle raw, py::handle port_type) {
  try {
    py::object out = typed_value(raw, port_type);
    // Picks up the pending error of a null result, so the handler below treats it like a thrown
    // one.
    if (!out) throw py::error_already_set();
    return out;
  } catch (py::error_already_set& e) {
    // "3.7" as INTEGER raises ValueError and stays "3.7". Other errors reach the caller: an
    // infinite float as INTEGER raises OverflowError, and a list as FLOAT raises TypeError.
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_AttributeError)) {
      return py::reinterpret_borrow<py::object>(raw);
    }
    throw;
  }
}

}  // namespace

py::dict typed_kwargs(py::handle input_ports, py::handle function_name, py::handle catalogue) {
  // Missing keys fall back to empty dicts, so an unknown function, or the empty catalogue
  // read_catalogue returns after a failure, still leaves ports typed by their own type or STRING.
  py::object function_spec = catalogue.attr("get")("functions", py::dict()).attr("get")(function_name, py::dict());
  py::object ports_spec = function_spec.attr("get")("input_ports", py::dict());
  py::dict kwargs;
  for (auto port : input_ports) {
    py::object value = port.attr("value");
    // None alone means no value. Empty text goes on: it becomes an empty list for LIST and stays
    // "" for FLOAT.
    if (value.is_none()) continue;
    py::object name = port.attr("name");
    py::object port_spec = ports_spec.attr("get")(name, py::dict());
    // When two ports share a name, the later value replaces the earlier one.
    kwargs[name] = parse_port_value(value, resolve_port_type(port, port_spec));
  }
  return kwargs;
}

void bind_typing(py::module_& m) {
  tv::def(
      m, "_resolve_port_type",
      tv::Signature({tv::arg("port").ann("InputPortSpec"), tv::arg("catalogue_port_spec").ann("Dict[str, Any]")},
                    "str"),
      [](tv::Args& a) -> py::object { return resolve_port_type(a[0], a[1]); },
      "The port's own type, unless it is empty or DATAFRAME; then the catalogue's (STRING by default).");
  tv::def(
      m, "_parse_list_value", tv::Signature({tv::arg("raw").ann("str")}, "List[str]"),
      [](tv::Args& a) -> py::object { return parse_list_value(a[0]); },
      "The items of a list written as text, e.g. \"a, b\" or \"['a', 'b']\".");
  tv::def(
      m, "parse_port_value", tv::Signature({tv::arg("raw_value").ann("str"), tv::arg("port_type").ann("str")}, "Any"),
      [](tv::Args& a) -> py::object { return parse_port_value(a[0], a[1]); },
      "A port value converted to its port type; the raw value when it does not convert.");
  tv::def(
      m, "parse_ports_to_kwargs",
      tv::Signature({tv::arg("input_ports").ann("List[InputPortSpec]"), tv::arg("function_name").ann("str")},
                    "Dict[str, Any]"),
      [](tv::Args& a) -> py::object {
        // Reads the catalogue on each call, unlike plan_nodes, which reads it once for a whole
        // specification.
        return typed_kwargs(a[0], a[1], read_catalogue(tv::own_attr("load_function_catalogue_from_xsd")));
      },
      "The typed keyword arguments of a node's ports that carry a value.");
}

}  // namespace builder
