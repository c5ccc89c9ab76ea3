// FieldMetadata and DatasetStats, their rebuilding from stored maps, and the
// timestamp conversion used for date bounds.
#include "metadata.hpp"

namespace metadata {

// Allocated once and never deleted, so the Python references it holds are not released by static
// destructors running after the interpreter has shut down.
Classes& classes() {
  static Classes* c = new Classes();
  return *c;
}

void say(const std::string& line) { py::print(tv::text(line)); }

py::object as_text(py::handle v) {
  if (PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  return tv::to_str(v);
}

namespace {

bool is_empty_text(py::handle v) { return PyUnicode_Check(v.ptr()) && PyUnicode_GetLength(v.ptr()) == 0; }

// The fallbacks apply only to missing keys. A key stored as None keeps that None, except that id
// goes through as_text and becomes the text "None".
py::object field_from_dict(tv::Args& a) {
  py::object cls = a[0];
  py::object get = a[1].attr("get");
  py::object none = py::none();
  py::object lo = get("min_value", none);
  py::object hi = get("max_value", none);
  // An empty text stored as a bound means that there is no bound, so it is turned into None, which
  // the report and the host list test for.
  if (is_empty_text(lo)) lo = none;
  if (is_empty_text(hi)) hi = none;
  py::dict kw;
  kw["id"] = as_text(get("id", "0"));
  kw["name"] = get("name", "unknown");
  kw["data_type"] = get("data_type", "STRING");
  kw["min_value"] = lo;
  kw["max_value"] = hi;
  kw["is_unique"] = get("is_unique", false);
  kw["units"] = get("units", "UNITLESS");
  kw["distinct_count"] = get("distinct_count", -1);
  kw["uniques"] = get("uniques", "");
  kw["info"] = get("info", none);
  // Calls the class it was invoked on, so a subclass rebuilds its own kind.
  return cls(**kw);
}

// The name argument wins over the stored name, and "dataset" is used when the map has no name key.
// The id falls back to the name chosen here: {"name": "ct"} without an argument gives both name
// and id "ct".
py::object dataset_from_dict(tv::Args& a) {
  py::object cls = a[0];
  py::object d = a[1];
  py::object get = d.attr("get");
  py::object name = a[2];
  if (!tv::truthy(name)) name = get("name", "dataset");
  py::object id = get("id", py::none());
  // A stored id of 0 or "" counts as absent too.
  if (!tv::truthy(id)) id = name;
  id = as_text(id);
  // Looked up on the module at call time, so the class currently bound there does the rebuilding.
  // bind_records must have set the module first.
  py::object field_cls = classes().module.attr("FieldMetadata");
  py::object from_dict = field_cls.attr("from_dict");
  py::list fields;
  for (auto element : get("fields", py::list())) fields.append(from_dict(element));
  py::dict kw;
  kw["id"] = id;
  kw["name"] = name;
  kw["row_count"] = get("row_count", 0);
  kw["fields"] = fields;
  kw["last_updated"] = get("last_updated", "");
  kw["info"] = get("info", py::none());
  return cls(**kw);
}

}  // namespace

// asm8 viewed as "i8" is the plain count in the timestamp's own unit. With unit "ms", a count of
// 1500 times 1000000 gives 1500000000 ns. A timestamp without a unit attribute is taken as
// nanoseconds.
py::object timestamp_to_ns(py::handle ts) {
  py::object unit = py::getattr(ts, "unit", py::str("ns"));
  // Converted to a Python int, so the product cannot overflow as a 64-bit integer would.
  py::object raw = py::int_(ts.attr("asm8").attr("view")("i8"));
  // A unit not in the map leaves the count unscaled.
  py::object mult = classes().ns_mult.attr("get")(unit, 1);
  return raw * mult;
}

void bind_records(py::module_& m) {
  using tv::Field;
  // Fills the shared Classes object that dataset_from_dict, timestamp_to_ns and
  // MetadataResult.from_datasets read later, so this has to run before any of them is called.
  auto& c = classes();
  c.module = m;
  py::object none = py::none();
  py::object classmethod = tv::builtins.attr("classmethod");
  const char* mod = "tarvello.metadata";

  py::dict field_ns;
  field_ns["from_dict"] =
      classmethod(tv::function(mod, "FieldMetadata.from_dict",
                               tv::Signature({tv::arg("cls"), tv::arg("d").ann("Dict[str, Any]")}, "FieldMetadata"),
                               field_from_dict, "Rebuild a field record from its stored map."));
  // The defaults from min_value to info match the fallbacks in field_from_dict; change them in
  // both places, or a record built directly will differ from one rebuilt from a map with missing
  // keys.
  c.FieldMetadata = tv::make_record(m, "FieldMetadata",
                                    {
                                        Field::required("id", "str"),
                                        Field::required("name", "str"),
                                        Field::required("data_type", "str"),
                                        Field::with_default("min_value", "Optional[Any]", none),
                                        Field::with_default("max_value", "Optional[Any]", none),
                                        Field::with_default("is_unique", "bool", py::bool_(false)),
                                        Field::with_default("units", "str", py::str("UNITLESS")),
                                        Field::with_default("distinct_count", "int", py::int_(-1)),
                                        Field::with_default("uniques", "str", py::str("")),
                                        Field::with_default("info", "Optional[Dict[str, Any]]", none),
                                    },
                                    field_ns);
  c.FieldMetadata.attr("__doc__") = "Statistics of one field of a dataset.";

  py::dict dataset_ns;
  dataset_ns["from_dict"] = classmethod(tv::function(
      mod, "DatasetStats.from_dict",
      tv::Signature({tv::arg("cls"), tv::arg("d").ann("Dict[str, Any]"), tv::arg("name").ann("Optional[str]").none()},
                    "DatasetStats"),
      dataset_from_dict, "Rebuild a dataset record from its stored map."));
  c.DatasetStats = tv::make_record(m, "DatasetStats",
                                   {
                                       Field::required("id", "str"),
                                       Field::required("name", "str"),
                                       Field::required("row_count", "int"),
                                       Field::required("fields", "List[FieldMetadata]"),
                                       Field::with_default("last_updated", "str", py::str("")),
                                       Field::with_default("info", "Optional[Dict[str, Any]]", none),
                                   },
                                   dataset_ns);
  c.DatasetStats.attr("__doc__") = "Statistics of one dataset: its fields and row count.";

  m.attr("FieldMetadata") = c.FieldMetadata;
  m.attr("DatasetStats") = c.DatasetStats;

  py::dict mult;
  mult["s"] = 1000000000;
  mult["ms"] = 1000000;
  mult["us"] = 1000;
  mult["ns"] = 1;
  // The module attribute and the shared entry are the same dict, so a change made through _NS_MULT
  // also changes the conversion.
  c.ns_mult = mult;
  m.attr("_NS_MULT") = mult;

  tv::def(
      m, "_timestamp_to_ns", tv::Signature({tv::arg("ts").ann("pd.Timestamp")}, "int"),
      [](tv::Args& a) -> py::object { return timestamp_to_ns(a[0]); },
      "Integer nanoseconds since the Unix epoch of a pandas Timestamp.");
}

}  // namespace metadata
