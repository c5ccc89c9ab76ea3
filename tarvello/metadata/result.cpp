// MetadataResult: stored statistics keyed by dataset name, with the list
// form for hosts and the JSON text.
#include "metadata.hpp"

namespace metadata {

namespace {

py::object field_entry(py::handle f) {
  py::dict e;
  py::object lo = f.attr("min_value"), hi = f.attr("max_value");
  py::object dc = f.attr("distinct_count");
  // A count of 0 or None is sent as "-1", like an unknown one.
  py::object dc_text = tv::truthy(dc) ? as_text(dc) : py::str("-1");
  e["field_id"] = f.attr("id");
  e["name"] = f.attr("name");
  e["data_type"] = f.attr("data_type");
  e["field_min"] = lo.is_none() ? py::str("0") : as_text(lo);
  e["field_max"] = hi.is_none() ? dc_text : as_text(hi);
  e["distinct_count"] = dc_text;
  py::object uniques = f.attr("uniques");
  // The key is left out altogether when there is nothing to list, so readers must not rely on it.
  if (tv::truthy(uniques)) e["uniques"] = uniques;
  return e;
}

py::object to_api_format(tv::Args& a) {
  py::object data = a[0].attr("data");
  py::list out;
  for (auto item : data.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object name = pair[0], record = pair[1];
    py::list fields;
    for (auto f : record.attr("fields")) fields.append(field_entry(f));
    py::object id = record.attr("id");
    // The mapping key serves as data_id unless the record has an id of its own. An empty id, 0 and
    // the text "0" all count as having none; an id of 7 is sent as "7".
    py::object data_id = name;
    if (tv::truthy(id)) {
      py::object text = as_text(id);
      if (!text.equal(py::str("0"))) data_id = text;
    }
    py::dict entry;
    entry["data_id"] = data_id;
    entry["name"] = name;
    entry["rows"] = as_text(record.attr("row_count"));
    entry["fields"] = fields;
    out.append(entry);
  }
  return out;
}

py::object format(tv::Args& a) {
  py::object self = a[0];
  py::object kind = a[1];
  if (kind.equal(py::str("markdown"))) {
    // Called through the object, so an override in a subclass takes effect.
    return self.attr("_to_markdown")(a[2], a[3]);
  }
  if (kind.equal(py::str("json"))) {
    // asdict also turns the nested field records into dicts. Values that JSON cannot encode are
    // written as their str form. The message and the detail flag play no part here.
    py::object asdict = py::module_::import("dataclasses").attr("asdict");
    py::dict all;
    for (auto item : self.attr("data").attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      all[pair[0]] = asdict(pair[1]);
    }
    py::dict kw;
    kw["default"] = tv::builtins.attr("str");
    kw["indent"] = 2;
    return py::module_::import("json").attr("dumps")(all, **kw);
  }
  tv::value_error("Unknown format: " + tv::str(py::str("{}").format(kind)));
}

py::object from_datasets(tv::Args& a) {
  py::object cls = a[0];
  py::object from_dict = classes().DatasetStats.attr("from_dict");
  // Keyed by the rebuilt record's name. When two datasets share a name, the later record replaces
  // the earlier one but keeps its place in the order.
  py::dict out;
  for (auto d : a[1]) {
    // No name is passed, so it comes from the dictionary itself.
    py::object record = from_dict(d);
    out[record.attr("name")] = record;
  }
  // UserDict copies this mapping into its data attribute, which the other methods read.
  return cls(out);
}

}  // namespace

void bind_result(py::module_& m) {
  py::module_ builtins = tv::builtins.get();
  const char* mod = "tarvello.metadata";
  py::dict ns;
  // Set by hand because type creation would otherwise take the module name from whichever Python
  // frame is running the import.
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = "MetadataResult";
  ns["__doc__"] = "Column statistics of datasets, keyed by dataset name.";
  ns["format"] = tv::function(
      mod, "MetadataResult.format",
      tv::Signature({tv::arg("self"), tv::arg("format_type").ann("str").def("markdown"),
                     tv::arg("user_message").ann("str").def(""), tv::arg("detailed").ann("bool").def(true)},
                    "str"),
      format, "The statistics as a markdown report or as JSON text.");
  ns["to_api_format"] =
      tv::function(mod, "MetadataResult.to_api_format", tv::Signature({tv::arg("self")}, "List[Dict[str, Any]]"),
                   to_api_format, "The statistics as a list of dataset records, values mostly as text.");
  ns["from_datasets"] = builtins.attr("classmethod")(
      tv::function(mod, "MetadataResult.from_datasets",
                   tv::Signature({tv::arg("cls"), tv::arg("datasets").ann("list")}, "MetadataResult"), from_datasets,
                   "A result built from a list of dataset dictionaries."));
  ns["_to_markdown"] = markdown_method();
  py::object user_dict = py::module_::import("collections").attr("UserDict");
  // The class is built with UserDict's own metaclass, which keeps its abstract-base behaviour.
  py::object meta = py::type::of(user_dict);
  py::object cls = meta("MetadataResult", py::make_tuple(user_dict), ns);
  m.attr("MetadataResult") = cls;
}

}  // namespace metadata
