// The viewer's transform types of node types.
#include "ostrane.hpp"

namespace ostrane {

Bound& bound() {
  static Bound* b = new Bound();  // lives as long as the interpreter
  return *b;
}

const tv::Logger& log() {
  static const tv::Logger logger(MODULE);
  return logger;
}

namespace {

// None or "" is undefined; otherwise the lower-cased, stripped type is
// looked up in the module's mapping at each call.
py::object map_transform_type(tv::Args& a) {
  py::object type = a[0];
  if (type.is_none() || !tv::truthy(type)) return py::str("UNDEFINED");
  py::object key = type.attr("lower")().attr("strip")();
  return tv::own_attr("TRANSFORM_TYPE_MAPPING").attr("get")(key, py::str("UNKNOWN"));
}

}  // namespace

void bind_mapping(py::module_& m) {
  py::dict mapping;
  mapping["add"] = "ADD";
  mapping["count"] = "COUNT";
  mapping["aggregate_count"] = "COUNT";
  mapping["extract_points"] = "EXTRACT_POINTS";
  mapping["extract_cells"] = "EXTRACT_CELLS";
  m.attr("TRANSFORM_TYPE_MAPPING") = mapping;
  tv::def(m, "_map_transform_type", tv::Signature({tv::arg("transform_type").ann("Optional[str]")}, "str"),
          map_transform_type,
          "The viewer's transform type of a node type: UNDEFINED for none or empty text, "
          "UNKNOWN for a type outside the mapping.");
}

}  // namespace ostrane
