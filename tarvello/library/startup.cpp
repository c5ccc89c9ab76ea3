// Start-up of the library: the Excel driver or its stand-in, the operations
// taken over from the collection modules, and TRANSFORM_REGISTRY.
#include "tables.hpp"

namespace library::tables {

namespace {

// The binders here fill the library module at start-up and then index it by name. bind_excel and
// bind_collections import Python modules and set the functions found there as attributes of m.
// bind_registry looks its names up on m again and pairs each function it finds with the type of
// its result. The module object is the only link between the steps, so bind_registry has to run
// after the other binders: an operation bound later would be left out of the registry without an
// error.
constexpr const char* kExcelMessage =
    "Excel processing requires openpyxl. This feature is only available in server installs of tarvello.";

// Operations of the collection modules, imported by name; a failure aborts
// the import of the library.
struct TakenOver {
  const char* module;
  // Each name is read from the module and set on the library under the same name.
  std::vector<const char*> names;
};

enum class Out { table, floating, integer, map };

struct Entry {
  // Serves as both the attribute looked up on the module and the key in the registry, so the two
  // cannot differ.
  const char* key;
  Out type;
};

// The registry, in its order.
const Entry kRegistry[] = {
    {"calculate_min", Out::floating},
    {"calculate_max", Out::floating},
    {"filter_less_than", Out::table},
    {"filter_greater_than", Out::table},
    {"filter_in_range", Out::table},
    {"filter_equal", Out::table},
    {"filter_not_equal", Out::table},
    {"get_top_n", Out::table},
    {"get_top_percentage", Out::table},
    {"get_bottom_n", Out::table},
    {"get_bottom_percentage", Out::table},
    {"aggregate_mean", Out::table},
    {"aggregate_count", Out::table},
    {"aggregate_sum", Out::table},
    {"aggregate_median", Out::table},
    {"add_label", Out::table},
    {"select_columns", Out::table},
    {"drop_columns", Out::table},
    {"rename_column", Out::table},
    {"count_rows", Out::integer},
    {"slice_rows", Out::table},
    {"sort_values", Out::table},
    {"sample_rows", Out::table},
    {"calc_distance", Out::table},
    {"calc_ratio", Out::table},
    {"join", Out::table},
    {"union", Out::table},
    {"melt", Out::table},
    {"arithmetic_op", Out::table},
    {"normalize_column", Out::table},
    {"discretize", Out::table},
    {"extract_date_part", Out::table},
    {"rolling_statistics", Out::table},
    {"lag_lead", Out::table},
    {"offset_datetime", Out::table},
    {"forecast_time_series", Out::table},
    {"flatten_json", Out::table},
    {"extract_json_nodes", Out::table},
    {"extract_json_edges", Out::table},
    {"geocode_location", Out::table},
    {"get_country_contours", Out::table},
    {"nlp_binarize_labels_auto", Out::table},
    {"nlp_binarize_labels_hinted", Out::table},
    {"hierarchical_rollup", Out::table},
    {"tidy_excel_data", Out::map},
    {"image_to_dataframe", Out::table},
    {"extract_channel", Out::table},
    {"image_metadata", Out::table},
    {"execute_code", Out::table},
    {"concat_partitions", Out::table},
};

// The Python type is looked up at the time of the call, so kRegistry holds plain constants and
// needs no running interpreter when it is initialised.
py::object result_type(const Entry& e) {
  switch (e.type) {
    case Out::table:
      return tv::pandas.attr("DataFrame");
    case Out::floating:
      return tv::builtins.attr("float");
    case Out::integer:
      return tv::builtins.attr("int");
    case Out::map:
      return tv::builtins.attr("dict");
  }
  // Reached only by a value outside the four cases; the result is then a null object, not Python's
  // None.
  return py::object();
}

}  // namespace

void bind_excel(py::module_& m) {
  py::object driver;
  try {
    py::module_ mod = tv::sibling("tarvello.collection.excel.main");
    // A missing name comes back as None here, which lets it be turned into the same kind of error
    // as a missing module.
    driver = tv::attr_or_none(mod, "tidy_excel_data");
    if (driver.is_none()) {
      // `from ... import tidy_excel_data` of a module without that name.
      PyErr_SetString(PyExc_ImportError, "cannot import name 'tidy_excel_data' from 'tarvello.collection.excel.main'");
      throw py::error_already_set();
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    // The open signature accepts whatever a caller passes, so a call fails with the ImportError
    // message and not with a TypeError about its arguments.
    driver = tv::def(
        m, "tidy_excel_data", tv::Signature({tv::var_args("args"), tv::var_kwargs("kwargs")}, "Dict[str, Any]"),
        [](tv::Args&) -> py::object { tv::import_error(kExcelMessage); },
        "Stand-in for the Excel tidying operation when its driver cannot be imported: "
        "always raises ImportError.");
  }
  // Runs on both paths, so bind_registry finds tidy_excel_data even when the driver is absent.
  m.attr("tidy_excel_data") = driver;
}

void bind_collections(py::module_& m) {
  const TakenOver taken[] = {
      {"tarvello.collection.geo", {"geocode_location", "get_country_contours"}},
      {"tarvello.collection.nlp", {"nlp_binarize_labels_auto", "nlp_binarize_labels_hinted"}},
      {"tarvello.collection.chronal",
       {"extract_date_part", "rolling_statistics", "lag_lead", "offset_datetime", "forecast_time_series"}},
      {"tarvello.collection.image", {"image_to_dataframe", "extract_channel", "image_metadata"}},
  };
  for (const auto& t : taken) {
    py::module_ mod = tv::sibling(t.module);
    // A name the module lacks raises AttributeError here; the names set before it stay on m.
    for (const char* name : t.names) m.attr(name) = mod.attr(name);
  }
}

void bind_registry(py::module_& m) {
  py::dict registry;
  // A Python dict keeps insertion order, so the registry lists its operations in the order of
  // kRegistry.
  for (const auto& e : kRegistry) {
    py::object func = tv::attr_or_none(m, e.key);
    if (func.is_none()) continue;  // not bound in this build
    // Each operation needs its own dict: count_rows, once bound, is stored as its function under
    // "func" and int under "output_type".
    py::dict entry;
    entry["func"] = func;
    entry["output_type"] = result_type(e);
    registry[e.key] = entry;
  }
  // Set after the loop, so an error midway leaves no partly filled registry on the module.
  m.attr("TRANSFORM_REGISTRY") = registry;
}

}  // namespace library::tables
