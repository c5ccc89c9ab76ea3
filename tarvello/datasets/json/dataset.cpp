#include "json_dataset.hpp"

#include <tv/datasets.hpp>

namespace json_dataset {
namespace {
using tv::arg;

constexpr const char* MODULE = "tarvello.datasets.json";

tv::LazyModule json_module("json");

struct Bound {
  py::object Path;
};
Bound& bound() {
  static Bound* b = new Bound();  // lives as long as the interpreter
  return *b;
}

py::object init(tv::Args& a) {
  py::handle self = a["self"];
  py::setattr(self, "_filepath", bound().Path(a["filepath"]));
  py::setattr(self, "metadata", a["metadata"]);
  return py::none();
}

py::object load(tv::Args& a) {
  py::object data = a["self"].attr("_filepath").attr("read_bytes")();
  return json_module.attr("loads")(data);
}

// The JSON form of the values the operations return beside plain ones: a
// numpy scalar as its plain value, a pandas Timestamp as ISO-8601 text and
// NaT as null.  Anything else is refused as json refuses it.
py::object plain_value(py::handle value) {
  if (tv::is_instance(value, tv::numpy.attr("generic"))) return value.attr("item")();
  if (tv::is_instance(value, tv::pandas.attr("Timestamp"))) return value.attr("isoformat")();
  if (value.is(tv::pandas.attr("NaT"))) return py::none();
  tv::raise(PyExc_TypeError, "Object of type {} is not JSON serializable",
            tv::str(py::type::of(value).attr("__name__")));
}

// The whole text is made before the file is touched, and it replaces the
// file in one step: a value that cannot be written leaves no file behind,
// and an earlier result stays whole.
py::object save(tv::Args& a) {
  py::object default_fn = py::cpp_function([](py::handle value) { return plain_value(value); });
  py::object text = json_module.attr("dumps")(a["data"], py::arg("indent") = 2, py::arg("default") = default_fn);
  py::object path = a["self"].attr("_filepath");
  path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  tv::write_atomically(path, text);
  return py::none();
}

py::object exists(tv::Args& a) { return a["self"].attr("_filepath").attr("is_file")(); }

}  // namespace

void bind_dataset(py::module_& m) {
  bound().Path = m.attr("Path");

  py::dict ns;
  ns["__init__"] = tv::dataset_method(
      "JSONDataset", "__init__",
      tv::Signature({arg("self"), arg("filepath").ann("str"), arg("metadata").ann("dict[str, Any] | None").none()}),
      init, "Remember the file path and the catalog entry's metadata; nothing is opened.",
      {{"filepath", "str"}, {"metadata", "dict[str, Any] | None"}});
  ns["_load"] = tv::dataset_method("JSONDataset", "_load", tv::Signature({arg("self")}, "Any"), load,
                                   "Read the value from the file.", {{"return", "Any"}});
  ns["_save"] = tv::dataset_method("JSONDataset", "_save", tv::Signature({arg("self"), arg("data").ann("Any")}, "None"),
                                   save, "Write the value as indented JSON, replacing the file atomically.",
                                   {{"data", "Any"}, {"return", "None"}});
  ns["_exists"] = tv::dataset_method("JSONDataset", "_exists", tv::Signature({arg("self")}, "bool"), exists,
                                     "Whether the file exists.", {{"return", "bool"}});
  ns["_describe"] = tv::dataset_method("JSONDataset", "_describe", tv::Signature({arg("self")}, "dict[str, Any]"),
                                       tv::describe_filepath, "The file path as text.", {{"return", "dict[str, Any]"}});
  py::object cls = tv::make_class(MODULE, "JSONDataset", ns,
                                  "A value stored as a JSON file; numpy scalars are written as plain values and "
                                  "pandas Timestamps as ISO-8601 text.",
                                  py::make_tuple(m.attr("AbstractDataset")));
  m.attr("JSONDataset") = cls;
}

}  // namespace json_dataset
