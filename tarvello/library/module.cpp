// tarvello.library: the operations that pipeline nodes run, and
// TRANSFORM_REGISTRY, the map from operation key to operation.
//
// Start-up order: the standard and table modules; the Excel driver (or a
// stand-in that raises when its import fails); the operations of the
// time-series, geo, NLP and image modules; the library's own operations;
// the registry last.
#include "code/code_ops.hpp"
#include "json_ops.hpp"
#include "tables.hpp"

namespace py = pybind11;
namespace tables = library::tables;

PYBIND11_MODULE(library, m) {
  tv::init_shared(m);
  m.doc() = "Transform library: the table, JSON, graph and code operations and TRANSFORM_REGISTRY.";
  m.attr("ast") = py::module_::import("ast");
  m.attr("pd") = tv::pandas.get();
  m.attr("np") = tv::numpy.get();
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"Any", "Dict", "Union", "Optional"}) m.attr(name) = typing.attr(name);
  m.attr("json") = py::module_::import("json");
  m.attr("deque") = py::module_::import("collections").attr("deque");

  tables::bind_excel(m);        // tidy_excel_data
  tables::bind_collections(m);  // geo, nlp, chronal and image operations

  tables::bind_filters(m);     // calculate_min, calculate_max, _coerce_filter_value, filter_*
  tables::bind_ranking(m);     // get_top_n, get_top_percentage, get_bottom_n, get_bottom_percentage
  tables::bind_aggregates(m);  // aggregate_mean, aggregate_count, aggregate_sum, aggregate_median
  tables::bind_rollup(m);      // hierarchical_rollup
  tables::bind_columns(m);     // add_label ... sample_rows
  tables::bind_derived(m);     // calc_distance, calc_ratio
  tables::bind_combine(m);     // join, union, melt
  tables::bind_arithmetic(m);  // arithmetic_op, normalize_column, discretize
  library::bind_json_ops(m);   // JSON analysis and flattening, graph extraction
  library::bind_code_ops(m);   // BLOCKED_*, sandbox limits, _validate_code_safety, execute_code
  tables::bind_partitions(m);  // concat_partitions

  tables::bind_registry(m);  // TRANSFORM_REGISTRY
}
